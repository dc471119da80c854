import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { useStartupStore } from '@/stores/startup'
import { FakeBridge, deferred } from './fake-bridge'

beforeEach(() => setActivePinia(createPinia()))
afterEach(() => FakeBridge.uninstall())

/** A shell whose entry is a boolean; a failing write leaves it as it was. */
function shell(start: boolean, failWrite: string | null = null) {
  const state = { enabled: start }
  const bridge = new FakeBridge({
    autostart_get: () => ({ enabled: state.enabled }),
    autostart_set: ({ enabled }) => {
      if (failWrite) return Promise.reject(failWrite)
      state.enabled = enabled as boolean
      return null
    },
  }).install()
  return { bridge, state }
}

describe('start at login', () => {
  it('outside the shell asks nothing and stays unknown', async () => {
    const startup = useStartupStore()
    await startup.load()
    await startup.set(true)
    expect([startup.enabled, startup.error, startup.pending]).toEqual([null, null, false])
  })

  it('reads the entry, then switches it on and off', async () => {
    const { bridge, state } = shell(false)
    const startup = useStartupStore()
    await startup.load()
    expect(startup.enabled).toBe(false)
    await startup.set(true)
    expect([startup.enabled, state.enabled]).toEqual([true, true])
    await startup.set(false)
    expect([startup.enabled, state.enabled]).toEqual([false, false])
    expect(bridge.calls.filter((c) => c.command === 'autostart_set').map((c) => c.args)).toEqual([
      { enabled: true },
      { enabled: false },
    ])
  })

  it('a failed write keeps its text and shows what the shell reads afterwards', async () => {
    const text = 'cannot write the autostart entry `/c/autostart/x.desktop`: rename: Read-only file system'
    const { bridge } = shell(false, text)
    const startup = useStartupStore()
    await startup.load()
    await startup.set(true)
    expect([startup.enabled, startup.error, startup.pending]).toEqual([false, text, false])
    expect(bridge.count('autostart_get')).toBe(2)
  })

  it('a failed read leaves the switch unknown with the reason', async () => {
    new FakeBridge({ autostart_get: () => Promise.reject('cannot start at login: neither XDG_CONFIG_HOME nor HOME names a folder') }).install()
    const startup = useStartupStore()
    await startup.load()
    expect([startup.enabled, startup.error]).toEqual([
      null,
      'cannot start at login: neither XDG_CONFIG_HOME nor HOME names a folder',
    ])
  })

  it('a second flip while one is on its way sends nothing', async () => {
    const held = deferred<null>()
    const { bridge } = shell(false)
    bridge.on('autostart_set', () => held.promise)
    const startup = useStartupStore()
    const first = startup.set(true)
    expect(startup.pending).toBe(true)
    await startup.set(false)
    expect(bridge.count('autostart_set')).toBe(1)
    held.resolve(null)
    await first
    expect([startup.enabled, startup.pending]).toEqual([true, false])
  })
})
