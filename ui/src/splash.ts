/** Fades the inline splash out and drops it once the fade ends (or 600 ms later).
 *
 * Leaves the performance marks "halvane:first-screen" (the first screen is painted
 * and the fade starts) and "halvane:splash-removed", for the start-up benchmark. */
export function dismissSplash(doc: Document = document): void {
  const splash = doc.getElementById('splash')
  if (!splash) return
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
