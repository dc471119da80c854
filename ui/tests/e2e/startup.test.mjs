// The "Start at login" switch on the privacy screen (desktop mode with the fake bridge).
import assert from 'node:assert/strict'
import { release, shot, text, textIs, until, withApp } from './helpers.mjs'

const toggle = (page) => page.getByRole('switch', { name: 'Start at login' })
const setCalls = (page) =>
  page.evaluate(() => window.__bridge.calls.filter((c) => c.cmd === 'autostart_set').map((c) => c.args))

export default [
  {
    name: 'start at login: reads the entry, pending while the shell writes, switches off again',
    async run(env) {
      await withApp(env, { path: '/privacy', bridge: { gates: ['autostart'] } }, async (page) => {
        const section = page.getByTestId('startup')
        await section.waitFor()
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
        await shot(env, page, 'privacy-start-at-login')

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
      await withApp(env, { path: '/privacy', bridge: { autostart: true, autostartError: refusal } }, async (page) => {
        await page.getByTestId('startup').waitFor()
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
      await withApp(env, { path: '/privacy' }, async (page) => {
        await page.getByTestId('privacy').waitFor()
        await page.getByRole('switch').first().waitFor()
        assert.equal(await page.getByTestId('startup').count(), 0)
        assert.equal(await toggle(page).count(), 0)
      })
    },
  },
]
