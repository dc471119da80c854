import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import * as api from '@/api'
import { mockState, nodeTable, privacyDefaults } from '@/api/mock'
import { latencyLabel, useNodesStore } from '@/stores/nodes'
import { usePrivacyStore } from '@/stores/privacy'
import { deferred } from './fake-bridge'

vi.mock('@/api', async (importOriginal) => {
  const real = await importOriginal<typeof import('@/api')>()
  return {
    ...real,
    fetchNodes: vi.fn(real.fetchNodes),
    fetchPrivacy: vi.fn(real.fetchPrivacy),
    patchPrivacy: vi.fn(real.patchPrivacy),
  }
})

const fetchNodes = vi.mocked(api.fetchNodes)
const patchPrivacy = vi.mocked(api.patchPrivacy)

beforeEach(() => {
  vi.useFakeTimers()
  mockState.privacy = { ...privacyDefaults }
  setActivePinia(createPinia())
  vi.mocked(api.fetchNodes).mockReset()
  vi.mocked(api.fetchPrivacy).mockReset()
  patchPrivacy.mockReset()
})
afterEach(() => vi.useRealTimers())

async function loadedNodes() {
  const nodes = useNodesStore()
  const loading = nodes.load()
  await vi.advanceTimersByTimeAsync(110)
  await loading
  return nodes
}

describe('nodes store', () => {
  it('fetches the list once, selects the first node, and lets late callers wait for it', async () => {
    const nodes = useNodesStore()
    const first = nodes.load()
    const second = nodes.load()
    expect(nodes.loading).toBe(true)
    await vi.advanceTimersByTimeAsync(110)
    await Promise.all([first, second])
    await nodes.load()
    expect(fetchNodes).toHaveBeenCalledTimes(1)
    expect([nodes.count, nodes.selectedId, nodes.loading]).toEqual([7, 'is-rkv', false])
  })

  it('passes a failed load on and tries again next time', async () => {
    fetchNodes.mockRejectedValueOnce(new Error('down'))
    const nodes = useNodesStore()
    await expect(nodes.load()).rejects.toThrow('down')
    expect([nodes.count, nodes.loading, nodes.selected]).toEqual([0, false, null])
    const again = nodes.load()
    await vi.advanceTimersByTimeAsync(110)
    await again
    expect(nodes.count).toBe(7)
  })

  it.each([
    ['all', 7, 'Sorted by hand. No “recommended” ranking, no telemetry behind it.'],
    ['quiet', 5, 'Low-load nodes: fewer users sharing your exit IP.'],
    ['obf', 2, 'Traffic shaped to look like ordinary QUIC — for filtered networks.'],
  ] as const)('filter %s keeps %i nodes', async (filter, kept, note) => {
    const nodes = await loadedNodes()
    nodes.filter = filter
    expect(nodes.filtered).toHaveLength(kept)
    expect(nodes.filterNote).toBe(note)
  })

  it('filters out the busy nodes and keeps the shaped ones', async () => {
    const nodes = await loadedNodes()
    nodes.filter = 'quiet'
    expect(nodes.filtered.map((n) => n.id)).not.toContain('nl-ams')
    expect(nodes.filtered.map((n) => n.id)).not.toContain('sg-sin')
    nodes.filter = 'obf'
    expect(nodes.filtered.map((n) => n.id)).toEqual(['sg-sin', 'mh-chain'])
  })

  it('shortlists the selected node and the lowest pings', async () => {
    const empty = useNodesStore()
    expect(empty.shortlist(false)).toEqual([])
    const nodes = await loadedNodes()
    expect(nodes.shortlist(false).map((n) => n.id)).toEqual(['is-rkv', 'nl-ams', 'ro-buh', 'ch-zrh'])
    expect(nodes.shortlist(true).map((n) => n.id)).toEqual(['is-rkv', 'nl-ams'])
    nodes.select('nl-ams')
    expect(nodes.shortlist(false).map((n) => n.id)).toEqual(['nl-ams', 'is-rkv', 'ro-buh', 'ch-zrh'])
    nodes.select('unknown')
    expect(nodes.selected?.id).toBe('is-rkv')
  })

  it('sorts a chain by its ping and keeps list order on equal pings', async () => {
    fetchNodes.mockResolvedValueOnce([
      { ...nodeTable[0]!, id: 'a', pingMs: 10 },
      { ...nodeTable[1]!, id: 'b', pingMs: 50 },
      { ...nodeTable[6]!, id: 'chain', pingMs: 20, addedMs: 1 },
      { ...nodeTable[2]!, id: 'c', pingMs: 50 },
      { ...nodeTable[3]!, id: 'd', pingMs: 5 },
    ])
    const nodes = useNodesStore()
    await nodes.load()
    expect(nodes.shortlist(false).map((n) => n.id)).toEqual(['a', 'd', 'chain', 'b'])
  })

  it('reset selects the first node and clears the filter but keeps the list', async () => {
    const nodes = await loadedNodes()
    nodes.select('ch-zrh')
    nodes.filter = 'obf'
    nodes.reset()
    expect([nodes.selectedId, nodes.filter, nodes.count]).toEqual(['is-rkv', 'all', 7])
  })

  it('labels latency', () => {
    expect(nodeTable.map(latencyLabel)).toEqual(['38 ms', '29 ms', '44 ms', '51 ms', '96 ms', '112 ms', '+22 ms'])
  })
})

describe('privacy store', () => {
  it('is STANDARD with the defaults and HARDENED with obf and multi on, each labelled a preview', async () => {
    const privacy = usePrivacyStore()
    expect(privacy.hardLabel).toBe('PREVIEW · STANDARD')
    privacy.switches = { ...privacy.switches, obf: true, multi: true, auto: false, split: false }
    expect([privacy.hardened, privacy.hardLabel]).toEqual([true, 'PREVIEW · HARDENED'])
    privacy.switches = { ...privacy.switches, lan: false }
    expect(privacy.hardLabel).toBe('PREVIEW · STANDARD')
  })

  it('loads the switches, groups and never-logged list', async () => {
    mockState.privacy = { ...privacyDefaults, obf: true }
    const privacy = usePrivacyStore()
    const loading = privacy.load()
    expect(privacy.loading).toBe(true)
    await vi.advanceTimersByTimeAsync(110)
    await loading
    expect(privacy.switches.obf).toBe(true)
    expect(privacy.groups).toHaveLength(3)
    expect(privacy.neverLogged[3]).toBe('no email — your account is a key')
    expect(privacy.loading).toBe(false)
  })

  it('flips at once, takes the service answer, and marks the key pending meanwhile', async () => {
    const privacy = usePrivacyStore()
    const flipped = privacy.toggle('obf')
    expect(privacy.switches.obf).toBe(true)
    expect(privacy.pending.has('obf')).toBe(true)
    await vi.advanceTimersByTimeAsync(110)
    await flipped
    expect(patchPrivacy).toHaveBeenCalledWith({ obf: true })
    expect([privacy.switches.obf, privacy.pending.size]).toEqual([true, 0])
    expect(mockState.privacy.obf).toBe(true)
  })

  it('puts back only the refused switch while another change is pending', async () => {
    const refused = deferred<never>()
    patchPrivacy.mockImplementationOnce(() => refused.promise)
    const privacy = usePrivacyStore()
    const failing = privacy.toggle('kill')
    const passing = privacy.toggle('multi')
    expect([privacy.switches.kill, privacy.switches.multi]).toEqual([false, true])
    refused.reject(new Error('refused'))
    await failing
    expect([privacy.switches.kill, privacy.switches.multi]).toEqual([true, true])
    expect([privacy.pending.has('kill'), privacy.pending.has('multi')]).toEqual([false, true])
    await vi.advanceTimersByTimeAsync(110)
    await passing
    expect([privacy.switches.kill, privacy.switches.multi, privacy.pending.size]).toEqual([true, true, 0])
  })

  it('reset restores the defaults and keeps the groups', async () => {
    const privacy = usePrivacyStore()
    const loading = privacy.load()
    await vi.advanceTimersByTimeAsync(110)
    await loading
    privacy.switches = { ...privacy.switches, kill: false }
    privacy.reset()
    expect(privacy.switches).toEqual(privacyDefaults)
    expect(privacy.groups).toHaveLength(3)
  })
})
