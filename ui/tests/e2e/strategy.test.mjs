// The STRATEGY row of the bypass panel: picking, persistence, keyboard, and
// what the start sends (desktop mode with the fake bridge).
import assert from 'node:assert/strict'
import { colourIs, css, home, release, shot, text, textIs, until, withApp } from './helpers.mjs'

const storedConfig = (page) => page.evaluate(() => JSON.parse(localStorage.getItem('halvane.bypass.config')))
const row = (page) => page.getByTestId('strategy-row')
const option = (page, name) => row(page).getByRole('radio', { name: new RegExp(`^${name}\\b`) })
const checked = (page) => row(page).locator('[role=radio][aria-checked=true]').allInnerTexts()

const dohServers = [
  'https://cloudflare-dns.com/dns-query', 'https://dns.quad9.net/dns-query',
  'https://dns.google/dns-query', 'https://dns.adguard-dns.com/dns-query',
]
const config = (strategy) => ({ port: 18080, strategy, splitDelayMs: 8, doh: true, systemProxy: true, dohServers })

async function showStrategies(page) {
  await textIs(home(page).status, 'OFF')
  // In sight without the detail switch.
  assert.equal(await row(page).isVisible(), true)
  await page.getByRole('button', { name: 'SHOW DETAIL' }).click()
  await row(page).waitFor()
}

const whyText = 'set at start — stop the bypass to change it'
const shown = async (page) => Number(await css(page.getByTestId('strategy-why'), 'opacity')) === 1

export default [
  {
    name: 'strategy: eight choices with their lines, auto first, pick, persist across reload',
    async run(env) {
      await withApp(env, {}, async (page) => {
        await showStrategies(page)
        const radios = row(page).getByRole('radio')
        assert.deepEqual(await radios.allInnerTexts(), [
          'auto\ntries each way per site and remembers what works\nPICK IF UNSURE',
          'sni-middle\ncut inside the server name',
          'sni-start\ncut where the name starts',
          'fixed\ncut after the first bytes',
          'tls-record\ntwo TLS records — for inspectors that reassemble',
          'oob\none urgent byte at the cut — for inspectors that join records',
          'disorder\nfirst piece dies at the first router, then is resent',
          'decoy\na harmless copy goes first — for inspectors that see through the rest',
        ])
        // auto takes the whole first line; the others share lines two by two.
        const [autoBox, middleBox, startBox] = await Promise.all(
          ['auto', 'sni-middle', 'sni-start'].map((n) => option(page, n).boundingBox()),
        )
        assert.ok(autoBox.width > middleBox.width * 1.8, 'auto spans the row')
        assert.equal(Math.round(middleBox.y), Math.round(startBox.y))
        assert.ok(middleBox.y > autoBox.y + autoBox.height - 1)
        // A new install picks auto.
        assert.deepEqual(await checked(page), ['auto\ntries each way per site and remembers what works\nPICK IF UNSURE'])
        assert.equal(await text(row(page).locator('.qorv-kicker')), 'STRATEGY')
        assert.equal(await page.getByRole('radiogroup', { name: 'STRATEGY' }).count(), 1)
        // Nothing is stored until the user picks.
        assert.equal(await storedConfig(page), null)

        await option(page, 'tls-record').click()
        assert.equal(await option(page, 'tls-record').getAttribute('aria-checked'), 'true')
        assert.equal(await option(page, 'auto').getAttribute('aria-checked'), 'false')
        assert.deepEqual(await storedConfig(page), config('tls-record'))
        // The chosen segment in the accent, the others plain.
        const accent = await css(page.getByTestId('status'), 'color')
        await colourIs(option(page, 'tls-record').locator('span').first(), accent)
        assert.notEqual(await css(option(page, 'fixed').locator('span').first(), 'color'), accent)
        await shot(env, page, 'strategy-1-picked')

        await page.reload()
        await page.locator('#splash').waitFor({ state: 'detached' })
        await showStrategies(page)
        assert.deepEqual(await checked(page), ['tls-record\ntwo TLS records — for inspectors that reassemble'])
        assert.equal((await storedConfig(page)).strategy, 'tls-record')
      })
    },
  },
  {
    name: 'strategy: keyboard — Tab into the row, arrows move and choose, Space picks',
    async run(env) {
      await withApp(env, {}, async (page) => {
        await showStrategies(page)
        await option(page, 'auto').focus()
        // Only the checked segment is a Tab stop: the rest of the row is one step away.
        await page.keyboard.press('Shift+Tab')
        await page.keyboard.press('Tab')
        assert.equal(await page.evaluate(() => document.activeElement?.querySelector('span')?.textContent?.trim()), 'auto')
        await page.keyboard.press('ArrowRight')
        await textIs(row(page).locator('[aria-checked=true] span').first(), 'sni-middle')
        await page.keyboard.press('ArrowRight')
        await textIs(row(page).locator('[aria-checked=true] span').first(), 'sni-start')
        await page.keyboard.press('ArrowDown')
        await page.keyboard.press('ArrowDown')
        await textIs(row(page).locator('[aria-checked=true] span').first(), 'tls-record')
        assert.equal((await storedConfig(page)).strategy, 'tls-record')
        await page.keyboard.press('ArrowRight')
        await page.keyboard.press('ArrowRight')
        await textIs(row(page).locator('[aria-checked=true] span').first(), 'disorder')
        await page.keyboard.press('ArrowRight')
        await textIs(row(page).locator('[aria-checked=true] span').first(), 'decoy')
        // Wraps round, both ways.
        await page.keyboard.press('ArrowRight')
        await textIs(row(page).locator('[aria-checked=true] span').first(), 'auto')
        assert.equal((await storedConfig(page)).strategy, 'auto')
        await page.keyboard.press('ArrowLeft')
        await textIs(row(page).locator('[aria-checked=true] span').first(), 'decoy')
        await option(page, 'fixed').focus()
        await page.keyboard.press('Space')
        await textIs(row(page).locator('[aria-checked=true] span').first(), 'fixed')
        assert.equal((await storedConfig(page)).strategy, 'fixed')
      })
    },
  },
  {
    name: 'strategy: read-only while the engine runs, the start sends the chosen one, TRANSPORT names it',
    async run(env) {
      await withApp(env, { bridge: { gates: ['start'] } }, async (page) => {
        const h = home(page)
        await showStrategies(page)
        await option(page, 'tls-record').click()
        await h.dial.click({ force: true })
        await textIs(h.status, 'STARTING')
        // Read-only already while the start is on its way.
        assert.equal(await option(page, 'fixed').isDisabled(), true)
        await release(page, 'start')
        await textIs(h.status, 'WORKING')
        const startArgs = await page.evaluate(() => window.__bridge.calls.find((c) => c.cmd === 'bypass_start').args)
        assert.deepEqual(startArgs, { config: config('tls-record') })
        // The settings file has it too, for a start at launch.
        assert.equal(await page.evaluate(() => window.__bridge.settings.bypass.strategy), 'tls-record')
        await page.getByTestId('proxy-box').waitFor()
        const grid = page.getByTestId('expert-grid').locator('dd')
        assert.equal((await grid.allInnerTexts())[1], 'split@tls-record · local')

        const names = ['auto', 'sni-middle', 'sni-start', 'fixed', 'tls-record', 'oob', 'disorder', 'decoy']
        for (const name of names) {
          assert.equal(await option(page, name).isDisabled(), true, `${name} while running`)
          // Dimmed, except the one in use, once the fade has run.
          const inUse = name === 'tls-record'
          await until(
            async () => {
              const opacity = Number(await css(option(page, name), 'opacity'))
              return inUse ? opacity === 1 : opacity < 0.5
            },
            inUse ? `${name} at full opacity` : `${name} dimmed below 0.5`,
            2000,
          )
        }
        // A person can still click a disabled-looking segment: nothing changes.
        await option(page, 'fixed').click({ force: true })
        assert.deepEqual(await checked(page), ['tls-record\ntwo TLS records — for inspectors that reassemble'])
        assert.equal((await storedConfig(page)).strategy, 'tls-record')
        await shot(env, page, 'strategy-2-running')

        await h.dial.click({ force: true })
        await textIs(h.status, 'OFF')
        for (const name of names) {
          await until(async () => (await css(option(page, name), 'opacity')) === '1', `${name} undimmed when stopped`)
        }
        assert.equal(await page.getByTestId('strategy-why').count(), 0)
        assert.equal(await row(page).getAttribute('tabindex'), null)
        await option(page, 'fixed').click()
        assert.equal((await storedConfig(page)).strategy, 'fixed')
        await h.dial.click({ force: true })
        await textIs(h.status, 'WORKING')
        const starts = await page.evaluate(() =>
          window.__bridge.calls.filter((c) => c.cmd === 'bypass_start').map((c) => c.args.config.strategy),
        )
        assert.deepEqual(starts, ['tls-record', 'fixed'])
      })
    },
  },
  {
    name: 'strategy: while running the row says why it cannot change, on hover and on keyboard focus',
    async run(env) {
      await withApp(env, { bridge: {} }, async (page) => {
        const h = home(page)
        await showStrategies(page)
        await h.dial.click({ force: true })
        await textIs(h.status, 'WORKING')
        const why = page.getByTestId('strategy-why')
        await textIs(why, whyText)
        // Named as the row's description, for a screen reader too.
        const described = await row(page).getAttribute('aria-describedby')
        assert.equal(await text(page.locator(`[id="${described}"]`)), whyText)
        await page.mouse.move(0, 0)
        await page.waitForTimeout(250)
        assert.equal(await shown(page), false, 'hidden until asked')

        await option(page, 'oob').hover({ force: true })
        await until(() => shown(page), 'the reason on hover')
        await shot(env, page, 'strategy-3-why')
        await page.mouse.move(0, 0)
        await until(async () => !(await shown(page)), 'the reason gone after the hover')

        // The disabled segments take no focus, so the row itself is the Tab stop that tells.
        await page.getByRole('button', { name: 'HIDE DETAIL' }).focus()
        await page.keyboard.press('Tab')
        assert.equal(await page.evaluate(() => document.activeElement?.dataset.testid), 'strategy-row')
        await until(() => shown(page), 'the reason on focus')
      })
    },
  },
]
