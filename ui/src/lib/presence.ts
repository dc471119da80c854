/**
 * The page's side of being hidden to the tray. While hidden it keeps a small
 * snapshot of what the user would expect to find again (route, mode, detail
 * switch, chosen node, privacy switches, a running connection) with the shell,
 * which may end the page's web process to give its memory back. A page loaded
 * after that puts the snapshot back before its first frame. Before a window is
 * shown again the shell asks the page to catch up first ("halvane:resume"), and
 * the page reports its first frame afterwards, for the shell's timing.
 */
import { nextTick } from 'vue'
import type { Router } from 'vue-router'
import type { SessionMode } from '@/api'
import { isDesktopShell, viewPainted, viewReady, viewStateLoad, viewStateSave, type ViewSnapshot } from '@/native'
import { useBypassStore } from '@/stores/bypass'
import { useConnectionStore, type ConnectionSnapshot } from '@/stores/connection'
import { useNodesStore, type NodeFilter } from '@/stores/nodes'
import { usePrivacyStore } from '@/stores/privacy'
import { isPlainObject } from '@/stores/storage'
import { onVisibility } from './visibility'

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

const quietly = (p: Promise<unknown>) => void p.catch(() => {})

/** Wires the page to the shell's show and hide; returns the unsubscribe. */
export function installPresence(router: Router, win: Window = window): () => void {
  if (!isDesktopShell()) return () => {}
  const doc = win.document
  const connection = useConnectionStore()
  const save = () => quietly(viewStateSave(captureView(router) as unknown as ViewSnapshot))
  // Two frames: the callback of the second runs once the first has been drawn.
  const painted = () => win.requestAnimationFrame(() => win.requestAnimationFrame(() => quietly(viewPainted())))
  const unwatch = onVisibility(painted, save, doc)
  // A page loaded while its window was being shown reports that first frame too.
  if (!doc.hidden) painted()
  const resume = async () => {
    connection.resync()
    if (connection.isBypass) await useBypassStore().resume()
    await nextTick()
    quietly(viewReady())
  }
  const onResume = () => void resume()
  doc.addEventListener('halvane:resume', onResume)
  return () => {
    unwatch()
    doc.removeEventListener('halvane:resume', onResume)
  }
}
