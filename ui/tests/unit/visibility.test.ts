import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { visibleInterval } from '../../src/lib/visibility'

let shown = true
Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (shown ? 'visible' : 'hidden') })
Object.defineProperty(document, 'hidden', { configurable: true, get: () => !shown })
const show = (value: boolean) => {
  shown = value
  document.dispatchEvent(new Event('visibilitychange'))
}

describe('an interval that only runs while the page is shown', () => {
  let ticks = 0
  let stop: () => void
  beforeEach(() => {
    vi.useFakeTimers()
    ticks = 0
  })
  afterEach(() => {
    stop()
    vi.useRealTimers()
    shown = true
  })

  it('stops while hidden and picks up again on show, without catching up', () => {
    stop = visibleInterval(() => (ticks += 1), 100)
    vi.advanceTimersByTime(250)
    expect(ticks).toBe(2)
    show(false)
    vi.advanceTimersByTime(10_000)
    expect(ticks).toBe(2)
    expect(vi.getTimerCount()).toBe(0)
    show(true)
    vi.advanceTimersByTime(99)
    expect(ticks).toBe(2)
    vi.advanceTimersByTime(1)
    expect(ticks).toBe(3)
  })

  it('started while hidden waits for the page to show; a repeated show starts one interval', () => {
    shown = false
    stop = visibleInterval(() => (ticks += 1), 100)
    vi.advanceTimersByTime(1000)
    expect(ticks).toBe(0)
    show(true)
    show(true)
    vi.advanceTimersByTime(100)
    expect(ticks).toBe(1)
  })

  it('stays stopped once stopped, whatever the page does next', () => {
    stop = visibleInterval(() => (ticks += 1), 100)
    stop()
    show(false)
    show(true)
    vi.advanceTimersByTime(1000)
    expect(ticks).toBe(0)
    expect(vi.getTimerCount()).toBe(0)
  })
})
