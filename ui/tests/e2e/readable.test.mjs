// Every screen, light and dark: no text below 12 px, every text run at least 4.5:1.
import assert from 'node:assert/strict'
import { home, shot, textIs, unreadable, withApp } from './helpers.mjs'

const now = Date.now()
const desktop = {
  stats: { failures: 2, okSites: 1, lastError: 'blocked.example: reset right after the ClientHello', lastErrorCause: 'reset' },
  sites: [
    { site: 'open.example', strategy: 'oob', lastSuccess: now - 60_000, blocked: 1, pin: 'oob' },
    { site: 'plain.example', strategy: 'sni-middle', lastSuccess: now, blocked: 0, pin: 'direct' },
  ],
  failures: [
    {
      site: 'blocked.example', port: 443, step: 'hello', reason: 'blocked.example: reset right after the ClientHello',
      cause: 'reset', time: now, strategy: 'sni-middle', tries: [],
    },
  ],
  siteTests: {
    'blocked.example': [
      { strategy: 'sni-middle', ok: false, ms: 12, reason: 'reset right after the ClientHello' },
      { strategy: 'tls-record', ok: true, ms: 31, reason: null },
    ],
  },
  takenPorts: [18080],
}

async function startBypass(page) {
  await home(page).dial.click({ force: true })
  await textIs(home(page).status, 'PARTIAL')
}

/** Each state to check: a name, how to open it, and what to do there. */
const states = [
  { name: 'onboarding intro', opts: { identity: null, path: '/onboarding' } },
  {
    name: 'onboarding key',
    opts: { identity: null, path: '/onboarding' },
    async go(page) {
      await page.getByTestId('primary').click()
      await page.locator('[data-step=key]').waitFor({ timeout: 4000 })
    },
  },
  {
    name: 'onboarding restore with a bad key',
    opts: { identity: null, path: '/onboarding' },
    async go(page) {
      await page.getByRole('button', { name: 'I already have a key' }).click()
      await page.locator('#ob-key-input').fill('nope')
      await page.keyboard.press('Enter')
      await page.getByText('That is not a Halvane key.').waitFor()
    },
  },
  {
    name: 'home, tunnel preview on with detail',
    opts: {},
    async go(page) {
      await home(page).tab('TUNNEL').click()
      await page.getByRole('button', { name: 'SHOW DETAIL' }).click()
      await home(page).dial.click({ force: true })
      await textIs(home(page).dial.locator('span').first(), 'END PREVIEW', 4000)
    },
  },
  { name: 'home, bypass in a browser', opts: {} },
  { name: 'home, tunnel preview off', opts: { tunnel: true } },
  {
    name: 'home, bypass running with failures and detail',
    opts: { bridge: desktop },
    async go(page) {
      await page.getByRole('button', { name: 'SHOW DETAIL' }).click()
      await startBypass(page)
    },
  },
  {
    name: 'home, identity menu open',
    opts: { bridge: desktop },
    async go(page) {
      await page.getByTestId('identity-trigger').click()
      await page.getByRole('menuitem', { name: /Panic mode/ }).waitFor()
    },
  },
  {
    name: 'panic dialog',
    opts: { bridge: desktop },
    async go(page) {
      await page.getByTestId('identity-trigger').click()
      await page.getByRole('menuitem', { name: /Panic mode/ }).click()
      await page.getByRole('dialog').waitFor()
    },
  },
  { name: 'nodes', opts: { path: '/nodes' } },
  { name: 'privacy', opts: { path: '/privacy' } },
  {
    name: 'sites with a test, failing and remembered sites',
    opts: { bridge: desktop },
    async go(page) {
      await startBypass(page)
      await page.getByTestId('sites-link').click()
      await page.getByTestId('test-host').fill('blocked.example')
      await page.getByTestId('test-run').click()
      await page.getByTestId('test-verdict').waitFor()
      await page.getByTestId('failing-row').waitFor()
    },
  },
  {
    name: 'settings with a taken port',
    opts: { bridge: desktop, path: '/settings' },
    async go(page) {
      await page.getByTestId('port-taken').waitFor()
    },
  },
]

export default [
  {
    name: 'readable: every screen, light and dark, has no text below 12 px or under 4.5:1 contrast',
    async run(env) {
      const found = []
      for (const colorScheme of ['dark', 'light']) {
        for (const s of states) {
          await withApp(env, { ...s.opts, colorScheme, viewport: { width: 400, height: 800 } }, async (page) => {
            await page.locator('main').waitFor()
            if (s.go) await s.go(page)
            for (const problem of await unreadable(page)) found.push(`${colorScheme} · ${s.name}: ${problem}`)
            if (s.name.startsWith('sites') || s.name.startsWith('home, bypass running')) {
              await shot(env, page, `readable-${colorScheme}-${s.name.split(/[ ,]+/).slice(0, 3).join('-')}`)
            }
          })
        }
      }
      assert.deepEqual(found, [], `unreadable text:\n${found.join('\n')}`)
    },
  },
  {
    name: 'readable: the check finds small and faint text',
    async run(env) {
      await withApp(env, {}, async (page) => {
        await page.evaluate(() => {
          const main = document.querySelector('main')
          main.insertAdjacentHTML(
            'beforeend',
            '<p id="small" style="font-size:10px">small</p><p id="faint" style="color:rgba(236,233,234,.3)">faint</p>',
          )
        })
        const problems = await unreadable(page)
        assert.equal(problems.length, 2, problems.join('\n'))
        assert.match(problems[0], /"small": 10 px/)
        assert.match(problems[1], /"faint": contrast [0-3]\.\d\d:1/)
      })
    },
  },
]
