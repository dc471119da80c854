// The Sites screen: the engine's remembered sites, forgetting them, and what
// shows when there are none.
import assert from 'node:assert/strict'
import { bridgeCalls, home, shot, text, textIs, until, withApp } from './helpers.mjs'

const minute = 60_000
const scale = ['9px', '10px', '11px', '12px', '13px', '14px', '17px', '31px']

function rememberedSites() {
  const now = Date.now()
  return [
    { site: 'blocked.example', strategy: 'oob', lastSuccess: now - 5 * minute, blocked: 0 },
    { site: 'video.example', strategy: 'tls-record', lastSuccess: now - 3 * 60 * minute, blocked: 2 },
    { site: 'new.example', strategy: 'disorder', lastSuccess: null, blocked: 1 },
  ]
}

const rows = (page) => page.getByTestId('site-row')
const rowTexts = async (page) =>
  (await rows(page).allInnerTexts()).map((t) => t.trim().split('\n').map((l) => l.trim()).filter(Boolean).join(' | '))
const meta = (page) => page.getByTestId('header-meta')

async function openSites(page) {
  await home(page).tab('BYPASS').click()
  await textIs(home(page).status, 'FILTERED')
  await page.getByRole('button', { name: 'SHOW DETAIL' }).click()
  await page.getByTestId('sites-link').click()
  await page.getByTestId('sites').waitFor()
  assert.equal(await text(page.locator('main h1')), 'Sites')
}

/** Font sizes of every element on the screen that shows text of its own. */
const fontSizes = (page) =>
  page.evaluate(() => {
    const sizes = new Set()
    for (const el of document.querySelectorAll('main *')) {
      const own = [...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim())
      if (own) sizes.add(getComputedStyle(el).fontSize)
    }
    return [...sizes]
  })

export default [
  {
    name: 'sites: the list in engine order, forget one, forget all, then the empty state',
    async run(env) {
      const scenario = { sites: rememberedSites(), stats: { autoSites: 3, autoStrategy: 'oob' } }
      await withApp(env, { bridge: scenario }, async (page) => {
        await home(page).tab('BYPASS').click()
        await page.getByRole('button', { name: 'SHOW DETAIL' }).click()
        await page.getByTestId('strategy-row').getByRole('radio', { name: /^auto\b/ }).click()
        await home(page).dial.click({ force: true })
        await textIs(home(page).status, 'UNBLOCKED')
        // TRANSPORT names auto and the strategy that got the last site through.
        const grid = page.getByTestId('expert-grid').locator('dd')
        await until(async () => (await grid.allInnerTexts())[2] === 'split@auto→oob · local', 'TRANSPORT with auto')
        await textIs(page.getByTestId('sites-link'), 'REMEMBERED SITES\n3 ›')

        await page.getByTestId('sites-link').click()
        await page.getByTestId('sites').waitFor()
        await textIs(meta(page), '3 REMEMBERED')
        assert.deepEqual(await rowTexts(page), [
          'blocked.example | oob | 5 min ago',
          'video.example | tls-record | 3 h ago | 2 blocked',
          'new.example | disorder | never | 1 blocked',
        ])
        for (const size of await fontSizes(page)) assert.ok(scale.includes(size), `font size ${size} is off the scale`)
        await shot(env, page, 'sites-1-list')

        await page.getByRole('button', { name: 'Forget video.example' }).click()
        await until(async () => (await rows(page).count()) === 2, 'two rows left')
        assert.deepEqual(await rowTexts(page), ['blocked.example | oob | 5 min ago', 'new.example | disorder | never | 1 blocked'])
        await textIs(meta(page), '2 REMEMBERED')
        const forgets = await page.evaluate(() =>
          window.__bridge.calls.filter((c) => c.cmd === 'bypass_forget_site').map((c) => c.args),
        )
        assert.deepEqual(forgets, [{ site: 'video.example' }])

        await page.getByRole('button', { name: 'FORGET ALL' }).click()
        await page.getByTestId('sites-empty').waitFor()
        assert.equal(await rows(page).count(), 0)
        assert.equal(await meta(page).count(), 0)
        assert.equal(await page.getByRole('button', { name: 'FORGET ALL' }).count(), 0)
        const all = await page.evaluate(() =>
          window.__bridge.calls.filter((c) => c.cmd === 'bypass_forget_site').map((c) => c.args),
        )
        assert.deepEqual(all, [{ site: 'video.example' }, { site: null }])
        // Each forget is followed by a fresh read of the table.
        const calls = await bridgeCalls(page)
        const last = calls.lastIndexOf('bypass_forget_site')
        assert.ok(calls.indexOf('bypass_sites', last) > last, 'the table is read again after forget all')
        await shot(env, page, 'sites-2-empty')

        // Back home the engine still runs, and the link counts no sites.
        await page.getByRole('button', { name: '‹ BACK' }).click()
        await textIs(home(page).status, 'UNBLOCKED')
        await textIs(page.getByTestId('sites-link'), 'REMEMBERED SITES\n›')
      })
    },
  },
  {
    name: 'sites: what shows with no sites — in the app, in a browser, and when the read fails',
    async run(env) {
      const cases = [
        {
          name: 'desktop, nothing remembered',
          bridge: {},
          empty: 'Start the bypass with auto and open a site: the way that gets it through shows here.',
          error: null,
        },
        {
          name: 'browser preview',
          bridge: undefined,
          empty: 'The bypass engine runs in the desktop app — in a browser this screen is a preview.',
          error: null,
        },
        {
          name: 'failed read',
          bridge: { sitesError: 'cannot read remembered sites: permission denied' },
          empty: null,
          error: 'cannot read remembered sites: permission denied',
        },
      ]
      for (const c of cases) {
        await withApp(env, { bridge: c.bridge }, async (page) => {
          await openSites(page)
          const empty = page.getByTestId('sites-empty')
          const error = page.getByTestId('sites-error')
          if (c.empty) {
            await empty.waitFor()
            assert.equal(await text(empty), `No sites remembered yet\n\n${c.empty}`, c.name)
          } else {
            await error.waitFor()
            assert.equal(await empty.count(), 0, `${c.name}: no empty state over an error`)
          }
          assert.equal(await error.count(), c.error ? 1 : 0, c.name)
          if (c.error) assert.equal(await text(error), c.error)
          assert.equal(await rows(page).count(), 0, c.name)
          assert.equal(await page.getByRole('button', { name: 'FORGET ALL' }).count(), 0, c.name)
        })
      }
    },
  },
]
