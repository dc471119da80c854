import { computed, type Ref } from 'vue'
import type { SessionMode } from '@/api'
import type { FailureCause } from '@/native'
import type { BypassHealth } from '@/lib/engine'
import { t, tn } from '@/i18n'
import { formatClock } from './session-clock'

export type ConnectionState = 'off' | 'connecting' | 'on'

/** What the dial's texts read of the engine (the bypass store, say); read inside computeds, so it should be reactive. */
export interface DialEngine {
  readonly available: boolean
  readonly health: BypassHealth
  readonly lastCause: FailureCause | null
  readonly config: { readonly doh: boolean }
  readonly stats: { readonly okSites: number; readonly lastError: string | null }
}

interface Texts {
  status: string
  subline: string
  buttonLabel: string
}

// The tunnel side is a preview answered inside the page: every text says so.
const tunnelKeys: Record<ConnectionState, { subline: string; button: string }> = {
  off: { subline: 'tunnel.offSubline', button: 'tunnel.offButton' },
  connecting: { subline: 'tunnel.connectingSubline', button: 'tunnel.cancel' },
  on: { subline: 'tunnel.onSubline', button: 'tunnel.onButton' },
}

/** Bypass texts by what the engine saw; {n} is a count of sites, {cause} the latest failure in words. */
const bypassKeys: Record<BypassHealth, { status: string; subline: string }> = {
  off: { status: 'bypass.off', subline: 'bypass.offSubline' },
  starting: { status: 'bypass.starting', subline: 'bypass.startingSubline' },
  idle: { status: 'bypass.idle', subline: 'bypass.idleSubline' },
  through: { status: 'bypass.through', subline: 'bypass.throughSubline' },
  partial: { status: 'bypass.partial', subline: 'bypass.partialSubline' },
  failing: { status: 'bypass.failing', subline: 'bypass.failingSubline' },
}

const bypassButtons: Record<ConnectionState, string> = { off: 'bypass.start', connecting: 'bypass.cancel', on: 'bypass.stop' }

const causes: readonly FailureCause[] = ['dns', 'refused', 'timeout', 'reset', 'blocked', 'unreachable', 'tls', 'other']

/**
 * A failure's cause in the user's words. The engine names a cause code; where it
 * names none, the page reads the cause from the engine's English text. With DNS
 * over HTTPS off, a failed lookup is the system's.
 */
export function describeCause(cause: FailureCause | string | null, doh: boolean): string {
  if (cause === 'dns' && !doh) return t('cause.systemDns')
  const known = causes.find((c) => c === cause) ?? 'other'
  return t(`cause.${known}`)
}

/** What the dial shows for a mode and state: status word, subline (a failure replaces it), button, clock. */
export function useConnectionTexts(
  mode: Readonly<Ref<SessionMode>>,
  state: Readonly<Ref<ConnectionState>>,
  error: Readonly<Ref<string | null>>,
  secs: Readonly<Ref<number>>,
  bypass: DialEngine,
) {
  const current = computed<Texts>(() => {
    if (mode.value === 'vpn') {
      const k = tunnelKeys[state.value]
      return { status: t('tunnel.status'), subline: t(k.subline), buttonLabel: t(k.button) }
    }
    const buttonLabel = t(bypassButtons[state.value])
    if (!bypass.available && state.value !== 'off')
      return { status: t('bypass.preview'), subline: t('bypass.previewSubline'), buttonLabel }
    // "connecting" covers the moment before the engine's first answer, too.
    const health = state.value === 'connecting' ? 'starting' : state.value === 'off' ? 'off' : bypass.health
    const k = bypassKeys[health === 'off' && state.value === 'on' ? 'idle' : health]
    const cause = describeCause(bypass.lastCause, bypass.config.doh)
    return { status: t(k.status), subline: tn(k.subline, bypass.stats.okSites, { cause }), buttonLabel }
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
