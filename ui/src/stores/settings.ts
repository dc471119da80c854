import { ref } from 'vue'
import { useStorage } from '@vueuse/core'
import { defineStore } from 'pinia'
import { failureText, isDesktopShell, portFree, settingsGet, settingsSet, type BypassConfig, type Settings } from '@/native'
import type { SessionMode } from '@/api'
import { defaultBypassConfig } from '@/lib/engine'
import { configKey, useBypassStore } from './bypass'
import { isPlainObject, parseStored, readStored } from '@/lib/stored'
import { t } from '@/i18n'

/** The app's own settings beside the engine's; the engine's live in the bypass store. */
export interface AppSettings {
  startBypass: boolean
  mode: SessionMode
  rememberWindow: boolean
  language: string | null
}

export const defaultAppSettings: Readonly<AppSettings> = {
  startBypass: false,
  mode: 'bypass',
  rememberWindow: true,
  language: null,
}

// In a browser the page keeps everything itself; in the app this is a cache of the settings file.
const settingsKey = 'halvane.settings'
// Set once the engine settings a page kept before the settings file existed have been moved into it.
const movedKey = 'halvane.settings.moved'

const toFile = (mode: SessionMode): Settings['mode'] => (mode === 'vpn' ? 'tunnel' : 'bypass')
const fromFile = (mode: unknown): SessionMode | null => (mode === 'tunnel' ? 'vpn' : mode === 'bypass' ? 'bypass' : null)

/** At most this many DNS-over-HTTPS servers; the engine refuses more. */
export const maxDohServers = 8

/** A DNS-over-HTTPS server URL as typed, checked as the engine checks it; the URL or why not. */
export function checkDohUrl(text: string): { url: string } | { error: string } {
  const typed = text.trim()
  const refuse = { error: t('doh.badUrl') }
  if (!typed || typed.length > 512 || /\s/.test(typed)) return refuse
  let url: URL
  try {
    url = new URL(typed)
  } catch {
    return refuse
  }
  if (url.protocol !== 'https:' || !url.hostname || url.username || url.password || url.search || url.hash) return refuse
  return { url: typed }
}

function pick(source: Record<string, unknown>): Partial<AppSettings> {
  const out: Partial<AppSettings> = {}
  if (typeof source.startBypass === 'boolean') out.startBypass = source.startBypass
  if (typeof source.rememberWindow === 'boolean') out.rememberWindow = source.rememberWindow
  if (typeof source.language === 'string' || source.language === null) out.language = source.language
  return out
}

function readCached(text: string): AppSettings {
  const stored = parseStored(text)
  if (!isPlainObject(stored)) return { ...defaultAppSettings }
  const mode = stored.mode === 'vpn' || stored.mode === 'bypass' ? stored.mode : defaultAppSettings.mode
  return { ...defaultAppSettings, ...pick(stored), mode }
}

export const useSettingsStore = defineStore('settings', () => {
  const bypass = useBypassStore()

  /** The app's settings as last read or written. */
  const app = useStorage<AppSettings>(settingsKey, { ...defaultAppSettings }, undefined, {
    writeDefaults: false,
    flush: 'sync',
    listenToStorageChanges: false,
    serializer: { read: readCached, write: (value) => JSON.stringify(value) },
  })
  /** The engine settings a page kept before the settings file existed have been moved into it. */
  const moved = useStorage(movedKey, false, undefined, {
    writeDefaults: false,
    flush: 'sync',
    listenToStorageChanges: false,
  })
  /** Why the last read or write of the settings failed. */
  const error = ref<string | null>(null)
  /** A write is on its way. */
  const saving = ref(false)

  /** Reads the settings file (inside the app); the engine settings follow it. */
  async function load(): Promise<void> {
    if (!isDesktopShell()) return
    try {
      const file = await settingsGet()
      // The bypass store owns this key: a second binding of it would write it back, so it is only peeked at.
      if (!moved.value && readStored(configKey) !== undefined) {
        // This page chose engine settings before there was a file: they win once.
        await settingsSet({ bypass: bypass.config })
      } else if (isPlainObject(file.bypass)) {
        bypass.setConfig({ ...defaultBypassConfig, ...file.bypass })
      }
      moved.value = true
      app.value = { ...app.value, ...pick(file as Record<string, unknown>), mode: fromFile(file.mode) ?? app.value.mode }
      error.value = null
    } catch (failure) {
      error.value = failureText(failure)
    }
  }

  async function write(changes: Partial<Settings>): Promise<void> {
    if (!isDesktopShell()) return
    saving.value = true
    try {
      await settingsSet(changes)
      error.value = null
    } catch (failure) {
      error.value = failureText(failure)
    } finally {
      saving.value = false
    }
  }

  /** Records app settings; `mode` is the page's name for it. */
  function save(changes: Partial<AppSettings>): Promise<void> {
    app.value = { ...app.value, ...changes }
    const { mode, ...rest } = changes
    return write(mode === undefined ? rest : { ...rest, mode: toFile(mode) })
  }

  /** Records engine settings; they apply at the next start. */
  function saveBypass(changes: Partial<BypassConfig>): Promise<void> {
    bypass.setConfig(changes)
    return write({ bypass: bypass.config })
  }

  /** Whether a port can be used now, and a free one when not; null outside the app or when the check failed. */
  async function checkPort(port: number): Promise<{ free: boolean; suggestion: number | null } | null> {
    if (!isDesktopShell()) return null
    try {
      return await portFree(port)
    } catch {
      return null
    }
  }

  return { app, error, saving, load, save, saveBypass, checkPort }
})
