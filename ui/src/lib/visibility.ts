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
