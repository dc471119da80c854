import { openSession, type SessionFacts, type SessionMode } from '@/api'

/** One tunnel session request at a time: a new one or cancel() aborts the one before. */
export function useTunnelSession() {
  let session: AbortController | null = null

  function cancel() {
    session?.abort()
    session = null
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

  return { open, cancel }
}
