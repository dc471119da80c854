// What the home screen says comes from what the engine saw, and from the engine as it is.
import assert from 'node:assert/strict'
import { home, textIs, until, withApp } from './helpers.mjs'

const dohDown = 'DoH lookup for blocked.example failed: no name server could be reached'

export default [
  {
    name: 'status: with DNS over HTTPS unreachable the home screen says so within 2 s of the first failed site',
    async run(env) {
      const cases = [
        { name: 'the engine names the cause', cause: 'dns', doh: true, words: 'secure DNS unreachable — no name could be looked up' },
        { name: 'an engine that sends only the text', cause: null, doh: true, words: 'secure DNS unreachable — no name could be looked up' },
        { name: 'DNS over HTTPS off', cause: 'dns', doh: false, words: 'name lookups are failing' },
      ]
      for (const c of cases) {
        const idle = { connections: 0, okSites: 0 }
        const settings = c.doh ? {} : { bypass: { port: 18080, strategy: 'auto', splitDelayMs: 8, doh: false, systemProxy: true } }
        await withApp(env, { bridge: { stats: idle, settings } }, async (page) => {
          const h = home(page)
          await h.dial.click({ force: true })
          await textIs(h.status, 'READY')
          // Left unwatched for a while, as a window someone glances at.
          await page.waitForTimeout(1200)
          const failedAt = await page.evaluate(
            ([error, cause]) => {
              Object.assign(window.__bridge.stats, {
                connections: 1, failures: 1, failedSites: 1, lastError: error, lastErrorCause: cause, lastErrorAt: Date.now(),
              })
              return performance.now()
            },
            [dohDown, c.cause],
          )
          await page.waitForFunction(
            (want) => document.querySelector('[data-testid=subline]')?.textContent.trim() === want,
            `nothing gets through: ${c.words}`,
            { timeout: 2000, polling: 'raf' },
          )
          const shownAt = await page.evaluate(() => performance.now())
          assert.ok(shownAt - failedAt <= 2000, `${c.name}: shown after ${Math.round(shownAt - failedAt)} ms`)
          await textIs(h.status, 'FAILING')
          await textIs(page.getByTestId('last-error'), dohDown)
        })
      }
    },
  },
  {
    name: 'status: the mode last used is remembered, in the browser and in the settings file',
    async run(env) {
      await withApp(env, {}, async (page) => {
        await home(page).tab('TUNNEL').click()
        await textIs(home(page).status, 'PREVIEW')
        await page.reload()
        await page.locator('#splash').waitFor({ state: 'detached' })
        assert.equal(await home(page).tab('TUNNEL').getAttribute('aria-selected'), 'true')
      })
      await withApp(env, { bridge: {} }, async (page) => {
        await home(page).tab('TUNNEL').click()
        await until(
          () => page.evaluate(() => window.__bridge.calls.some((c) => c.cmd === 'settings_set' && c.args.settings.mode === 'tunnel')),
          'the mode in the settings file',
        )
        assert.deepEqual(await page.evaluate(() => window.__bridge.settings.mode), 'tunnel')
      })
      await withApp(env, { bridge: { settings: { mode: 'tunnel' } } }, async (page) => {
        assert.equal(await home(page).tab('TUNNEL').getAttribute('aria-selected'), 'true')
      })
    },
  },
  {
    name: 'status: an engine started at launch shows as on, a failed launch start says why, the tray’s stop and start are followed',
    async run(env) {
      await withApp(env, { bridge: { running: true } }, async (page) => {
        const h = home(page)
        await textIs(h.status, 'WORKING')
        await textIs(h.subline, '2 sites got through')
        await page.getByTestId('proxy-box').waitFor()
        // Stopped from the tray: the poll sees it and the dial goes off.
        await page.evaluate(() => window.__bridge.setRunning(false))
        await textIs(h.status, 'OFF', 2500)
        await page.getByTestId('proxy-box').waitFor({ state: 'detached' })
        // Started from the tray while the window was away: coming back shows it.
        await page.evaluate(() => window.__bridge.setRunning(true))
        await page.evaluate(() => window.dispatchEvent(new Event('blur')))
        await page.evaluate(() => window.dispatchEvent(new Event('focus')))
        await textIs(h.status, 'WORKING', 2500)
      })
      const failed = 'cannot bind 127.0.0.1:18080: Address already in use'
      await withApp(env, { bridge: { launchError: failed } }, async (page) => {
        await textIs(home(page).subline, failed)
        await textIs(home(page).status, 'OFF')
      })
    },
  },
]
