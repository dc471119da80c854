/**
 * Stands in for the desktop shell's bridge object. Runs inside the page
 * (passed to addInitScript), so it must not close over anything.
 *
 * scenario:
 *   startError   rejection text of bypass_start
 *   gates        names of steps that wait for __bridge.release(name):
 *                "start" (bypass_start), "install-0".."install-3" (update_install),
 *                "autostart" (autostart_set)
 *   stats        members merged over the running engine's stats
 *   update       "none" | "offer" | "error"
 *   contentLength  total announced by update_install's Started event (omit for none)
 *   sites        the engine's remembered sites (default none); bypass_forget_site removes from it
 *   sitesError   rejection text of bypass_sites
 *   autostart    whether the autostart entry exists at first (default false)
 *   autostartError  rejection text of autostart_set
 *   apps         the installed applications of apps_list (default none)
 *   covered      the covered programs apps_running lists at first (default none);
 *                apps_open adds one with the app's command
 *   openError    rejection text of apps_open
 *   failures     the engine's failure list (default none); tests may change window.__bridge.failures
 *   siteTests    host → the tries bypass_test_site reports, in order ({strategy, ok, ms, reason});
 *                a host not listed rejects as an unresolvable name; gates "try-0".. hold each try
 *   settings     members of the settings file over a new install's (settings_get)
 *   takenPorts   ports port_free reports as taken (the next free one is suggested)
 *   running      the engine already runs when the page loads (the shell started it at launch)
 *   launchError  the text of a start at launch that failed
 * window.__bridge.setRunning(on) starts or stops the engine as the tray does.
 */
export function installFakeBridge(scenario) {
  const waiting = {}
  const released = {}
  const gate = (name) =>
    (scenario.gates ?? []).includes(name) && !released[name]
      ? new Promise((resolve) => (waiting[name] = resolve))
      : Promise.resolve()
  const address = '127.0.0.1:18080'
  const stopped = {
    running: false, address: null, systemProxy: false, systemProxyError: null, connections: 0,
    active: 0, split: 0, bytesUp: 0, bytesDown: 0, failures: 0, lastError: null, retries: 0, autoSites: 0,
    autoStrategy: null, lastErrorAt: null, lastErrorCause: null, okSites: 0, failedSites: 0, refused: 0,
    startError: null,
  }
  const newInstall = {
    bypass: {
      port: 18080, strategy: 'auto', splitDelayMs: 8, doh: true, systemProxy: true,
      dohServers: [
        'https://cloudflare-dns.com/dns-query', 'https://dns.quad9.net/dns-query',
        'https://dns.google/dns-query', 'https://dns.adguard-dns.com/dns-query',
      ],
    },
    startBypass: false, mode: 'bypass', rememberWindow: true, window: null, language: null,
  }
  let running = scenario.running ?? false
  let startError = scenario.launchError ?? null

  const bridge = {
    calls: [],
    stats: {
      running: true, address, systemProxy: true, systemProxyError: null, connections: 3, active: 1,
      split: 1, bytesUp: 1300, bytesDown: 48230, failures: 0, lastError: null, retries: 0, autoSites: 0,
      autoStrategy: null, lastErrorAt: null, lastErrorCause: null, okSites: 2, failedSites: 0, refused: 0,
      startError: null, ...scenario.stats,
    },
    sites: structuredClone(scenario.sites ?? []).map((s) => ({ pin: null, ...s })),
    failures: structuredClone(scenario.failures ?? []),
    settings: { ...structuredClone(newInstall), ...structuredClone(scenario.settings ?? {}) },
    panicked: false,
    autostart: scenario.autostart ?? false,
    covered: structuredClone(scenario.covered ?? []),
    setRunning(on) {
      running = on
    },
    release(name) {
      released[name] = true
      waiting[name]?.()
    },
    async invoke(command, args = {}, onEvent) {
      // As the shell reads them: the JSON text of the arguments when they were sent.
      args = JSON.parse(JSON.stringify(args))
      bridge.calls.push({ cmd: command, args })
      switch (command) {
        case 'bypass_start':
          await gate('start')
          if (scenario.startError) {
            startError = scenario.startError
            throw scenario.startError
          }
          running = true
          startError = null
          // A start empties the list; the scenario's failures stand for this run's.
          bridge.failures = structuredClone(scenario.failures ?? [])
          return address
        case 'bypass_stop':
          running = false
          return null
        case 'bypass_stats':
          return structuredClone(running ? bridge.stats : { ...stopped, startError })
        case 'bypass_failures':
          return structuredClone(bridge.failures)
        case 'bypass_site_set': {
          const row = bridge.sites.find((s) => s.site === args.site)
          if (row) row.pin = args.pin
          else bridge.sites.push({ site: args.site, strategy: args.pin ?? 'sni-middle', lastSuccess: null, blocked: 0, pin: args.pin })
          return null
        }
        case 'bypass_test_site': {
          if (!running) throw 'the bypass is not running'
          const tries = scenario.siteTests?.[args.host]
          if (!tries) throw `DoH lookup for ${args.host} failed: no name server could be reached`
          const results = []
          for (let i = 0; i < tries.length; i++) {
            await gate(`try-${i}`)
            results.push(tries[i])
            onEvent({ event: 'Progress', data: structuredClone(tries[i]) })
            if (tries[i].ok) break
          }
          return { host: args.host, port: args.port ?? 443, winner: results.find((r) => r.ok)?.strategy ?? null, results }
        }
        case 'settings_get':
          return structuredClone(bridge.settings)
        case 'settings_set':
          Object.assign(bridge.settings, args.settings)
          return null
        case 'port_free': {
          const taken = scenario.takenPorts ?? []
          if (!taken.includes(args.port) || (running && args.port === 18080)) return { free: true, suggestion: null }
          let next = args.port + 1
          while (taken.includes(next)) next += 1
          return { free: false, suggestion: next }
        }
        case 'panic':
          running = false
          bridge.sites = []
          bridge.failures = []
          bridge.panicked = true
          return new Promise(() => {})
        case 'bypass_sites':
          if (scenario.sitesError) throw scenario.sitesError
          return structuredClone(bridge.sites)
        case 'bypass_forget_site':
          bridge.sites = args.site == null ? [] : bridge.sites.filter((s) => s.site !== args.site)
          bridge.stats.autoSites = bridge.sites.length
          return null
        case 'autostart_get':
          return { enabled: bridge.autostart }
        case 'autostart_set':
          await gate('autostart')
          if (scenario.autostartError) throw scenario.autostartError
          bridge.autostart = args.enabled
          return null
        case 'apps_list':
          return structuredClone(scenario.apps ?? [])
        case 'apps_open': {
          if (scenario.openError) throw scenario.openError
          const app = (scenario.apps ?? []).find((a) => a.id === args.id)
          if (!app) throw `cannot open \`${args.id}\`: no such application`
          const pid = 4000 + bridge.covered.length
          bridge.covered.push({ pid, command: app.command, started: Date.now(), connections: 0, bytesUp: 0, bytesDown: 0 })
          return null
        }
        case 'apps_running':
          return structuredClone(bridge.covered)
        case 'quit':
          return null
        case 'update_check':
          if (scenario.update === 'error') throw 'cannot check for updates: connection refused'
          return scenario.update === 'offer' ? { version: '0.2.0', body: 'Fixes.', date: null } : null
        case 'update_install': {
          const total = scenario.contentLength
          await gate('install-0')
          onEvent({ event: 'Started', data: total === undefined ? {} : { contentLength: total } })
          const pieces = [333, 333, 334]
          for (let i = 0; i < pieces.length; i++) {
            await gate(`install-${i + 1}`)
            onEvent({ event: 'Progress', data: { chunkLength: pieces[i] } })
          }
          await gate('install-4')
          onEvent({ event: 'Finished' })
          return null
        }
        case 'app_restart':
          return new Promise(() => {})
        default:
          throw `operation \`${command}\` is not allowed`
      }
    },
  }
  window.__bridge = bridge
  window.__HALVANE__ = { invoke: (...a) => bridge.invoke(...a) }
}
