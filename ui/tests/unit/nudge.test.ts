import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { effectScope, nextTick, ref } from 'vue'
import { useNudge } from '@/lib/nudge'

describe('useNudge', () => {
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'requestAnimationFrame', 'cancelAnimationFrame'] })
  })
  afterEach(() => vi.useRealTimers())

  function setup() {
    const counter = ref(0)
    const scope = effectScope()
    const on = scope.run(() => useNudge(() => counter.value))!
    return { counter, on, scope }
  }

  it('rises in the next frame and drops 700 ms later', async () => {
    const { counter, on } = setup()
    counter.value = 1
    await nextTick()
    expect(on.value).toBe(false)
    vi.advanceTimersToNextFrame()
    expect(on.value).toBe(true)
    vi.advanceTimersByTime(699)
    expect(on.value).toBe(true)
    vi.advanceTimersByTime(1)
    expect(on.value).toBe(false)
  })

  it('restarts on a repeated refusal: drops at once, rises again, and the old timer no longer ends it', async () => {
    const { counter, on } = setup()
    counter.value = 1
    await nextTick()
    vi.advanceTimersToNextFrame()
    vi.advanceTimersByTime(400)
    counter.value = 2
    await nextTick()
    expect(on.value).toBe(false)
    vi.advanceTimersToNextFrame()
    expect(on.value).toBe(true)
    // Past the first refusal's 700 ms, still inside the second's.
    vi.advanceTimersByTime(500)
    expect(on.value).toBe(true)
    vi.advanceTimersByTime(200)
    expect(on.value).toBe(false)
  })

  it('ignores a change to zero and stops its timers when its scope ends', async () => {
    const { counter, on, scope } = setup()
    counter.value = 1
    await nextTick()
    counter.value = 0
    await nextTick()
    vi.advanceTimersToNextFrame()
    expect(on.value).toBe(true)
    scope.stop()
    expect(vi.getTimerCount()).toBe(0)
  })
})
