// Desktop mode: a fake bridge injected before the page loads, answering like the shell.
import assert from 'node:assert/strict'
import { bridgeCalls, css, home, release, shot, text, textIs, until, withApp } from './helpers.mjs'

const portTaken = 'cannot bind 127.0.0.1:18080: Address already in use'
const proxyFailure = 'cannot apply the desktop proxy: gsettings exited with status 1'

/** The computed colour of a token at a percentage, as the page computes it. */
const mixed = (page, token, pct) =>
  page.evaluate(([t, p]) => {
    const probe = document.body.appendChild(document.createElement('i'))
    probe.style.color = `color-mix(in oklab, var(${t}) ${p}%, transparent)`
    const color = getComputedStyle(probe).color
    probe.remove()
    return color
  }, [token, pct])

async function toBypass(page) {
  await home(page).tab('BYPASS').click()
  await textIs(home(page).status, 'FILTERED')
}

export default [
  {
    name: 'desktop bypass: start, proxy box applied, counters, failures only above zero, stop',
    async run(env) {
      await withApp(env, { bridge: { gates: ['start'] } }, async (page) => {
        const h = home(page)
        await toBypass(page)
        const panel = page.getByTestId('bypass-panel')
        // Inside the shell with the engine stopped: the caption row and the four lines only.
        assert.equal(await panel.locator('ul li').count(), 4)
        assert.doesNotMatch(await text(panel), /preview|PROXY/)
        assert.equal(await text(h.dial), 'START BYPASS\n00:00')
        await shot(env, page, 'home-bypass-1-off')

        await h.dial.click({ force: true })
        await textIs(h.status, 'PROBING')
        await textIs(h.subline, 'fingerprinting the filter')
        assert.equal(await text(h.dial), 'CANCEL\n· · ·')
        await shot(env, page, 'home-bypass-2-connecting')
        await release(page, 'start')
        await textIs(h.status, 'UNBLOCKED')
        await textIs(h.subline, 'blocks lifted · IP unchanged')
        assert.match(await text(h.dial), /^STOP BYPASS\n00:0[01]$/)
        // The mode change's full stop, then the start and its first refresh.
        const calls = (await bridgeCalls(page)).filter((c) => c.startsWith('bypass_'))
        assert.deepEqual(calls.slice(0, 3), ['bypass_stop', 'bypass_start', 'bypass_stats'])
        const startArgs = await page.evaluate(() => window.__bridge.calls.find((c) => c.cmd === 'bypass_start').args)
        assert.deepEqual(startArgs, {
          config: { port: 18080, strategy: 'sni-middle', splitDelayMs: 8, doh: true, systemProxy: true },
        })

        const box = page.getByTestId('proxy-box')
        await box.waitFor()
        assert.match(await text(box), /^SYSTEM PROXY — APPLIED\s+COPY\s+socks5h:\/\/127\.0\.0\.1:18080/)
        assert.match(await text(box), /Set as your desktop proxy — browsers and anything honouring it are covered, and it is put back when you stop\. Apps that ignore it need the address above\./)
        const counters = page.getByTestId('counters')
        assert.deepEqual(await counters.locator('span').allInnerTexts(), ['3 conns', '1 split', '↑ 1.3 KiB', '↓ 47.1 KiB'])
        await shot(env, page, 'home-bypass-3-on-applied')

        // The poll picks up new counters within a second; failures appear once above zero.
        await page.evaluate(() => Object.assign(window.__bridge.stats, { connections: 4, failures: 2, bytesDown: 2097152 }))
        await until(async () => (await counters.locator('span').allInnerTexts()).includes('2 failed'), 'the failures counter', 2500)
        assert.deepEqual(await counters.locator('span').allInnerTexts(), ['4 conns', '1 split', '↑ 1.3 KiB', '↓ 2.0 MiB', '2 failed'])
        assert.equal(await css(counters.getByText('2 failed'), 'color'), 'rgb(239, 109, 123)')

        await page.getByRole('button', { name: 'SHOW DETAIL' }).click()
        const grid = page.getByTestId('expert-grid').locator('dd')
        assert.deepEqual(await grid.allInnerTexts(), ['198.51.100.23', '198.51.100.23', 'split@sni-middle · local', 'DoH · cloudflare'])

        await h.dial.click({ force: true })
        await textIs(h.status, 'FILTERED')
        await box.waitFor({ state: 'detached' })
        assert.equal((await bridgeCalls(page)).at(-1), 'bypass_stop')
      })
    },
  },
  {
    name: 'desktop bypass: desktop proxy not applied shows its error under the address',
    async run(env) {
      const stats = { systemProxy: false, systemProxyError: proxyFailure, failures: 0 }
      await withApp(env, { bridge: { stats } }, async (page) => {
        await toBypass(page)
        await home(page).dial.click({ force: true })
        const box = page.getByTestId('proxy-box')
        await box.waitFor()
        assert.match(await text(box), /^PROXY — POINT YOUR APPS HERE\s+COPY\s+socks5h:\/\/127\.0\.0\.1:18080/)
        const error = box.getByText(proxyFailure)
        assert.equal(await css(error, 'color'), 'rgb(239, 109, 123)')
        assert.doesNotMatch(await text(box), /Set as your desktop proxy/)
        assert.doesNotMatch(await text(box), /failed/)
        await shot(env, page, 'home-bypass-4-on-proxy-error')
      })
    },
  },
  {
    name: 'desktop bypass: a taken port shows the native error and stays off',
    async run(env) {
      await withApp(env, { bridge: { startError: portTaken } }, async (page) => {
        const h = home(page)
        await toBypass(page)
        await h.dial.click({ force: true })
        await textIs(h.subline, portTaken)
        await textIs(h.status, 'FILTERED')
        assert.equal(await css(h.subline, 'color'), 'rgb(239, 109, 123)')
        assert.equal(await page.getByTestId('proxy-box').count(), 0)
        await shot(env, page, 'home-bypass-5-port-taken')
        // The error stays until the next press.
        await page.waitForTimeout(1200)
        await textIs(h.subline, portTaken)
        await h.tab('TUNNEL').click()
        await textIs(h.subline, 'your ISP sees every request')
      })
    },
  },
  {
    name: 'desktop bypass: cancel while starting stops the engine again; the tunnel tab is locked meanwhile',
    async run(env) {
      await withApp(env, { bridge: { gates: ['start'] } }, async (page) => {
        const h = home(page)
        await toBypass(page)
        await h.dial.click({ force: true })
        await textIs(h.status, 'PROBING')
        const tunnel = h.tab('TUNNEL')
        assert.equal(await tunnel.getAttribute('aria-disabled'), 'true')
        assert.equal(await css(tunnel, 'cursor'), 'not-allowed')
        await tunnel.click({ force: true }) // aria-disabled, yet it reacts
        await page.getByText('Turn the bypass off first — the tunnel replaces it.').waitFor()
        assert.equal(await h.tab('BYPASS').getAttribute('aria-selected'), 'true')

        await h.dial.click({ force: true })
        await textIs(h.status, 'FILTERED')
        assert.equal(await tunnel.getAttribute('aria-disabled'), null)
        const before = (await bridgeCalls(page)).filter((c) => c === 'bypass_stop').length
        await release(page, 'start')
        await until(
          async () => (await bridgeCalls(page)).filter((c) => c === 'bypass_stop').length === before + 1,
          'the late start to be stopped',
        )
        await textIs(h.status, 'FILTERED')
      })
    },
  },
  {
    name: 'desktop: the identity menu offers Quit, which sends quit',
    async run(env) {
      await withApp(env, { bridge: {} }, async (page) => {
        await page.getByTestId('identity-trigger').click()
        const quit = page.getByRole('menuitem', { name: /Quit Halvane/ })
        await textIs(quit, 'Quit Halvane\ndrops the connection')
        await shot(env, page, 'home-identity-menu-shell')
        await quit.click()
        await page.getByRole('menu').waitFor({ state: 'detached' })
        assert.equal((await bridgeCalls(page)).at(-1), 'quit')
      })
    },
  },
  {
    name: 'desktop update line: available → downloading with progress → ready → restart',
    async run(env) {
      const gates = ['install-0', 'install-1', 'install-2', 'install-3', 'install-4']
      await withApp(env, { bridge: { update: 'offer', contentLength: 1000, gates } }, async (page) => {
        const line = home(page).version
        await textIs(line, 'v0.1.0 → v0.2.0 available\n↓')
        assert.equal(await line.getAttribute('title'), 'click to download')
        assert.equal(await css(line, 'color'), 'rgb(224, 35, 58)')
        await shot(env, page, 'home-update-1-available')
        await line.click()
        await textIs(line, 'v0.1.0 · downloading…')
        assert.equal(await line.evaluate((el) => el.tagName), 'P', 'no click while downloading')
        await release(page, 'install-0')
        await release(page, 'install-1')
        await textIs(line, 'v0.1.0 · downloading 33%')
        const fill = line.locator('span > span')
        await until(async () => (await fill.getAttribute('style')) === 'width: 33%;', 'a 33 % bar')
        await shot(env, page, 'home-update-2-downloading')
        await release(page, 'install-2')
        await textIs(line, 'v0.1.0 · downloading 67%')
        await release(page, 'install-3')
        await textIs(line, 'v0.1.0 · downloading 100%')
        await release(page, 'install-4')
        await textIs(line, 'v0.2.0 ready — restart to apply\n↻')
        assert.equal(await line.getAttribute('title'), 'click to restart')
        await shot(env, page, 'home-update-3-ready')
        await line.click()
        await until(async () => (await bridgeCalls(page)).includes('app_restart'), 'app_restart')
      })
    },
  },
  {
    name: 'desktop update line: nothing new, up to date, unknown size, failure',
    async run(env) {
      await withApp(env, { bridge: { update: 'none' } }, async (page) => {
        const line = home(page).version
        await textIs(line, 'v0.1.0')
        assert.equal(await line.getAttribute('title'), 'click to check for updates')
        await line.click()
        await textIs(line, 'v0.1.0 · up to date')
      })
      await withApp(env, { bridge: { update: 'offer', gates: ['install-4'] } }, async (page) => {
        const line = home(page).version
        await line.click()
        // Pieces arrive, but without an announced total there is no bar.
        await until(async () => (await page.evaluate(() => window.__bridge.calls.length)) > 0, 'the install')
        await textIs(line, 'v0.1.0 · downloading…')
        await page.waitForTimeout(100)
        assert.equal(await line.locator('span > span').count(), 0)
        await release(page, 'install-4')
        await textIs(line, 'v0.2.0 ready — restart to apply\n↻')
      })
      await withApp(env, { bridge: { update: 'error' } }, async (page) => {
        const line = home(page).version
        // The check at start fails quietly; the one the user asks for says so.
        await until(async () => (await bridgeCalls(page)).includes('update_check'), 'the check at start')
        await textIs(line, 'v0.1.0')
        assert.equal(await css(line, 'color'), await mixed(page, '--qorv-text', 30))
        assert.equal(await line.getAttribute('title'), 'click to check for updates')
        await line.click()
        await textIs(line, 'v0.1.0 · update check failed')
        assert.equal(await line.getAttribute('title'), 'click to check for updates')
        assert.equal(await css(line, 'color'), await mixed(page, '--qorv-accent-400', 70))
        await shot(env, page, 'home-update-4-error')
      })
    },
  },
  {
    name: 'desktop bypass: the terminal line copies to the clipboard with the engine address, and only while running',
    async run(env) {
      const address = '127.0.0.1:40123'
      const scenario = { stats: { address } }
      await withApp(env, { bridge: scenario, permissions: ['clipboard-read', 'clipboard-write'] }, async (page) => {
        const h = home(page)
        await h.tab('BYPASS').click()
        assert.equal(await page.getByTestId('shell-line').count(), 0)
        await h.dial.click({ force: true })
        await textIs(h.status, 'UNBLOCKED')
        const line = page.getByTestId('shell-line')
        await line.waitFor()
        const want =
          `export ALL_PROXY=socks5h://${address} all_proxy=socks5h://${address} HTTPS_PROXY=http://${address} ` +
          `https_proxy=http://${address} HTTP_PROXY=http://${address} http_proxy=http://${address}`
        assert.equal(await text(line.locator('p').last()), want)
        await page.evaluate(() => navigator.clipboard.writeText('something else'))
        const copy = page.getByRole('button', { name: 'Copy the terminal line' })
        await copy.click()
        await until(async () => (await page.evaluate(() => navigator.clipboard.readText())) === want, 'the line on the clipboard')
        await textIs(copy, 'COPIED')
        await shot(env, page, 'home-bypass-terminal-line')
        await textIs(copy, 'COPY', 3000)

        await h.dial.click({ force: true })
        await textIs(h.status, 'FILTERED')
        assert.equal(await page.getByTestId('shell-line').count(), 0)
      })
    },
  },
]
