import { afterEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { createMemoryHistory } from 'vue-router'
import App from '@/App.vue'
import { createAppRouter } from '@/router'
import { useConnectionStore } from '@/stores/connection'

afterEach(() => localStorage.clear())

describe('root layout', () => {
  it('shows the guarded first screen and disposes the connection store on unmount', async () => {
    const pinia = createPinia()
    setActivePinia(pinia)
    const router = createAppRouter(createMemoryHistory())
    await router.push('/x')
    const wrapper = mount(App, { global: { plugins: [pinia, router] } })
    await flushPromises()
    expect(router.currentRoute.value.name).toBe('onboarding')
    expect(wrapper.find('.qorv-screen').exists()).toBe(true)

    const dispose = vi.spyOn(useConnectionStore(pinia), 'dispose')
    wrapper.unmount()
    expect(dispose).toHaveBeenCalledTimes(1)
  })
})
