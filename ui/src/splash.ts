/** Fades the inline splash out and drops it once the fade ends (or 600 ms later). */
export function dismissSplash(doc: Document = document): void {
  const splash = doc.getElementById('splash')
  if (!splash) return
  requestAnimationFrame(() => {
    splash.classList.add('is-done')
    // remove() on a detached element does nothing, so whichever fires second is harmless.
    const remove = () => splash.remove()
    splash.addEventListener('transitionend', remove, { once: true })
    setTimeout(remove, 600)
  })
}
