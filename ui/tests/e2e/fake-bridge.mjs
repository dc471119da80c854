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
    autoStrategy: null,
  }
  let running = false

  const bridge = {
    calls: [],
    stats: {
      running: true, address, systemProxy: true, systemProxyError: null, connections: 3, active: 1,
      split: 1, bytesUp: 1300, bytesDown: 48230, failures: 0, lastError: null, retries: 0, autoSites: 0,
      autoStrategy: null, ...scenario.stats,
    },
    sites: structuredClone(scenario.sites ?? []),
    autostart: scenario.autostart ?? false,
    covered: structuredClone(scenario.covered ?? []),
    release(name) {
      released[name] = true
      waiting[name]?.()
    },
    async invoke(command, args = {}, onEvent) {
      bridge.calls.push({ cmd: command, args })
      switch (command) {
        case 'bypass_start':
          await gate('start')
          if (scenario.startError) throw scenario.startError
          running = true
          return address
        case 'bypass_stop':
          running = false
          return null
        case 'bypass_stats':
          return structuredClone(running ? bridge.stats : stopped)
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
