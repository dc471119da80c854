/**
 * The page's side of being hidden to the tray. While hidden it keeps a small
 * snapshot of what the user would expect to find again with the shell, which
 * may end the page's web process to give its memory back. Before a window is
 * shown again the shell asks the page to catch up first ("halvane:resume"),
 * and the page reports its first frame afterwards: the shell times the show
 * by it, a figure only the benchmark reads.
 */
import { effectScope, nextTick, watch } from 'vue'
import { useDocumentVisibility, useEventListener } from '@vueuse/core'
import { isDesktopShell, viewPainted, viewReady, viewStateSave, type ViewSnapshot } from '@/native'

export interface PresenceHooks {
  /** What a new life of the page needs to show this one's view again. */
  capture(): ViewSnapshot
  /** Brings what the window shows up to date before it is shown again. */
  catchUp(): Promise<void>
}

const quietly = (p: Promise<unknown>) => void p.catch(() => {})

/** Wires the page to the shell's show and hide; returns the unsubscribe. */
export function installPresence(hooks: PresenceHooks, win: Window = window): () => void {
  if (!isDesktopShell()) return () => {}
  const doc = win.document
  const save = () => quietly(viewStateSave(hooks.capture()))
  // Two frames: the callback of the second runs once the first has been drawn.
  const painted = () => win.requestAnimationFrame(() => win.requestAnimationFrame(() => quietly(viewPainted())))
  const resume = async () => {
    await hooks.catchUp()
    await nextTick()
    quietly(viewReady())
  }
  const scope = effectScope()
  scope.run(() => {
    const visibility = useDocumentVisibility({ document: doc })
    watch(visibility, (seen) => (seen === 'hidden' ? save() : painted()), { flush: 'sync' })
    useEventListener(doc, 'halvane:resume', () => void resume())
  })
  // A page loaded while its window was being shown reports that first frame too.
  if (!doc.hidden) painted()
  return () => scope.stop()
}
