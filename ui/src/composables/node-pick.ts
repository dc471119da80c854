import { useConnectionStore } from '@/stores/connection'
import { useNodesStore } from '@/stores/nodes'

/** Chooses the exit node; a running session moves to it. */
export function useNodePick(): (id: string) => Promise<void> {
  const nodes = useNodesStore()
  const connection = useConnectionStore()
  return (id) => {
    nodes.select(id)
    return connection.reconnect()
  }
}
