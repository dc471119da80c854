import { computed, ref, watch } from 'vue'
import { defineStore } from 'pinia'
import { useDocumentVisibility, useIntervalFn, useStorage, useWindowFocus } from '@vueuse/core'
import {
  bypassFailures,
  bypassStart,
  bypassStats,
  bypassStop,
  failureText,
  isDesktopShell,
  type BypassConfig,
  type BypassStats,
  type Failure,
} from '@/native'
import { motionIdle } from '@/lib/motion'
import { useCommand } from '@/composables/command'
import { causeOf, defaultBypassConfig, emptyBypassStats, type BypassHealth } from '@/lib/engine'
import { isPlainObject, parseStored } from '@/lib/stored'
import { t } from '@/i18n'

/** The page's cache of the engine settings (the settings file is the truth inside the app). */
export const configKey = 'halvane.bypass.config'
const pollMs = 1000
// Each poll costs both processes a little, so a window nobody uses asks less
// often; still often enough that a failure shows within 2 s.
const idlePollMs = 1500

/** A stored config over the defaults, member by member; anything unreadable gives the defaults. */
function readConfig(text: string): BypassConfig {
  const stored = parseStored(text)
  return isPlainObject(stored) ? { ...defaultBypassConfig, ...stored } : { ...defaultBypassConfig }
}

function sameStats(a: BypassStats, b: BypassStats): boolean {
  const keys = Object.keys(b) as (keyof BypassStats)[]
  return keys.length === Object.keys(a).length && keys.every((k) => a[k] === b[k])
}

interface Sample {
  at: number
  up: number
  down: number
}

export const useBypassStore = defineStore('bypass', () => {
  /** Settings sent with every start; a new install stores nothing until a change. */
  const config = useStorage<BypassConfig>(configKey, { ...defaultBypassConfig }, undefined, {
    writeDefaults: false,
    flush: 'sync',
    listenToStorageChanges: false,
    serializer: { read: readConfig, write: (value) => JSON.stringify(value) },
  })
  /** The engine's last reported status. */
  const stats = ref<BypassStats>({ ...emptyBypassStats })
  /** Last error text of a command or of the engine. */
  const error = ref<string | null>(null)
  /** A start is in progress (until it failed or finished its first refresh). */
  const starting = ref(false)
  // The counters still tell the story when the list cannot be read: the list is detail.
  const failureList = useCommand(
    async () => {
      const answer = await bypassFailures()
      return Array.isArray(answer) ? answer : []
    },
    [] as Failure[],
    { skip: () => !isDesktopShell(), describe: () => null },
  )
  /** The engine's latest failures, most recent first, as last read; only the newest read may write. */
  const failures = failureList.value
  /** Bytes per second up and down, from the change between the last two answers. */
  const rate = ref({ up: 0, down: 0 })

  /** The engine runs for this page: stats are polled whenever the page is seen. */
  const watching = ref(false)
  const visibility = useDocumentVisibility()
  let sample: Sample | null = null
  let failuresSeen = 0

  const available = computed(() => isDesktopShell())
  const running = computed(() => stats.value.running)
  const address = computed(() => stats.value.address)
  const proxyUrl = computed(() => (address.value ? `socks5h://${address.value}` : null))
  /** A shell line that points command-line tools at the engine, in both spellings tools read; local names go direct. */
  const shellLine = computed(() => {
    const a = address.value
    if (!a) return null
    const socks = `socks5h://${a}`
    const http = `http://${a}`
    const local = 'localhost,127.0.0.0/8,::1'
    return `export ALL_PROXY=${socks} all_proxy=${socks} HTTPS_PROXY=${http} https_proxy=${http} HTTP_PROXY=${http} http_proxy=${http} NO_PROXY=${local} no_proxy=${local}`
  })
  /** The strategy in use; "auto" names what got the last site through once there is one. */
  const strategyLabel = computed(() => {
    const strategy = config.value.strategy
    const found = stats.value.autoStrategy
    return strategy === 'auto' && running.value && found ? `auto→${found}` : strategy
  })
  const health = computed<BypassHealth>(() => {
    if (starting.value) return 'starting'
    const s = stats.value
    if (!s.running) return 'off'
    if (s.failures === 0) return s.okSites > 0 ? 'through' : 'idle'
    return s.okSites > 0 ? 'partial' : 'failing'
  })
  /** Why the latest connection failed, as a code. */
  const lastCause = computed(() => causeOf(stats.value.lastErrorCause, stats.value.lastError))

  const poll = useIntervalFn(() => void refresh(), () => (motionIdle.value ? idlePollMs : pollMs), { immediate: false })

  // Nobody reads the figures of a hidden page: no polling until it is seen again.
  watch(
    [watching, visibility],
    ([on, seen], [wasOn, wasSeen]) => {
      if (!on || seen === 'hidden') return poll.pause()
      if (wasOn && wasSeen === 'hidden') void refresh()
      poll.resume()
    },
    { flush: 'sync' },
  )

  // Not watching, one look when the window comes forward: the tray may have started the engine.
  const focused = useWindowFocus()
  watch([focused, visibility], ([isFocused, seen]) => {
    if (!watching.value && !starting.value && isFocused && seen !== 'hidden') void refresh()
  })

  watch(motionIdle, (now) => {
    // Input after a quiet stretch brings the figures up to date at once.
    if (!now && watching.value && visibility.value !== 'hidden') void refresh()
  })

  function measure(answer: BypassStats) {
    const at = Date.now()
    if (!answer.running) {
      sample = null
      rate.value = { up: 0, down: 0 }
      return
    }
    if (sample && at > sample.at) {
      const seconds = (at - sample.at) / 1000
      const up = Math.max(0, answer.bytesUp - sample.up) / seconds
      const down = Math.max(0, answer.bytesDown - sample.down) / seconds
      if (up !== rate.value.up || down !== rate.value.down) rate.value = { up, down }
    }
    sample = { at, up: answer.bytesUp, down: answer.bytesDown }
  }

  async function refresh(): Promise<void> {
    if (!isDesktopShell()) return
    try {
      // An engine older than some members leaves them at their empty values.
      const answer = { ...emptyBypassStats, ...(await bypassStats()) }
      measure(answer)
      // An unchanged answer (an idle engine, every second) re-renders nothing.
      if (!sameStats(stats.value, answer)) stats.value = answer
      if (answer.lastError != null) error.value = answer.lastError
      if (answer.failures !== failuresSeen) {
        failuresSeen = answer.failures
        void loadFailures()
      }
    } catch (failure) {
      error.value = failureText(failure)
    }
  }

  /** Reads the engine's failure list again. */
  async function loadFailures(): Promise<void> {
    await failureList.reload()
  }

  async function start(): Promise<boolean> {
    if (!available.value) {
      error.value = t('bypass.onlyDesktop')
      return false
    }
    starting.value = true
    error.value = null
    sample = null
    rate.value = { up: 0, down: 0 }
    try {
      await bypassStart(config.value)
    } catch (failure) {
      error.value = failureText(failure)
      starting.value = false
      return false
    }
    // A start empties the engine's failure list.
    failures.value = []
    failuresSeen = 0
    await refresh()
    watching.value = true
    starting.value = false
    return true
  }

  /** Brings the figures up to date before the window shows again; the tray may have started or stopped the engine meanwhile. */
  async function resume(): Promise<void> {
    await refresh()
  }

  /** Takes over an engine started before this page (an earlier page, or the shell at launch); true when it runs. */
  async function adopt(): Promise<boolean> {
    await refresh()
    watching.value = stats.value.running
    return watching.value
  }

  async function stop(): Promise<void> {
    watching.value = false
    if (!isDesktopShell()) return
    try {
      await bypassStop()
    } catch (failure) {
      error.value = failureText(failure)
    }
    stats.value = { ...emptyBypassStats }
    sample = null
    rate.value = { up: 0, down: 0 }
  }

  /** Changes the settings for the next start; the page's copy only (the settings store records them). */
  function setConfig(changes: Partial<BypassConfig>) {
    config.value = { ...config.value, ...changes }
  }

  /** Forgets what the page knows of the engine's run (panic). */
  function forgetRun() {
    failures.value = []
    failuresSeen = 0
  }

  function dispose() {
    watching.value = false
    poll.pause()
  }

  return {
    config,
    stats,
    error,
    starting,
    failures,
    rate,
    available,
    running,
    address,
    proxyUrl,
    shellLine,
    strategyLabel,
    health,
    lastCause,
    start,
    stop,
    refresh,
    loadFailures,
    resume,
    adopt,
    setConfig,
    forgetRun,
    dispose,
  }
})
