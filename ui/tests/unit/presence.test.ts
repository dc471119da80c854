import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { createMemoryHistory, createRouter } from 'vue-router'
import { installPresence } from '@/lib/presence'
import { applyView, captureView, readView, restoreView, viewHooks, type ViewState } from '@/stores/view-state'
import { useBypassStore } from '@/stores/bypass'
import { useConnectionStore } from '@/stores/connection'
import { useNodesStore } from '@/stores/nodes'
import { usePrivacyStore } from '@/stores/privacy'
import { FakeBridge, engineBridge, runningStats } from './fake-bridge'

let shown = true
Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (shown ? 'visible' : 'hidden') })
Object.defineProperty(document, 'hidden', { configurable: true, get: () => !shown })

function setShown(value: boolean) {
  shown = value
  document.dispatchEvent(new Event('visibilitychange'))
}

const blank = { template: '<div />' }
function memoryRouter() {
  return createRouter({
    history: createMemoryHistory(),
    routes: ['/', '/nodes', '/privacy'].map((path) => ({ path, component: blank })),
  })
}

/** A bridge whose engine runs, that keeps what the page saves and hands it back. */
function shellBridge(kept: { state: unknown }) {
  return engineBridge()
    .on('view_state_save', (args) => {
      kept.state = args.state
      return null
    })
    .on('view_state_load', () => kept.state ?? null)
    .on('view_ready', () => null)
    .on('view_painted', () => null)
}

beforeEach(() => {
  vi.useFakeTimers()
  localStorage.clear()
  shown = true
  setActivePinia(createPinia())
})
afterEach(() => {
  FakeBridge.uninstall()
  vi.useRealTimers()
})

describe('while the window is hidden', () => {
  it('polls no stats and refreshes at once when shown again', async () => {
    const bridge = engineBridge().install()
    const bypass = useBypassStore()
    await bypass.start()
    expect(bridge.count('bypass_stats')).toBe(1)
    setShown(false)
    await vi.advanceTimersByTimeAsync(10_000)
    expect(bridge.count('bypass_stats')).toBe(1)
    setShown(true)
    expect(bridge.count('bypass_stats')).toBe(2)
    await vi.advanceTimersByTimeAsync(1000)
    expect(bridge.count('bypass_stats')).toBe(3)
    await bypass.stop()
    setShown(false)
    setShown(true)
    expect(bridge.count('bypass_stats')).toBe(3)
  })

  it('keeps no timer for the clock, which shows the whole time on return', async () => {
    engineBridge().install()
    const connection = useConnectionStore()
    connection.setMode('bypass')
    await connection.toggle()
    expect(connection.timer).toBe('00:00')
    await vi.advanceTimersByTimeAsync(2000)
    expect(connection.timer).toBe('00:02')
    setShown(false)
    // Neither the clock nor the stats poll keeps a timer.
    expect(vi.getTimerCount()).toBe(0)
    await vi.advanceTimersByTimeAsync(95_000)
    expect(connection.timer).toBe('00:02')
    setShown(true)
    expect(connection.timer).toBe('01:37')
  })
})

describe('view snapshot', () => {
  const good: ViewState = {
    route: '/nodes',
    connection: { mode: 'bypass', expert: true, on: true, since: 1000, facts: null },
    selectedId: 'de-fra',
    filter: 'quiet',
    privacy: { kill: false },
  }

  it.each([
    ['a complete snapshot', good, good],
    ['null', null, null],
    ['a route that is no path', { ...good, route: 'https://elsewhere/' }, null],
    ['an unknown mode', { ...good, connection: { ...good.connection, mode: 'ftp' } }, null],
    ['no detail switch', { ...good, connection: { ...good.connection, expert: 'yes' } }, null],
    [
      'odd members, which fall back one by one',
      { ...good, filter: 'loud', selectedId: 7, privacy: { kill: 'no', dns: true }, connection: { ...good.connection, since: 'x' } },
      { ...good, filter: 'all', selectedId: null, privacy: { dns: true }, connection: { ...good.connection, since: null } },
    ],
  ])('reads %s', (_name, value, want) => {
    expect(readView(value)).toEqual(want)
  })

  it('puts route, mode, detail, node and a running bypass back as they were', async () => {
    const kept = { state: undefined as unknown }
    shellBridge(kept).install()
    vi.setSystemTime(50_000)
    const router = memoryRouter()
    await router.push('/privacy')
    const connection = useConnectionStore()
    connection.setMode('bypass')
    connection.toggleExpert()
    await connection.toggle()
    useNodesStore().select('se-sto')
    const flipped = usePrivacyStore().toggle('lan')
    await vi.advanceTimersByTimeAsync(1000)
    await flipped
    const lan = usePrivacyStore().switches.lan
    const uninstall = installPresence(viewHooks(router))
    setShown(false)
    await vi.advanceTimersByTimeAsync(0)
    uninstall()
    connection.dispose()

    // A new life of the page, 71 s after the bypass came up.
    vi.setSystemTime(121_000)
    setActivePinia(createPinia())
    const again = memoryRouter()
    await again.push('/')
    expect(await restoreView(again)).toBe(true)
    expect(again.currentRoute.value.fullPath).toBe('/privacy')
    const back = useConnectionStore()
    expect([back.mode, back.expert, back.state, back.timer]).toEqual(['bypass', true, 'on', '01:11'])
    expect(useNodesStore().selectedId).toBe('se-sto')
    expect(usePrivacyStore().switches.lan).toBe(lan)
    expect(captureView(again)).toEqual(readView(kept.state))
  })

  it('shows a bypass the engine no longer runs as off', async () => {
    engineBridge().on('bypass_stats', () => ({ ...runningStats, running: false, address: null })).install()
    await applyView(memoryRouter(), {
      route: '/',
      connection: { mode: 'bypass', expert: false, on: true, since: 0, facts: null },
      selectedId: null,
      filter: 'all',
      privacy: {},
    })
    const connection = useConnectionStore()
    expect([connection.mode, connection.state]).toEqual(['bypass', 'off'])
  })

  it('has nothing to restore on an ordinary start', async () => {
    const bridge = shellBridge({ state: undefined }).install()
    expect(await restoreView(memoryRouter())).toBe(false)
    expect(bridge.count('view_state_load')).toBe(1)
    FakeBridge.uninstall()
    expect(await restoreView(memoryRouter())).toBe(false)
  })
})

describe('coming back on screen', () => {
  it('catches up on the shell\'s resume before it reports ready, and reports the first frame', async () => {
    const bridge = shellBridge({ state: undefined }).install()
    const connection = useConnectionStore()
    connection.setMode('bypass')
    await connection.toggle()
    setShown(false)
    const uninstall = installPresence(viewHooks(memoryRouter()))
    const before = bridge.count('bypass_stats')
    document.dispatchEvent(new Event('halvane:resume'))
    await vi.advanceTimersByTimeAsync(0)
    expect(bridge.count('bypass_stats')).toBe(before + 1)
    const ready = bridge.calls.findIndex((c) => c.command === 'view_ready')
    expect(ready).toBeGreaterThan(bridge.calls.map((c) => c.command).lastIndexOf('bypass_stats'))
    expect(bridge.count('view_painted')).toBe(0)
    setShown(true)
    await vi.advanceTimersToNextFrame()
    expect(bridge.count('view_painted')).toBe(0)
    await vi.advanceTimersToNextFrame()
    expect(bridge.count('view_painted')).toBe(1)
    uninstall()
  })
})
