import { computed, ref } from 'vue'
import { defineStore } from 'pinia'
import {
  appsList,
  appsOpen,
  appsRunning,
  failureText,
  isDesktopShell,
  type CoveredApp,
  type InstalledApp,
} from '@/native'
import { useBypassStore } from './bypass'
import { useConnectionStore } from './connection'

/** A running covered program with the name of the entry it was started from, when one matches. */
export interface RunningRow extends CoveredApp {
  name: string
  icon: string | null
}

const sameWords = (a: string[], b: string[]) => a.length === b.length && a.every((w, i) => w === b[i])
const baseName = (path: string) => path.slice(path.lastIndexOf('/') + 1) || path

export const useAppsStore = defineStore('apps', () => {
  const bypass = useBypassStore()
  const connection = useConnectionStore()

  /** The installed applications, as last read. */
  const apps = ref<InstalledApp[]>([])
  /** The first read of the list has finished (well or not). */
  const loaded = ref(false)
  /** Why the last read or start failed. */
  const error = ref<string | null>(null)
  /** The covered programs running now, as last read. */
  const running = ref<CoveredApp[]>([])
  /** The id of the application being opened. */
  const opening = ref<string | null>(null)

  const available = computed(() => isDesktopShell())
  const rows = computed<RunningRow[]>(() =>
    running.value.map((r) => {
      const entry = apps.value.find((a) => sameWords(a.command, r.command))
      return { ...r, name: entry?.name ?? baseName(r.command[0] ?? ''), icon: entry?.icon ?? null }
    }),
  )

  async function load(): Promise<void> {
    if (!available.value) {
      loaded.value = true
      return
    }
    try {
      apps.value = await appsList()
      error.value = null
    } catch (failure) {
      error.value = failureText(failure)
    }
    loaded.value = true
    await refreshRunning()
  }

  async function refreshRunning(): Promise<void> {
    if (!available.value) return
    try {
      running.value = await appsRunning()
    } catch (failure) {
      error.value = failureText(failure)
    }
  }

  // The engine must run for a covered program to reach anything: it is started first, as the home button would.
  async function engineOn(): Promise<boolean> {
    if (bypass.running) return true
    if (connection.mode !== 'bypass') {
      if (connection.isActive) {
        error.value = 'Turn the tunnel off first — apps open through the bypass.'
        return false
      }
      connection.setMode('bypass')
    }
    if (!connection.isOn) await connection.toggle()
    if (bypass.running) return true
    error.value = bypass.error || 'The bypass engine did not start.'
    return false
  }

  async function open(app: InstalledApp): Promise<boolean> {
    if (opening.value) return false
    opening.value = app.id
    error.value = null
    try {
      if (!(await engineOn())) return false
      await appsOpen(app.id)
      await refreshRunning()
      return true
    } catch (failure) {
      error.value = failureText(failure)
      return false
    } finally {
      opening.value = null
    }
  }

  return { apps, loaded, error, running, opening, available, rows, load, refreshRunning, open }
})
