import { effectScope, watch } from 'vue'
import { useDocumentVisibility, useIntervalFn } from '@vueuse/core'

/**
 * Runs `tick` every `ms` while the page is shown; hidden (the shell's web view
 * reports a window hidden to the tray or minimised so), the interval stops and
 * it starts again, without a catch-up burst, when the page shows. Returns the stop.
 */
export function visibleInterval(tick: () => void, ms: number, doc: Document = document): () => void {
  const scope = effectScope()
  scope.run(() => {
    const visibility = useDocumentVisibility({ document: doc })
    const interval = useIntervalFn(tick, ms, { immediate: false })
    watch(visibility, (seen) => (seen === 'hidden' ? interval.pause() : interval.resume()), {
      flush: 'sync',
      immediate: true,
    })
  })
  return () => scope.stop()
}
