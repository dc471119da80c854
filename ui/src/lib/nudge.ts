import { onScopeDispose, ref, watch, type Ref } from 'vue'

/** How long a refused mode change keeps the switch nudging. */
export const nudgeMs = 700

/**
 * True for `nudgeMs` after every change of `counter` to a non-zero value.
 * The flag drops first and rises in the next frame, so a repeated refusal
 * restarts the one-shot animations instead of being swallowed by them.
 */
export function useNudge(counter: () => number): Ref<boolean> {
  const on = ref(false)
  let frame: number | undefined
  let hide: ReturnType<typeof setTimeout> | undefined

  function cancel() {
    if (frame !== undefined) cancelAnimationFrame(frame)
    if (hide !== undefined) clearTimeout(hide)
    frame = hide = undefined
  }

  watch(counter, (n) => {
    if (!n) return
    on.value = false
    cancel()
    frame = requestAnimationFrame(() => {
      frame = undefined
      on.value = true
      hide = setTimeout(() => {
        hide = undefined
        on.value = false
      }, nudgeMs)
    })
  })

  onScopeDispose(cancel)
  return on
}
