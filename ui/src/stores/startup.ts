import { ref } from 'vue'
import { defineStore } from 'pinia'
import { autostartGet, autostartSet, failureText, isDesktopShell } from '@/native'
import { useCommand } from '@/composables/command'

/** Start at login: the shell's autostart entry, as the shell last reported it. */
export const useStartupStore = defineStore('startup', () => {
  const entry = useCommand(async () => (await autostartGet()).enabled === true, null as boolean | null, {
    skip: () => !isDesktopShell(),
  })
  /** null until the shell has answered (and always outside it). */
  const enabled = entry.value
  /** A change is on its way. */
  const pending = ref(false)
  /** Why the last read or change failed. */
  const error = entry.error

  async function load(): Promise<void> {
    await entry.reload()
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
