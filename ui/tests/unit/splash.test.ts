import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { dismissSplash } from '@/splash'

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'requestAnimationFrame', 'cancelAnimationFrame'] })
  document.body.innerHTML = '<div id="app"></div><div id="splash"></div>'
})
afterEach(() => vi.useRealTimers())

describe('splash', () => {
  it('is marked done in the next frame and removed 600 ms later without a transition end', () => {
    dismissSplash()
    const splash = document.getElementById('splash')!
    expect(splash.classList.contains('is-done')).toBe(false)
    vi.advanceTimersToNextFrame()
    expect(splash.classList.contains('is-done')).toBe(true)
    vi.advanceTimersByTime(599)
    expect(document.getElementById('splash')).not.toBeNull()
    vi.advanceTimersByTime(1)
    expect(document.getElementById('splash')).toBeNull()
  })

  it('is removed when its fade ends, and the later timer does nothing', () => {
    dismissSplash()
    vi.advanceTimersToNextFrame()
    const splash = document.getElementById('splash')!
    splash.dispatchEvent(new Event('transitionend'))
    expect(document.getElementById('splash')).toBeNull()
    expect(() => vi.advanceTimersByTime(600)).not.toThrow()
    expect(document.getElementById('app')).not.toBeNull()
  })
})
