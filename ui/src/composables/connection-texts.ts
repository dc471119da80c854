import { computed, type Ref } from 'vue'
import type { SessionMode } from '@/api'
import { formatClock } from './session-clock'

export type ConnectionState = 'off' | 'connecting' | 'on'

interface Texts {
  status: string
  subline: string
  buttonLabel: string
}

const texts: Record<SessionMode, Record<ConnectionState, Texts>> = {
  vpn: {
    off: { status: 'EXPOSED', subline: 'your ISP sees every request', buttonLabel: 'CONNECT' },
    connecting: { status: 'HANDSHAKE', subline: 'deriving keys on device', buttonLabel: 'CANCEL' },
    on: { status: 'PROTECTED', subline: 'masked · in-tunnel DNS · kill switch', buttonLabel: 'DISCONNECT' },
  },
  bypass: {
    off: { status: 'FILTERED', subline: 'your provider is blocking sites', buttonLabel: 'START BYPASS' },
    connecting: { status: 'PROBING', subline: 'fingerprinting the filter', buttonLabel: 'CANCEL' },
    on: { status: 'UNBLOCKED', subline: 'blocks lifted · IP unchanged', buttonLabel: 'STOP BYPASS' },
  },
}

/** What the dial shows for a mode and state: status word, subline (a failure replaces it), button, clock. */
export function useConnectionTexts(
  mode: Readonly<Ref<SessionMode>>,
  state: Readonly<Ref<ConnectionState>>,
  error: Readonly<Ref<string | null>>,
  secs: Readonly<Ref<number>>,
) {
  const current = computed(() => texts[mode.value][state.value])
  const status = computed(() => current.value.status)
  const subline = computed(() => error.value ?? current.value.subline)
  const buttonLabel = computed(() => current.value.buttonLabel)
  const timer = computed(() =>
    state.value === 'on' ? formatClock(secs.value) : state.value === 'connecting' ? '· · ·' : '00:00',
  )
  return { status, subline, buttonLabel, timer }
}
