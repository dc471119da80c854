import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { keyPattern, mockFetch, mockState, nodeAddresses, nodeTable, privacyDefaults } from '@/api/mock'

beforeEach(() => {
  vi.useFakeTimers()
  mockState.privacy = { ...privacyDefaults }
})
afterEach(() => vi.useRealTimers())

interface Settled {
  response?: Response
  error?: unknown
}

/** Starts a request and records when it settles, so a test can step the clock around it. */
function track(promise: Promise<Response>): Settled {
  const settled: Settled = {}
  promise.then(
    (r) => (settled.response = r),
    (e) => (settled.error = e),
  )
  return settled
}

async function answer(path: string, method = 'GET', body?: unknown) {
  const pending = mockFetch(path, { method, body: body === undefined ? undefined : JSON.stringify(body) })
  await vi.advanceTimersByTimeAsync(2000)
  const response = await pending
  const text = await response.text()
  return { status: response.status, body: text === '' ? undefined : JSON.parse(text), response }
}

describe('mock routes', () => {
  const key = 'rvn·0123abcd·aa11·bb22·cc33'
  const cases: { name: string; method: string; path: string; body?: unknown; status: number; delay: number }[] = [
    { name: 'forge', method: 'POST', path: '/api/identity/forge', status: 201, delay: 1850 },
    { name: 'restore', method: 'POST', path: '/api/identity/restore', body: { key }, status: 200, delay: 400 },
    { name: 'restore refused', method: 'POST', path: '/api/identity/restore', body: { key: 'x' }, status: 422, delay: 110 },
    { name: 'wipe', method: 'DELETE', path: '/api/identity', status: 204, delay: 110 },
    { name: 'nodes', method: 'GET', path: '/api/nodes', status: 200, delay: 110 },
    { name: 'vpn session', method: 'POST', path: '/api/session', body: { mode: 'vpn' }, status: 201, delay: 1800 },
    { name: 'bypass session', method: 'POST', path: '/api/session', body: { mode: 'bypass' }, status: 201, delay: 1050 },
    { name: 'close session', method: 'DELETE', path: '/api/session', status: 204, delay: 220 },
    { name: 'privacy', method: 'GET', path: '/api/privacy', status: 200, delay: 110 },
    { name: 'privacy change', method: 'PATCH', path: '/api/privacy', body: { obf: true }, status: 200, delay: 110 },
    { name: 'lower-case method', method: 'get', path: '/api/nodes', status: 200, delay: 110 },
  ]

  it.each(cases)('$name answers $status after $delay ms', async (c) => {
    const settled = track(
      mockFetch(c.path, { method: c.method, body: c.body === undefined ? undefined : JSON.stringify(c.body) }),
    )
    await vi.advanceTimersByTimeAsync(c.delay - 1)
    expect(settled.response).toBeUndefined()
    await vi.advanceTimersByTimeAsync(1)
    expect(settled.response?.status).toBe(c.status)
  })

  it('answers an unknown route at once with 404', async () => {
    const response = await mockFetch('/api/unknown')
    expect(response.status).toBe(404)
    expect(await response.json()).toEqual({ error: 'No mock route for GET /api/unknown' })
  })

  it('matches the path exactly and accepts URL objects and request-like inputs', async () => {
    expect((await mockFetch('/api/nodes/', { method: 'GET' })).status).toBe(404)
    expect((await mockFetch('http://elsewhere.test/api/nodex')).status).toBe(404)
    const fromUrl = track(mockFetch(new URL('http://any.test/api/nodes')))
    const fromRequest = track(mockFetch({ url: '/api/privacy' }))
    await vi.advanceTimersByTimeAsync(110)
    expect(fromUrl.response?.status).toBe(200)
    expect(fromRequest.response?.status).toBe(200)
  })

  it('sends 204 with an empty body and JSON otherwise', async () => {
    const wiped = await answer('/api/identity', 'DELETE')
    expect(wiped.body).toBeUndefined()
    expect(wiped.response.statusText).toBe('No Content')
    const nodes = await answer('/api/nodes')
    expect(nodes.response.headers.get('content-type')).toBe('application/json')
    expect(nodes.body).toEqual(nodeTable)
  })
})

describe('mock cancellation', () => {
  it('rejects with the abort exception when cancelled during the wait', async () => {
    const controller = new AbortController()
    const settled = track(mockFetch('/api/identity/forge', { method: 'POST', signal: controller.signal }))
    await vi.advanceTimersByTimeAsync(1000)
    controller.abort()
    await vi.advanceTimersByTimeAsync(0)
    expect(settled.error).toBeInstanceOf(DOMException)
    expect(settled.error).toMatchObject({ name: 'AbortError', message: 'The operation was aborted.' })
    await vi.advanceTimersByTimeAsync(2000)
    expect(settled.response).toBeUndefined()
  })

  it('rejects at once on an already cancelled signal but keeps the state change', async () => {
    const controller = new AbortController()
    controller.abort()
    const pending = mockFetch('/api/privacy', {
      method: 'PATCH',
      body: JSON.stringify({ obf: true }),
      signal: controller.signal,
    })
    await expect(pending).rejects.toMatchObject({ name: 'AbortError' })
    expect(mockState.privacy.obf).toBe(true)
  })
})

describe('mock identity', () => {
  it('forges six-group keys from the secure random source', async () => {
    const random = vi.spyOn(crypto, 'getRandomValues')
    const { body } = await answer('/api/identity/forge', 'POST')
    expect(random).toHaveBeenCalled()
    const groups = body.key.split('·')
    expect(groups.map((g: string) => g.length)).toEqual([3, 8, 4, 4, 4, 4])
    expect(body.key).toMatch(keyPattern)
    expect(body.key).toMatch(/^rvn(·[0-9a-f]+)+$/)
    expect(body.hash).toBe(`rvn·${groups[1].slice(0, 6)}`)
    expect(body.hashFull).toBe(groups.slice(0, 5).join('·'))
    expect(body.createdAt).toBe(Date.now() - 2000)
  })

  it('restores a trimmed, lower-cased key', async () => {
    const { status, body } = await answer('/api/identity/restore', 'POST', { key: '  RVN·ABCDEF12·00FF  ' })
    expect(status).toBe(200)
    expect(body).toMatchObject({ key: 'rvn·abcdef12·00ff', hash: 'rvn·abcdef', hashFull: 'rvn·abcdef12·00ff' })
  })

  // A key written on paper comes back with whatever stood between its groups.
  it.each([
    ['middle dots', 'rvn·0a1b2c3d·4e5f·6a7b·8c9d·0e1f'],
    ['hyphens', 'rvn-0a1b2c3d-4e5f-6a7b-8c9d-0e1f'],
    ['spaces, several and mixed', ' RVN 0A1B2C3D  4e5f - 6a7b·8c9d 0e1f '],
    ['nothing at all', 'rvn0a1b2c3d4e5f6a7b8c9d0e1f'],
    ['rvn written against the first group', 'rvn0a1b2c3d-4e5f-6a7b-8c9d-0e1f'],
  ])('restores a key typed with %s between its groups', async (_name, typed) => {
    const { status, body } = await answer('/api/identity/restore', 'POST', { key: typed })
    expect(status).toBe(200)
    expect(body.key).toBe('rvn·0a1b2c3d·4e5f·6a7b·8c9d·0e1f')
  })

  it.each([
    ['first group not rvn', 'rvx·abcdef12'],
    ['second group too short', 'rvn·abcde'],
    ['later group of one digit', 'rvn·abcdef·1'],
    ['non-hex digits', 'rvn·abcdefg1'],
    ['missing key', undefined],
    ['a separator that is none of ours', 'rvn.abcdef12'],
    ['a one-digit group after hyphens', 'rvn-abcdef12-1'],
  ])('refuses a key with %s', async (_name, key) => {
    const { status, body } = await answer('/api/identity/restore', 'POST', key === undefined ? {} : { key })
    expect(status).toBe(422)
    expect(body).toEqual({ error: 'That is not a Halvane key.' })
  })

  it('accepts the format hint as a valid key', () => {
    expect(keyPattern.test('rvn·xxxxxxxx·xxxx·xxxx·xxxx'.replace(/x/g, 'a'))).toBe(true)
  })
})

describe('mock sessions and privacy', () => {
  it('reports the node address, falling back to the default node', async () => {
    const known = await answer('/api/session', 'POST', { mode: 'vpn', nodeId: 'ch-zrh' })
    expect(known.body.seenIp).toBe(nodeAddresses['ch-zrh'])
    const unknown = await answer('/api/session', 'POST', { mode: 'vpn', nodeId: 'toString' })
    expect(unknown.body.seenIp).toBe(nodeAddresses['is-rkv'])
    const none = await answer('/api/session', 'POST', {})
    expect(none.body).toMatchObject({ seenIp: nodeAddresses['is-rkv'], transport: 'wg · quic-framed', dns: 'in-tunnel' })
  })

  it('gives bypass facts with the real address for both sides', async () => {
    const { body } = await answer('/api/session', 'POST', { mode: 'bypass' })
    expect(body).toEqual({
      realIp: body.realIp,
      seenIp: body.realIp,
      transport: 'fragmented tls · local',
      dns: 'ISP resolver',
    })
  })

  it('shapes vpn facts from the switches until an identity wipe resets them', async () => {
    await answer('/api/privacy', 'PATCH', { obf: true, dns: false })
    const shaped = await answer('/api/session', 'POST', { mode: 'vpn' })
    expect(shaped.body).toMatchObject({ transport: 'wg · quic-shaped', dns: 'ISP resolver' })
    await answer('/api/identity', 'DELETE')
    const framed = await answer('/api/session', 'POST', { mode: 'vpn' })
    expect(framed.body).toMatchObject({ transport: 'wg · quic-framed', dns: 'in-tunnel' })
  })

  it('merges every member of a privacy change and reads back the groups', async () => {
    const changed = await answer('/api/privacy', 'PATCH', { multi: true, extra: 1 })
    expect(changed.body.switches).toEqual({ ...privacyDefaults, multi: true, extra: 1 })
    const read = await answer('/api/privacy')
    expect(read.body.groups.map((g: { title: string }) => g.title)).toEqual([
      'LEAK CONTROL',
      'CENSORSHIP & SHAPE',
      'BEHAVIOUR',
    ])
    expect(read.body.neverLogged).toHaveLength(4)
  })

  it('keeps a "__proto__" member from changing the switch object', async () => {
    void mockFetch('/api/privacy', { method: 'PATCH', body: '{"__proto__": {"polluted": true}}' })
    expect(Object.getPrototypeOf(mockState.privacy)).toBe(Object.prototype)
    expect(({} as Record<string, unknown>).polluted).toBeUndefined()
  })
})
