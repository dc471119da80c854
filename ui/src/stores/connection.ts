import { computed, ref } from 'vue'
import { defineStore } from 'pinia'
import { closeSession, errorMessage, isAbort, openSession, type SessionFacts, type SessionMode } from '@/api'
import { mockRealIp } from '@/api/mock'
import { onVisibility, pageShown } from '@/lib/visibility'
import { useBypassStore } from './bypass'
import { useNodesStore } from './nodes'

export type ConnectionState = 'off' | 'connecting' | 'on'

/** Whole minutes (at least two digits), a colon, seconds: 3600 → "60:00". */
export function formatClock(secs: number): string {
  const minutes = Math.floor(secs / 60)
  const seconds = secs % 60
  return `${String(minutes).padStart(2, '0')}:${String(seconds).padStart(2, '0')}`
}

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

export interface ConnectionSnapshot {
  mode: SessionMode
  expert: boolean
  on: boolean
  since: number | null
  facts: SessionFacts | null
}

const blockedText = 'Turn the bypass off first — the tunnel replaces it.'

export const useConnectionStore = defineStore('connection', () => {
  const bypass = useBypassStore()
  const nodes = useNodesStore()

  /** Current mode: "vpn" (shown as TUNNEL) or "bypass". */
  const mode = ref<SessionMode>('vpn')
  /** Connection state of the current mode. */
  const state = ref<ConnectionState>('off')
  /** Seconds connected in the current connection. */
  const secs = ref(0)
  /** The answer of the last opened session. */
  const facts = ref<SessionFacts | null>(null)
  /** Show the detail grid. */
  const expert = ref(false)
  /** Last failure text; replaces the subline while set. */
  const error = ref<string | null>(null)
  /** Button presses so far (replays the button's one-shot animations). */
  const taps = ref(0)
  /** Why the last mode change was refused. */
  const blockedReason = ref<string | null>(null)
  /** Refused mode changes so far. */
  const blockedAt = ref(0)

  let ticker: ReturnType<typeof setInterval> | null = null
  /** Date.now() when the current connection came up; the clock counts from it. */
  let since: number | null = null
  let session: AbortController | null = null

  const isOn = computed(() => state.value === 'on')
  const isConnecting = computed(() => state.value === 'connecting')
  const isActive = computed(() => isOn.value || isConnecting.value)
  const isBypass = computed(() => mode.value === 'bypass')

  const realIp = computed(() => facts.value?.realIp ?? mockRealIp)
  const realIpStruck = computed(() => mode.value === 'vpn' && isOn.value)
  const timer = computed(() =>
    isOn.value ? formatClock(secs.value) : isConnecting.value ? '· · ·' : '00:00',
  )

  const current = computed(() => texts[mode.value][state.value])
  const status = computed(() => current.value.status)
  const subline = computed(() => error.value ?? current.value.subline)
  const buttonLabel = computed(() => current.value.buttonLabel)

  const seenIp = computed(() => {
    if (!isOn.value) return '—'
    return isBypass.value ? realIp.value : (facts.value?.seenIp ?? '—')
  })
  const transport = computed(() => {
    if (!isOn.value) return 'none'
    return isBypass.value ? `split@${bypass.strategyLabel} · local` : (facts.value?.transport ?? 'none')
  })
  const dns = computed(() => {
    if (!isOn.value) return 'ISP resolver'
    if (isBypass.value) return bypass.config.doh ? 'DoH · cloudflare' : 'ISP resolver'
    return facts.value?.dns ?? 'in-tunnel'
  })

  function stopTimer() {
    if (ticker !== null) clearInterval(ticker)
    ticker = null
  }

  function stopTicker() {
    stopTimer()
    since = null
  }

  /** The clock is read from the time the connection came up, so a pause loses nothing. */
  function tick() {
    if (state.value === 'on' && since !== null) secs.value = Math.max(0, Math.floor((Date.now() - since) / 1000))
  }

  // A hidden page keeps no timer: the clock is caught up when it shows.
  function scheduleTicker() {
    stopTimer()
    if (since !== null && pageShown()) ticker = setInterval(tick, 1000)
  }

  function startTicker(from = Date.now()) {
    since = from
    tick()
    scheduleTicker()
  }

  const unwatchVisibility = onVisibility(() => {
    tick()
    scheduleTicker()
  }, stopTimer)

  function cancelSession() {
    session?.abort()
    session = null
  }

  function fullStop() {
    cancelSession()
    stopTicker()
    void bypass.stop()
    state.value = 'off'
    secs.value = 0
    facts.value = null
    error.value = null
  }

  async function startEngine() {
    state.value = 'connecting'
    const started = await bypass.start()
    if (state.value !== 'connecting') {
      // Cancelled while starting: undo a start that went through after all.
      if (started) await bypass.stop()
      return
    }
    if (!started) {
      state.value = 'off'
      error.value = bypass.error || 'The bypass proxy failed to start.'
      return
    }
    state.value = 'on'
    secs.value = 0
    startTicker()
  }

  async function startSession() {
    try {
      await nodes.load()
    } catch {
      // Without a node list the default node is used.
    }
    const nodeId = nodes.selected?.id ?? 'is-rkv'
    state.value = 'connecting'
    cancelSession()
    const controller = new AbortController()
    session = controller
    try {
      const answer = await openSession(mode.value, nodeId, controller.signal)
      facts.value = answer
      if (state.value !== 'connecting') return
      state.value = 'on'
      secs.value = 0
      startTicker()
    } catch (failure) {
      if (isAbort(failure)) return
      state.value = 'off'
      error.value = errorMessage(failure, 'The handshake failed.')
    } finally {
      if (session === controller) session = null
    }
  }

  async function toggle(): Promise<void> {
    taps.value += 1
    error.value = null
    if (state.value === 'connecting') {
      cancelSession()
      state.value = 'off'
      return
    }
    if (state.value === 'on') {
      stopTicker()
      state.value = 'off'
      secs.value = 0
      facts.value = null
      if (mode.value === 'bypass') await bypass.stop()
      else await closeSession().catch(() => {})
      return
    }
    if (mode.value === 'bypass' && bypass.available) await startEngine()
    else await startSession()
  }

  async function reconnect(): Promise<void> {
    if (state.value !== 'on') return
    stopTicker()
    state.value = 'off'
    secs.value = 0
    await toggle()
  }

  function setMode(m: SessionMode): boolean {
    if (m === mode.value) return true
    if (m === 'vpn' && mode.value === 'bypass' && isActive.value) {
      blockedReason.value = blockedText
      blockedAt.value += 1
      return false
    }
    blockedReason.value = null
    fullStop()
    mode.value = m
    return true
  }

  function toggleExpert() {
    expert.value = !expert.value
  }

  function reset() {
    fullStop()
    mode.value = 'vpn'
    expert.value = false
  }

  /** Brings the clock up to date (before the window shows again). */
  function resync() {
    tick()
  }

  /** What a new life of the page needs to show this one's view again. */
  function snapshot(): ConnectionSnapshot {
    return { mode: mode.value, expert: expert.value, on: state.value === 'on', since, facts: facts.value }
  }

  /**
   * Puts a snapshot back. A bypass counts as on only while the engine still
   * runs; a tunnel session is the service's, which outlives the page.
   */
  async function restore(s: ConnectionSnapshot): Promise<void> {
    mode.value = s.mode
    expert.value = s.expert
    if (!s.on || s.since === null) return
    if (s.mode === 'bypass' && !(await bypass.adopt())) return
    facts.value = s.facts
    state.value = 'on'
    startTicker(s.since)
  }

  function dispose() {
    stopTicker()
    cancelSession()
    bypass.dispose()
    unwatchVisibility()
  }

  return {
    mode,
    state,
    secs,
    facts,
    expert,
    error,
    taps,
    blockedReason,
    blockedAt,
    isOn,
    isConnecting,
    isActive,
    isBypass,
    realIp,
    realIpStruck,
    timer,
    status,
    subline,
    buttonLabel,
    seenIp,
    transport,
    dns,
    toggle,
    reconnect,
    setMode,
    toggleExpert,
    reset,
    resync,
    snapshot,
    restore,
    dispose,
  }
})
