import { computed, type Ref } from 'vue'
import type { SessionMode } from '@/api'
import type { FailureCause } from '@/native'
import { useBypassStore, type BypassHealth } from '@/stores/bypass'
import { fillText as fill } from '@/lib/utils'
import { formatClock } from './session-clock'

export type ConnectionState = 'off' | 'connecting' | 'on'

interface Texts {
  status: string
  subline: string
  buttonLabel: string
}

// The tunnel side is a preview answered inside the page: every text says so.
const tunnel: Record<ConnectionState, Texts> = {
  off: { status: 'PREVIEW', subline: 'tunnel preview — no tunnel exists yet, nothing is protected', buttonLabel: 'TRY PREVIEW' },
  connecting: { status: 'PREVIEW', subline: 'simulated handshake — nothing leaves this computer', buttonLabel: 'CANCEL' },
  on: { status: 'PREVIEW', subline: 'simulated session — no traffic is carried, you are not protected', buttonLabel: 'END PREVIEW' },
}

/** Bypass texts by what the engine saw; {n} is a count of sites, {cause} the latest failure in words. */
const bypassTexts: Record<BypassHealth, { status: string; one: string; other: string }> = {
  off: { status: 'OFF', one: 'start the bypass to get past your provider’s filter', other: '' },
  starting: { status: 'STARTING', one: 'opening the local proxy', other: '' },
  idle: { status: 'READY', one: 'running · no site has answered or failed yet', other: '' },
  through: { status: 'WORKING', one: '1 site got through', other: '{n} sites got through' },
  partial: { status: 'PARTIAL', one: '1 site got through · latest failure: {cause}', other: '{n} sites got through · latest failure: {cause}' },
  failing: { status: 'FAILING', one: 'nothing gets through: {cause}', other: '' },
}

/** The bypass in a browser: the page answers a start itself, and carries nothing. */
const bypassPreview = {
  status: 'PREVIEW',
  subline: 'bypass preview — the engine runs in the desktop app; nothing is carried here',
}

const bypassButtons: Record<ConnectionState, string> = { off: 'START BYPASS', connecting: 'CANCEL', on: 'STOP BYPASS' }

/** A failure's cause in words. With DNS over HTTPS off, a failed lookup is the system's. */
export const causeWords: Record<FailureCause, string> = {
  dns: 'secure DNS unreachable — no name could be looked up',
  refused: 'the site refused the connection',
  timeout: 'no answer in time',
  reset: 'connection reset right away — likely blocked',
  blocked: 'blocked with every strategy',
  unreachable: 'network unreachable',
  tls: 'the secure connection failed',
  other: 'connections are failing',
}
const systemDnsWords = 'name lookups are failing'

export function describeCause(cause: FailureCause | string | null, doh: boolean): string {
  if (cause === 'dns' && !doh) return systemDnsWords
  return causeWords[(cause ?? 'other') as FailureCause] ?? causeWords.other
}


/** What the dial shows for a mode and state: status word, subline (a failure replaces it), button, clock. */
export function useConnectionTexts(
  mode: Readonly<Ref<SessionMode>>,
  state: Readonly<Ref<ConnectionState>>,
  error: Readonly<Ref<string | null>>,
  secs: Readonly<Ref<number>>,
) {
  const bypass = useBypassStore()

  const current = computed<Texts>(() => {
    if (mode.value === 'vpn') return tunnel[state.value]
    const buttonLabel = bypassButtons[state.value]
    if (!bypass.available && state.value !== 'off') return { ...bypassPreview, buttonLabel }
    // "connecting" covers the moment before the engine's first answer, too.
    const health = state.value === 'connecting' ? 'starting' : state.value === 'off' ? 'off' : bypass.health
    const t = bypassTexts[health === 'off' && state.value === 'on' ? 'idle' : health]
    const n = bypass.stats.okSites
    const words = describeCause(bypass.lastCause, bypass.config.doh)
    return { status: t.status, subline: fill(n === 1 || !t.other ? t.one : t.other, { n, cause: words }), buttonLabel }
  })
  const status = computed(() => current.value.status)
  const subline = computed(() => error.value ?? current.value.subline)
  const buttonLabel = computed(() => current.value.buttonLabel)
  /** The engine's own text of the latest failure, shown beside the words while sites fail. */
  const failureDetail = computed(() => {
    if (mode.value !== 'bypass' || state.value !== 'on' || error.value) return null
    return bypass.health === 'partial' || bypass.health === 'failing' ? bypass.stats.lastError : null
  })
  const timer = computed(() =>
    state.value === 'on' ? formatClock(secs.value) : state.value === 'connecting' ? '· · ·' : '00:00',
  )
  return { status, subline, buttonLabel, failureDetail, timer }
}
