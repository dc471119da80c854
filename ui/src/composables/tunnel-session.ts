import { openSession, type SessionFacts, type SessionMode } from '@/api'
import { useNodesStore } from '@/stores/nodes'

/** One tunnel session request at a time: a new one or cancel() aborts the one before. */
export function useTunnelSession() {
  const nodes = useNodesStore()
  let session: AbortController | null = null

  function cancel() {
    session?.abort()
    session = null
  }

  /** The selected exit node; without a node list the default node is used. */
  async function exitNodeId(): Promise<string> {
    try {
      await nodes.load()
    } catch {
      // Falls through to the default node.
    }
    return nodes.selected?.id ?? 'is-rkv'
  }

  /** Opens a session; rejects with an abort failure when cancelled or replaced. */
  async function open(mode: SessionMode, nodeId: string): Promise<SessionFacts> {
    cancel()
    const controller = new AbortController()
    session = controller
    try {
      return await openSession(mode, nodeId, controller.signal)
    } finally {
      if (session === controller) session = null
    }
  }

  return { exitNodeId, open, cancel }
}
