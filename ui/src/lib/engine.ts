// What the page knows of the engine before asking it: its defaults, its empty
// answer, and how its results and failures read.
import type { BypassConfig, BypassStats, FailureCause } from '@/native'

/** Well-known DNS-over-HTTPS servers; the engine asks them in this order, each when the one before cannot be reached. */
export const dohProviders: readonly { name: string; url: string }[] = [
  { name: 'Cloudflare', url: 'https://cloudflare-dns.com/dns-query' },
  { name: 'Quad9', url: 'https://dns.quad9.net/dns-query' },
  { name: 'Google', url: 'https://dns.google/dns-query' },
  { name: 'AdGuard', url: 'https://dns.adguard-dns.com/dns-query' },
]

export const defaultBypassConfig: Readonly<BypassConfig> = {
  port: 18080,
  strategy: 'auto',
  splitDelayMs: 8,
  doh: true,
  systemProxy: true,
  dohServers: dohProviders.map((p) => p.url),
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
  lastErrorAt: null,
  lastErrorCause: null,
  okSites: 0,
  failedSites: 0,
  refused: 0,
  startError: null,
  retries: 0,
  autoSites: 0,
  autoStrategy: null,
}

/**
 * What the engine's results say, for the status line:
 * - off, starting
 * - idle: running, no site has answered or failed yet
 * - through: sites got through, none failed
 * - partial: some got through, some failed
 * - failing: failures and nothing got through
 */
export type BypassHealth = 'off' | 'starting' | 'idle' | 'through' | 'partial' | 'failing'

// Older engines name no cause: read it from the text they do send.
const causeByText: [RegExp, FailureCause][] = [
  [/lookup for .* failed|no address for/i, 'dns'],
  [/blocked with every strategy/i, 'blocked'],
  [/reset/i, 'reset'],
  [/timed out|no answer .* within/i, 'timeout'],
  [/connection refused/i, 'refused'],
  [/unreachable|no route to host/i, 'unreachable'],
  [/certificate|tls|ssl|handshake/i, 'tls'],
]

/** The cause of a failure: the engine's code, else what its text says. */
export function causeOf(code: string | null | undefined, text: string | null): FailureCause | null {
  if (code) return code as FailureCause
  if (!text) return null
  return causeByText.find(([pattern]) => pattern.test(text))?.[1] ?? 'other'
}
