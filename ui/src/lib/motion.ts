/**
 * Decorative animations (feathers, dial rings, the gliding logo) run only while
 * someone is likely watching: they pause when the window loses focus or the page
 * is hidden, and after a stretch without input. An idle window then costs no
 * CPU for frames nobody sees. Input or focus brings them back at once.
 */
import { effectScope, readonly, ref, watch } from 'vue'
import { useDocumentVisibility, useIdle, useWindowFocus } from '@vueuse/core'

const INPUT_EVENTS: (keyof WindowEventMap)[] = ['pointermove', 'pointerdown', 'keydown', 'wheel', 'touchstart']

export const MOTION_IDLE_MS = 30_000

const idleNow = ref(false)

/** Whether the window is idle as the animations see it (no input for a while, unfocused or hidden). */
export const motionIdle = readonly(idleNow)

export function installIdleMotion(win: Window = window, idleMs = MOTION_IDLE_MS): () => void {
  const root = win.document.documentElement
  const scope = effectScope(true)
  const input = scope.run(() => {
    const input = useIdle(idleMs, { window: win, events: INPUT_EVENTS, listenForVisibilityChange: false })
    const focused = useWindowFocus({ window: win })
    // A page starts awake: the window being shown may not have been given focus yet, and a blur says so.
    focused.value = true
    const visibility = useDocumentVisibility({ document: win.document })
    // Coming back into view counts as input: the wait for idleness starts again.
    watch([focused, visibility], ([isFocused, seen]) => isFocused && seen !== 'hidden' && input.reset(), {
      flush: 'sync',
    })
    watch(
      () => input.idle.value || !focused.value || visibility.value === 'hidden',
      (idle) => {
        idleNow.value = idle
        if (idle) root.dataset.motion = 'paused'
        else delete root.dataset.motion
      },
      { flush: 'sync', immediate: true },
    )
    return input
  })!
  return () => {
    // The idle wait is a timer of its own, which the scope does not clear.
    input.stop()
    scope.stop()
    delete root.dataset.motion
    idleNow.value = false
  }
}
