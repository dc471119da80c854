import xior, { isXiorError } from 'xior'
import { mockFetch } from './mock'
import { t } from '@/i18n'

/** The front end's one HTTP client; every call is answered by the in-page mock. */
export const apiClient = xior.create({
  baseURL: '/api',
  headers: { 'Content-Type': 'application/json' },
  fetch: mockFetch,
})

/** The text a screen shows for a failed call: the answer's `error`, else the caller's fallback. */
export function errorMessage(error: unknown, fallback = t('common.wrong')): string {
  if (!isXiorError(error) || !error.response) return fallback
  const body: unknown = error.response.data
  const text = body !== null && typeof body === 'object' ? (body as { error?: unknown }).error : undefined
  return text == null ? fallback : String(text)
}

/** True for the platform's abort exception: a cancelled call, shown as nothing. */
export function isAbort(error: unknown): boolean {
  return error instanceof DOMException && error.name === 'AbortError'
}
