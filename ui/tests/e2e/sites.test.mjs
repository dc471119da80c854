// The Sites screen: testing a site, failing sites beside the working ones,
// pinning a way or leaving a site alone, forgetting, and what shows when there are none.
import assert from 'node:assert/strict'
import { bridgeCalls, home, release, shot, text, textIs, until, withApp } from './helpers.mjs'

const minute = 60_000
const scale = ['12px', '12.5px', '13px', '14px', '15px', '17px', '31px']

function rememberedSites() {
  const now = Date.now()
  return [
    { site: 'blocked.example', strategy: 'oob', lastSuccess: now - 5 * minute, blocked: 0 },
    { site: 'video.example', strategy: 'tls-record', lastSuccess: now - 3 * 60 * minute, blocked: 2 },
    { site: 'new.example', strategy: 'disorder', lastSuccess: null, blocked: 1 },
  ]
}

const rows = (page) => page.getByTestId('site-row')
// A row's way chooser, as innerText reads a select: every choice.
const pinChoices = 'auto decides | sni-middle | sni-start | fixed | tls-record | oob | disorder | decoy | decoy-md5 | decoy-ttl | leave alone'
const rowTexts = async (page) =>
  (await rows(page).allInnerTexts()).map((t) => t.trim().split('\n').map((l) => l.trim()).filter(Boolean).join(' | '))
const meta = (page) => page.getByTestId('header-meta')

async function openSites(page) {
  await textIs(home(page).status, 'OFF')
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
        await page.getByRole('button', { name: 'SHOW DETAIL' }).click()
        await home(page).dial.click({ force: true })
        await textIs(home(page).status, 'WORKING')
        // TRANSPORT names auto and the strategy that got the last site through.
        const grid = page.getByTestId('expert-grid').locator('dd')
        await until(async () => (await grid.allInnerTexts())[1] === 'split@auto→oob · local', 'TRANSPORT with auto')
        await textIs(page.getByTestId('sites-link'), 'SITES — TEST, FIX, REMEMBERED\n3 ›')

        await page.getByTestId('sites-link').click()
        await page.getByTestId('sites').waitFor()
        await textIs(meta(page), '3 REMEMBERED')
        assert.deepEqual(await rowTexts(page), [
          'blocked.example | oob | 5 min ago',
          'video.example | tls-record | 3 h ago | 2 blocked',
          'new.example | disorder | never | 1 blocked',
        ].map((t) => `${t} | ${pinChoices}`))
        for (const size of await fontSizes(page)) assert.ok(scale.includes(size), `font size ${size} is off the scale`)
        await shot(env, page, 'sites-1-list')

        await page.getByRole('button', { name: 'Forget video.example' }).click()
        await until(async () => (await rows(page).count()) === 2, 'two rows left')
        assert.deepEqual(await rowTexts(page), [
          `blocked.example | oob | 5 min ago | ${pinChoices}`,
          `new.example | disorder | never | 1 blocked | ${pinChoices}`,
        ])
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
        await textIs(home(page).status, 'WORKING')
        await textIs(page.getByTestId('sites-link'), 'SITES — TEST, FIX, REMEMBERED\n›')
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
  {
    name: 'sites: test a site — each strategy as it ends, the one that got through, and pin it',
    async run(env) {
      const tries = [
        { strategy: 'sni-middle', ok: false, ms: 1502, reason: 'blocked.example: no answer to the ClientHello within 1500 ms' },
        { strategy: 'tls-record', ok: false, ms: 3, reason: 'blocked.example: reset right after the ClientHello' },
        { strategy: 'oob', ok: true, ms: 41, reason: null },
      ]
      const scenario = { gates: ['try-0', 'try-1', 'try-2'], siteTests: { 'blocked.example': tries } }
      await withApp(env, { bridge: scenario }, async (page) => {
        await openSites(page)
        const run = page.getByTestId('test-run')
        // The test goes through the engine: not before it runs.
        await textIs(page.getByTestId('test-note'), 'Start the bypass first — the test goes through the engine.')
        assert.equal(await run.isDisabled(), true)
        await page.getByRole('button', { name: '‹ BACK' }).click()
        await home(page).dial.click({ force: true })
        await textIs(home(page).status, 'WORKING')
        await page.getByTestId('sites-link').click()

        const host = page.getByTestId('test-host')
        for (const [typed, port, error] of [
          ['', '', 'Type a site, for example example.com.'],
          ['two words', '', 'A site name has no spaces.'],
          ['blocked.example', '99999', 'The port is a number from 1 to 65535.'],
        ]) {
          await host.fill(typed)
          await page.getByTestId('test-port').fill(port)
          await run.click()
          await textIs(page.getByTestId('test-invalid'), error)
        }
        await page.getByTestId('test-port').fill('')
        // A pasted address works as well as a name.
        await host.fill('https://Blocked.Example/some/page')
        await run.click()
        await textIs(run, 'TESTING…')
        const shown = page.getByTestId('test-try')
        await release(page, 'try-0')
        await until(async () => (await shown.count()) === 1, 'the first try')
        assert.match(await text(shown.first()), /^sni-middle\s+did not get through\s+1502 ms\s+blocked\.example: no answer/)
        await release(page, 'try-1')
        await release(page, 'try-2')
        await textIs(page.getByTestId('test-verdict'), 'blocked.example gets through with oob.\n\nUSE oob FOR THIS SITE')
        assert.deepEqual(
          (await shown.allInnerTexts()).map((t) => t.split('\n').slice(0, 3).join(' | ')),
          ['sni-middle | did not get through | 1502 ms', 'tls-record | did not get through | 3 ms', 'oob | got through | 41 ms'],
        )
        const test = await page.evaluate(() => window.__bridge.calls.find((c) => c.cmd === 'bypass_test_site').args)
        assert.deepEqual(test, { host: 'blocked.example' })
        await shot(env, page, 'sites-3-test')

        await page.getByTestId('test-use').click()
        await textIs(page.getByTestId('test-verdict'), 'blocked.example gets through with oob.\n\noob is pinned for blocked.example.')
        const set = await page.evaluate(() => window.__bridge.calls.filter((c) => c.cmd === 'bypass_site_set').map((c) => c.args))
        assert.deepEqual(set, [{ site: 'blocked.example', pin: 'oob' }])
        await textIs(rows(page).first().getByTestId('site-pinned'), 'pinned: oob')

        // Nothing gets through, and a name that cannot be looked up.
        await host.fill('nowhere.example')
        await run.click()
        await textIs(page.getByTestId('test-error'), 'DoH lookup for nowhere.example failed: no name server could be reached')
        assert.equal(await page.getByTestId('test-verdict').count(), 0)
      })
    },
  },
  {
    name: 'sites: failing sites beside the working ones, with their reasons; pin a way or leave one alone',
    async run(env) {
      const now = Date.now()
      const failures = [
        { site: 'news.example', port: 443, step: 'hello', reason: 'news.example: blocked with every strategy (tried sni-middle, tls-record, oob, disorder, sni-start)', cause: 'blocked', time: now - 2 * minute, strategy: 'sni-start', tries: [] },
        { site: 'cdn.example', port: 443, step: 'resolve', reason: 'DoH lookup for cdn.example failed: no name server could be reached', cause: 'dns', time: now - 3 * minute, strategy: null, tries: [] },
        { site: 'news.example', port: 443, step: 'hello', reason: 'news.example: reset right after the ClientHello', cause: 'reset', time: now - 4 * minute, strategy: 'oob', tries: [] },
        { site: null, port: null, step: 'relay', reason: 'relay failed: Connection reset by peer', cause: 'reset', time: now - 5 * minute, strategy: null, tries: [] },
      ]
      const scenario = {
        sites: [{ site: 'open.example', strategy: 'oob', lastSuccess: now - minute, blocked: 0 }],
        failures,
        stats: { failures: 4, okSites: 1 },
      }
      await withApp(env, { bridge: scenario }, async (page) => {
        await home(page).dial.click({ force: true })
        await textIs(home(page).status, 'PARTIAL')
        await page.getByTestId('sites-link').click()
        const failing = page.getByTestId('failing-row')
        await until(async () => (await failing.count()) === 2, 'two failing sites')
        // Newest failure of each site speaks for it; a failure that names no site has no row.
        assert.deepEqual(
          await page.getByTestId('failing-reason').allInnerTexts(),
          ['blocked with every strategy', 'secure DNS unreachable — no name could be looked up'],
        )
        assert.match(await text(failing.first()), /^news\.example\b[\s\S]*2 min ago\s+2 failures\s+sni-start/)
        assert.equal(await text(failing.first().getByTestId('failing-text')), failures[0].reason)
        assert.deepEqual(await rows(page).locator('[data-testid=site-name]').allInnerTexts(), ['open.example'])
        await shot(env, page, 'sites-4-failing')

        await failing.first().getByTestId('site-pin').selectOption('direct')
        await until(async () => (await rows(page).count()) === 2, 'the pinned site in the memory')
        await failing.first().getByTestId('site-pin').selectOption('tls-record')
        await rows(page).first().getByTestId('site-pin').selectOption('')
        const set = () => page.evaluate(() => window.__bridge.calls.filter((c) => c.cmd === 'bypass_site_set').map((c) => c.args))
        await until(async () => (await set()).length === 3, 'three changes')
        assert.deepEqual(await set(), [
          { site: 'news.example', pin: 'direct' },
          { site: 'news.example', pin: 'tls-record' },
          { site: 'open.example', pin: null },
        ])
        await textIs(page.locator('[data-testid=site-row]', { hasText: 'news.example' }).getByTestId('site-pinned'), 'pinned: tls-record')
        assert.equal(await failing.first().getByTestId('site-pin').inputValue(), 'tls-record')
      })
    },
  },
]
