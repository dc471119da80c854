import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { createMemoryHistory, createRouter } from 'vue-router'
import ForgingLog from '@/components/ForgingLog.vue'
import OnboardingView from '@/views/OnboardingView.vue'

const lit = (w: ReturnType<typeof mount>) => w.findAll('[data-testid=forging-log] li').map((li) => li.attributes('data-lit') !== undefined)

describe('ForgingLog', () => {
  it.each([
    [0, [false, false, false]],
    [1, [false, false, false]],
    [2, [true, false, false]],
    [6, [true, false, false]],
    [7, [true, true, false]],
    [11, [true, true, false]],
    [12, [true, true, true]],
  ])('tick %i lights %j', (tick, want) => {
    expect(lit(mount(ForgingLog, { props: { tick } }))).toEqual(want)
  })
})

describe('forging on the onboarding screen', () => {
  beforeEach(() => {
    vi.useFakeTimers()
    localStorage.clear()
    setActivePinia(createPinia())
  })
  afterEach(() => vi.useRealTimers())

  async function open() {
    const router = createRouter({
      history: createMemoryHistory(),
      routes: [
        { path: '/onboarding', component: OnboardingView },
        { path: '/', component: { template: '<p>home</p>' } },
      ],
    })
    router.push('/onboarding')
    await router.isReady()
    const view = mount(OnboardingView, { global: { plugins: [router] } })
    await view.get('[data-testid=primary]').trigger('click')
    return view
  }

  it('lights all three lines after twelve 110 ms ticks, before the forge answers', async () => {
    const view = await open()
    await vi.advanceTimersByTimeAsync(110 * 7)
    expect(lit(view)).toEqual([true, true, false])
    await vi.advanceTimersByTimeAsync(110 * 4)
    expect(lit(view)).toEqual([true, true, false])
    await vi.advanceTimersByTimeAsync(110)
    expect(lit(view)).toEqual([true, true, true])
    await vi.advanceTimersByTimeAsync(1850 - 110 * 12)
    await flushPromises()
    expect(view.get('[data-testid=onboarding]').attributes('data-step')).toBe('key')
    expect(vi.getTimerCount()).toBe(0)
  })

  it('cancel stops the scramble timer and a second forge starts from tick 0', async () => {
    const view = await open()
    await vi.advanceTimersByTimeAsync(110 * 8)
    await view.get('[data-testid=secondary]').trigger('click')
    await flushPromises()
    expect(view.get('[data-testid=onboarding]').attributes('data-step')).toBe('intro')
    expect(vi.getTimerCount()).toBe(0)
    await view.get('[data-testid=primary]').trigger('click')
    expect(lit(view)).toEqual([false, false, false])
    view.unmount()
    expect(vi.getTimerCount()).toBe(1) // only the forge's own answer delay is left
  })
})
