import { computed, ref } from 'vue'
import { defineStore } from 'pinia'
import {
  bypassForgetSite,
  bypassSiteSet,
  bypassSites,
  bypassTestSite,
  failureText,
  isDesktopShell,
  type RememberedSite,
  type SiteTest,
  type SiteTry,
} from '@/native'
import { causeOf, useBypassStore } from './bypass'

/** A site whose latest connection failed, with the newest failure's details. */
export interface FailingSite {
  site: string
  reason: string
  cause: string
  time: number
  strategy: string | null
  /** Failures of this site in the engine's list. */
  count: number
}

export type TargetCheck = { host: string; port: number | null } | { error: string }

/**
 * What the user typed as a site to test: a host name or address, with or
 * without a scheme, path or port; `portText` (when given) names the port.
 */
export function parseTarget(hostText: string, portText = ''): TargetCheck {
  const typed = hostText.trim()
  if (!typed) return { error: 'Type a site, for example example.com.' }
  if (/\s/.test(typed)) return { error: 'A site name has no spaces.' }
  let url: URL
  try {
    url = new URL(/^[a-z][a-z0-9+.-]*:\/\//i.test(typed) ? typed : `https://${typed}`)
  } catch {
    return { error: 'That is not a site name.' }
  }
  const host = url.hostname.replace(/^\[(.*)\]$/, '$1')
  if (!host) return { error: 'That is not a site name.' }
  const portTyped = portText.trim()
  if (portTyped) {
    const port = Number(portTyped)
    if (!/^\d+$/.test(portTyped) || port < 1 || port > 65535) return { error: 'The port is a number from 1 to 65535.' }
    return { host, port }
  }
  // URL drops a port that is its scheme's default ("http://x:80"): read it as typed.
  const written = /^(?:[a-z][a-z0-9+.-]*:\/\/)?(?:\[[^\]]*\]|[^/?#:]*):(\d+)/i.exec(typed)
  return { host, port: written ? Number(written[1]) : null }
}

export const useSitesStore = defineStore('sites', () => {
  const bypass = useBypassStore()

  /** The engine's remembered sites, as last read. */
  const sites = ref<RememberedSite[]>([])
  /** The first read has finished (well or not). */
  const loaded = ref(false)
  /** Why the last read, forget or pin failed. */
  const error = ref<string | null>(null)
  /** A forget or pin is on its way. */
  const busy = ref(false)

  /** The site under test, and its tries as they come in. */
  const testing = ref<string | null>(null)
  const tries = ref<SiteTry[]>([])
  /** The finished test. */
  const result = ref<SiteTest | null>(null)
  const testError = ref<string | null>(null)

  let reads = 0
  let tests = 0

  /** Sites whose connections failed, newest first; a site's latest failure speaks for it. */
  const failing = computed<FailingSite[]>(() => {
    const bySite = new Map<string, FailingSite>()
    for (const f of bypass.failures) {
      if (!f.site) continue
      const seen = bySite.get(f.site)
      if (seen) seen.count += 1
      else
        bySite.set(f.site, {
          site: f.site,
          reason: f.reason,
          cause: causeOf(f.cause, f.reason) ?? 'other',
          time: f.time,
          strategy: f.strategy,
          count: 1,
        })
    }
    return [...bySite.values()]
  })

  /** The pin of a site as the engine keeps it; null for "auto". */
  function pinOf(site: string): string | null {
    return sites.value.find((s) => s.site === site)?.pin ?? null
  }

  async function load(): Promise<void> {
    if (!isDesktopShell()) {
      loaded.value = true
      return
    }
    // Only the newest read may write: a forget's re-read must not be undone by an older answer.
    const read = ++reads
    try {
      const answer = await bypassSites()
      if (read !== reads) return
      sites.value = Array.isArray(answer) ? answer.map((s) => ({ ...s, pin: s.pin ?? null })) : []
      error.value = null
    } catch (failure) {
      if (read === reads) error.value = failureText(failure)
    } finally {
      if (read === reads) loaded.value = true
    }
  }

  /** Runs one change of the site memory, then reads the table again: the engine's table is the truth. */
  async function change(step: () => Promise<unknown>): Promise<void> {
    if (!isDesktopShell() || busy.value) return
    busy.value = true
    let failed: string | null = null
    try {
      await step()
    } catch (failure) {
      failed = failureText(failure)
    }
    await load()
    if (failed !== null) error.value = failed
    if (bypass.running) await bypass.refresh()
    busy.value = false
  }

  /** Forgets one site, or all of them with null. */
  const forget = (site: string | null) => change(() => bypassForgetSite(site))

  /** A strategy for one site, "direct" to leave it alone, or null to let "auto" decide. */
  const pin = (site: string, way: string | null) => change(() => bypassSiteSet(site, way))

  /** Tries each strategy against a site; the tries show as they end. */
  async function test(host: string, port: number | null): Promise<void> {
    const run = ++tests
    testing.value = host
    tries.value = []
    result.value = null
    testError.value = null
    try {
      const answer = await bypassTestSite(host, port, (t) => {
        if (run === tests) tries.value = [...tries.value, t]
      })
      if (run !== tests) return
      result.value = answer
      tries.value = answer.results
    } catch (failure) {
      if (run === tests) testError.value = failureText(failure)
    } finally {
      if (run === tests) testing.value = null
    }
    // The test's connections count in the engine's figures.
    if (bypass.running) void bypass.refresh()
  }

  /** Forgets everything this store showed (panic). */
  function reset() {
    sites.value = []
    tries.value = []
    result.value = null
    testError.value = null
    error.value = null
  }

  return { sites, loaded, error, busy, testing, tries, result, testError, failing, pinOf, load, forget, pin, test, reset }
})
