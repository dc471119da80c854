import { effectScope, ref, watch, type Ref } from 'vue'
import { useDocumentVisibility, useIntervalFn } from '@vueuse/core'

/** Whole minutes (at least two digits), a colon, seconds: 3600 → "60:00". */
export function formatClock(secs: number): string {
  const minutes = Math.floor(secs / 60)
  const seconds = secs % 60
  return `${String(minutes).padStart(2, '0')}:${String(seconds).padStart(2, '0')}`
}

/**
 * The seconds a connection has been up. The count is read from the time it
 * came up, so a paused timer loses nothing; a hidden page keeps no timer and
 * is caught up when it shows.
 */
export function useSessionClock(isOn: Readonly<Ref<boolean>>) {
  /** Seconds connected in the current connection. */
  const secs = ref(0)

  /** Date.now() when the current connection came up; the clock counts from it. */
  let since: number | null = null

  function tick() {
    if (isOn.value && since !== null) secs.value = Math.max(0, Math.floor((Date.now() - since) / 1000))
  }

  const scope = effectScope()
  const { visibility, ticker } = scope.run(() => {
    const visibility = useDocumentVisibility()
    const ticker = useIntervalFn(tick, 1000, { immediate: false })
    watch(
      visibility,
      (seen) => {
        if (seen === 'hidden') return ticker.pause()
        tick()
        scheduleTicker()
      },
      { flush: 'sync' },
    )
    return { visibility, ticker }
  })!

  /** A new interval from now while there is a count to show; none while hidden. */
  function scheduleTicker() {
    if (since !== null && visibility.value !== 'hidden') ticker.resume()
    else ticker.pause()
  }

  /** Counts from `from` (default now); call once the connection is on. */
  function start(from = Date.now()) {
    since = from
    tick()
    scheduleTicker()
  }

  function stop() {
    ticker.pause()
    since = null
  }

  /** Stops and shows zero. */
  function clear() {
    stop()
    secs.value = 0
  }

  function dispose() {
    stop()
    scope.stop()
  }

  return { secs, since: () => since, start, stop, clear, tick, dispose }
}
