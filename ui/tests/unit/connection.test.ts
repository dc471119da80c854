import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { apiClient } from '@/api/client'
import * as api from '@/api'
import { mockRealIp, mockState, nodeAddresses, privacyDefaults } from '@/api/mock'
import type { BypassStats } from '@/native'
import { formatClock, useConnectionStore } from '@/stores/connection'
import { useNodesStore } from '@/stores/nodes'
import { useBypassStore } from '@/stores/bypass'
import { FakeBridge, deferred, engineBridge, runningStats } from './fake-bridge'

vi.mock('@/api', async (importOriginal) => {
  const real = await importOriginal<typeof import('@/api')>()
  return { ...real, openSession: vi.fn(real.openSession), closeSession: vi.fn(real.closeSession) }
})

const openSession = vi.mocked(api.openSession)
const closeSession = vi.mocked(api.closeSession)

beforeEach(() => {
  vi.useFakeTimers()
  localStorage.clear()
  mockState.privacy = { ...privacyDefaults }
  setActivePinia(createPinia())
  openSession.mockReset()
  closeSession.mockReset()
})
afterEach(() => {
  FakeBridge.uninstall()
  vi.useRealTimers()
})

/** A page that last ran in the tunnel preview. */
const lastInTunnel = () => localStorage.setItem('halvane.settings', JSON.stringify({ mode: 'vpn' }))

/** The value of one detail cell. */
const cell = (caption: string) => useConnectionStore().details.find((c) => c.caption === caption)?.value

/** Connects in vpn mode through the mock: 110 ms node list, 1800 ms handshake. */
async function connectVpn() {
  const connection = useConnectionStore()
  const pressed = connection.toggle()
  await vi.advanceTimersByTimeAsync(110 + 1800)
  await pressed
  return connection
}

describe('formatClock', () => {
  it.each([
    [0, '00:00'],
    [59, '00:59'],
    [3599, '59:59'],
    [3600, '60:00'],
    [6000, '100:00'],
  ])('%i s reads %s', (secs, text) => expect(formatClock(secs)).toBe(text))
})

describe('vpn mode (the tunnel preview)', () => {
  beforeEach(lastInTunnel)

  it('goes off → connecting → on and counts seconds, saying all along that it is a preview', async () => {
    const connection = useConnectionStore()
    expect([connection.status, connection.subline, connection.buttonLabel, connection.timer]).toEqual([
      'PREVIEW',
      'tunnel preview — no tunnel exists yet, nothing is protected',
      'TRY PREVIEW',
      '00:00',
    ])
    const pressed = connection.toggle()
    await vi.advanceTimersByTimeAsync(110)
    expect([connection.state, connection.status, connection.buttonLabel, connection.timer]).toEqual([
      'connecting',
      'PREVIEW',
      'CANCEL',
      '· · ·',
    ])
    expect(openSession).toHaveBeenCalledWith('vpn', 'is-rkv', expect.any(AbortSignal))
    await vi.advanceTimersByTimeAsync(1800)
    await pressed
    expect([connection.state, connection.status, connection.subline, connection.buttonLabel]).toEqual([
      'on',
      'PREVIEW',
      'simulated session — no traffic is carried, you are not protected',
      'END PREVIEW',
    ])
    // Sample values marked as such; the user's own address is never made up.
    expect(connection.details).toEqual([
      { caption: 'YOUR ADDRESS', value: 'not measured — preview', wide: true },
      { caption: 'SAMPLE EXIT', value: nodeAddresses['is-rkv'], sample: true },
      { caption: 'TRANSPORT', value: 'wg · quic-framed', sample: true },
      { caption: 'DNS', value: 'preview — not in use', wide: true },
    ])
    expect(connection.detailNote).toBe('PREVIEW — SAMPLE VALUES, NO TRAFFIC IS CARRIED')
    await vi.advanceTimersByTimeAsync(3600_000)
    expect(connection.timer).toBe('60:00')
  })

  it('cancels while connecting: off at once, no error, and the late answer changes nothing', async () => {
    const connection = useConnectionStore()
    const pressed = connection.toggle()
    await vi.advanceTimersByTimeAsync(500)
    await connection.toggle()
    expect([connection.state, connection.error, connection.timer]).toEqual(['off', null, '00:00'])
    await vi.advanceTimersByTimeAsync(3000)
    await pressed
    expect([connection.state, connection.facts, connection.error, connection.secs]).toEqual(['off', null, null, 0])
    expect(connection.taps).toBe(2)
  })

  it('disconnects locally and closes the session, ignoring a failed close', async () => {
    const connection = await connectVpn()
    closeSession.mockRejectedValueOnce(new Error('gone'))
    const pressed = connection.toggle()
    expect([connection.state, connection.facts, connection.timer]).toEqual(['off', null, '00:00'])
    await expect(pressed).resolves.toBeUndefined()
    expect(closeSession).toHaveBeenCalledTimes(1)
    expect(connection.error).toBeNull()
  })

  it.each([
    ['an error body', () => apiClient.post('/session-gone'), 'No mock route for POST /api/session-gone'],
    ['anything else', () => Promise.reject(new TypeError('Load failed')), 'The handshake failed.'],
  ])('shows the failure text of %s', async (_name, failure, text) => {
    openSession.mockImplementationOnce(failure as never)
    const connection = useConnectionStore()
    const pressed = connection.toggle()
    await vi.advanceTimersByTimeAsync(200)
    await pressed
    expect([connection.state, connection.subline, connection.error]).toEqual(['off', text, text])
  })

  it('connects through the selected node', async () => {
    const nodes = useNodesStore()
    await Promise.all([nodes.load(), vi.advanceTimersByTimeAsync(110)])
    nodes.select('ch-zrh')
    await connectVpn()
    expect(cell('SAMPLE EXIT')).toBe(nodeAddresses['ch-zrh'])
  })
})

describe('reconnect', () => {
  beforeEach(lastInTunnel)

  it('does nothing while off or connecting', async () => {
    const connection = useConnectionStore()
    await connection.reconnect()
    await vi.advanceTimersByTimeAsync(3000)
    expect(connection.state).toBe('off')
    expect(openSession).not.toHaveBeenCalled()

    const pressed = connection.toggle()
    await vi.advanceTimersByTimeAsync(200)
    await connection.reconnect()
    await vi.advanceTimersByTimeAsync(2000)
    await pressed
    expect(connection.state).toBe('on')
    expect(openSession).toHaveBeenCalledTimes(1)
  })

  it('when on, opens a new session with the newly selected node and sends no close', async () => {
    const connection = await connectVpn()
    await vi.advanceTimersByTimeAsync(5000)
    useNodesStore().select('sg-sin')
    const again = connection.reconnect()
    await vi.advanceTimersByTimeAsync(0)
    expect([connection.state, connection.secs]).toEqual(['connecting', 0])
    await vi.advanceTimersByTimeAsync(1800)
    await again
    expect(connection.state).toBe('on')
    expect(cell('SAMPLE EXIT')).toBe(nodeAddresses['sg-sin'])
    expect(closeSession).not.toHaveBeenCalled()
    expect(openSession).toHaveBeenCalledTimes(2)
  })

  it('picking a node moves a running session to it and only selects while off', async () => {
    const nodes = useNodesStore()
    const pick = (id: string) => useConnectionStore().pickNode(id)
    await Promise.all([nodes.load(), vi.advanceTimersByTimeAsync(110)])
    await pick('nl-ams')
    expect([nodes.selected?.id, useConnectionStore().state]).toEqual(['nl-ams', 'off'])
    expect(openSession).not.toHaveBeenCalled()

    const connection = await connectVpn()
    const moved = pick('sg-sin')
    await vi.advanceTimersByTimeAsync(0)
    expect([nodes.selected?.id, connection.state]).toEqual(['sg-sin', 'connecting'])
    await vi.advanceTimersByTimeAsync(1800)
    await moved
    expect([connection.state, cell('SAMPLE EXIT')]).toEqual(['on', nodeAddresses['sg-sin']])
  })
})

describe('bypass mode inside the shell', () => {
  it('a new install opens here; starts the engine and shows what the engine saw', async () => {
    const bridge = engineBridge().install()
    const connection = useConnectionStore()
    expect(connection.mode).toBe('bypass')
    expect([connection.status, connection.subline, connection.buttonLabel]).toEqual([
      'OFF',
      'start the bypass to get past your provider’s filter',
      'START BYPASS',
    ])
    await connection.toggle()
    expect(bridge.count('bypass_start')).toBe(1)
    expect([connection.state, connection.status, connection.subline, connection.buttonLabel]).toEqual([
      'on',
      'WORKING',
      '2 sites got through',
      'STOP BYPASS',
    ])
    expect(connection.details).toEqual([
      { caption: 'YOUR ADDRESS', value: 'unchanged — the bypass hides nothing', wide: true },
      { caption: 'TRANSPORT', value: 'split@auto · local' },
      { caption: 'DNS', value: 'DoH · cloudflare-dns.com and 3 more' },
    ])
    expect(JSON.stringify(connection.details)).not.toContain(mockRealIp)
    expect(openSession).not.toHaveBeenCalled()

    await connection.toggle()
    expect(connection.state).toBe('off')
    expect(bridge.count('bypass_stop')).toBe(1)
  })

  const dohDown = 'DoH lookup for a.example failed: no name server could be reached'
  it.each<[string, Partial<BypassStats>, string, string, string | null]>([
    ['nothing tried yet', { connections: 0, okSites: 0 }, 'READY', 'running · no site has answered or failed yet', null],
    ['connections open, none answered or failed', { connections: 2, okSites: 0 }, 'READY', 'running · no site has answered or failed yet', null],
    ['one site through', { okSites: 1 }, 'WORKING', '1 site got through', null],
    [
      'some failing, the cause named by the engine',
      { okSites: 3, failures: 1, lastError: 'b.example: reset right after the ClientHello', lastErrorCause: 'reset' },
      'PARTIAL',
      '3 sites got through · latest failure: connection reset right away — likely blocked',
      'b.example: reset right after the ClientHello',
    ],
    [
      'nothing through: secure DNS unreachable',
      { okSites: 0, failures: 4, lastError: dohDown, lastErrorCause: 'dns' },
      'FAILING',
      'nothing gets through: secure DNS unreachable — no name could be looked up',
      dohDown,
    ],
    [
      'nothing through, an engine that names no cause',
      { okSites: 0, failures: 1, lastError: 'c.example: blocked with every strategy (tried sni-middle)', lastErrorCause: null },
      'FAILING',
      'nothing gets through: blocked with every strategy',
      'c.example: blocked with every strategy (tried sni-middle)',
    ],
  ])('status from results: %s', async (_name, seen, status, subline, detail) => {
    engineBridge()
      .on('bypass_stats', () => ({ ...runningStats, ...seen }))
      .install()
    const connection = useConnectionStore()
    await connection.toggle()
    expect([connection.status, connection.subline, connection.failureDetail]).toEqual([status, subline, detail])
  })

  it('follows an engine stopped elsewhere (the tray), and adopts one started at launch', async () => {
    let running = true
    engineBridge()
      .on('bypass_stats', () => (running ? { ...runningStats } : { ...runningStats, running: false, address: null }))
      .install()
    const connection = useConnectionStore()
    await connection.startUp()
    expect([connection.state, connection.status]).toEqual(['on', 'WORKING'])
    running = false
    await vi.advanceTimersByTimeAsync(1000)
    expect([connection.state, connection.status]).toEqual(['off', 'OFF'])
  })

  it('a start that failed at launch shows why', async () => {
    engineBridge()
      .on('bypass_stats', () => ({ ...runningStats, running: false, address: null, startError: 'cannot bind 127.0.0.1:18080: Address already in use' }))
      .install()
    const connection = useConnectionStore()
    await connection.startUp()
    expect([connection.state, connection.subline, connection.error]).toEqual([
      'off',
      'cannot bind 127.0.0.1:18080: Address already in use',
      'cannot bind 127.0.0.1:18080: Address already in use',
    ])
  })

  it('remembers the mode last used, in the page and in the settings file', () => {
    const bridge = engineBridge().install()
    useConnectionStore().setMode('vpn')
    expect(JSON.parse(localStorage.getItem('halvane.settings')!).mode).toBe('vpn')
    expect(bridge.calls.find((c) => c.command === 'settings_set')!.args).toEqual({ settings: { mode: 'tunnel' } })
    setActivePinia(createPinia())
    expect(useConnectionStore().mode).toBe('vpn')
  })

  it.each([
    ['auto before any site got through', 'auto', null, 'split@auto · local'],
    ['auto after a site got through with oob', 'auto', 'oob', 'split@auto→oob · local'],
    ['a fixed strategy ignores what auto found', 'tls-record', 'oob', 'split@tls-record · local'],
  ])('TRANSPORT: %s', async (_name, strategy, autoStrategy, transport) => {
    localStorage.setItem('halvane.bypass.config', JSON.stringify({ strategy }))
    let found: string | null = null
    engineBridge()
      .on('bypass_stats', () => ({ ...runningStats, autoStrategy: found }))
      .install()
    const connection = useConnectionStore()
    await connection.toggle()
    expect(cell('TRANSPORT')).toBe(`split@${strategy} · local`)
    // The poll brings what the engine found since.
    found = autoStrategy
    await vi.advanceTimersByTimeAsync(1000)
    expect(cell('TRANSPORT')).toBe(transport)
    await connection.toggle()
    expect(cell('TRANSPORT')).toBe('none')
  })

  it('cancel while the engine starts: off at once, and a late successful start is stopped again', async () => {
    const start = deferred<string>()
    const bridge = engineBridge()
      .on('bypass_start', () => start.promise)
      .install()
    const connection = useConnectionStore()
    connection.setMode('bypass')
    const stopsBefore = bridge.count('bypass_stop')
    const pressed = connection.toggle()
    expect([connection.state, connection.status, connection.buttonLabel]).toEqual(['connecting', 'STARTING', 'CANCEL'])
    await connection.toggle()
    expect(connection.state).toBe('off')
    start.resolve('127.0.0.1:18080')
    await pressed
    expect(bridge.count('bypass_stop')).toBe(stopsBefore + 1)
    expect([connection.state, connection.error]).toEqual(['off', null])
    await vi.advanceTimersByTimeAsync(5000)
    expect(connection.secs).toBe(0)
    expect(bridge.count('bypass_stats')).toBe(1) // the poll died with the stop
  })

  it('cancel while the engine starts: a late failed start changes nothing', async () => {
    const start = deferred<string>()
    const bridge = engineBridge()
      .on('bypass_start', () => start.promise)
      .install()
    const connection = useConnectionStore()
    connection.setMode('bypass')
    const stopsBefore = bridge.count('bypass_stop')
    const pressed = connection.toggle()
    await connection.toggle()
    start.reject('cannot bind 127.0.0.1:18080: Address already in use')
    await pressed
    expect([connection.state, connection.error]).toEqual(['off', null])
    expect(bridge.count('bypass_stop')).toBe(stopsBefore)
  })

  it.each([
    ['the native text', 'cannot bind 127.0.0.1:18080: Address already in use', 'cannot bind 127.0.0.1:18080: Address already in use'],
    ['the fallback for an empty text', '', 'The bypass proxy failed to start.'],
  ])('a failed start shows %s until the next press', async (_name, native, shown) => {
    engineBridge()
      .on('bypass_start', () => Promise.reject(native))
      .install()
    const connection = useConnectionStore()
    connection.setMode('bypass')
    await connection.toggle()
    expect([connection.state, connection.subline]).toEqual(['off', shown])
    connection.toggleExpert()
    await vi.advanceTimersByTimeAsync(5000)
    expect(connection.error).toBe(shown)
    const next = connection.toggle()
    expect(connection.error).toBeNull()
    await next
  })

  it('refuses a change to vpn while active, counting each refusal', async () => {
    const bridge = engineBridge().install()
    const connection = useConnectionStore()
    connection.setMode('bypass')
    await connection.toggle()
    const stops = bridge.count('bypass_stop')
    expect(connection.setMode('vpn')).toBe(false)
    expect(connection.setMode('vpn')).toBe(false)
    expect([connection.blockedAt, connection.blockedReason]).toEqual([
      2,
      'Turn the bypass off first — the tunnel replaces it.',
    ])
    expect([connection.mode, connection.state]).toEqual(['bypass', 'on'])
    expect(bridge.count('bypass_stop')).toBe(stops)

    await connection.toggle()
    expect(connection.setMode('vpn')).toBe(true)
    expect([connection.mode, connection.blockedReason, connection.blockedAt]).toEqual(['vpn', null, 2])
  })

  it('refuses the change while the engine is still starting', async () => {
    const start = deferred<string>()
    engineBridge()
      .on('bypass_start', () => start.promise)
      .install()
    const connection = useConnectionStore()
    connection.setMode('bypass')
    const pressed = connection.toggle()
    expect(connection.setMode('vpn')).toBe(false)
    start.resolve('127.0.0.1:18080')
    await pressed
    expect(connection.state).toBe('on')
  })
})

describe('bypass mode outside the shell', () => {
  it('previews through the session path with the mock bypass facts', async () => {
    const connection = useConnectionStore()
    connection.setMode('bypass')
    const pressed = connection.toggle()
    await vi.advanceTimersByTimeAsync(110)
    expect(connection.state).toBe('connecting')
    await vi.advanceTimersByTimeAsync(1049)
    expect(connection.state).toBe('connecting')
    await vi.advanceTimersByTimeAsync(1)
    await pressed
    expect(connection.state).toBe('on')
    expect(openSession).toHaveBeenCalledWith('bypass', 'is-rkv', expect.any(AbortSignal))
    expect(connection.facts?.transport).toBe('fragmented tls · local')
    // The mock's made-up address is never shown as the user's, nor any protection claimed.
    expect([connection.status, JSON.stringify(connection.details).includes(mockRealIp)]).toEqual(['PREVIEW', false])
  })
})

describe('mode changes and reset', () => {
  it('same mode changes nothing; vpn on → bypass ends the connection locally', async () => {
    lastInTunnel()
    const connection = await connectVpn()
    expect(connection.setMode('vpn')).toBe(true)
    expect(connection.state).toBe('on')
    connection.error = 'old failure'
    expect(connection.setMode('bypass')).toBe(true)
    expect([connection.mode, connection.state, connection.timer, connection.facts, connection.error]).toEqual([
      'bypass',
      'off',
      '00:00',
      null,
      null,
    ])
    expect(closeSession).not.toHaveBeenCalled()
  })

  it('inside the shell, a change to vpn stops the engine; a change to the bypass takes over one that runs already', async () => {
    let running = false
    const bridge = engineBridge()
      .on('bypass_stats', () => (running ? { ...runningStats } : { ...runningStats, running: false, address: null }))
      .install()
    const connection = useConnectionStore()
    connection.setMode('vpn')
    expect(bridge.count('bypass_stop')).toBe(1)
    // Started from the tray meanwhile.
    running = true
    connection.setMode('bypass')
    await vi.advanceTimersByTimeAsync(0)
    expect([connection.state, connection.status, bridge.count('bypass_stop')]).toEqual(['on', 'WORKING', 1])
  })

  it('reset cancels a pending handshake and returns to what a new install shows: the bypass, no detail', async () => {
    const connection = useConnectionStore()
    connection.setMode('vpn')
    connection.toggleExpert()
    const pressed = connection.toggle()
    await vi.advanceTimersByTimeAsync(300)
    connection.reset()
    await vi.advanceTimersByTimeAsync(2000)
    await pressed
    expect([connection.mode, connection.state, connection.expert, connection.facts]).toEqual(['bypass', 'off', false, null])
  })

  it('dispose stops the ticker, the pending request and the bypass poll', async () => {
    const bridge = engineBridge().install()
    const connection = useConnectionStore()
    connection.setMode('bypass')
    await connection.toggle()
    connection.dispose()
    await vi.advanceTimersByTimeAsync(3000)
    expect(connection.secs).toBe(0)
    expect(bridge.count('bypass_stats')).toBe(1)
    expect(useBypassStore().running).toBe(true) // the engine keeps running
  })
})
