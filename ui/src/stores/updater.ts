import { computed, ref } from 'vue'
import { defineStore } from 'pinia'
import { appRestart, failureText, isDesktopShell, updateCheck, updateInstall, type BridgeEvent } from '@/native'
import { formatNumber, t } from '@/i18n'

export type UpdatePhase =
  | 'idle'
  | 'checking'
  | 'available'
  | 'downloading'
  | 'ready'
  | 'current'
  | 'error'
  | 'blocked'
  | 'unsupported'

export type UpdateAction = 'check' | 'install' | 'restart' | null

export const useUpdaterStore = defineStore('updater', () => {
  /** The version shown; the shell's update checker compares against its own copy. */
  const version = ref('0.1.0')
  /** Where the update flow stands. */
  const phase = ref<UpdatePhase>('idle')
  /** Version offered by the last successful check. */
  const newVersion = ref<string | null>(null)
  /** Release notes of that version (kept, not shown). */
  const notes = ref<string | null>(null)
  /** Text of the last failure (kept, not shown). */
  const error = ref<string | null>(null)
  /** Why the offered version cannot be installed here (shown on the line). */
  const blocked = ref<string | null>(null)
  /** Download progress in per cent; null while the total is unknown. */
  const progress = ref<number | null>(null)

  let received = 0
  let total = 0
  let offered = false

  const label = computed(() => {
    const v = `v${version.value}`
    const next = `v${newVersion.value}`
    switch (phase.value) {
      case 'checking':
        return t('update.checking', { v })
      case 'available':
        return t('update.available', { v, next })
      case 'downloading':
        return progress.value === null
          ? t('update.downloading', { v })
          : t('update.downloadingPercent', { v, percent: formatNumber(progress.value) })
      case 'ready':
        return t('update.ready', { next })
      case 'current':
        return t('update.current', { v })
      case 'error':
        return t('update.error', { v })
      case 'blocked':
        return `${v} → v${newVersion.value} · ${blocked.value}`
      default:
        return v
    }
  })

  const action = computed<UpdateAction>(() => {
    switch (phase.value) {
      case 'idle':
      case 'current':
      case 'error':
        return 'check'
      case 'available':
        return 'install'
      case 'ready':
        return 'restart'
      default:
        return null
    }
  })

  const busy = computed(() => phase.value === 'checking' || phase.value === 'downloading')

  async function check(quiet = false): Promise<void> {
    if (!isDesktopShell()) {
      phase.value = 'unsupported'
      return
    }
    phase.value = 'checking'
    error.value = null
    blocked.value = null
    try {
      const offer = await updateCheck()
      offered = offer != null && !offer.blocked
      if (offer) {
        newVersion.value = offer.version
        notes.value = offer.body ?? null
        blocked.value = offer.blocked ?? null
        phase.value = offer.blocked ? 'blocked' : 'available'
      } else {
        phase.value = quiet ? 'idle' : 'current'
      }
    } catch (failure) {
      // The quiet check at start fails quietly (no network, no endpoint): the
      // text is kept, and only a check the user asked for shows the failure.
      phase.value = quiet ? 'idle' : 'error'
      error.value = failureText(failure)
    }
  }

  function onEvent(event: BridgeEvent) {
    if (event.event === 'Started') {
      total = event.data.contentLength ?? 0
    } else if (event.event === 'Progress') {
      received += event.data.chunkLength
      progress.value = total > 0 ? Math.min(100, Math.round((received * 100) / total)) : null
    } else if (event.event === 'Finished') {
      progress.value = 100
    }
  }

  async function install(): Promise<void> {
    if (!offered) return check(false)
    phase.value = 'downloading'
    progress.value = null
    received = 0
    total = 0
    try {
      await updateInstall(onEvent)
      phase.value = 'ready'
    } catch (failure) {
      phase.value = 'error'
      error.value = failureText(failure)
    }
  }

  async function restart(): Promise<void> {
    if (!isDesktopShell()) return
    await appRestart()
  }

  function run(): Promise<void> {
    switch (action.value) {
      case 'install':
        return install()
      case 'restart':
        return restart()
      case 'check':
        return check(false)
      default:
        return Promise.resolve()
    }
  }

  return {
    version,
    phase,
    newVersion,
    notes,
    error,
    blocked,
    progress,
    label,
    action,
    busy,
    check,
    install,
    restart,
    run,
  }
})
