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
import { useCommand } from '@/composables/command'
import { causeOf } from '@/lib/engine'
import { useBypassStore } from './bypass'
import { t } from '@/i18n'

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
  if (!typed) return { error: t('sites.typeSite') }
  if (/\s/.test(typed)) return { error: t('sites.noSpaces') }
  let url: URL
  try {
    url = new URL(/^[a-z][a-z0-9+.-]*:\/\//i.test(typed) ? typed : `https://${typed}`)
  } catch {
    return { error: t('sites.notSite') }
  }
  const host = url.hostname.replace(/^\[(.*)\]$/, '$1')
  if (!host) return { error: t('sites.notSite') }
  const portTyped = portText.trim()
  if (portTyped) {
    const port = Number(portTyped)
    if (!/^\d+$/.test(portTyped) || port < 1 || port > 65535) return { error: t('sites.portBad') }
    return { host, port }
  }
  // URL drops a port that is its scheme's default ("http://x:80"): read it as typed.
  const written = /^(?:[a-z][a-z0-9+.-]*:\/\/)?(?:\[[^\]]*\]|[^/?#:]*):(\d+)/i.exec(typed)
  return { host, port: written ? Number(written[1]) : null }
}

export const useSitesStore = defineStore('sites', () => {
  const bypass = useBypassStore()

  // Only the newest read writes: a forget's re-read is not undone by an older answer.
  const table = useCommand(
    async () => {
      const answer = await bypassSites()
      return Array.isArray(answer) ? answer.map((s) => ({ ...s, pin: s.pin ?? null })) : []
    },
    [] as RememberedSite[],
    { skip: () => !isDesktopShell() },
  )
  /** The engine's remembered sites, as last read. */
  const sites = table.value
  /** The first read has finished (well or not). */
  const loaded = table.loaded
  /** Why the last read, forget or pin failed. */
  const error = table.error
  /** A forget or pin is on its way. */
  const busy = ref(false)

  /** The site under test, and its tries as they come in. */
  const testing = ref<string | null>(null)
  const tries = ref<SiteTry[]>([])
  /** The finished test. */
  const result = ref<SiteTest | null>(null)
  const testError = ref<string | null>(null)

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
    await table.reload()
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
