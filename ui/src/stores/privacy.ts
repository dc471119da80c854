import { computed, ref } from 'vue'
import { defineStore } from 'pinia'
import { fetchPrivacy, patchPrivacy, type PrivacyGroup, type PrivacyKey, type PrivacySwitches } from '@/api'
import { privacyDefaults } from '@/api/mock'

export const usePrivacyStore = defineStore('privacy', () => {
  /** Current switch values. */
  const switches = ref<PrivacySwitches>({ ...privacyDefaults })
  /** Row groups as served. */
  const groups = ref<PrivacyGroup[]>([])
  /** What the service never logs, as served. */
  const neverLogged = ref<string[]>([])
  /** A load is in progress. */
  const loading = ref(false)
  /** Switches whose change is in flight. */
  const pending = ref(new Set<PrivacyKey>())

  let running: Promise<void> | null = null

  const hardened = computed(() => {
    const s = switches.value
    return s.kill && s.dns && s.obf && s.multi && s.lan
  })
  // A label of the preview: nothing is hardened on this computer.
  const hardLabel = computed(() => (hardened.value ? 'PREVIEW · HARDENED' : 'PREVIEW · STANDARD'))

  /** Fetches switches, groups and list; a call during a running load joins it. */
  function load(): Promise<void> {
    if (running) return running
    loading.value = true
    running = (async () => {
      try {
        const answer = await fetchPrivacy()
        switches.value = answer.switches
        groups.value = answer.groups
        neverLogged.value = answer.neverLogged
      } finally {
        loading.value = false
        running = null
      }
    })()
    return running
  }

  /** Flips one switch at once and puts only that one back if the service refuses. */
  async function toggle(key: PrivacyKey): Promise<void> {
    const old = switches.value[key]
    switches.value = { ...switches.value, [key]: !old }
    pending.value.add(key)
    try {
      switches.value = await patchPrivacy({ [key]: !old })
    } catch {
      switches.value = { ...switches.value, [key]: old }
    } finally {
      pending.value.delete(key)
    }
  }

  function reset() {
    switches.value = { ...privacyDefaults }
  }

  return { switches, groups, neverLogged, loading, pending, hardened, hardLabel, load, toggle, reset }
})
