/**
 * The view a page hidden to the tray leaves with the shell (route, mode, detail
 * switch, chosen node, privacy switches, a running connection), so that a page
 * loaded after the shell ended its web process can put it back before its
 * first frame.
 */
import type { Router } from 'vue-router'
import type { SessionMode } from '@/api'
import { isDesktopShell, viewStateLoad, type ViewSnapshot } from '@/native'
import type { PresenceHooks } from '@/lib/presence'
import { isPlainObject } from '@/lib/stored'
import { useBypassStore } from './bypass'
import { useConnectionStore, type ConnectionSnapshot } from './connection'
import { useNodesStore, type NodeFilter } from './nodes'
import { usePrivacyStore } from './privacy'

export interface ViewState {
  route: string
  connection: ConnectionSnapshot
  selectedId: string | null
  filter: NodeFilter
  privacy: Record<string, boolean>
}

export function captureView(router: Router): ViewState {
  const nodes = useNodesStore()
  return {
    route: router.currentRoute.value.fullPath,
    connection: useConnectionStore().snapshot(),
    selectedId: nodes.selectedId,
    filter: nodes.filter,
    privacy: { ...usePrivacyStore().switches },
  }
}

const modes: readonly SessionMode[] = ['vpn', 'bypass']
const filters: readonly NodeFilter[] = ['all', 'quiet', 'obf']

/** A snapshot as the shell handed it back, checked member by member; null when unusable. */
export function readView(value: unknown): ViewState | null {
  if (!isPlainObject(value) || typeof value.route !== 'string' || !value.route.startsWith('/')) return null
  const c = value.connection
  if (!isPlainObject(c) || !modes.includes(c.mode as SessionMode) || typeof c.expert !== 'boolean') return null
  const since = typeof c.since === 'number' && Number.isFinite(c.since) ? c.since : null
  const facts = isPlainObject(c.facts) ? (c.facts as unknown as ConnectionSnapshot['facts']) : null
  const privacy: Record<string, boolean> = {}
  if (isPlainObject(value.privacy))
    for (const [k, v] of Object.entries(value.privacy)) if (typeof v === 'boolean') privacy[k] = v
  return {
    route: value.route,
    connection: { mode: c.mode as SessionMode, expert: c.expert, on: c.on === true, since, facts },
    selectedId: typeof value.selectedId === 'string' ? value.selectedId : null,
    filter: filters.includes(value.filter as NodeFilter) ? (value.filter as NodeFilter) : 'all',
    privacy,
  }
}

/** Puts a view back: stores first, then the route. */
export async function applyView(router: Router, view: ViewState): Promise<void> {
  const nodes = useNodesStore()
  nodes.selectedId = view.selectedId
  nodes.filter = view.filter
  const privacy = usePrivacyStore()
  privacy.switches = { ...privacy.switches, ...view.privacy }
  await useConnectionStore().restore(view.connection)
  if (router.currentRoute.value.fullPath !== view.route) await router.replace(view.route)
}

/** Asks the shell for the snapshot of an ended page; null when there is none. */
export async function loadSavedView(): Promise<ViewState | null> {
  if (!isDesktopShell()) return null
  try {
    return readView(await viewStateLoad())
  } catch {
    return null
  }
}

/**
 * Puts the snapshot of an ended page back; true when there was one. The start
 * asks for it early (`saved`), so the answer travels while the first screen's
 * code loads.
 */
export async function restoreView(router: Router, saved = loadSavedView()): Promise<boolean> {
  const view = await saved
  if (!view) return false
  await applyView(router, view)
  return true
}

/** What the page's presence with the shell saves and brings up to date. */
export function viewHooks(router: Router): PresenceHooks {
  const connection = useConnectionStore()
  return {
    capture: () => captureView(router) as unknown as ViewSnapshot,
    async catchUp() {
      connection.resync()
      if (connection.isBypass) await useBypassStore().resume()
    },
  }
}
