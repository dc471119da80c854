import { ref, type Ref } from 'vue'
import { onVisibility, pageShown } from '@/lib/visibility'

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

  let ticker: ReturnType<typeof setInterval> | null = null
  /** Date.now() when the current connection came up; the clock counts from it. */
  let since: number | null = null

  function stopTimer() {
    if (ticker !== null) clearInterval(ticker)
    ticker = null
  }

  function tick() {
    if (isOn.value && since !== null) secs.value = Math.max(0, Math.floor((Date.now() - since) / 1000))
  }

  function scheduleTicker() {
    stopTimer()
    if (since !== null && pageShown()) ticker = setInterval(tick, 1000)
  }

  /** Counts from `from` (default now); call once the connection is on. */
  function start(from = Date.now()) {
    since = from
    tick()
    scheduleTicker()
  }

  function stop() {
    stopTimer()
    since = null
  }

  /** Stops and shows zero. */
  function clear() {
    stop()
    secs.value = 0
  }

  const unwatchVisibility = onVisibility(() => {
    tick()
    scheduleTicker()
  }, stopTimer)

  function dispose() {
    stop()
    unwatchVisibility()
  }

  return { secs, since: () => since, start, stop, clear, tick, dispose }
}
