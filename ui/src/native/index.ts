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

export type SplitStrategy =
  | 'sni-middle'
  | 'sni-start'
  | 'fixed'
  | 'tls-record'
  | 'oob'
  | 'disorder'
  | 'auto'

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
  retries: number
  autoSites: number
  autoStrategy: string | null
}

/** One site "auto" remembers. */
export interface BypassSite {
  site: string
  strategy: string
  /** Unix time in milliseconds. */
  lastSuccess: number | null
  /** Blocks in a row of the remembered strategy: 0 or 1 (a second one forgets it). */
  blocked: number
}

/** An update offered by the checker. */
export interface UpdateOffer {
  version: string
  body?: string | null
  date?: string | null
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
export const bypassSites = () => invoke<BypassSite[]>('bypass_sites')
export const bypassForgetSite = (site?: string | null) =>
  invoke<null>('bypass_forget_site', { site: site ?? null })
export const quit = () => invoke<null>('quit')
export const updateCheck = () => invoke<UpdateOffer | null>('update_check')
export const updateInstall = (onEvent: (event: BridgeEvent) => void) =>
  invoke<null>('update_install', {}, onEvent)
export const appRestart = () => invoke<never>('app_restart')
