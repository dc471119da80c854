/** Fades the inline splash out and drops it once the fade ends (or 600 ms later).
 *
 * Leaves the performance marks "halvane:first-screen" (the first screen is painted
 * and the fade starts) and "halvane:splash-removed", for the start-up benchmark.
 * `atOnce` drops it without the fade. */
export function dismissSplash(doc: Document = document, { atOnce = false } = {}): void {
  const splash = doc.getElementById('splash')
  if (!splash) return
  if (atOnce) {
    // A page brought back after its web process ended: the view it shows is the
    // one the user left, so nothing fades in over it.
    splash.remove()
    performance.mark('halvane:first-screen')
    performance.mark('halvane:splash-removed')
    return
  }
  requestAnimationFrame(() => {
    splash.classList.add('is-done')
    performance.mark('halvane:first-screen')
    // Whichever of the two fires second finds the splash gone and does nothing.
    const remove = () => {
      if (!splash.isConnected) return
      splash.remove()
      performance.mark('halvane:splash-removed')
    }
    splash.addEventListener('transitionend', remove, { once: true })
    setTimeout(remove, 600)
  })
}
