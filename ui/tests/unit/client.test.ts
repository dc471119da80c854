import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import xior from 'xior'
import { apiClient, errorMessage, isAbort } from '@/api/client'
import { forgeIdentity, openSession, patchPrivacy, restoreIdentity, wipeIdentity } from '@/api'
import { mockState, privacyDefaults } from '@/api/mock'

beforeEach(() => {
  vi.useFakeTimers()
  mockState.privacy = { ...privacyDefaults }
})
afterEach(() => vi.useRealTimers())

async function settle<T>(promise: Promise<T>, ms = 2000): Promise<T> {
  await vi.advanceTimersByTimeAsync(ms)
  return promise
}

/** A client like apiClient but on a scripted transport, to see what goes out and what comes back. */
function scripted(answer: () => Response) {
  const seen: { url: string; init: RequestInit }[] = []
  const client = xior.create({
    baseURL: '/api',
    headers: { 'Content-Type': 'application/json' },
    fetch: async (url: string, init: RequestInit) => {
      seen.push({ url, init })
      return answer()
    },
  })
  return { client, seen }
}

describe('apiClient', () => {
  it('joins the base path with one slash and sends JSON bodies only where due', async () => {
    const { client, seen } = scripted(() => new Response('', { status: 200 }))
    await client.post('/session', { mode: 'vpn', nodeId: 'is-rkv' })
    await client.post('identity/forge')
    await client.get('/nodes')
    await client.delete('/session')
    expect(seen.map((s) => s.url)).toEqual(['/api/session', '/api/identity/forge', '/api/nodes', '/api/session'])
    expect(seen[0]!.init.body).toBe('{"mode":"vpn","nodeId":"is-rkv"}')
    expect(seen.slice(1).map((s) => s.init.body)).toEqual([undefined, undefined, undefined])
    expect(seen[0]!.init.headers).toMatchObject({ 'Content-Type': 'application/json' })
  })

  it('hands on parsed JSON, or the empty text of an empty body', async () => {
    const nodes = await settle(apiClient.get('/nodes'))
    expect(nodes.status).toBe(200)
    expect(nodes.data[0].id).toBe('is-rkv')
    const wiped = await settle(apiClient.delete('/identity'))
    expect(wiped.status).toBe(204)
    expect(wiped.data).toBe('')
  })

  it('rejects other statuses with an error that carries the parsed body', async () => {
    const failure = await settle(restoreIdentity('nope').catch((e: unknown) => e))
    expect(failure).toMatchObject({ response: { status: 422, data: { error: 'That is not a Halvane key.' } } })
  })

  it('passes a cancellation through as the abort exception itself', async () => {
    const controller = new AbortController()
    const pending = forgeIdentity(controller.signal).catch((e: unknown) => e)
    await vi.advanceTimersByTimeAsync(500)
    controller.abort()
    const failure = await pending
    expect(failure).toBeInstanceOf(DOMException)
    expect(isAbort(failure)).toBe(true)
  })

  it('reaches the mock with bodies intact', async () => {
    const record = await settle(restoreIdentity(' RVN·ABCDEF·12 '))
    expect(record.key).toBe('rvn·abcdef·12')
    expect(await settle(patchPrivacy({ obf: true }))).toMatchObject({ obf: true })
    expect(await settle(openSession('vpn', 'is-rkv'))).toMatchObject({ transport: 'wg · quic-shaped' })
    await expect(settle(wipeIdentity())).resolves.toBeUndefined()
  })
})

describe('errorMessage and isAbort', () => {
  it('takes the error text of an error body, else the fallback', async () => {
    const refused = await settle(restoreIdentity('x').catch((e: unknown) => e))
    expect(errorMessage(refused, 'fallback')).toBe('That is not a Halvane key.')

    const missing = await apiClient.get('/nowhere').catch((e: unknown) => e)
    expect(errorMessage(missing)).toBe('No mock route for GET /api/nowhere')

    const empty = await scripted(() => new Response('', { status: 500 })).client.get('/x').catch((e: unknown) => e)
    expect(errorMessage(empty, 'Server broke.')).toBe('Server broke.')

    const nullError = await scripted(() => new Response('{"error":null}', { status: 500 }))
      .client.get('/x')
      .catch((e: unknown) => e)
    expect(errorMessage(nullError)).toBe('Something went wrong.')

    expect(errorMessage(new TypeError('Failed to fetch'), 'offline')).toBe('offline')
    expect(errorMessage('text')).toBe('Something went wrong.')
  })

  it('recognises only the abort exception', () => {
    expect(isAbort(new DOMException('The operation was aborted.', 'AbortError'))).toBe(true)
    expect(isAbort(new DOMException('x', 'NotFoundError'))).toBe(false)
    expect(isAbort(new Error('AbortError'))).toBe(false)
  })
})
