// The only module that touches the shell's bridge object; see docs/bridge.md.

export type BridgeEvent =
  | { event: 'Started'; data: { contentLength?: number } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished' }

export interface HalvaneBridge {
  invoke(
    command: string,
    args?: Record<string, unknown>,
    onEvent?: (event: BridgeEvent) => void,
  ): Promise<unknown>
}

declare global {
  interface Window {
    __HALVANE__?: HalvaneBridge
  }
}

export type SplitStrategy = 'auto' | 'sni-middle' | 'sni-start' | 'fixed' | 'tls-record' | 'oob' | 'disorder'

/** The engine's start settings; members beyond the five known ones are sent along. */
export interface BypassConfig {
  port: number
  strategy: SplitStrategy
  splitDelayMs: number
  doh: boolean
  systemProxy: boolean
  [extra: string]: unknown
}

export interface BypassStats {
  running: boolean
  address: string | null
  systemProxy: boolean
  systemProxyError: string | null
  connections: number
  active: number
  split: number
  bytesUp: number
  bytesDown: number
  failures: number
  lastError: string | null
  /** Extra connection attempts "auto" made after a blocked one. */
  retries: number
  /** Sites the engine remembers a working strategy for. */
  autoSites: number
  /** The strategy that got the most recent "auto" site through. */
  autoStrategy: string | null
}

/** One remembered site of `bypass_sites`. */
export interface RememberedSite {
  site: string
  strategy: string
  /** Unix time in milliseconds, or null when no try got through yet. */
  lastSuccess: number | null
  blocked: number
}

/** An update offered by the checker. */
export interface UpdateOffer {
  version: string
  body?: string | null
  date?: string | null
  /** Why this installation cannot install it; null when it can. */
  blocked?: string | null
}

/** An installed application, as the desktop's launcher lists it. */
export interface InstalledApp {
  /** The desktop id, e.g. "firefox-esr.desktop". */
  id: string
  name: string
  /** A PNG data URL, or null when the icon theme has none. */
  icon: string | null
  /** The words its entry starts, field codes dropped. */
  command: string[]
}

/** A program running under `halvane run` now. */
export interface CoveredApp {
  /** The launcher's process id. */
  pid: number
  command: string[]
  /** Unix time in milliseconds. */
  started: number
  connections: number
  bytesUp: number
  bytesDown: number
}

/** True inside the desktop shell, which injects its bridge before any page script runs. */
export function isDesktopShell(): boolean {
  return typeof window !== 'undefined' && '__HALVANE__' in window && window.__HALVANE__ != null
}

/** The text of a failed command: the bridge rejects with plain strings, others with errors. */
export function failureText(failure: unknown): string {
  return failure instanceof Error ? failure.message : String(failure)
}

function invoke<T>(
  command: string,
  args: Record<string, unknown> = {},
  onEvent?: (event: BridgeEvent) => void,
): Promise<T> {
  const bridge = typeof window !== 'undefined' ? window.__HALVANE__ : undefined
  if (!bridge) return Promise.reject(`cannot run ${command}: not inside the desktop app`)
  return bridge.invoke(command, args, onEvent) as Promise<T>
}

export const bypassStart = (config: BypassConfig) => invoke<string>('bypass_start', { config })
export const bypassStop = () => invoke<null>('bypass_stop')
export const bypassStats = () => invoke<BypassStats>('bypass_stats')
/** Remembered sites, most recently successful first. */
export const bypassSites = () => invoke<RememberedSite[]>('bypass_sites')
/** Forgets one site, or every site when none is named. */
export const bypassForgetSite = (site: string | null = null) => invoke<null>('bypass_forget_site', { site })
/** Whether the app starts at login (into the tray). */
export const autostartGet = () => invoke<{ enabled: boolean }>('autostart_get')
export const autostartSet = (enabled: boolean) => invoke<null>('autostart_set', { enabled })
export const quit = () => invoke<null>('quit')
/** The user's installed applications, by name. */
export const appsList = () => invoke<InstalledApp[]>('apps_list')
/** Starts one under `halvane run`; resolves once it runs. */
export const appsOpen = (id: string) => invoke<null>('apps_open', { id })
/** The covered programs running now, oldest first. */
export const appsRunning = () => invoke<CoveredApp[]>('apps_running')
export const updateCheck = () => invoke<UpdateOffer | null>('update_check')
export const updateInstall = (onEvent: (event: BridgeEvent) => void) =>
  invoke<null>('update_install', {}, onEvent)
export const appRestart = () => invoke<never>('app_restart')

/** What the page puts back after the shell ended its web process while hidden. */
export type ViewSnapshot = Record<string, unknown>
export const viewStateSave = (state: ViewSnapshot) => invoke<null>('view_state_save', { state })
export const viewStateLoad = () => invoke<ViewSnapshot | null>('view_state_load')
export const viewReady = () => invoke<null>('view_ready')
export const viewPainted = () => invoke<null>('view_painted')
