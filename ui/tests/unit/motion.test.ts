import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { installIdleMotion } from '../../src/lib/motion'

const paused = () => document.documentElement.dataset.motion === 'paused'

describe('idle motion', () => {
  let uninstall: () => void
  beforeEach(() => {
    vi.useFakeTimers()
    uninstall = installIdleMotion(window, 1000)
  })
  afterEach(() => {
    uninstall()
    vi.useRealTimers()
  })

  it('pauses after the idle time and wakes on input, restarting the wait', () => {
    vi.advanceTimersByTime(999)
    expect(paused()).toBe(false)
    vi.advanceTimersByTime(1)
    expect(paused()).toBe(true)

    window.dispatchEvent(new Event('pointermove'))
    expect(paused()).toBe(false)
    vi.advanceTimersByTime(600)
    window.dispatchEvent(new Event('keydown'))
    vi.advanceTimersByTime(600)
    expect(paused()).toBe(false)
    vi.advanceTimersByTime(400)
    expect(paused()).toBe(true)
  })

  it('pauses at once when the window loses focus, and wakes when it gets it back', () => {
    window.dispatchEvent(new Event('blur'))
    expect(paused()).toBe(true)
    window.dispatchEvent(new Event('focus'))
    expect(paused()).toBe(false)
  })

  it('leaves nothing behind when uninstalled', () => {
    vi.advanceTimersByTime(1000)
    uninstall()
    expect(paused()).toBe(false)
    window.dispatchEvent(new Event('blur'))
    expect(paused()).toBe(false)
    uninstall = () => {}
  })
})
