// The only module that touches the shell's bridge object; see docs/bridge.md.

/** One try of a site test, sent as it finishes. */
export interface SiteTry {
  strategy: string
  ok: boolean
  ms: number
  reason: string | null
}

/** Events of update_install. */
export type BridgeEvent =
  | { event: 'Started'; data: { contentLength?: number } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished' }

/** Events of bypass_test_site. */
export type SiteTestEvent = { event: 'Progress'; data: SiteTry }

export type ShellEvent = BridgeEvent | SiteTestEvent

export interface HalvaneBridge {
  invoke(
    command: string,
    args?: Record<string, unknown>,
    onEvent?: (event: ShellEvent) => void,
  ): Promise<unknown>
}

declare global {
  interface Window {
    __HALVANE__?: HalvaneBridge
  }
}

export type SplitStrategy =
  | 'auto'
  | 'sni-middle'
  | 'sni-start'
  | 'fixed'
  | 'tls-record'
  | 'oob'
  | 'disorder'
  | 'decoy'
  | 'decoy-md5'
  | 'decoy-ttl'

/** The engine's start settings; members beyond the five known ones are sent along. */
export interface BypassConfig {
  port: number
  strategy: SplitStrategy
  splitDelayMs: number
  doh: boolean
  systemProxy: boolean
  /** DNS-over-HTTPS servers, first asked first; absent means the engine's default list. */
  dohServers?: string[]
  [extra: string]: unknown
}

/** What a failure was about, for the page to put in words. */
export type FailureCause = 'dns' | 'refused' | 'timeout' | 'reset' | 'blocked' | 'unreachable' | 'tls' | 'other'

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
  /** Unix ms when lastError was stored. */
  lastErrorAt: number | null
  /** A code for lastError; null with it. */
  lastErrorCause: FailureCause | null
  /** Distinct sites that got through since the start. */
  okSites: number
  /** Distinct sites whose connection failed since the start. */
  failedSites: number
  /** Clients turned away at once because the connection cap was reached. */
  refused: number
  /** The latest failed start (the page's, or the shell's at launch); null after a good start. */
  startError: string | null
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
  /** How long a slow server took to answer, kept only for such a server. */
  answerMs?: number | null
  /** A strategy name, "direct" (leave alone), or null: "auto" decides. */
  pin: string | null
}

/** A connection the engine could not carry, as its failure list keeps it. */
export interface Failure {
  /** The host named in the failure, lowercased; null when the text names none. */
  site: string | null
  port: number | null
  step: string
  /** The engine's own text for it. */
  reason: string
  cause: FailureCause | string
  /** Unix ms. */
  time: number
  strategy: string | null
  /** "auto"'s tries in order; empty for a fixed strategy. */
  tries: { strategy: string; outcome: string; ms: number | null }[]
}

/** The answer of a site test: each strategy tried in "auto"'s order, up to the first that got through. */
export interface SiteTest {
  host: string
  port: number
  winner: string | null
  results: SiteTry[]
}

/** The app's settings file; the shell starts the engine from `bypass` when `startBypass` is on. */
export interface Settings {
  bypass: BypassConfig
  startBypass: boolean
  mode: 'bypass' | 'tunnel'
  rememberWindow: boolean
  /** Written by the shell only. */
  window: { width: number; height: number } | null
  language: string | null
}

export interface PortCheck {
  free: boolean
  /** A port that could be bound a moment ago; null when the asked one is free. */
  suggestion: number | null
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

function invoke<T, E extends ShellEvent = BridgeEvent>(
  command: string,
  args: Record<string, unknown> = {},
  onEvent?: (event: E) => void,
): Promise<T> {
  const bridge = typeof window !== 'undefined' ? window.__HALVANE__ : undefined
  if (!bridge) return Promise.reject(`cannot run ${command}: not inside the desktop app`)
  // Each command sends only its own kind of event.
  return bridge.invoke(command, args, onEvent as ((event: ShellEvent) => void) | undefined) as Promise<T>
}

export const bypassStart = (config: BypassConfig) => invoke<string>('bypass_start', { config })
export const bypassStop = () => invoke<null>('bypass_stop')
export const bypassStats = () => invoke<BypassStats>('bypass_stats')
/** Remembered sites, most recently successful first. */
export const bypassSites = () => invoke<RememberedSite[]>('bypass_sites')
/** Forgets one site, or every site when none is named. */
export const bypassForgetSite = (site: string | null = null) => invoke<null>('bypass_forget_site', { site })
/** The engine's latest failures, most recent first. */
export const bypassFailures = () => invoke<Failure[]>('bypass_failures')
/** Pins a way for one site: a strategy, "direct" (leave alone) or null (back to auto). */
export const bypassSiteSet = (site: string, pin: string | null) => invoke<null>('bypass_site_set', { site, pin })
/** Tries each strategy against a site through the running engine; each try is reported as it ends. */
export const bypassTestSite = (host: string, port: number | null, onTry: (t: SiteTry) => void) =>
  invoke<SiteTest, SiteTestEvent>('bypass_test_site', port === null ? { host } : { host, port }, (event) => {
    if (event.event === 'Progress') onTry(event.data)
  })
/** The shell's name and version, and the system's language as GLib reads the locale. */
export const appInfo = () => invoke<{ name: string; version: string; identifier: string; locale?: string }>('app_info')
export const settingsGet = () => invoke<Partial<Settings>>('settings_get')
/** Records the members given; the others keep their stored values. */
export const settingsSet = (settings: Partial<Settings>) => invoke<null>('settings_set', { settings })
export const portFree = (port: number) => invoke<PortCheck>('port_free', { port })
/** Stops the engine, forgets the site memory and the failure list, and ends the app (the answer may never come). */
export const panic = () => invoke<null>('panic')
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
/** The first frame after a show is drawn; the shell's timing of it (`window_state.lastShowMs`) is for the benchmark only. */
export const viewPainted = () => invoke<null>('view_painted')
