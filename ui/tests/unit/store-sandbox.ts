import { afterEach, beforeEach, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { useBypassStore } from '@/stores/bypass'
import { FakeBridge } from './fake-bridge'

/**
 * Each test of the file gets fake timers, empty storage and fresh stores; after
 * it the engine store stops watching (a store left watching would go on
 * answering idle changes in later tests) and the fake bridge goes.
 */
export function sandboxStores() {
  beforeEach(() => {
    vi.useFakeTimers()
    localStorage.clear()
    setActivePinia(createPinia())
  })
  afterEach(() => {
    useBypassStore().dispose()
    FakeBridge.uninstall()
    vi.useRealTimers()
  })
}
