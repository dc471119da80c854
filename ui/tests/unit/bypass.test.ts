import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { defaultBypassConfig, emptyBypassStats, formatBytes, formatSince, useBypassStore } from '@/stores/bypass'
import { installIdleMotion } from '@/lib/motion'
import type { BypassStats } from '@/native'
import { FakeBridge, deferred, engineBridge, runningStats } from './fake-bridge'

beforeEach(() => {
  vi.useFakeTimers()
  localStorage.clear()
  setActivePinia(createPinia())
})
afterEach(() => {
  // A store left watching would go on answering idle changes in later tests.
  useBypassStore().dispose()
  FakeBridge.uninstall()
  vi.useRealTimers()
})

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

  it('asks every 5 s while nobody uses the window, and at once and every second on input', async () => {
    const bridge = engineBridge().install()
    const uninstall = installIdleMotion(window, 10_500)
    const bypass = useBypassStore()
    try {
      await bypass.start()
      await vi.advanceTimersByTimeAsync(10_500)
      expect(bridge.count('bypass_stats')).toBe(11)
      await vi.advanceTimersByTimeAsync(15_000)
      expect(bridge.count('bypass_stats')).toBe(14)
      window.dispatchEvent(new Event('pointermove'))
      await vi.advanceTimersByTimeAsync(0)
      expect(bridge.count('bypass_stats')).toBe(15)
      await vi.advanceTimersByTimeAsync(3000)
      expect(bridge.count('bypass_stats')).toBe(18)
      window.dispatchEvent(new Event('blur'))
      await vi.advanceTimersByTimeAsync(4999)
      expect(bridge.count('bypass_stats')).toBe(18)
      await vi.advanceTimersByTimeAsync(1)
      expect(bridge.count('bypass_stats')).toBe(19)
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

  it('the terminal line names the engine in every spelling tools read, and copies', async () => {
    const writeText = vi.fn().mockResolvedValue(undefined)
    vi.stubGlobal('navigator', { clipboard: { writeText } })
    const bypass = useBypassStore()
    expect(bypass.shellLine).toBeNull()
    expect(await bypass.copyShellLine()).toBe(false)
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
    })
    expect(await bypass.copyShellLine()).toBe(true)
    expect(writeText).toHaveBeenCalledWith(line)
    writeText.mockRejectedValue(new Error('denied'))
    expect(await bypass.copyShellLine()).toBe(false)
    vi.unstubAllGlobals()
  })

  it('copies the proxy URL and ignores a refused clipboard', async () => {
    const writeText = vi.fn().mockRejectedValue(new Error('denied'))
    vi.stubGlobal('navigator', { clipboard: { writeText } })
    const bypass = useBypassStore()
    await bypass.copyProxyUrl()
    expect(writeText).not.toHaveBeenCalled()
    bypass.stats = { ...runningStats }
    await expect(bypass.copyProxyUrl()).resolves.toBeUndefined()
    expect(writeText).toHaveBeenCalledWith('socks5h://127.0.0.1:18080')
    vi.unstubAllGlobals()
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

describe('remembered sites', () => {
  const table = [
    { site: 'blocked.example', strategy: 'oob', lastSuccess: 1_700_000_000_000, blocked: 1 },
    { site: 'video.example', strategy: 'tls-record', lastSuccess: 1_690_000_000_000, blocked: 0 },
  ]

  /** A bridge whose site table forgets like the engine's. */
  function sitesBridge() {
    let rows = structuredClone(table)
    return engineBridge()
      .on('bypass_sites', () => structuredClone(rows))
      .on('bypass_forget_site', ({ site }) => {
        rows = site == null ? [] : rows.filter((r) => r.site !== site)
        return null
      })
  }

  it('outside the shell reads nothing and counts as read', async () => {
    const bypass = useBypassStore()
    await bypass.loadSites()
    await bypass.forgetSite(null)
    expect([bypass.sitesLoaded, bypass.sites, bypass.sitesError]).toEqual([true, [], null])
  })

  it('keeps the engine order and forgets one, then all, re-reading each time', async () => {
    const bridge = sitesBridge().install()
    const bypass = useBypassStore()
    expect(bypass.sitesLoaded).toBe(false)
    await bypass.loadSites()
    expect(bypass.sites).toEqual(table)
    expect(bypass.sitesLoaded).toBe(true)

    await bypass.forgetSite('blocked.example')
    expect(bridge.calls.at(-2)).toEqual({ command: 'bypass_forget_site', args: { site: 'blocked.example' } })
    expect(bypass.sites.map((s) => s.site)).toEqual(['video.example'])

    await bypass.forgetSite(null)
    expect(bridge.calls.at(-2)).toEqual({ command: 'bypass_forget_site', args: { site: null } })
    expect(bypass.sites).toEqual([])
    // Not running: the stats are not asked for.
    expect(bridge.count('bypass_stats')).toBe(0)
  })

  it('a forget while running refreshes the stats, so the site count follows', async () => {
    let autoSites = 2
    const bridge = sitesBridge()
      .on('bypass_stats', () => ({ ...runningStats, autoSites }))
      .install()
    const bypass = useBypassStore()
    await bypass.start()
    expect(bypass.stats.autoSites).toBe(2)
    autoSites = 1
    await bypass.forgetSite('video.example')
    expect(bridge.count('bypass_stats')).toBe(2)
    expect(bypass.stats.autoSites).toBe(1)
    bypass.dispose()
  })

  it('a failed read keeps the last table and shows the text; the next good read clears it', async () => {
    let fail = false
    sitesBridge()
      .on('bypass_sites', () => (fail ? Promise.reject('cannot read sites: permission denied') : structuredClone(table)))
      .install()
    const bypass = useBypassStore()
    await bypass.loadSites()
    fail = true
    await bypass.loadSites()
    expect([bypass.sites, bypass.sitesError]).toEqual([table, 'cannot read sites: permission denied'])
    fail = false
    await bypass.loadSites()
    expect(bypass.sitesError).toBeNull()
  })

  it('a failed forget shows its text and still re-reads the table', async () => {
    const bridge = sitesBridge()
      .on('bypass_forget_site', () => Promise.reject('cannot write sites: disk full'))
      .install()
    const bypass = useBypassStore()
    await bypass.forgetSite('blocked.example')
    expect(bridge.count('bypass_sites')).toBe(1)
    expect([bypass.sites, bypass.sitesError, bypass.forgetting]).toEqual([table, 'cannot write sites: disk full', false])
  })

  it('an older read that answers last does not undo a newer one', async () => {
    const answers = [deferred<unknown>(), deferred<unknown>()]
    let n = 0
    sitesBridge()
      .on('bypass_sites', () => answers[n++]!.promise)
      .install()
    const bypass = useBypassStore()
    const first = bypass.loadSites()
    const second = bypass.loadSites()
    answers[1]!.resolve([table[1]])
    await second
    answers[0]!.reject('late failure')
    answers[0] = deferred()
    await first
    expect([bypass.sites, bypass.sitesError]).toEqual([[table[1]], null])
  })

  it('a second forget while one is on its way sends nothing', async () => {
    const held = deferred<null>()
    const bridge = sitesBridge()
      .on('bypass_forget_site', () => held.promise)
      .install()
    const bypass = useBypassStore()
    const first = bypass.forgetSite('blocked.example')
    await bypass.forgetSite(null)
    expect(bridge.count('bypass_forget_site')).toBe(1)
    held.resolve(null)
    await first
    expect(bypass.forgetting).toBe(false)
  })
})
