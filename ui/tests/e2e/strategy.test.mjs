// The STRATEGY row of the bypass panel: picking, persistence, keyboard, and
// what the start sends (desktop mode with the fake bridge).
import assert from 'node:assert/strict'
import { css, home, release, shot, text, textIs, withApp } from './helpers.mjs'

const storedConfig = (page) => page.evaluate(() => JSON.parse(localStorage.getItem('halvane.bypass.config')))
const row = (page) => page.getByTestId('strategy-row')
const option = (page, name) => row(page).getByRole('radio', { name: new RegExp(`^${name}\\b`) })
const checked = (page) => row(page).locator('[role=radio][aria-checked=true]').allInnerTexts()

async function showStrategies(page) {
  await home(page).tab('BYPASS').click()
  await textIs(home(page).status, 'FILTERED')
  assert.equal(await row(page).count(), 0, 'the row shows only with the detail')
  await page.getByRole('button', { name: 'SHOW DETAIL' }).click()
  await row(page).waitFor()
}

export default [
  {
    name: 'strategy: four choices with their lines, pick, persist across reload',
    async run(env) {
      await withApp(env, {}, async (page) => {
        await showStrategies(page)
        const radios = row(page).getByRole('radio')
        assert.deepEqual(await radios.allInnerTexts(), [
          'sni-middle\ncut inside the server name',
          'sni-start\ncut where the name starts',
          'fixed\ncut after the first bytes',
          'tls-record\ntwo TLS records — for inspectors that reassemble',
        ])
        assert.deepEqual(await checked(page), ['sni-middle\ncut inside the server name'])
        assert.equal(await text(row(page).locator('.qorv-kicker')), 'STRATEGY')
        assert.equal(await page.getByRole('radiogroup', { name: 'STRATEGY' }).count(), 1)
        // Nothing is stored until the user picks.
        assert.equal(await storedConfig(page), null)

        await option(page, 'tls-record').click()
        assert.equal(await option(page, 'tls-record').getAttribute('aria-checked'), 'true')
        assert.equal(await option(page, 'sni-middle').getAttribute('aria-checked'), 'false')
        assert.deepEqual(await storedConfig(page), {
          port: 18080, strategy: 'tls-record', splitDelayMs: 8, doh: true, systemProxy: true,
        })
        // The chosen segment in the accent, the others plain.
        const accent = await css(page.getByTestId('status'), 'color')
        assert.equal(await css(option(page, 'tls-record').locator('span').first(), 'color'), accent)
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
        await option(page, 'sni-middle').focus()
        // Only the checked segment is a Tab stop: the rest of the row is one step away.
        await page.keyboard.press('Shift+Tab')
        await page.keyboard.press('Tab')
        assert.equal(await page.evaluate(() => document.activeElement?.querySelector('span')?.textContent?.trim()), 'sni-middle')
        await page.keyboard.press('ArrowRight')
        await textIs(row(page).locator('[aria-checked=true] span').first(), 'sni-start')
        await page.keyboard.press('ArrowDown')
        await page.keyboard.press('ArrowDown')
        await textIs(row(page).locator('[aria-checked=true] span').first(), 'tls-record')
        assert.equal((await storedConfig(page)).strategy, 'tls-record')
        // Wraps round.
        await page.keyboard.press('ArrowRight')
        await textIs(row(page).locator('[aria-checked=true] span').first(), 'sni-middle')
        await page.keyboard.press('ArrowLeft')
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
        await textIs(h.status, 'PROBING')
        // Read-only already while the start is on its way.
        assert.equal(await option(page, 'fixed').isDisabled(), true)
        await release(page, 'start')
        await textIs(h.status, 'UNBLOCKED')
        const startArgs = await page.evaluate(() => window.__bridge.calls.find((c) => c.cmd === 'bypass_start').args)
        assert.deepEqual(startArgs, {
          config: { port: 18080, strategy: 'tls-record', splitDelayMs: 8, doh: true, systemProxy: true },
        })
        await page.getByTestId('proxy-box').waitFor()
        const grid = page.getByTestId('expert-grid').locator('dd')
        assert.equal((await grid.allInnerTexts())[2], 'split@tls-record · local')

        for (const name of ['sni-middle', 'sni-start', 'fixed', 'tls-record']) {
          assert.equal(await option(page, name).isDisabled(), true, `${name} while running`)
        }
        // A person can still click a disabled-looking segment: nothing changes.
        await option(page, 'fixed').click({ force: true })
        assert.deepEqual(await checked(page), ['tls-record\ntwo TLS records — for inspectors that reassemble'])
        assert.equal((await storedConfig(page)).strategy, 'tls-record')
        await shot(env, page, 'strategy-2-running')

        await h.dial.click({ force: true })
        await textIs(h.status, 'FILTERED')
        await option(page, 'fixed').click()
        assert.equal((await storedConfig(page)).strategy, 'fixed')
        await h.dial.click({ force: true })
        await textIs(h.status, 'UNBLOCKED')
        const starts = await page.evaluate(() =>
          window.__bridge.calls.filter((c) => c.cmd === 'bypass_start').map((c) => c.args.config.strategy),
        )
        assert.deepEqual(starts, ['tls-record', 'fixed'])
      })
    },
  },
]
