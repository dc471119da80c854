/**
 * Decorative animations (feathers, dial rings, the gliding logo) run only while
 * someone is likely watching: they pause when the window loses focus or the page
 * is hidden, and after a stretch without input. An idle window then costs no
 * CPU for frames nobody sees. Input or focus brings them back at once.
 */
const INPUT_EVENTS = ['pointermove', 'pointerdown', 'keydown', 'wheel', 'touchstart'] as const

export const MOTION_IDLE_MS = 30_000

const idleListeners = new Set<(idle: boolean) => void>()
let idleNow = false

function setIdle(idle: boolean) {
  if (idle === idleNow) return
  idleNow = idle
  for (const listener of [...idleListeners]) listener(idle)
}

/** Whether the window is idle as the animations see it (no input for a while, unfocused or hidden). */
export function motionIdle(): boolean {
  return idleNow
}

/** Calls `listener` on each change of motionIdle(); returns the unsubscribe. */
export function onIdleChange(listener: (idle: boolean) => void): () => void {
  idleListeners.add(listener)
  return () => idleListeners.delete(listener)
}

export function installIdleMotion(win: Window = window, idleMs = MOTION_IDLE_MS): () => void {
  const root = win.document.documentElement
  let timer: ReturnType<typeof setTimeout> | undefined

  const pause = () => {
    root.dataset.motion = 'paused'
    setIdle(true)
  }
  const wake = () => {
    delete root.dataset.motion
    setIdle(false)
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
    setIdle(false)
  }
}
