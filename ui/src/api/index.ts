import { apiClient } from './client'
import type {
  ExitNode,
  IdentityRecord,
  PrivacyData,
  PrivacySwitches,
  SessionFacts,
  SessionMode,
} from './types'

export { apiClient, errorMessage, isAbort } from './client'
export * from './types'

export async function forgeIdentity(signal?: AbortSignal): Promise<IdentityRecord> {
  return (await apiClient.post<IdentityRecord>('/identity/forge', undefined, { signal })).data
}

export async function restoreIdentity(key: string): Promise<IdentityRecord> {
  return (await apiClient.post<IdentityRecord>('/identity/restore', { key })).data
}

export async function wipeIdentity(): Promise<void> {
  await apiClient.delete('/identity')
}

export async function fetchNodes(): Promise<ExitNode[]> {
  return (await apiClient.get<ExitNode[]>('/nodes')).data
}

export async function openSession(mode: SessionMode, nodeId: string, signal?: AbortSignal): Promise<SessionFacts> {
  return (await apiClient.post<SessionFacts>('/session', { mode, nodeId }, { signal })).data
}

export async function closeSession(): Promise<void> {
  await apiClient.delete('/session')
}

export async function fetchPrivacy(): Promise<PrivacyData> {
  return (await apiClient.get<PrivacyData>('/privacy')).data
}

export async function patchPrivacy(changes: Partial<PrivacySwitches>): Promise<PrivacySwitches> {
  return (await apiClient.patch<{ switches: PrivacySwitches }>('/privacy', changes)).data.switches
}
