import { beforeEach, describe, expect, it, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { useConnectionStore } from '@/stores/connection'
import ConnectDial from '@/components/ConnectDial.vue'

describe('ConnectDial', () => {
  beforeEach(() => setActivePinia(createPinia()))

  it('re-creates the shine and the button on every press, and only those', async () => {
    const connection = useConnectionStore()
    const toggle = vi.spyOn(connection, 'toggle').mockImplementation(async () => {
      connection.taps += 1
    })
    const dial = mount(ConnectDial)
    const parts = () => ({
      button: dial.get('button').element,
      shine: dial.get('.qorv-shine').element,
      rings: dial.findAll('.qorv-ring').map((r) => r.element),
    })

    const before = parts()
    // Nothing replays before the first press.
    expect(before.button.classList.contains('qorv-tapped')).toBe(false)
    expect(before.shine.classList.contains('qorv-shine-play')).toBe(false)

    for (let press = 1; press <= 2; press++) {
      const prev = parts()
      await dial.get('button').trigger('click')
      const next = parts()
      expect(toggle).toHaveBeenCalledTimes(press)
      expect(next.button).not.toBe(prev.button)
      expect(next.shine).not.toBe(prev.shine)
      expect(next.button.classList.contains('qorv-tapped')).toBe(true)
      expect(next.shine.classList.contains('qorv-shine-play')).toBe(true)
      expect(next.rings).toEqual(prev.rings)
    }
  })

  it('shows the label and timer of the connection', () => {
    const dial = mount(ConnectDial)
    expect(dial.get('button').text()).toBe('START BYPASS00:00')
    expect(dial.get('[data-state]').attributes('data-state')).toBe('off')
  })
})
