import { describe, expect, it, vi } from 'vitest'
import { useBypassStore } from '@/stores/bypass'
import { parseTarget, useSitesStore } from '@/stores/sites'
import type { Failure, SiteTry } from '@/native'
import { sandboxStores } from './store-sandbox'
import { deferred, engineBridge, runningStats } from './fake-bridge'

sandboxStores()

describe('remembered sites', () => {
  const table = [
    { site: 'blocked.example', strategy: 'oob', lastSuccess: 1_700_000_000_000, blocked: 1, pin: null },
    { site: 'video.example', strategy: 'tls-record', lastSuccess: 1_690_000_000_000, blocked: 0, pin: 'direct' },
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
    const sites = useSitesStore()
    await sites.load()
    await sites.forget(null)
    expect([sites.loaded, sites.sites, sites.error]).toEqual([true, [], null])
  })

  it('keeps the engine order and forgets one, then all, re-reading each time', async () => {
    const bridge = sitesBridge().install()
    const sites = useSitesStore()
    expect(sites.loaded).toBe(false)
    await sites.load()
    expect(sites.sites).toEqual(table)
    expect(sites.loaded).toBe(true)

    await sites.forget('blocked.example')
    expect(bridge.calls.at(-2)).toEqual({ command: 'bypass_forget_site', args: { site: 'blocked.example' } })
    expect(sites.sites.map((s) => s.site)).toEqual(['video.example'])

    await sites.forget(null)
    expect(bridge.calls.at(-2)).toEqual({ command: 'bypass_forget_site', args: { site: null } })
    expect(sites.sites).toEqual([])
    // Not running: the stats are not asked for.
    expect(bridge.count('bypass_stats')).toBe(0)
  })

  it('a forget while running refreshes the stats, so the site count follows', async () => {
    let autoSites = 2
    const bridge = sitesBridge()
      .on('bypass_stats', () => ({ ...runningStats, autoSites }))
      .install()
    const sites = useSitesStore()
    const bypass = useBypassStore()
    await bypass.start()
    expect(bypass.stats.autoSites).toBe(2)
    autoSites = 1
    await sites.forget('video.example')
    expect(bridge.count('bypass_stats')).toBe(2)
    expect(bypass.stats.autoSites).toBe(1)
    bypass.dispose()
  })

  it('a failed read keeps the last table and shows the text; the next good read clears it', async () => {
    let fail = false
    sitesBridge()
      .on('bypass_sites', () => (fail ? Promise.reject('cannot read sites: permission denied') : structuredClone(table)))
      .install()
    const sites = useSitesStore()
    await sites.load()
    fail = true
    await sites.load()
    expect([sites.sites, sites.error]).toEqual([table, 'cannot read sites: permission denied'])
    fail = false
    await sites.load()
    expect(sites.error).toBeNull()
  })

  it('a failed forget shows its text and still re-reads the table', async () => {
    const bridge = sitesBridge()
      .on('bypass_forget_site', () => Promise.reject('cannot write sites: disk full'))
      .install()
    const sites = useSitesStore()
    await sites.forget('blocked.example')
    expect(bridge.count('bypass_sites')).toBe(1)
    expect([sites.sites, sites.error, sites.busy]).toEqual([table, 'cannot write sites: disk full', false])
  })

  it('an older read that answers last does not undo a newer one', async () => {
    const answers = [deferred<unknown>(), deferred<unknown>()]
    let n = 0
    sitesBridge()
      .on('bypass_sites', () => answers[n++]!.promise)
      .install()
    const sites = useSitesStore()
    const first = sites.load()
    const second = sites.load()
    answers[1]!.resolve([table[1]])
    await second
    answers[0]!.reject('late failure')
    answers[0] = deferred()
    await first
    expect([sites.sites, sites.error]).toEqual([[table[1]], null])
  })

  it('a second forget while one is on its way sends nothing', async () => {
    const held = deferred<null>()
    const bridge = sitesBridge()
      .on('bypass_forget_site', () => held.promise)
      .install()
    const sites = useSitesStore()
    const first = sites.forget('blocked.example')
    await sites.forget(null)
    expect(bridge.count('bypass_forget_site')).toBe(1)
    held.resolve(null)
    await first
    expect(sites.busy).toBe(false)
  })
})

describe('parseTarget', () => {
  it.each([
    ['a name', 'example.com', '', { host: 'example.com', port: null }],
    ['upper case and spaces around', '  Example.COM ', '', { host: 'example.com', port: null }],
    ['a pasted address with a path', 'https://blocked.example/some/page?x=1', '', { host: 'blocked.example', port: null }],
    ['a port in the name', 'blocked.example:8443', '', { host: 'blocked.example', port: 8443 }],
    ['the port field wins', 'blocked.example:8443', '443', { host: 'blocked.example', port: 443 }],
    ['an IPv6 address', '[2001:db8::1]:443', '', { host: '2001:db8::1', port: 443 }],
    ['a scheme\'s own port is kept', 'http://plain.example:80/', '', { host: 'plain.example', port: 80 }],
    ['nothing', '   ', '', { error: 'Type a site, for example example.com.' }],
    ['two words', 'two words', '', { error: 'A site name has no spaces.' }],
    ['a port out of range', 'example.com', '65536', { error: 'The port is a number from 1 to 65535.' }],
    ['a port that is not a number', 'example.com', '44x', { error: 'The port is a number from 1 to 65535.' }],
    ['a port of zero', 'example.com', '0', { error: 'The port is a number from 1 to 65535.' }],
  ])('%s', (_name, host, port, want) => {
    expect(parseTarget(host, port)).toEqual(want)
  })
})

describe('site pins and the failing list', () => {
  const failure = (site: string | null, cause: string, time: number, reason = `${site}: failed`): Failure => ({
    site, port: 443, step: 'hello', reason, cause, time, strategy: 'auto', tries: [],
  })

  it('groups failures by site, newest first; a failure naming no site has no row', () => {
    const bypass = useBypassStore()
    bypass.failures = [
      failure('news.example', 'blocked', 30),
      failure(null, 'reset', 25, 'relay failed: Broken pipe'),
      failure('cdn.example', '', 20, 'DoH lookup for cdn.example failed: no name server could be reached'),
      failure('news.example', 'reset', 10),
    ]
    const sites = useSitesStore()
    expect(sites.failing.map((f) => [f.site, f.cause, f.count, f.time])).toEqual([
      ['news.example', 'blocked', 2, 30],
      // An engine that names no cause: read from its text.
      ['cdn.example', 'dns', 1, 20],
    ])
  })

  it('pins a way, leaves a site alone, and goes back to auto, re-reading the table each time', async () => {
    let rows = [{ site: 'news.example', strategy: 'oob', lastSuccess: 1, blocked: 0, pin: null as string | null }]
    const bridge = engineBridge()
      .on('bypass_sites', () => structuredClone(rows))
      .on('bypass_site_set', ({ site, pin }) => {
        rows = rows.map((r) => (r.site === site ? { ...r, pin: pin as string | null } : r))
        return null
      })
      .install()
    const sites = useSitesStore()
    await sites.load()
    for (const pin of ['tls-record', 'direct', null]) {
      await sites.pin('news.example', pin)
      expect(bridge.calls.at(-2)).toEqual({ command: 'bypass_site_set', args: { site: 'news.example', pin } })
      expect(sites.pinOf('news.example')).toBe(pin)
    }
  })

  it('an engine that sends no pin reads as auto', async () => {
    engineBridge().on('bypass_sites', () => [{ site: 'a.example', strategy: 'oob', lastSuccess: 1, blocked: 0 }]).install()
    const sites = useSitesStore()
    await sites.load()
    expect(sites.pinOf('a.example')).toBeNull()
  })
})

describe('testing a site', () => {
  const tries: SiteTry[] = [
    { strategy: 'sni-middle', ok: false, ms: 1500, reason: 'reset right after the ClientHello' },
    { strategy: 'tls-record', ok: true, ms: 30, reason: null },
  ]

  it('shows each try as it ends, then the answer; a port is sent only when given', async () => {
    const held = deferred<null>()
    let seen: SiteTry[] = []
    const bridge = engineBridge()
      .on('bypass_test_site', async (args, onEvent) => {
        onEvent?.({ event: 'Progress', data: tries[0]! } as never)
        seen = [...useSitesStore().tries]
        await held.promise
        onEvent?.({ event: 'Progress', data: tries[1]! } as never)
        return { host: args.host, port: 443, winner: 'tls-record', results: tries }
      })
      .install()
    const sites = useSitesStore()
    const run = sites.test('blocked.example', null)
    await vi.advanceTimersByTimeAsync(0)
    expect(seen).toEqual([tries[0]])
    expect(sites.testing).toBe('blocked.example')
    held.resolve(null)
    await run
    expect([sites.testing, sites.result?.winner, sites.tries, sites.testError]).toEqual([null, 'tls-record', tries, null])
    expect(bridge.calls.find((c) => c.command === 'bypass_test_site')!.args).toEqual({ host: 'blocked.example' })
    await sites.test('blocked.example', 8443)
    expect(bridge.calls.filter((c) => c.command === 'bypass_test_site').at(-1)!.args).toEqual({ host: 'blocked.example', port: 8443 })
  })

  it('a refused test shows the engine text; a newer test wins over an older one', async () => {
    const first = deferred<unknown>()
    let n = 0
    engineBridge()
      .on('bypass_test_site', (args) =>
        n++ === 0 ? first.promise : { host: args.host, port: 443, winner: null, results: [] },
      )
      .install()
    const sites = useSitesStore()
    const older = sites.test('old.example', null)
    await sites.test('new.example', null)
    first.reject('the bypass is not running')
    await older
    expect([sites.result?.host, sites.testError, sites.testing]).toEqual(['new.example', null, null])

    engineBridge().on('bypass_test_site', () => Promise.reject('the bypass is not running')).install()
    await sites.test('x.example', null)
    expect([sites.result, sites.testError]).toEqual([null, 'the bypass is not running'])
  })
})
