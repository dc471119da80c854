/**
 * Decorative animations (feathers, dial rings, the gliding logo) run only while
 * someone is likely watching: they pause when the window loses focus or the page
 * is hidden, and after a stretch without input. An idle window then costs no
 * CPU for frames nobody sees. Input or focus brings them back at once.
 */
const INPUT_EVENTS = ['pointermove', 'pointerdown', 'keydown', 'wheel', 'touchstart'] as const

export const MOTION_IDLE_MS = 30_000

export function installIdleMotion(win: Window = window, idleMs = MOTION_IDLE_MS): () => void {
  const root = win.document.documentElement
  let timer: ReturnType<typeof setTimeout> | undefined

  const pause = () => {
    root.dataset.motion = 'paused'
  }
  const wake = () => {
    delete root.dataset.motion
    clearTimeout(timer)
    timer = setTimeout(pause, idleMs)
  }
  const onVisibility = () => (win.document.hidden ? pause() : wake())

  for (const name of INPUT_EVENTS) win.addEventListener(name, wake, { passive: true, capture: true })
  win.addEventListener('focus', wake)
  win.addEventListener('blur', pause)
  win.document.addEventListener('visibilitychange', onVisibility)
  wake()

  return () => {
    clearTimeout(timer)
    for (const name of INPUT_EVENTS) win.removeEventListener(name, wake, { capture: true })
    win.removeEventListener('focus', wake)
    win.removeEventListener('blur', pause)
    win.document.removeEventListener('visibilitychange', onVisibility)
    delete root.dataset.motion
  }
}
