import { computed, ref } from 'vue'
import { useStorage } from '@vueuse/core'
import { defineStore } from 'pinia'
import type { RouteLocationNormalized } from 'vue-router'
import { errorMessage, forgeIdentity, isAbort, restoreIdentity, wipeIdentity, type IdentityRecord } from '@/api'
import { keyPattern, normalizeKey } from '@/api/mock'
import { isPlainObject, parseStored } from '@/lib/stored'
import { t } from '@/i18n'

// Kept in the web view's per-user local storage: the key is the user's only credential.
const identityKey = 'halvane.identity'

function readIdentity(text: string): IdentityRecord | null {
  const stored = parseStored(text)
  // A record without a key text would pass as "onboarded" and break every key display.
  return isPlainObject(stored) && typeof stored.key === 'string' ? (stored as unknown as IdentityRecord) : null
}

export const useIdentityStore = defineStore('identity', () => {
  /** This device's identity, or null before onboarding. */
  const identity = useStorage<IdentityRecord | null>(identityKey, null, undefined, {
    // Written the moment it changes: a forge's key must survive a reload at once.
    flush: 'sync',
    listenToStorageChanges: false,
    serializer: { read: readIdentity, write: (record) => JSON.stringify(record) },
  })
  /** A forge is in progress. */
  const forging = ref(false)
  /** Last failure text of forge or restore. */
  const error = ref<string | null>(null)

  let forgeController: AbortController | null = null

  const onboarded = computed(() => identity.value !== null)
  const hash = computed(() => identity.value?.hash ?? 'rvn·······')
  const hashFull = computed(() => identity.value?.hashFull ?? '')
  const keyParts = computed(() => (identity.value ? identity.value.key.split('·') : []))

  async function forge(): Promise<IdentityRecord | null> {
    forgeController?.abort()
    const controller = new AbortController()
    forgeController = controller
    forging.value = true
    error.value = null
    try {
      const record = await forgeIdentity(controller.signal)
      identity.value = record
      return record
    } catch (failure) {
      if (!isAbort(failure)) error.value = errorMessage(failure, t('identity.forgeFailed'))
      return null
    } finally {
      // A forge started since then owns the flag now.
      if (forgeController === controller) {
        forging.value = false
        forgeController = null
      }
    }
  }

  function cancelForge() {
    forgeController?.abort()
    forgeController = null
    forging.value = false
  }

  async function restore(key: string): Promise<boolean> {
    error.value = null
    try {
      identity.value = await restoreIdentity(key)
      return true
    } catch (failure) {
      error.value = errorMessage(failure, t('identity.notAKey'))
      return false
    }
  }

  function looksLikeKey(text: string): boolean {
    return keyPattern.test(normalizeKey(text))
  }

  /** Forgets the identity locally even when the service call fails; the failure is passed on. */
  async function wipe(): Promise<void> {
    try {
      await wipeIdentity()
    } finally {
      identity.value = null
    }
  }

  return {
    identity,
    forging,
    error,
    onboarded,
    hash,
    hashFull,
    keyParts,
    forge,
    cancelForge,
    restore,
    looksLikeKey,
    wipe,
  }
})

/** Keeps a device without an identity on onboarding, and one with an identity away from it. */
export function identityGuard(to: RouteLocationNormalized) {
  const { onboarded } = useIdentityStore()
  if (!onboarded && !to.meta.public) return { name: 'onboarding' }
  if (onboarded && to.name === 'onboarding') return { name: 'home' }
  return true
}
