import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { createMemoryHistory } from 'vue-router'
import * as api from '@/api'
import { createAppRouter } from '@/router'
import { useIdentityStore } from '@/stores/identity'

vi.mock('@/api', async (importOriginal) => {
  const real = await importOriginal<typeof import('@/api')>()
  return { ...real, wipeIdentity: vi.fn(real.wipeIdentity) }
})

const storageKey = 'halvane.identity'
const record = { key: 'rvn·0123abcd·aa11·bb22·cc33·dd44', hash: 'rvn·0123ab', hashFull: 'rvn·0123abcd·aa11·bb22·cc33', createdAt: 1 }

beforeEach(() => {
  vi.useFakeTimers()
  localStorage.clear()
  setActivePinia(createPinia())
  vi.mocked(api.wipeIdentity).mockReset()
})
afterEach(() => vi.useRealTimers())

describe('route guard', () => {
  async function land(path: string, onboarded: boolean) {
    if (onboarded) localStorage.setItem(storageKey, JSON.stringify(record))
    const router = createAppRouter(createMemoryHistory())
    await router.push(path)
    return router.currentRoute.value.fullPath
  }

  it.each([
    ['/privacy', false, '/onboarding'],
    ['/', false, '/onboarding'],
    ['/x', false, '/onboarding'],
    ['/onboarding', false, '/onboarding'],
    ['/onboarding', true, '/'],
    ['/nodes', true, '/nodes'],
    ['/x', true, '/'],
  ])('%s with identity=%s lands on %s', async (path, onboarded, landed) => {
    expect(await land(path, onboarded)).toBe(landed)
  })
})

describe('stored identity', () => {
  it.each([
    ['nothing stored', null],
    ['text that is not JSON', '{"key":'],
    ['JSON without a key text', '{"hash": "rvn·"}'],
    ['a bare number', '42'],
  ])('%s counts as no identity', (_name, stored) => {
    if (stored !== null) localStorage.setItem(storageKey, stored)
    const identity = useIdentityStore()
    expect([identity.onboarded, identity.hash, identity.hashFull, identity.keyParts]).toEqual([false, 'rvn·······', '', []])
  })

  it('reads a stored record and splits its key', () => {
    localStorage.setItem(storageKey, JSON.stringify(record))
    const identity = useIdentityStore()
    expect(identity.onboarded).toBe(true)
    expect(identity.hash).toBe('rvn·0123ab')
    expect(identity.keyParts).toEqual(['rvn', '0123abcd', 'aa11', 'bb22', 'cc33', 'dd44'])
  })
})

describe('forge', () => {
  it('stores and persists the forged record', async () => {
    const identity = useIdentityStore()
    const forged = identity.forge()
    expect(identity.forging).toBe(true)
    await vi.advanceTimersByTimeAsync(1850)
    const result = await forged
    expect(result?.key).toMatch(/^rvn·[0-9a-f]{8}(·[0-9a-f]{4}){4}$/)
    expect(identity.forging).toBe(false)
    expect(JSON.parse(localStorage.getItem(storageKey)!)).toEqual(result)
  })

  it('cancel returns null, stores nothing and shows nothing', async () => {
    const identity = useIdentityStore()
    const forged = identity.forge()
    await vi.advanceTimersByTimeAsync(900)
    identity.cancelForge()
    expect(identity.forging).toBe(false)
    await vi.advanceTimersByTimeAsync(2000)
    expect(await forged).toBeNull()
    expect([identity.identity, identity.error, localStorage.getItem(storageKey)]).toEqual([null, null, null])
  })

  it('a forge started after a cancel keeps its own busy flag', async () => {
    const identity = useIdentityStore()
    const first = identity.forge()
    identity.cancelForge()
    const second = identity.forge()
    await first
    expect(identity.forging).toBe(true)
    await vi.advanceTimersByTimeAsync(1850)
    expect(await second).not.toBeNull()
    expect(identity.forging).toBe(false)
  })
})

describe('restore, looksLikeKey and wipe', () => {
  it('stores the normalised key', async () => {
    const identity = useIdentityStore()
    const restored = identity.restore('  RVN·ABCDEF12·00FF·1A2B  ')
    await vi.advanceTimersByTimeAsync(400)
    expect(await restored).toBe(true)
    expect(identity.identity?.key).toBe('rvn·abcdef12·00ff·1a2b')
    expect(identity.hash).toBe('rvn·abcdef')
    expect(JSON.parse(localStorage.getItem(storageKey)!).key).toBe('rvn·abcdef12·00ff·1a2b')
  })

  it('a refused key gives false and the service text', async () => {
    const identity = useIdentityStore()
    const restored = identity.restore('rvn·abc')
    await vi.advanceTimersByTimeAsync(110)
    expect(await restored).toBe(false)
    expect([identity.error, identity.identity]).toEqual(['That is not a Halvane key.', null])
  })

  it('looksLikeKey trims and lower-cases', () => {
    const identity = useIdentityStore()
    expect(identity.looksLikeKey(' RVN·ABCDEF ')).toBe(true)
    expect(identity.looksLikeKey('rvn-abcdef-12 34')).toBe(true)
    expect(identity.looksLikeKey('rvn·abcde')).toBe(false)
  })

  it('wipe forgets the identity even when the call fails, and passes the failure on', async () => {
    localStorage.setItem(storageKey, JSON.stringify(record))
    vi.mocked(api.wipeIdentity).mockRejectedValueOnce(new Error('offline'))
    const identity = useIdentityStore()
    await expect(identity.wipe()).rejects.toThrow('offline')
    expect([identity.onboarded, localStorage.getItem(storageKey)]).toEqual([false, null])
  })
})
