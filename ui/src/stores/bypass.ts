import { computed, ref } from 'vue'
import { defineStore } from 'pinia'
import {
  bypassForgetSite,
  bypassSites,
  bypassStart,
  bypassStats,
  bypassStop,
  failureText,
  isDesktopShell,
  type BypassConfig,
  type BypassStats,
  type RememberedSite,
} from '@/native'
import { onVisibility, pageShown } from '@/lib/visibility'
import { motionIdle, onIdleChange } from '@/lib/motion'
import { isPlainObject, readStored, writeStored } from './storage'

export const defaultBypassConfig: Readonly<BypassConfig> = {
  port: 18080,
  strategy: 'sni-middle',
  splitDelayMs: 8,
  doh: true,
  systemProxy: true,
}

export const emptyBypassStats: Readonly<BypassStats> = {
  running: false,
  address: null,
  systemProxy: false,
  systemProxyError: null,
  connections: 0,
  active: 0,
  split: 0,
  bytesUp: 0,
  bytesDown: 0,
  failures: 0,
  lastError: null,
  retries: 0,
  autoSites: 0,
  autoStrategy: null,
}

const configKey = 'halvane.bypass.config'
const pollMs = 1000
// Each poll costs both processes a little; a window nobody uses asks less often,
// and the first input brings the figures up to date at once.
const idlePollMs = 5000

function loadConfig(): BypassConfig {
  const stored = readStored(configKey)
  return isPlainObject(stored) ? { ...defaultBypassConfig, ...stored } : { ...defaultBypassConfig }
}

const units = [
  { size: 1024 ** 3, unit: 'GiB', decimals: 2 },
  { size: 1024 ** 2, unit: 'MiB', decimals: 1 },
  { size: 1024, unit: 'KiB', decimals: 1 },
]

/** Byte count as text; halves round up (1280 → "1.3 KiB"). */
export function formatBytes(n: number): string {
  const step = units.find((u) => n >= u.size)
  if (!step) return `${n} B`
  const scale = 10 ** step.decimals
  // Round on the scaled integer so halves go up instead of following binary fractions.
  const value = Math.round((n * scale) / step.size) / scale
  return `${value.toFixed(step.decimals)} ${step.unit}`
}

const minute = 60_000
const hour = 60 * minute
const day = 24 * hour

/** How long ago a Unix-ms time was, coarsely; a time ahead of now reads as now. */
export function formatSince(ms: number | null, now: number): string {
  if (ms === null) return 'never'
  const ago = now - ms
  if (ago < minute) return 'just now'
  if (ago < hour) return `${Math.floor(ago / minute)} min ago`
  if (ago < day) return `${Math.floor(ago / hour)} h ago`
  return `${Math.floor(ago / day)} d ago`
}

function sameStats(a: BypassStats, b: BypassStats): boolean {
  const keys = Object.keys(b) as (keyof BypassStats)[]
  return keys.length === Object.keys(a).length && keys.every((k) => a[k] === b[k])
}

export const useBypassStore = defineStore('bypass', () => {
  /** Settings sent with every start; persisted by setConfig only. */
  const config = ref<BypassConfig>(loadConfig())
  /** The engine's last reported status. */
  const stats = ref<BypassStats>({ ...emptyBypassStats })
  /** Last error text of a command or of the engine. */
  const error = ref<string | null>(null)
  /** A start is in progress (until it failed or finished its first refresh). */
  const starting = ref(false)

  /** The engine's remembered sites, as last read. */
  const sites = ref<RememberedSite[]>([])
  /** The first read of the sites has finished (well or not). */
  const sitesLoaded = ref(false)
  /** Why the last read or forget of sites failed. */
  const sitesError = ref<string | null>(null)
  /** A forget is on its way. */
  const forgetting = ref(false)

  let poll: ReturnType<typeof setInterval> | null = null
  let sitesRead = 0
  /** The engine runs for this page: stats are polled whenever the page is seen. */
  let watching = false

  const available = computed(() => isDesktopShell())
  const running = computed(() => stats.value.running)
  const address = computed(() => stats.value.address)
  const proxyUrl = computed(() => (address.value ? `socks5h://${address.value}` : null))
  /** A shell line that points command-line tools at the engine, in both spellings tools read. */
  const shellLine = computed(() => {
    const a = address.value
    if (!a) return null
    const socks = `socks5h://${a}`
    const http = `http://${a}`
    return `export ALL_PROXY=${socks} all_proxy=${socks} HTTPS_PROXY=${http} https_proxy=${http} HTTP_PROXY=${http} http_proxy=${http}`
  })
  /** The strategy in use; "auto" names what got the last site through once there is one. */
  const strategyLabel = computed(() => {
    const strategy = config.value.strategy
    const found = stats.value.autoStrategy
    return strategy === 'auto' && running.value && found ? `auto→${found}` : strategy
  })

  function stopPoll() {
    if (poll !== null) clearInterval(poll)
    poll = null
  }

  // Nobody reads the figures of a hidden page: no polling until it is seen again.
  function schedulePoll() {
    stopPoll()
    if (watching && pageShown()) poll = setInterval(() => void refresh(), motionIdle() ? idlePollMs : pollMs)
  }

  const unwatchVisibility = onVisibility(
    () => {
      if (!watching) return
      void refresh()
      schedulePoll()
    },
    stopPoll,
  )

  const unwatchIdle = onIdleChange((idle) => {
    if (!watching || !pageShown()) return
    if (!idle) void refresh()
    schedulePoll()
  })

  async function refresh(): Promise<void> {
    if (!isDesktopShell()) return
    try {
      const answer = await bypassStats()
      // An unchanged answer (an idle engine, every second) re-renders nothing.
      if (!sameStats(stats.value, answer)) stats.value = answer
      if (answer.lastError != null) error.value = answer.lastError
    } catch (failure) {
      error.value = failureText(failure)
    }
  }

  async function start(): Promise<boolean> {
    if (!available.value) {
      error.value = 'The bypass engine only runs in the desktop app.'
      return false
    }
    starting.value = true
    error.value = null
    try {
      await bypassStart(config.value)
    } catch (failure) {
      error.value = failureText(failure)
      starting.value = false
      return false
    }
    await refresh()
    watching = true
    schedulePoll()
    starting.value = false
    return true
  }

  /** Brings the figures up to date (before the window shows again). */
  async function resume(): Promise<void> {
    if (watching) await refresh()
  }

  /** Takes over an engine started by an earlier life of the page; true when it runs. */
  async function adopt(): Promise<boolean> {
    await refresh()
    watching = stats.value.running
    schedulePoll()
    return watching
  }

  async function stop(): Promise<void> {
    watching = false
    stopPoll()
    if (!isDesktopShell()) return
    try {
      await bypassStop()
    } catch (failure) {
      error.value = failureText(failure)
    }
    stats.value = { ...emptyBypassStats }
  }

  function setConfig(changes: Partial<BypassConfig>) {
    config.value = { ...config.value, ...changes }
    writeStored(configKey, config.value)
  }

  /** Puts a text on the clipboard; false when there is none or the clipboard refused. */
  async function copy(text: string | null): Promise<boolean> {
    if (text === null) return false
    try {
      await navigator.clipboard.writeText(text)
      return true
    } catch {
      // A refused clipboard is not worth a message.
      return false
    }
  }

  async function copyProxyUrl(): Promise<void> {
    await copy(proxyUrl.value)
  }

  const copyShellLine = () => copy(shellLine.value)

  async function loadSites(): Promise<void> {
    if (!isDesktopShell()) {
      sitesLoaded.value = true
      return
    }
    // Only the newest read may write: a forget's re-read must not be undone by an older answer.
    const read = ++sitesRead
    try {
      const answer = await bypassSites()
      if (read !== sitesRead) return
      sites.value = Array.isArray(answer) ? answer : []
      sitesError.value = null
    } catch (failure) {
      if (read === sitesRead) sitesError.value = failureText(failure)
    } finally {
      if (read === sitesRead) sitesLoaded.value = true
    }
  }

  /** Forgets one site, or all of them with null, then reads the table again. */
  async function forgetSite(site: string | null): Promise<void> {
    if (!isDesktopShell() || forgetting.value) return
    forgetting.value = true
    let failed: string | null = null
    try {
      await bypassForgetSite(site)
    } catch (failure) {
      failed = failureText(failure)
    }
    // Re-read either way: the engine's table is the truth, whatever the answer said.
    await loadSites()
    if (failed !== null) sitesError.value = failed
    if (running.value) await refresh()
    forgetting.value = false
  }

  function dispose() {
    watching = false
    stopPoll()
    unwatchVisibility()
    unwatchIdle()
  }

  return {
    config,
    stats,
    error,
    starting,
    available,
    running,
    address,
    proxyUrl,
    shellLine,
    strategyLabel,
    sites,
    sitesLoaded,
    sitesError,
    forgetting,
    start,
    stop,
    refresh,
    resume,
    adopt,
    setConfig,
    copyProxyUrl,
    copyShellLine,
    loadSites,
    forgetSite,
    dispose,
  }
})
