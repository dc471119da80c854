/** This device's identity: the key is the user's only credential. */
export interface IdentityRecord {
  key: string
  hash: string
  hashFull: string
  createdAt: number
}

export interface ExitNode {
  id: string
  code: string
  city: string
  jur: string
  pingMs: number
  addedMs?: number
  load: number
  badge: string
  multihop: boolean
  obfuscated: boolean
}

export type SessionMode = 'vpn' | 'bypass'

export interface SessionFacts {
  realIp: string
  seenIp: string
  transport: string
  dns: string
}

// The tunnel preview's switches; the DPI bypass is the bypass mode itself, not a switch here.
export type PrivacyKey = 'kill' | 'dns' | 'obf' | 'lan' | 'split' | 'auto' | 'multi'
export type PrivacySwitches = Record<PrivacyKey, boolean>

export interface PrivacyRow {
  key: PrivacyKey
  name: string
  desc: string
}

export interface PrivacyGroup {
  title: string
  rows: PrivacyRow[]
}

export interface PrivacyData {
  switches: PrivacySwitches
  groups: PrivacyGroup[]
  neverLogged: string[]
}
