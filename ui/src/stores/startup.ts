import { ref } from 'vue'
import { defineStore } from 'pinia'
import { autostartGet, autostartSet, failureText, isDesktopShell } from '@/native'

/** Start at login: the shell's autostart entry, as the shell last reported it. */
export const useStartupStore = defineStore('startup', () => {
  /** null until the shell has answered (and always outside it). */
  const enabled = ref<boolean | null>(null)
  /** A change is on its way. */
  const pending = ref(false)
  /** Why the last read or change failed. */
  const error = ref<string | null>(null)

  async function load(): Promise<void> {
    if (!isDesktopShell()) return
    try {
      enabled.value = (await autostartGet()).enabled === true
      error.value = null
    } catch (failure) {
      error.value = failureText(failure)
    }
  }

  /** Writes or removes the entry; after a failure the switch shows what the shell reads. */
  async function set(on: boolean): Promise<void> {
    if (!isDesktopShell() || pending.value) return
    pending.value = true
    try {
      await autostartSet(on)
      enabled.value = on
      error.value = null
    } catch (failure) {
      const text = failureText(failure)
      await load()
      error.value = text
    } finally {
      pending.value = false
    }
  }

  return { enabled, pending, error, load, set }
})
