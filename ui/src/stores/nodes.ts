import { computed, ref } from 'vue'
import { defineStore } from 'pinia'
import { fetchNodes, type ExitNode } from '@/api'
import { formatNumber, t } from '@/i18n'

export type NodeFilter = 'all' | 'quiet' | 'obf'

/** The filters; label and note name catalogue texts. */
export const nodeFilters: readonly { key: NodeFilter; label: string; note: string; keeps(node: ExitNode): boolean }[] = [
  {
    key: 'all',
    label: 'nodes.all',
    note: 'nodes.allNote',
    keeps: () => true,
  },
  {
    key: 'quiet',
    label: 'nodes.quiet',
    note: 'nodes.quietNote',
    keeps: (node) => node.load < 25,
  },
  {
    key: 'obf',
    label: 'nodes.obf',
    note: 'nodes.obfNote',
    keeps: (node) => node.obfuscated || node.multihop,
  },
]

/** "+22 ms" for a chain's added latency, otherwise the ping: "38 ms". */
export function latencyLabel(node: ExitNode): string {
  return node.multihop && node.addedMs != null
    ? t('nodes.addedMs', { ms: formatNumber(node.addedMs) })
    : t('nodes.ms', { ms: formatNumber(node.pingMs) })
}

export const useNodesStore = defineStore('nodes', () => {
  /** Exit nodes as served, in served order. */
  const nodes = ref<ExitNode[]>([])
  /** Id of the chosen exit node. */
  const selectedId = ref<string | null>(null)
  /** Filter of the node screen. */
  const filter = ref<NodeFilter>('all')
  /** A load is in progress. */
  const loading = ref(false)

  let pending: Promise<void> | null = null

  const selected = computed(
    () => nodes.value.find((n) => n.id === selectedId.value) ?? nodes.value[0] ?? null,
  )
  const count = computed(() => nodes.value.length)
  const currentFilter = computed(() => nodeFilters.find((f) => f.key === filter.value) ?? nodeFilters[0]!)
  const filtered = computed(() => nodes.value.filter((n) => currentFilter.value.keeps(n)))
  const filterNote = computed(() => t(currentFilter.value.note))

  /** Fetches the list once per page life; a caller during a running load waits for it. */
  function load(): Promise<void> {
    if (nodes.value.length > 0) return Promise.resolve()
    if (pending) return pending
    loading.value = true
    pending = (async () => {
      try {
        nodes.value = await fetchNodes()
        if (selectedId.value === null) selectedId.value = nodes.value[0]?.id ?? null
      } finally {
        loading.value = false
        pending = null
      }
    })()
    return pending
  }

  /** The selected exit node's id; without a node list the default node's. */
  async function exitNodeId(): Promise<string> {
    try {
      await load()
    } catch {
      // Falls through to the default node.
    }
    return selected.value?.id ?? 'is-rkv'
  }

  function select(id: string) {
    selectedId.value = id
  }

  /** The selected node, then the others by ascending ping: three of them, one in expert view. */
  function shortlist(expert: boolean): ExitNode[] {
    const first = selected.value
    if (!first) return []
    // sort() is stable, so equal pings keep their list order.
    const others = nodes.value.filter((n) => n.id !== first.id).sort((a, b) => a.pingMs - b.pingMs)
    return [first, ...others.slice(0, expert ? 1 : 3)]
  }

  function reset() {
    selectedId.value = nodes.value[0]?.id ?? null
    filter.value = 'all'
  }

  return { nodes, selectedId, filter, loading, selected, count, filtered, filterNote, load, exitNodeId, select, shortlist, reset }
})
