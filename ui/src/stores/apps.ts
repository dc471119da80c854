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
import { useCommand } from '@/composables/command'
import { useBypassStore } from './bypass'
import { useConnectionStore } from './connection'
import { t } from '@/i18n'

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

  const available = computed(() => isDesktopShell())
  const list = useCommand(appsList, [] as InstalledApp[], { skip: () => !available.value })
  const covered = useCommand(appsRunning, [] as CoveredApp[], { skip: () => !available.value })
  /** The installed applications, as last read. */
  const apps = list.value
  /** The first read of the list has finished (well or not). */
  const loaded = list.loaded
  /** The covered programs running now, as last read. */
  const running = covered.value
  /** The id of the application being opened. */
  const opening = ref<string | null>(null)
  /** Why the last start failed. */
  const openError = ref<string | null>(null)
  /** Why the last start or read failed; a start that failed speaks first. */
  const error = computed(() => openError.value ?? list.error.value ?? covered.error.value)

  const rows = computed<RunningRow[]>(() =>
    running.value.map((r) => {
      const entry = apps.value.find((a) => sameWords(a.command, r.command))
      return { ...r, name: entry?.name ?? baseName(r.command[0] ?? ''), icon: entry?.icon ?? null }
    }),
  )

  async function load(): Promise<void> {
    if (await list.reload()) openError.value = null
    await covered.reload()
  }

  async function refreshRunning(): Promise<void> {
    await covered.reload()
  }

  // The engine must run for a covered program to reach anything: it is started first, as the home button would.
  async function engineOn(): Promise<boolean> {
    if (bypass.running) return true
    if (connection.mode !== 'bypass') {
      if (connection.isActive) {
        openError.value = t('apps.tunnelFirst')
        return false
      }
      connection.setMode('bypass')
    }
    if (!connection.isOn) await connection.toggle()
    if (bypass.running) return true
    openError.value = bypass.error || t('apps.notStarted')
    return false
  }

  async function open(app: InstalledApp): Promise<boolean> {
    if (opening.value) return false
    opening.value = app.id
    openError.value = null
    try {
      if (!(await engineOn())) return false
      await appsOpen(app.id)
      await refreshRunning()
      return true
    } catch (failure) {
      openError.value = failureText(failure)
      return false
    } finally {
      opening.value = null
    }
  }

  return { apps, loaded, error, running, opening, available, rows, load, refreshRunning, open }
})
