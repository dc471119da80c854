import { describe, expect, it, vi } from 'vitest'
import { causeOf, defaultBypassConfig, emptyBypassStats } from '@/lib/engine'
import { formatBytes, formatSince } from '@/lib/format'
import { useBypassStore } from '@/stores/bypass'
import { installIdleMotion } from '@/lib/motion'
import type { BypassStats } from '@/native'
import { sandboxStores } from './store-sandbox'
import { deferred, engineBridge, runningStats } from './fake-bridge'

sandboxStores()

describe('formatBytes', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KiB'],
    [1280, '1.3 KiB'],
    [1048575, '1024.0 KiB'],
    [1048576, '1.0 MiB'],
    [1073741823, '1024.0 MiB'],
    [1073741824, '1.00 GiB'],
    [1342177280, '1.25 GiB'],
    [5 * 1024 ** 4, '5120.00 GiB'],
  ])('%i bytes read %s', (n, text) => {
    expect(formatBytes(n)).toBe(text)
  })
})

describe('stored configuration', () => {
  it.each([
    ['nothing stored', null, defaultBypassConfig],
    ['a partial object', '{"port": 19000}', { ...defaultBypassConfig, port: 19000 }],
    ['extra members', '{"doh": false, "future": "x"}', { ...defaultBypassConfig, doh: false, future: 'x' }],
    ['text that is not JSON', '{port:', defaultBypassConfig],
    ['JSON that is not an object', '[1,2]', defaultBypassConfig],
  ])('%s', (_name, stored, expected) => {
    if (stored !== null) localStorage.setItem('halvane.bypass.config', stored)
    const bypass = useBypassStore()
    expect(bypass.config).toEqual(expected)
    expect(bypass.error).toBeNull()
  })

  it('sends retained members with the start and persists only through setConfig', async () => {
    localStorage.setItem('halvane.bypass.config', '{"future": 1}')
    const bridge = engineBridge().install()
    const bypass = useBypassStore()
    await bypass.start()
    expect(bridge.calls[0]).toEqual({ command: 'bypass_start', args: { config: { ...defaultBypassConfig, future: 1 } } })
    expect(localStorage.getItem('halvane.bypass.config')).toBe('{"future": 1}')

    bypass.setConfig({ port: 20000 })
    expect(JSON.parse(localStorage.getItem('halvane.bypass.config')!)).toEqual({
      ...defaultBypassConfig,
      future: 1,
      port: 20000,
    })
  })
})

describe('bypass start and poll', () => {
  it('refuses outside the desktop shell', async () => {
    const bypass = useBypassStore()
    expect(bypass.available).toBe(false)
    expect(await bypass.start()).toBe(false)
    expect(bypass.error).toBe('The bypass engine only runs in the desktop app.')
  })

  it('refreshes once before start returns, then once a second', async () => {
    const bridge = engineBridge().install()
    const bypass = useBypassStore()
    const started = bypass.start()
    expect(bypass.starting).toBe(true)
    expect(await started).toBe(true)
    expect(bypass.starting).toBe(false)
    expect(bridge.count('bypass_stats')).toBe(1)
    expect(bypass.proxyUrl).toBe('socks5h://127.0.0.1:18080')

    await vi.advanceTimersByTimeAsync(999)
    expect(bridge.count('bypass_stats')).toBe(1)
    await vi.advanceTimersByTimeAsync(1)
    expect(bridge.count('bypass_stats')).toBe(2)
    await vi.advanceTimersByTimeAsync(3000)
    expect(bridge.count('bypass_stats')).toBe(5)
  })

  it('asks every 1.5 s while nobody uses the window (a failure still shows within 2 s), at once and every second on input', async () => {
    const bridge = engineBridge().install()
    const uninstall = installIdleMotion(window, 10_500)
    const bypass = useBypassStore()
    try {
      await bypass.start()
      await vi.advanceTimersByTimeAsync(10_500)
      expect(bridge.count('bypass_stats')).toBe(11)
      await vi.advanceTimersByTimeAsync(15_000)
      expect(bridge.count('bypass_stats')).toBe(21)
      window.dispatchEvent(new Event('pointermove'))
      await vi.advanceTimersByTimeAsync(0)
      expect(bridge.count('bypass_stats')).toBe(22)
      await vi.advanceTimersByTimeAsync(3000)
      expect(bridge.count('bypass_stats')).toBe(25)
      window.dispatchEvent(new Event('blur'))
      await vi.advanceTimersByTimeAsync(1499)
      expect(bridge.count('bypass_stats')).toBe(25)
      await vi.advanceTimersByTimeAsync(1)
      expect(bridge.count('bypass_stats')).toBe(26)
    } finally {
      uninstall()
    }
  })

  it('replaces its figures only when an answer differs from the last', async () => {
    let answer: BypassStats = { ...runningStats }
    engineBridge().on('bypass_stats', () => ({ ...answer })).install()
    const bypass = useBypassStore()
    await bypass.start()
    const seen = bypass.stats
    await vi.advanceTimersByTimeAsync(3000)
    expect(bypass.stats).toBe(seen)
    for (const change of [{ connections: runningStats.connections + 1 }, { lastError: 'x' }, { address: null }]) {
      answer = { ...runningStats, ...change }
      await vi.advanceTimersByTimeAsync(1000)
      expect(bypass.stats).toEqual(answer)
      answer = { ...runningStats }
      await vi.advanceTimersByTimeAsync(1000)
      expect(bypass.stats).toEqual(runningStats)
    }
  })

  it('keeps the native error text of a failed start and polls nothing', async () => {
    const bridge = engineBridge()
      .on('bypass_start', () => Promise.reject('cannot bind 127.0.0.1:18080: Address already in use'))
      .install()
    const bypass = useBypassStore()
    expect(await bypass.start()).toBe(false)
    expect(bypass.error).toBe('cannot bind 127.0.0.1:18080: Address already in use')
    expect(bypass.starting).toBe(false)
    await vi.advanceTimersByTimeAsync(5000)
    expect(bridge.count('bypass_stats')).toBe(0)
  })

  it('takes the message of an error object', async () => {
    engineBridge()
      .on('bypass_start', () => {
        throw new Error('engine exploded')
      })
      .install()
    const bypass = useBypassStore()
    await bypass.start()
    expect(bypass.error).toBe('engine exploded')
  })

  it('copies lastError into error but a clean answer does not clear it', async () => {
    let lastError: string | null = null
    engineBridge()
      .on('bypass_stats', () => ({ ...runningStats, lastError }))
      .install()
    const bypass = useBypassStore()
    await bypass.start()
    expect(bypass.error).toBeNull()
    lastError = 'doh: timeout'
    await vi.advanceTimersByTimeAsync(1000)
    expect(bypass.error).toBe('doh: timeout')
    lastError = null
    await vi.advanceTimersByTimeAsync(1000)
    expect(bypass.error).toBe('doh: timeout')
    expect(bypass.running).toBe(true)
  })

  it('keeps polling after a failed refresh', async () => {
    let fail = false
    const bridge = engineBridge()
      .on('bypass_stats', () => (fail ? Promise.reject('stats: engine busy') : { ...runningStats }))
      .install()
    const bypass = useBypassStore()
    await bypass.start()
    fail = true
    await vi.advanceTimersByTimeAsync(1000)
    expect(bypass.error).toBe('stats: engine busy')
    fail = false
    await vi.advanceTimersByTimeAsync(1000)
    expect(bridge.count('bypass_stats')).toBe(3)
    expect(bypass.stats.connections).toBe(3)
  })

  it('lets the last stats answer to arrive win', async () => {
    const answers = [deferred<unknown>(), deferred<unknown>()]
    let n = 0
    engineBridge()
      .on('bypass_stats', () => (n++ === 0 ? { ...runningStats } : answers[n - 2]!.promise))
      .install()
    const bypass = useBypassStore()
    await bypass.start()
    await vi.advanceTimersByTimeAsync(2000)
    answers[1]!.resolve({ ...runningStats, connections: 20 })
    await vi.advanceTimersByTimeAsync(0)
    answers[0]!.resolve({ ...runningStats, connections: 10 })
    await vi.advanceTimersByTimeAsync(0)
    expect(bypass.stats.connections).toBe(10)
  })
})

describe('bypass stop and dispose', () => {
  it('stops the poll and resets stats even when bypass_stop fails', async () => {
    const bridge = engineBridge()
      .on('bypass_stop', () => Promise.reject('restore proxy: gsettings failed'))
      .install()
    const bypass = useBypassStore()
    await bypass.start()
    await bypass.stop()
    expect(bypass.error).toBe('restore proxy: gsettings failed')
    expect(bypass.stats).toEqual(emptyBypassStats)
    expect(bypass.proxyUrl).toBeNull()
    const polled = bridge.count('bypass_stats')
    await vi.advanceTimersByTimeAsync(3000)
    expect(bridge.count('bypass_stats')).toBe(polled)
  })

  it('outside the shell stop leaves stats untouched and sends nothing', async () => {
    const bypass = useBypassStore()
    bypass.stats = { ...runningStats }
    await bypass.stop()
    expect(bypass.stats.running).toBe(true)
  })

  it('dispose stops polling without stopping the engine', async () => {
    const bridge = engineBridge().install()
    const bypass = useBypassStore()
    await bypass.start()
    bypass.dispose()
    await vi.advanceTimersByTimeAsync(3000)
    expect(bridge.count('bypass_stats')).toBe(1)
    expect(bridge.count('bypass_stop')).toBe(0)
  })

  it('the terminal line names the engine in every spelling tools read and keeps local names direct', async () => {
    const bypass = useBypassStore()
    expect(bypass.shellLine).toBeNull()
    bypass.stats = { ...runningStats, address: '127.0.0.1:40123' }
    const line = bypass.shellLine!
    expect(line.startsWith('export ')).toBe(true)
    const vars = Object.fromEntries(line.slice('export '.length).split(' ').map((v) => v.split('=') as [string, string]))
    expect(vars).toEqual({
      ALL_PROXY: 'socks5h://127.0.0.1:40123',
      all_proxy: 'socks5h://127.0.0.1:40123',
      HTTPS_PROXY: 'http://127.0.0.1:40123',
      https_proxy: 'http://127.0.0.1:40123',
      HTTP_PROXY: 'http://127.0.0.1:40123',
      http_proxy: 'http://127.0.0.1:40123',
      NO_PROXY: 'localhost,127.0.0.0/8,::1',
      no_proxy: 'localhost,127.0.0.0/8,::1',
    })
  })
})

describe('formatSince', () => {
  const now = Date.UTC(2026, 0, 10, 12, 0, 0)
  it.each([
    ['never succeeded', null, 'never'],
    ['this instant', now, 'just now'],
    ['59 s', now - 59_999, 'just now'],
    ['a clock ahead of ours', now + 5 * 60_000, 'just now'],
    ['one minute', now - 60_000, '1 min ago'],
    ['59 min 59 s', now - 3_599_999, '59 min ago'],
    ['one hour', now - 3_600_000, '1 h ago'],
    ['23 h 59 min', now - 86_399_999, '23 h ago'],
    ['one day', now - 86_400_000, '1 d ago'],
    ['a year', now - 365 * 86_400_000, '365 d ago'],
  ])('%s reads %s', (_name, ms, text) => {
    expect(formatSince(ms, now)).toBe(text)
  })
})

describe('what the engine saw', () => {
  it.each([
    ['the engine names it', 'timeout', 'anything', 'timeout'],
    ['a DoH failure', null, 'DoH lookup for a.example failed: no name server could be reached', 'dns'],
    ['a system lookup', null, 'lookup for a.example failed: Temporary failure in name resolution', 'dns'],
    ['auto blocked everywhere', null, 'a.example: blocked with every strategy (tried sni-middle, tls-record)', 'blocked'],
    ['a reset', null, 'a.example: reset right after the ClientHello', 'reset'],
    ['silence', null, 'a.example: no answer to the ClientHello within 10000 ms', 'timeout'],
    ['a refused connect', null, 'connect to a.example (192.0.2.1:443) failed: Connection refused', 'refused'],
    ['no route', null, 'connect to a.example (192.0.2.1:443) failed: No route to host', 'unreachable'],
    ['anything else', null, 'relay failed: Bad file descriptor', 'other'],
    ['nothing failed', null, null, null],
  ])('the cause of %s', (_name, code, text, cause) => {
    expect(causeOf(code, text)).toBe(cause)
  })

  it('works out speeds from the change between answers, and zero once stopped', async () => {
    let up = 0
    let down = 0
    engineBridge()
      .on('bypass_stats', () => ({ ...runningStats, bytesUp: up, bytesDown: down }))
      .install()
    const bypass = useBypassStore()
    await bypass.start()
    expect(bypass.rate).toEqual({ up: 0, down: 0 })
    up = 2048
    down = 1_048_576
    await vi.advanceTimersByTimeAsync(1000)
    expect(bypass.rate).toEqual({ up: 2048, down: 1_048_576 })
    // Counters of a new run start lower: never a negative speed.
    up = 0
    await vi.advanceTimersByTimeAsync(1000)
    expect(bypass.rate.up).toBe(0)
    await bypass.stop()
    expect(bypass.rate).toEqual({ up: 0, down: 0 })
  })

  it('reads the failure list when the failures count moves, not on every poll', async () => {
    let failures = 0
    const bridge = engineBridge()
      .on('bypass_stats', () => ({ ...runningStats, failures }))
      .on('bypass_failures', () => [{ site: 'a.example', port: 443, step: 'hello', reason: 'r', cause: 'reset', time: 1, strategy: null, tries: [] }])
      .install()
    const bypass = useBypassStore()
    await bypass.start()
    await vi.advanceTimersByTimeAsync(3000)
    expect(bridge.count('bypass_failures')).toBe(0)
    failures = 1
    await vi.advanceTimersByTimeAsync(1000)
    expect(bridge.count('bypass_failures')).toBe(1)
    expect(bypass.failures.map((f) => f.site)).toEqual(['a.example'])
    await vi.advanceTimersByTimeAsync(3000)
    expect(bridge.count('bypass_failures')).toBe(1)
  })

  it('an answer without the newer members reads them as empty', async () => {
    const { okSites: _ok, refused: _refused, lastErrorCause: _cause, ...older } = runningStats
    engineBridge().on('bypass_stats', () => ({ ...older })).install()
    const bypass = useBypassStore()
    await bypass.start()
    expect([bypass.stats.okSites, bypass.stats.refused, bypass.stats.lastErrorCause, bypass.health]).toEqual([0, 0, null, 'idle'])
  })
})
