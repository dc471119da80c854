// The settings screen: the port, DNS over HTTPS, the desktop proxy, start-up and the window
// (desktop mode with the fake bridge, and what a browser keeps).
import assert from 'node:assert/strict'
import { home, release, shot, text, textIs, until, withApp } from './helpers.mjs'

const toggle = (page) => page.getByRole('switch', { name: 'Start at login' })
const setCalls = (page) =>
  page.evaluate(() => window.__bridge.calls.filter((c) => c.cmd === 'autostart_set').map((c) => c.args))

export default [
  {
    name: 'start at login: reads the entry, pending while the shell writes, switches off again',
    async run(env) {
      await withApp(env, { path: '/settings', bridge: { gates: ['autostart'] } }, async (page) => {
        const section = page.getByTestId('startup')
        await toggle(page).waitFor()
        assert.equal(await text(section.locator('h2')), 'ON THIS COMPUTER')
        assert.equal(await toggle(page).getAttribute('aria-checked'), 'false')
        assert.match(await text(section), /Waits in the tray from the moment you log in; the window opens from there\./)

        await toggle(page).click()
        await until(() => toggle(page).isDisabled(), 'the switch waiting for the shell')
        assert.equal(await page.evaluate(() => window.__bridge.autostart), false)
        await release(page, 'autostart')
        await until(async () => !(await toggle(page).isDisabled()), 'the switch to settle')
        assert.equal(await toggle(page).getAttribute('aria-checked'), 'true')
        assert.equal(await page.evaluate(() => window.__bridge.autostart), true)
        await shot(env, page, 'settings-start-at-login')

        await toggle(page).click()
        await until(async () => (await toggle(page).getAttribute('aria-checked')) === 'false', 'off again')
        assert.deepEqual(await setCalls(page), [{ enabled: true }, { enabled: false }])
        assert.equal(await page.getByTestId('startup-error').count(), 0)
      })
    },
  },
  {
    name: 'start at login: an entry already there shows on; a refused write shows why and stays as the shell reads',
    async run(env) {
      const refusal = 'cannot write the autostart entry `/home/ann/.config/autostart/org.halvane.halvane.desktop`: rename: Read-only file system'
      await withApp(env, { path: '/settings', bridge: { autostart: true, autostartError: refusal } }, async (page) => {
        await toggle(page).waitFor()
        assert.equal(await toggle(page).getAttribute('aria-checked'), 'true')
        await toggle(page).click()
        await textIs(page.getByTestId('startup-error'), refusal)
        assert.equal(await toggle(page).getAttribute('aria-checked'), 'true')
        assert.deepEqual(await setCalls(page), [{ enabled: false }])
      })
    },
  },
  {
    name: 'start at login: not offered in a browser',
    async run(env) {
      await withApp(env, { path: '/settings' }, async (page) => {
        await page.getByTestId('settings').waitFor()
        await page.getByRole('switch').first().waitFor()
        assert.equal(await toggle(page).count(), 0)
      })
    },
  },
  {
    name: 'settings: the gear opens them; a taken port offers a free one; each change is written to the settings file',
    async run(env) {
      await withApp(env, { bridge: { takenPorts: [18080, 18081] } }, async (page) => {
        await page.getByRole('link', { name: 'Settings' }).click()
        await page.getByTestId('settings').waitFor()
        const written = () =>
          page.evaluate(() => window.__bridge.calls.filter((c) => c.cmd === 'settings_set').map((c) => c.args.settings))

        // The chosen port is taken: the screen says so and offers the next free one.
        await textIs(page.getByTestId('port-taken'), 'Port 18080 is in use by another program.\n\nUSE A FREE PORT (18082)')
        await page.getByTestId('use-free-port').click()
        await until(async () => (await page.getByTestId('port-taken').count()) === 0, 'the offer to go')
        assert.equal(await page.getByTestId('settings-port').inputValue(), '18082')
        assert.equal((await written()).at(-1).bypass.port, 18082)
        const port = page.getByTestId('settings-port')
        await port.fill('70000')
        await port.press('Enter')
        await textIs(page.getByTestId('port-error'), 'The port is a number from 1 to 65535.')
        assert.equal((await written()).at(-1).bypass.port, 18082, 'a bad port is not written')

        // DNS over HTTPS: four providers in order; move, remove, add back, a custom URL checked first.
        const names = async () =>
          (await page.getByTestId('doh-server').allInnerTexts()).map((t) => t.split('\n').find((l) => l.trim() && !/^(FIRST|THEN)$/.test(l.trim())))
        assert.deepEqual(await names(), ['Cloudflare', 'Quad9', 'Google', 'AdGuard'])
        await page.getByRole('button', { name: 'Move Quad9 up' }).click()
        await until(async () => (await names())[0] === 'Quad9', 'Quad9 first')
        assert.deepEqual((await written()).at(-1).bypass.dohServers, [
          'https://dns.quad9.net/dns-query', 'https://cloudflare-dns.com/dns-query',
          'https://dns.google/dns-query', 'https://dns.adguard-dns.com/dns-query',
        ])
        await page.getByRole('button', { name: 'Remove Google' }).click()
        await until(async () => (await names()).length === 3, 'three servers')
        await page.getByTestId('doh-add').selectOption('https://dns.google/dns-query')
        await until(async () => (await names()).at(-1) === 'Google', 'Google back, last')
        const custom = page.getByTestId('doh-custom')
        for (const bad of ['http://dns.example/dns-query', 'https://dns.example/dns-query?x=1', 'not a url']) {
          await custom.fill(bad)
          await custom.press('Enter')
          await page.getByTestId('doh-custom-error').waitFor()
        }
        await custom.fill('https://10.0.0.53/dns-query')
        await custom.press('Enter')
        await until(async () => (await names()).at(-1) === '10.0.0.53', 'the custom server last, by its host')
        assert.equal((await written()).at(-1).bypass.dohServers.length, 5)
        await shot(env, page, 'settings-1-dns')

        const flip = async (name, key, want) => {
          await page.getByRole('switch', { name }).click()
          await until(async () => {
            const last = (await written()).at(-1)
            return (key === 'bypass' ? last.bypass?.[want[0]] : last[key]) === want[1]
          }, `${name} written`)
        }
        await flip('DNS over HTTPS', 'bypass', ['doh', false])
        assert.equal(await page.getByTestId('doh-servers').count(), 0, 'no list while it is off')
        await flip('Set as the desktop proxy', 'bypass', ['systemProxy', false])
        await flip('Start the bypass when Halvane starts', 'startBypass', [null, true])
        await flip('Remember the window’s size', 'rememberWindow', [null, false])
        const file = await page.evaluate(() => window.__bridge.settings)
        assert.equal(file.startBypass, true)
        assert.equal(file.rememberWindow, false)
        assert.equal(file.bypass.doh, false)

        // The next start uses them.
        await page.getByRole('button', { name: '‹ BACK' }).click()
        await home(page).dial.click({ force: true })
        await until(() => page.evaluate(() => window.__bridge.calls.some((c) => c.cmd === 'bypass_start')), 'a start')
        const started = await page.evaluate(() => window.__bridge.calls.find((c) => c.cmd === 'bypass_start').args.config)
        assert.equal(started.port, 18082)
        assert.equal(started.doh, false)
        assert.equal(started.systemProxy, false)
      })
    },
  },
  {
    name: 'settings: the file is the truth inside the app; an earlier page’s own choice moves into it once',
    async run(env) {
      const file = { bypass: { port: 19999, strategy: 'oob', splitDelayMs: 8, doh: true, systemProxy: false } }
      await withApp(env, { bridge: { settings: file } }, async (page) => {
        await page.getByRole('link', { name: 'Settings' }).click()
        assert.equal(await page.getByTestId('settings-port').inputValue(), '19999')
        assert.equal(await page.getByRole('switch', { name: 'Set as the desktop proxy' }).getAttribute('aria-checked'), 'false')
      })
      // A page that chose sni-start before there was a settings file keeps that choice.
      const context = await env.browser.newContext()
      try {
        const page = await context.newPage()
        await page.addInitScript(() => {
          if (sessionStorage.getItem('seeded')) return
          sessionStorage.setItem('seeded', '1')
          localStorage.setItem('halvane.identity', JSON.stringify({ key: 'rvn·0a1b2c3d·4e5f', hash: 'rvn·0a1b2c', hashFull: 'rvn·0a1b2c3d·4e5f', createdAt: 1 }))
          localStorage.setItem('halvane.bypass.config', JSON.stringify({ port: 18080, strategy: 'sni-start', splitDelayMs: 8, doh: true, systemProxy: true }))
        })
        const { installFakeBridge } = await import('./fake-bridge.mjs')
        await page.addInitScript(installFakeBridge, {})
        await page.goto(`${env.baseUrl}#/`)
        await page.locator('#splash').waitFor({ state: 'detached' })
        await until(() => page.evaluate(() => window.__bridge.settings.bypass.strategy === 'sni-start'), 'the choice in the file')
        const checked = page.getByTestId('strategy-row').locator('[role=radio][aria-checked=true] span').first()
        await textIs(checked, 'sni-start')
      } finally {
        await context.close()
      }
    },
  },
]
