// Desktop mode: a fake bridge injected before the page loads, answering like the shell.
import assert from 'node:assert/strict'
import { bridgeCalls, colourIs, css, home, release, shot, text, textIs, until, withApp } from './helpers.mjs'

const portTaken = 'cannot bind 127.0.0.1:18080: Address already in use'
const proxyFailure = 'cannot apply the desktop proxy: gsettings exited with status 1'

const error = 'rgb(244, 127, 139)'
const accent = 'rgb(242, 107, 122)'

/** A new install opens in the bypass, off. */
async function toBypass(page) {
  assert.equal(await home(page).tab('BYPASS').getAttribute('aria-selected'), 'true')
  await textIs(home(page).status, 'OFF')
}

export default [
  {
    name: 'desktop bypass: start, status from what the engine saw, proxy box, live figures, stop',
    async run(env) {
      const idle = { connections: 0, okSites: 0, bytesUp: 0, bytesDown: 0, active: 0 }
      await withApp(env, { bridge: { gates: ['start'], stats: idle } }, async (page) => {
        const h = home(page)
        await toBypass(page)
        await textIs(h.subline, 'start the bypass to get past your provider’s filter')
        const panel = page.getByTestId('bypass-panel')
        // Inside the shell with the engine stopped: the four lines, the strategy row, the Sites link, no proxy box.
        assert.equal(await panel.locator('ul li').count(), 4)
        assert.doesNotMatch(await text(panel), /preview|PROXY/)
        assert.equal(await text(h.dial), 'START BYPASS\n00:00')
        await shot(env, page, 'home-bypass-1-off')

        await h.dial.click({ force: true })
        await textIs(h.status, 'STARTING')
        await textIs(h.subline, 'opening the local proxy')
        assert.equal(await text(h.dial), 'CANCEL\n· · ·')
        await shot(env, page, 'home-bypass-2-connecting')
        await release(page, 'start')
        // Running, nothing tried: neither a success nor a block is claimed.
        await textIs(h.status, 'READY')
        await textIs(h.subline, 'running · no site has answered or failed yet')
        assert.match(await text(h.dial), /^STOP BYPASS\n00:0[01]$/)
        const calls = (await bridgeCalls(page)).filter((c) => c.startsWith('bypass_'))
        // A look for an engine the shell started at launch, then the start and its first refresh: no stop.
        assert.deepEqual(calls.slice(0, 3), ['bypass_stats', 'bypass_start', 'bypass_stats'])
        const startArgs = await page.evaluate(() => window.__bridge.calls.find((c) => c.cmd === 'bypass_start').args)
        assert.deepEqual(startArgs, {
          config: {
            port: 18080, strategy: 'auto', splitDelayMs: 8, doh: true, systemProxy: true,
            dohServers: [
              'https://cloudflare-dns.com/dns-query', 'https://dns.quad9.net/dns-query',
              'https://dns.google/dns-query', 'https://dns.adguard-dns.com/dns-query',
            ],
          },
        })

        // Traffic: speeds from the change between polls, connections open now, totals beside.
        await page.evaluate(() =>
          Object.assign(window.__bridge.stats, { connections: 3, okSites: 1, active: 2, bytesUp: 1300, bytesDown: 48230 }),
        )
        await textIs(h.status, 'WORKING', 2500)
        await textIs(h.subline, '1 site got through')
        const live = page.getByTestId('live')
        await page.evaluate(() => {
          const s = window.__bridge.stats
          window.__grow = setInterval(() => Object.assign(s, { bytesUp: s.bytesUp + 10_240, bytesDown: s.bytesDown + 102_400 }), 100)
        })
        await until(async () => /↑ \d+(\.\d)? KiB\/s/.test(await text(live)) && /↓ \d+(\.\d)? KiB\/s/.test(await text(live)), 'speeds in KiB/s', 4000)
        await page.evaluate(() => clearInterval(window.__grow))
        assert.match(await text(live), /2 open now/)
        await page.evaluate(() => Object.assign(window.__bridge.stats, { okSites: 3 }))
        await textIs(h.subline, '3 sites got through', 2500)

        const box = page.getByTestId('proxy-box')
        await box.waitFor()
        assert.match(await text(box), /^SYSTEM PROXY — APPLIED\s+COPY\s+socks5h:\/\/127\.0\.0\.1:18080/)
        assert.match(await text(box), /Set as your desktop proxy — browsers and anything honouring it are covered, and it is put back when you stop\. Apps that ignore it need the address above\./)
        const counters = page.getByTestId('counters')
        await shot(env, page, 'home-bypass-3-on-applied')

        // Failures appear once above zero; with some sites through, the latest reason in words and the engine's text.
        await page.evaluate(() =>
          Object.assign(window.__bridge.stats, {
            connections: 4, failures: 2, bytesUp: 1300, bytesDown: 2097152, refused: 1,
            lastError: 'video.example: reset right after the ClientHello', lastErrorCause: 'reset',
          }),
        )
        await until(async () => (await counters.locator('span').allInnerTexts()).includes('2 failed'), 'the failures counter', 2500)
        assert.deepEqual(await counters.locator('span').allInnerTexts(), [
          '4 conns', '1 split', '↑ 1.3 KiB total', '↓ 2.0 MiB total', '2 failed', '1 turned away (too many at once)',
        ])
        await colourIs(counters.getByText('2 failed'), error)
        await textIs(h.status, 'PARTIAL')
        await textIs(h.subline, '3 sites got through · latest failure: connection reset right away — likely blocked')
        await textIs(page.getByTestId('last-error'), 'video.example: reset right after the ClientHello')

        await page.getByRole('button', { name: 'SHOW DETAIL' }).click()
        const grid = page.getByTestId('expert-grid').locator('dl > div')
        assert.deepEqual((await grid.allInnerTexts()).map((t) => t.replace(/\s+/g, ' ')), [
          'YOUR ADDRESS unchanged — the bypass hides nothing', 'TRANSPORT split@auto · local', 'DNS DoH · cloudflare-dns.com and 3 more',
        ])

        await h.dial.click({ force: true })
        await textIs(h.status, 'OFF')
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
        await colourIs(box.getByText(proxyFailure), error)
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
        await textIs(h.status, 'OFF')
        await colourIs(h.subline, error)
        assert.equal(await page.getByTestId('proxy-box').count(), 0)
        // A taken port is no dead end: the way to another one is right there.
        await textIs(page.getByTestId('port-help'), 'Choose another port in Settings')
        await shot(env, page, 'home-bypass-5-port-taken')
        // The error stays until the next press.
        await page.waitForTimeout(1200)
        await textIs(h.subline, portTaken)
        await page.getByTestId('port-help').click()
        await page.getByTestId('settings').waitFor()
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
        await textIs(h.status, 'STARTING')
        const tunnel = h.tab('TUNNEL')
        assert.equal(await tunnel.getAttribute('aria-disabled'), 'true')
        assert.equal(await css(tunnel, 'cursor'), 'not-allowed')
        await tunnel.click({ force: true }) // aria-disabled, yet it reacts
        await page.getByText('Turn the bypass off first — the tunnel replaces it.').waitFor()
        assert.equal(await h.tab('BYPASS').getAttribute('aria-selected'), 'true')

        await h.dial.click({ force: true })
        await textIs(h.status, 'OFF')
        assert.equal(await tunnel.getAttribute('aria-disabled'), null)
        const before = (await bridgeCalls(page)).filter((c) => c === 'bypass_stop').length
        await release(page, 'start')
        await until(
          async () => (await bridgeCalls(page)).filter((c) => c === 'bypass_stop').length === before + 1,
          'the late start to be stopped',
        )
        await textIs(h.status, 'OFF')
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
        await colourIs(line, accent)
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
        // In the line's quiet colour, the one it has when nothing is to be said.
        const quiet = await page.evaluate(() => {
          const probe = document.createElement('span')
          probe.style.color = 'var(--qorv-faint)'
          document.body.append(probe)
          const color = getComputedStyle(probe).color
          probe.remove()
          return color
        })
        await colourIs(line, quiet)
        assert.equal(await line.getAttribute('title'), 'click to check for updates')
        await line.click()
        await textIs(line, 'v0.1.0 · update check failed')
        assert.equal(await line.getAttribute('title'), 'click to check for updates')
        // Its tone, not the hover's: the pointer leaves the line first.
        await page.mouse.move(0, 0)
        await colourIs(line, error)
        await shot(env, page, 'home-update-4-error')
      })
    },
  },
  {
    name: 'desktop bypass: both COPY buttons say they copied; the terminal line keeps local names direct',
    async run(env) {
      const address = '127.0.0.1:40123'
      const scenario = { stats: { address } }
      await withApp(env, { bridge: scenario, permissions: ['clipboard-read', 'clipboard-write'] }, async (page) => {
        const h = home(page)
        assert.equal(await page.getByTestId('shell-line').count(), 0)
        await h.dial.click({ force: true })
        await textIs(h.status, 'WORKING')
        const line = page.getByTestId('shell-line')
        await line.waitFor()
        const local = 'localhost,127.0.0.0/8,::1'
        const want =
          `export ALL_PROXY=socks5h://${address} all_proxy=socks5h://${address} HTTPS_PROXY=http://${address} ` +
          `https_proxy=http://${address} HTTP_PROXY=http://${address} http_proxy=http://${address} ` +
          `NO_PROXY=${local} no_proxy=${local}`
        assert.equal(await text(line.locator('p').last()), want)
        await page.evaluate(() => navigator.clipboard.writeText('something else'))
        const copy = page.getByRole('button', { name: 'Copy the terminal line' })
        await copy.click()
        await until(async () => (await page.evaluate(() => navigator.clipboard.readText())) === want, 'the line on the clipboard')
        await textIs(copy, 'COPIED')
        await shot(env, page, 'home-bypass-terminal-line')
        await textIs(copy, 'COPY', 3000)

        const copyAddress = page.getByTestId('copy-address')
        await copyAddress.click()
        await until(
          async () => (await page.evaluate(() => navigator.clipboard.readText())) === `socks5h://${address}`,
          'the address on the clipboard',
        )
        await textIs(copyAddress, 'COPIED')

        await h.dial.click({ force: true })
        await textIs(h.status, 'OFF')
        assert.equal(await page.getByTestId('shell-line').count(), 0)
      })
    },
  },
  {
    name: 'desktop panic: says what it does, wipes the key, then asks the shell to forget the sites and failures and exit',
    async run(env) {
      const scenario = {
        sites: [{ site: 'open.example', strategy: 'oob', lastSuccess: Date.now(), blocked: 0 }],
        failures: [{ site: 'news.example', port: 443, step: 'hello', reason: 'news.example: reset right after the ClientHello', cause: 'reset', time: Date.now(), strategy: 'auto', tries: [] }],
      }
      await withApp(env, { bridge: scenario }, async (page) => {
        await home(page).dial.click({ force: true })
        await textIs(home(page).status, 'WORKING')
        await page.getByTestId('identity-trigger').click()
        await page.getByRole('menuitem', { name: /Panic mode/ }).click()
        const dialog = page.getByRole('dialog', { name: 'Panic mode' })
        await dialog.waitFor()
        assert.equal(
          (await text(dialog.getByTestId('panic-text'))).replace(/\s+/g, ' '),
          'Stops the bypass and puts your desktop proxy back, forgets every site Halvane remembered and every failure it saw, unlinks rvn·0a1b2c from this device, then closes Halvane. Nothing is recoverable.',
        )
        await dialog.getByRole('button', { name: 'WIPE NOW' }).click()
        await until(() => page.evaluate(() => window.__bridge.panicked), 'the panic command')
        assert.equal(await page.evaluate(() => localStorage.getItem('halvane.identity')), null, 'the key went first')
        const calls = await bridgeCalls(page)
        assert.equal(calls.at(-1), 'panic')
        assert.deepEqual(await page.evaluate(() => [window.__bridge.sites, window.__bridge.failures]), [[], []])
      })
    },
  },
]
