import { computed, ref, watch } from 'vue'
import { defineStore } from 'pinia'
import { closeSession, errorMessage, isAbort, type SessionFacts, type SessionMode } from '@/api'
import { useConnectionDetails } from '@/composables/connection-details'
import { useConnectionTexts, type ConnectionState } from '@/composables/connection-texts'
import { useSessionClock } from '@/composables/session-clock'
import { useTunnelSession } from '@/composables/tunnel-session'
import { useBypassStore } from './bypass'
import { useNodesStore } from './nodes'
import { useSettingsStore } from './settings'
import { t } from '@/i18n'

export type { ConnectionState } from '@/composables/connection-texts'
export { formatClock } from '@/composables/session-clock'

export interface ConnectionSnapshot {
  mode: SessionMode
  expert: boolean
  on: boolean
  since: number | null
  facts: SessionFacts | null
}


export const useConnectionStore = defineStore('connection', () => {
  const bypass = useBypassStore()
  const settings = useSettingsStore()
  const nodes = useNodesStore()

  /** Current mode: "vpn" (shown as TUNNEL, a preview) or "bypass"; the last one used. */
  const mode = ref<SessionMode>(settings.app.mode)
  /** Connection state of the current mode. */
  const state = ref<ConnectionState>('off')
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

  const isOn = computed(() => state.value === 'on')
  const isConnecting = computed(() => state.value === 'connecting')
  const isActive = computed(() => isOn.value || isConnecting.value)

  const clock = useSessionClock(isOn)
  const session = useTunnelSession()
  const { status, subline, buttonLabel, failureDetail, timer } = useConnectionTexts(mode, state, error, clock.secs, bypass)
  const { isBypass, details, detailNote } = useConnectionDetails(mode, isOn, facts, bypass)

  // The engine can also be started and stopped from the tray: the dial follows it.
  watch(
    () => bypass.stats.running,
    (running) => {
      if (mode.value !== 'bypass' || !bypass.available || bypass.starting) return
      if (running && state.value === 'off') {
        void bypass.adopt()
        error.value = null
        state.value = 'on'
        clock.start()
      } else if (!running && state.value === 'on') {
        clock.clear()
        state.value = 'off'
        void bypass.adopt()
      }
    },
  )

  function fullStop() {
    session.cancel()
    clock.clear()
    void bypass.stop()
    state.value = 'off'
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
      error.value = bypass.error || t('bypass.startFailed')
      return
    }
    state.value = 'on'
    clock.start()
  }

  async function startSession() {
    const nodeId = await nodes.exitNodeId()
    state.value = 'connecting'
    try {
      const answer = await session.open(mode.value, nodeId)
      facts.value = answer
      if (state.value !== 'connecting') return
      state.value = 'on'
      clock.start()
    } catch (failure) {
      if (isAbort(failure)) return
      state.value = 'off'
      error.value = errorMessage(failure, t('tunnel.handshakeFailed'))
    }
  }

  async function toggle(): Promise<void> {
    taps.value += 1
    error.value = null
    if (state.value === 'connecting') {
      session.cancel()
      state.value = 'off'
      return
    }
    if (state.value === 'on') {
      clock.clear()
      state.value = 'off'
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
    clock.clear()
    state.value = 'off'
    await toggle()
  }

  /** Chooses the exit node; a running session moves to it. */
  function pickNode(id: string): Promise<void> {
    nodes.select(id)
    return reconnect()
  }

  function setMode(m: SessionMode): boolean {
    if (m === mode.value) return true
    if (m === 'vpn' && mode.value === 'bypass' && isActive.value) {
      blockedReason.value = t('mode.blocked')
      blockedAt.value += 1
      return false
    }
    blockedReason.value = null
    if (m === 'bypass') {
      // The engine may already run (started from the tray): take it over rather than stop it.
      session.cancel()
      clock.clear()
      state.value = 'off'
      facts.value = null
      error.value = null
      mode.value = m
      void adoptEngine()
    } else {
      fullStop()
      mode.value = m
    }
    void settings.save({ mode: m })
    return true
  }

  /** Shows an engine that runs already as on. */
  async function adoptEngine() {
    if (!bypass.available || !(await bypass.adopt())) return
    if (mode.value === 'bypass' && state.value === 'off') {
      state.value = 'on'
      clock.start()
    }
  }

  function toggleExpert() {
    expert.value = !expert.value
  }

  /** Back to what a new install shows. */
  function reset() {
    fullStop()
    mode.value = 'bypass'
    expert.value = false
  }

  /**
   * The first screen of a page: the mode last used, and an engine the shell
   * started at launch counts as on; a start that failed there shows why.
   */
  async function startUp(): Promise<void> {
    mode.value = settings.app.mode
    if (mode.value !== 'bypass' || !bypass.available) return
    await adoptEngine()
    if (!bypass.running && bypass.stats.startError) error.value = bypass.stats.startError
  }

  /** Brings the clock up to date (before the window shows again). */
  function resync() {
    clock.tick()
  }

  /** What a new life of the page needs to show this one's view again. */
  function snapshot(): ConnectionSnapshot {
    return { mode: mode.value, expert: expert.value, on: isOn.value, since: clock.since(), facts: facts.value }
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
    clock.start(s.since)
  }

  function dispose() {
    clock.dispose()
    session.cancel()
    bypass.dispose()
  }

  return {
    mode,
    state,
    secs: clock.secs,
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
    details,
    detailNote,
    timer,
    status,
    subline,
    failureDetail,
    buttonLabel,
    toggle,
    reconnect,
    pickNode,
    setMode,
    toggleExpert,
    reset,
    startUp,
    resync,
    snapshot,
    restore,
    dispose,
  }
})
