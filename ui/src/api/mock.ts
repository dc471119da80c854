// Answers every /api call inside the page: the tunnel side has no server.
import type {
  ExitNode,
  IdentityRecord,
  PrivacyGroup,
  PrivacySwitches,
  SessionFacts,
} from './types'

const DOT = '·'

/** A valid identity key, after normalizeKey. */
export const keyPattern = /^rvn·[0-9a-f]{6,}(·[0-9a-f]{2,})*$/

/**
 * A key as typed back from paper: its groups may be parted by "·", "-" or
 * spaces, or not at all (then it is read as a forged key's groups: 8, then 4s).
 * Gives the key with "·" between its groups, lower case.
 */
export function normalizeKey(typed: string): string {
  const text = typed.trim().toLowerCase()
  const solid = /^rvn([0-9a-f]+)$/.exec(text)
  if (solid) {
    const hex = solid[1]!
    const groups = [hex.slice(0, 8)]
    for (let i = 8; i < hex.length; i += 4) groups.push(hex.slice(i, i + 4))
    return ['rvn', ...groups].join(DOT)
  }
  const groups = text.split(/[\s·-]+/).filter(Boolean)
  // "rvn" written against the first hex group.
  if (groups[0] && /^rvn[0-9a-f]+$/.test(groups[0])) groups.splice(0, 1, 'rvn', groups[0].slice(3))
  return groups.join(DOT)
}

export const nodeTable: readonly ExitNode[] = [
  { id: 'is-rkv', code: 'IS', city: 'Reykjavík', jur: 'Iceland · no data retention law', pingMs: 38, load: 12, badge: '', multihop: false, obfuscated: false },
  { id: 'nl-ams', code: 'NL', city: 'Amsterdam', jur: 'Netherlands · 10 Gbit', pingMs: 29, load: 46, badge: 'BUSY', multihop: false, obfuscated: false },
  { id: 'ro-buh', code: 'RO', city: 'Bucharest', jur: 'Romania · outside 14-eyes', pingMs: 44, load: 18, badge: '', multihop: false, obfuscated: false },
  { id: 'ch-zrh', code: 'CH', city: 'Zürich', jur: 'Switzerland · court order only', pingMs: 51, load: 24, badge: '', multihop: false, obfuscated: false },
  { id: 'pa-pty', code: 'PA', city: 'Panama City', jur: 'Panama · offshore', pingMs: 96, load: 9, badge: '', multihop: false, obfuscated: false },
  { id: 'sg-sin', code: 'SG', city: 'Singapore', jur: 'Singapore · DPI bypass tuned', pingMs: 112, load: 31, badge: 'OBFUSCATED', multihop: false, obfuscated: true },
  { id: 'mh-chain', code: 'MH', city: 'Multihop chain', jur: 'IS → CH → NL · three keys, no single host', pingMs: 60, addedMs: 22, load: 20, badge: '', multihop: true, obfuscated: false },
]

// Sample values of the preview (documentation ranges), shown as samples; nothing connects to them.
export const nodeAddresses: Readonly<Record<string, string>> = {
  'is-rkv': '203.0.113.38',
  'nl-ams': '203.0.113.29',
  'ro-buh': '203.0.113.44',
  'ch-zrh': '203.0.113.51',
  'pa-pty': '203.0.113.96',
  'sg-sin': '203.0.113.112',
  'mh-chain': '203.0.113.60',
}

export const mockRealIp = '198.51.100.23'

export const privacyDefaults: Readonly<PrivacySwitches> = {
  kill: true,
  dns: true,
  obf: false,
  lan: true,
  split: false,
  auto: true,
  multi: false,
}

export const privacyGroups: readonly PrivacyGroup[] = [
  {
    title: 'LEAK CONTROL',
    rows: [
      { key: 'kill', name: 'Kill switch', desc: 'Cut all traffic the moment the tunnel drops.' },
      { key: 'dns', name: 'DNS inside tunnel', desc: 'Resolve through the node, never your ISP.' },
      { key: 'lan', name: 'Block LAN discovery', desc: 'Hide this device from the local network.' },
    ],
  },
  {
    title: 'CENSORSHIP & SHAPE',
    rows: [
      { key: 'obf', name: 'Full obfuscation', desc: 'Shape traffic as ordinary QUIC. Costs ~8% speed.' },
      { key: 'multi', name: 'Multihop', desc: 'Three nodes, three keys. No host sees both ends.' },
    ],
  },
  {
    title: 'BEHAVIOUR',
    rows: [
      { key: 'auto', name: 'Auto-connect on untrusted Wi-Fi', desc: 'Connects before any app touches the network.' },
      { key: 'split', name: 'Split tunnelling', desc: 'Choose which apps bypass the tunnel.' },
    ],
  },
]

export const neverLoggedList: readonly string[] = [
  'no connection timestamps',
  'no source or destination IPs',
  'no DNS queries, ever',
  'no email — your account is a key',
]

/** Server state, in page memory for the page's life. */
export const mockState: { privacy: PrivacySwitches } = { privacy: { ...privacyDefaults } }

/** A handler's view of a request. */
export interface MockRequest {
  method: string
  url: URL
  body?: unknown
}

export interface MockResult {
  status?: number
  data?: unknown
  delay?: number
}

interface Route {
  method: string
  path: string
  handle(request: MockRequest): MockResult
}

const defaultDelay = 110
const placeholderOrigin = 'http://halvane.mock'

function member(body: unknown, name: string): unknown {
  return body !== null && typeof body === 'object' ? (body as Record<string, unknown>)[name] : undefined
}

function identityRecord(key: string): IdentityRecord {
  const groups = key.split(DOT)
  return {
    key,
    hash: `${groups[0]}${DOT}${(groups[1] ?? '').slice(0, 6)}`,
    hashFull: groups.slice(0, 5).join(DOT),
    createdAt: Date.now(),
  }
}

function randomHex(count: number): string {
  const bytes = crypto.getRandomValues(new Uint8Array(Math.ceil(count / 2)))
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('').slice(0, count)
}

function forgeKey(): string {
  const hex = randomHex(24)
  return ['rvn', hex.slice(0, 8), hex.slice(8, 12), hex.slice(12, 16), hex.slice(16, 20), hex.slice(20, 24)].join(DOT)
}

function sessionFacts(body: unknown): { facts: SessionFacts; delay: number } {
  if (member(body, 'mode') === 'bypass') {
    return {
      facts: { realIp: mockRealIp, seenIp: mockRealIp, transport: 'fragmented tls · local', dns: 'ISP resolver' },
      delay: 1050,
    }
  }
  const nodeId = member(body, 'nodeId') ?? nodeTable[0]!.id
  const known = typeof nodeId === 'string' && Object.hasOwn(nodeAddresses, nodeId)
  return {
    facts: {
      realIp: mockRealIp,
      seenIp: known ? nodeAddresses[nodeId]! : nodeAddresses['is-rkv']!,
      transport: mockState.privacy.obf ? 'wg · quic-shaped' : 'wg · quic-framed',
      dns: mockState.privacy.dns ? 'in-tunnel' : 'ISP resolver',
    },
    delay: 1800,
  }
}

const routes: Route[] = [
  {
    method: 'POST',
    path: '/api/identity/forge',
    handle: () => ({ status: 201, data: identityRecord(forgeKey()), delay: 1850 }),
  },
  {
    method: 'POST',
    path: '/api/identity/restore',
    handle: ({ body }) => {
      const raw = member(body, 'key')
      const key = normalizeKey(raw === undefined ? '' : String(raw))
      if (!keyPattern.test(key)) return { status: 422, data: { error: 'That is not a Halvane key.' } }
      return { status: 200, data: identityRecord(key), delay: 400 }
    },
  },
  {
    method: 'DELETE',
    path: '/api/identity',
    handle: () => {
      mockState.privacy = { ...privacyDefaults }
      return { status: 204 }
    },
  },
  { method: 'GET', path: '/api/nodes', handle: () => ({ data: nodeTable }) },
  {
    method: 'POST',
    path: '/api/session',
    handle: ({ body }) => {
      const { facts, delay } = sessionFacts(body)
      return { status: 201, data: facts, delay }
    },
  },
  { method: 'DELETE', path: '/api/session', handle: () => ({ status: 204, delay: 220 }) },
  {
    method: 'GET',
    path: '/api/privacy',
    handle: () => ({
      data: { switches: mockState.privacy, groups: privacyGroups, neverLogged: neverLoggedList },
    }),
  },
  {
    method: 'PATCH',
    path: '/api/privacy',
    handle: ({ body }) => {
      // Spread, not assign: a "__proto__" member stays a plain member.
      if (body !== null && typeof body === 'object' && !Array.isArray(body)) {
        mockState.privacy = { ...mockState.privacy, ...(body as Partial<PrivacySwitches>) }
      }
      return { data: { switches: mockState.privacy } }
    },
  },
]

function abortError(): DOMException {
  return new DOMException('The operation was aborted.', 'AbortError')
}

function wait(ms: number, signal?: AbortSignal | null): Promise<void> {
  return new Promise((resolve, reject) => {
    if (signal?.aborted) return reject(abortError())
    const onAbort = () => {
      clearTimeout(timer)
      reject(abortError())
    }
    const timer = setTimeout(() => {
      signal?.removeEventListener('abort', onAbort)
      resolve()
    }, ms)
    signal?.addEventListener('abort', onAbort, { once: true })
  })
}

function respond(status: number, data: unknown): Response {
  if (status === 204 || data === undefined) return new Response(null, { status, statusText: 'No Content' })
  return new Response(JSON.stringify(data), { status, headers: { 'content-type': 'application/json' } })
}

function parseBody(body: unknown): unknown {
  if (typeof body !== 'string' || body === '') return undefined
  try {
    return JSON.parse(body)
  } catch {
    return body
  }
}

export interface MockFetchOptions {
  method?: string
  body?: unknown
  signal?: AbortSignal | null
}

/** Stands where fetch would: same arguments, a standard Response, delays and failures included. */
export async function mockFetch(input: unknown, options: MockFetchOptions = {}): Promise<Response> {
  const method = (options.method ?? 'GET').toUpperCase()
  const target = member(input, 'url') ?? input
  const url = new URL(target instanceof URL ? target.href : String(target), placeholderOrigin)
  const request: MockRequest = { method, url, body: parseBody(options.body) }

  const route = routes.find((r) => r.method === method && r.path === url.pathname)
  if (!route) return respond(404, { error: `No mock route for ${method} ${url.pathname}` })

  // The state change happens now; a cancelled wait drops only the answer.
  const result = route.handle(request)
  await wait(result.delay ?? defaultDelay, options.signal)
  return respond(result.status ?? 200, result.data)
}
