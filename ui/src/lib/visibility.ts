/**
 * Whether anyone can see the page. The shell's web view reports the window
 * hidden to the tray or minimised as a hidden document.
 */
export function pageShown(doc: Document = document): boolean {
  return doc.visibilityState !== 'hidden'
}

/** Calls onShow / onHide on each change of the page's visibility; returns the unsubscribe. */
export function onVisibility(onShow: () => void, onHide: () => void, doc: Document = document): () => void {
  const changed = () => (pageShown(doc) ? onShow() : onHide())
  doc.addEventListener('visibilitychange', changed)
  return () => doc.removeEventListener('visibilitychange', changed)
}

/**
 * Runs `tick` every `ms` while the page is shown; hidden, the interval stops and
 * it starts again (without a catch-up burst) when the page shows. Returns the stop.
 */
export function visibleInterval(tick: () => void, ms: number, doc: Document = document): () => void {
  let timer: ReturnType<typeof setInterval> | undefined
  const start = () => {
    if (timer === undefined) timer = setInterval(tick, ms)
  }
  const pause = () => {
    if (timer !== undefined) clearInterval(timer)
    timer = undefined
  }
  const unwatch = onVisibility(start, pause, doc)
  if (pageShown(doc)) start()
  return () => {
    unwatch()
    pause()
  }
}
