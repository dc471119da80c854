// The Apps screen: installed applications, opening one through Halvane (the
// engine started first when it is off), the covered programs with their
// counters, and what shows in a browser or when a start fails.
import assert from 'node:assert/strict'
import { bridgeCalls, home, shot, text, textIs, until, withApp } from './helpers.mjs'

// A one-pixel PNG: the list shows the icon the shell drew.
const icon = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg=='
const installed = [
  { id: 'org.example.Chat.desktop', name: 'Chat', icon, command: ['chat-app'] },
  { id: 'game.desktop', name: 'Game', icon: null, command: ['/opt/game/run', '--windowed'] },
  { id: 'mail.desktop', name: 'Mail', icon, command: ['mail'] },
]

const appRows = (page) => page.getByTestId('app-row')
const coveredTexts = async (page) =>
  (await page.getByTestId('covered-row').allInnerTexts()).map((t) => t.trim().split('\n').map((l) => l.trim()).filter(Boolean).join(' | '))

async function openApps(page) {
  await home(page).tab('BYPASS').click()
  await page.getByTestId('apps-link').click()
  await page.getByTestId('apps').waitFor()
  assert.equal(await text(page.locator('main h1')), 'Apps')
}

export default [
  {
    name: 'apps: the list, opening one starts the engine first, the covered programs and their counters',
    async run(env) {
      const covered = [
        { pid: 3001, command: ['/usr/bin/curl', '-s', 'https://x.test'], started: 1, connections: 4, bytesUp: 2048, bytesDown: 3 * 1024 * 1024 },
      ]
      await withApp(env, { bridge: { apps: installed, covered } }, async (page) => {
        await openApps(page)
        await until(async () => (await appRows(page).count()) === 3, 'three apps')
        assert.deepEqual(await page.getByTestId('app-name').allInnerTexts(), ['Chat', 'Game', 'Mail'])
        assert.equal(await page.getByTestId('app-icon').count(), 2, 'an app without an icon shows the stand-in')
        // A program started from a terminal has no entry: it shows by its program's name.
        assert.deepEqual(await coveredTexts(page), ['curl | 4 conn · ↑ 2.0 KiB · ↓ 3.0 MiB'])
        await textIs(page.getByTestId('header-meta'), '1 COVERED')

        await page.getByRole('searchbox', { name: 'Find an app' }).fill('ga')
        assert.deepEqual(await page.getByTestId('app-name').allInnerTexts(), ['Game'])
        await shot(env, page, 'apps-1-list')

        // The engine is off: opening starts it with the saved configuration, then the app.
        await page.getByRole('button', { name: 'Open Game through Halvane' }).click()
        await until(async () => (await page.getByTestId('covered-row').count()) === 2, 'the opened app is listed')
        const calls = await bridgeCalls(page)
        assert.ok(calls.indexOf('bypass_start') >= 0, 'the engine was started')
        assert.ok(calls.indexOf('bypass_start') < calls.indexOf('apps_open'), 'before the app')
        const opens = await page.evaluate(() => window.__bridge.calls.filter((c) => c.cmd === 'apps_open').map((c) => c.args))
        assert.deepEqual(opens, [{ id: 'game.desktop' }])
        assert.deepEqual((await coveredTexts(page))[1], 'Game | 0 conn · ↑ 0 B · ↓ 0 B')
        await textIs(page.getByTestId('header-meta'), '2 COVERED')

        // The counters follow the shell's while the screen is open.
        await page.evaluate(() => Object.assign(window.__bridge.covered[1], { connections: 7, bytesDown: 5000 }))
        await until(async () => (await coveredTexts(page))[1] === 'Game | 7 conn · ↑ 0 B · ↓ 4.9 KiB', 'counters move')

        // A second open does not start the engine again.
        await page.getByRole('searchbox', { name: 'Find an app' }).fill('')
        await page.getByRole('button', { name: 'Open Chat through Halvane' }).click()
        await until(async () => (await page.getByTestId('covered-row').count()) === 3, 'the second app is listed')
        assert.equal((await bridgeCalls(page)).filter((c) => c === 'bypass_start').length, 1)
        await shot(env, page, 'apps-2-covered')

        await page.getByRole('button', { name: '‹ BACK' }).click()
        await textIs(home(page).status, 'WORKING')
      })
    },
  },
  {
    name: 'apps: a failed start, an engine that will not start, none installed, and the browser preview',
    async run(env) {
      const cases = [
        {
          name: 'launcher failed',
          bridge: { apps: installed, openError: 'cannot open Chat through Halvane: the launcher failed' },
          click: 'Open Chat through Halvane',
          error: 'cannot open Chat through Halvane: the launcher failed',
          opened: true,
        },
        {
          name: 'engine refused',
          bridge: { apps: installed, startError: 'cannot bind 127.0.0.1:18080: Address already in use' },
          click: 'Open Chat through Halvane',
          error: 'cannot bind 127.0.0.1:18080: Address already in use',
          opened: false,
        },
        { name: 'none installed', bridge: {}, empty: 'No applications found\n\nApplications installed for this desktop show here.' },
        {
          name: 'browser',
          bridge: undefined,
          empty: 'Apps open in the desktop app\n\nHalvane starts apps on this computer — in a browser this screen is a preview.',
        },
      ]
      for (const c of cases) {
        await withApp(env, { bridge: c.bridge }, async (page) => {
          await openApps(page)
          if (c.empty) {
            await page.getByTestId('apps-empty').waitFor()
            assert.equal(await text(page.getByTestId('apps-empty')), c.empty, c.name)
            assert.equal(await appRows(page).count(), 0, c.name)
            return
          }
          await until(async () => (await appRows(page).count()) === 3, `${c.name}: the list`)
          await page.getByRole('button', { name: c.click }).click()
          await textIs(page.getByTestId('apps-error'), c.error)
          const calls = await bridgeCalls(page)
          assert.equal(calls.includes('apps_open'), c.opened, `${c.name}: apps_open asked`)
          assert.equal(await page.getByTestId('covered-row').count(), 0, c.name)
          // The buttons are usable again.
          assert.equal(await page.getByRole('button', { name: c.click }).isEnabled(), true, c.name)
        })
      }
    },
  },
]
