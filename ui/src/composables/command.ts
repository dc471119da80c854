import { ref, type Ref } from 'vue'
import { failureText } from '@/native'

export interface CommandOptions {
  /** While this says so, a reload asks nothing and counts as read (a command only the desktop shell answers, say). */
  skip?: () => boolean
  /** The text kept for a failure; null keeps it quiet. The bridge's own text by default. */
  describe?: (failure: unknown) => string | null
}

export interface Command<T> {
  /** The newest answer; `initial` until the first one. A failed read keeps the one before. */
  value: Ref<T>
  /** A read is on its way. */
  pending: Ref<boolean>
  /** Why the newest read failed; a good read clears it. */
  error: Ref<string | null>
  /** A first read has ended, well or not. */
  loaded: Ref<boolean>
  /** Reads again; true once this read's answer is the value. */
  reload(): Promise<boolean>
}

/**
 * A value the page reads from a command, with what the screen shows around it.
 * Reads may overlap (a change re-reads while a poll is out): only the newest
 * one writes, so an older answer that comes last undoes nothing.
 */
export function useCommand<T>(run: () => Promise<T>, initial: T, options: CommandOptions = {}): Command<T> {
  const value = ref(initial) as Ref<T>
  const pending = ref(false)
  const error = ref<string | null>(null)
  const loaded = ref(false)
  const describe = options.describe ?? failureText
  let reads = 0

  async function reload(): Promise<boolean> {
    if (options.skip?.()) {
      loaded.value = true
      return false
    }
    const read = ++reads
    pending.value = true
    try {
      const answer = await run()
      if (read !== reads) return false
      value.value = answer
      error.value = null
      return true
    } catch (failure) {
      if (read === reads) error.value = describe(failure)
      return false
    } finally {
      if (read === reads) {
        pending.value = false
        loaded.value = true
      }
    }
  }

  return { value, pending, error, loaded, reload }
}
