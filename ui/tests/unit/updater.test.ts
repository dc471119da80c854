import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import type { BridgeEvent } from '@/native'
import { useUpdaterStore } from '@/stores/updater'
import { FakeBridge, deferred } from './fake-bridge'

beforeEach(() => setActivePinia(createPinia()))
afterEach(() => FakeBridge.uninstall())

const offer = { version: '0.2.0', body: 'Faster splits.', date: null }

describe('updater outside the shell', () => {
  it('stays unsupported with the bare version and nothing to do', async () => {
    const updater = useUpdaterStore()
    expect([updater.label, updater.action]).toEqual(['v0.1.0', 'check'])
    await updater.check(true)
    expect([updater.phase, updater.label, updater.action]).toEqual(['unsupported', 'v0.1.0', null])
    await updater.restart()
  })
})

describe('updater check', () => {
  it.each([
    [true, 'idle', 'v0.1.0'],
    [false, 'current', 'v0.1.0 · up to date'],
  ])('quiet=%s without an update ends %s', async (quiet, phase, label) => {
    new FakeBridge({ update_check: () => null }).install()
    const updater = useUpdaterStore()
    await updater.check(quiet)
    expect([updater.phase, updater.label, updater.action]).toEqual([phase, label, 'check'])
  })

  it('shows checking while busy, then the offered version', async () => {
    const answer = deferred<unknown>()
    new FakeBridge({ update_check: () => answer.promise }).install()
    const updater = useUpdaterStore()
    const checking = updater.check(true)
    expect([updater.phase, updater.label, updater.busy, updater.action]).toEqual([
      'checking',
      'v0.1.0 · checking…',
      true,
      null,
    ])
    answer.resolve(offer)
    await checking
    expect([updater.phase, updater.label, updater.action, updater.notes]).toEqual([
      'available',
      'v0.1.0 → v0.2.0 available',
      'install',
      'Faster splits.',
    ])
  })

  it.each([
    ['a copy outside its own tree', "this copy cannot update itself: /home/u/.local/share is not Halvane's own"],
    ['a package-managed or read-only tree', 'Updates for this installation come from your package manager'],
  ])('for %s shows why the offered version is not installed, with no install', async (_name, why) => {
    const bridge = new FakeBridge({
      update_check: () => ({ ...offer, blocked: why }),
      update_install: () => null,
    }).install()
    const updater = useUpdaterStore()
    await updater.check(true)
    expect([updater.phase, updater.label, updater.action, updater.blocked]).toEqual([
      'blocked',
      `v0.1.0 → v0.2.0 · ${why}`,
      null,
      why,
    ])
    await updater.run()
    await updater.install()
    expect(bridge.count('update_install')).toBe(0)
    expect(updater.phase).toBe('blocked')

    bridge.on('update_check', () => ({ ...offer, blocked: null }))
    await updater.check(true)
    expect([updater.phase, updater.action, updater.blocked]).toEqual(['available', 'install', null])
  })

  const failures: [string, () => Promise<never>][] = [
    ['a plain text', () => Promise.reject('connect: Connection refused')],
    ['an error object', () => Promise.reject(new Error('connect: Connection refused'))],
  ]
  it.each(failures)('a quiet check that fails with %s stays quiet and keeps the text', async (_name, fail) => {
    new FakeBridge({ update_check: fail }).install()
    const updater = useUpdaterStore()
    await updater.check(true)
    expect([updater.phase, updater.label, updater.action, updater.error]).toEqual([
      'idle',
      'v0.1.0',
      'check',
      'connect: Connection refused',
    ])
  })

  it.each(failures)('a check the user asked for that fails with %s says so', async (_name, fail) => {
    new FakeBridge({ update_check: fail }).install()
    const updater = useUpdaterStore()
    await updater.check(true)
    await updater.run()
    expect([updater.phase, updater.label, updater.action, updater.error]).toEqual([
      'error',
      'v0.1.0 · update check failed',
      'check',
      'connect: Connection refused',
    ])
  })
})

describe('updater install and restart', () => {
  /** A bridge whose download emits the given events, noting the progress after each. */
  function downloading(events: BridgeEvent[], seen: (number | null)[], labels: string[]) {
    return new FakeBridge({
      update_check: () => offer,
      update_install: (_args, onEvent) => {
        const updater = useUpdaterStore()
        for (const event of events) {
          onEvent!(event)
          seen.push(updater.progress)
          labels.push(updater.label)
        }
        return null
      },
      app_restart: () => new Promise(() => {}),
    }).install()
  }

  it('rounds progress of a known total: 333/333/334 of 1000 → 33, 67, 100', async () => {
    const seen: (number | null)[] = []
    const labels: string[] = []
    downloading(
      [
        { event: 'Started', data: { contentLength: 1000 } },
        { event: 'Progress', data: { chunkLength: 333 } },
        { event: 'Progress', data: { chunkLength: 333 } },
        { event: 'Progress', data: { chunkLength: 334 } },
        { event: 'Finished' },
      ],
      seen,
      labels,
    )
    const updater = useUpdaterStore()
    await updater.check()
    await updater.run()
    expect(seen).toEqual([null, 33, 67, 100, 100])
    expect(labels[2]).toBe('v0.1.0 · downloading 67%')
    expect([updater.phase, updater.label, updater.action]).toEqual(['ready', 'v0.2.0 ready — restart to apply', 'restart'])
  })

  it('caps at 100 and shows no figure while the total is unknown', async () => {
    const seen: (number | null)[] = []
    const labels: string[] = []
    downloading(
      [
        { event: 'Started', data: {} },
        { event: 'Progress', data: { chunkLength: 500 } },
        { event: 'Finished' },
      ],
      seen,
      labels,
    )
    const updater = useUpdaterStore()
    await updater.check()
    await updater.install()
    expect(seen).toEqual([null, null, 100])
    expect(labels[1]).toBe('v0.1.0 · downloading…')

    const capped: (number | null)[] = []
    downloading(
      [
        { event: 'Started', data: { contentLength: 100 } },
        { event: 'Progress', data: { chunkLength: 150 } },
      ],
      capped,
      [],
    )
    await updater.check()
    await updater.install()
    expect(capped).toEqual([null, 100])
  })

  it('a failed download ends in error with the check action', async () => {
    new FakeBridge({
      update_check: () => offer,
      update_install: () => Promise.reject('signature does not verify'),
    }).install()
    const updater = useUpdaterStore()
    await updater.check()
    await updater.run()
    expect([updater.phase, updater.action, updater.error]).toEqual(['error', 'check', 'signature does not verify'])
  })

  it('install without an earlier offer checks instead', async () => {
    const bridge = new FakeBridge({ update_check: () => null, update_install: () => null }).install()
    const updater = useUpdaterStore()
    await updater.install()
    expect(updater.phase).toBe('current')
    expect(bridge.count('update_install')).toBe(0)
  })

  it('run restarts once the update is ready', async () => {
    const bridge = downloading([{ event: 'Finished' }], [], [])
    const updater = useUpdaterStore()
    await updater.check()
    await updater.run()
    void updater.run()
    await Promise.resolve()
    expect(bridge.count('app_restart')).toBe(1)
  })
})
