import { computed, ref } from 'vue'
import { defineStore } from 'pinia'
import {
  bypassStart,
  bypassStats,
  bypassStop,
  failureText,
  isDesktopShell,
  type BypassConfig,
  type BypassStats,
} from '@/native'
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

export const useBypassStore = defineStore('bypass', () => {
  /** Settings sent with every start; persisted by setConfig only. */
  const config = ref<BypassConfig>(loadConfig())
  /** The engine's last reported status. */
  const stats = ref<BypassStats>({ ...emptyBypassStats })
  /** Last error text of a command or of the engine. */
  const error = ref<string | null>(null)
  /** A start is in progress (until it failed or finished its first refresh). */
  const starting = ref(false)

  let poll: ReturnType<typeof setInterval> | null = null

  const available = computed(() => isDesktopShell())
  const running = computed(() => stats.value.running)
  const address = computed(() => stats.value.address)
  const proxyUrl = computed(() => (address.value ? `socks5h://${address.value}` : null))

  function stopPoll() {
    if (poll !== null) clearInterval(poll)
    poll = null
  }

  async function refresh(): Promise<void> {
    if (!isDesktopShell()) return
    try {
      const answer = await bypassStats()
      stats.value = answer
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
    stopPoll()
    poll = setInterval(() => void refresh(), pollMs)
    starting.value = false
    return true
  }

  async function stop(): Promise<void> {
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

  async function copyProxyUrl(): Promise<void> {
    if (proxyUrl.value === null) return
    try {
      await navigator.clipboard.writeText(proxyUrl.value)
    } catch {
      // A refused clipboard is not worth a message.
    }
  }

  function dispose() {
    stopPoll()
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
    start,
    stop,
    refresh,
    setConfig,
    copyProxyUrl,
    dispose,
  }
})
