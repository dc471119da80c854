// Browser mode: no bridge, every /api call answered by the in-page mock service.
import assert from 'node:assert/strict'
import { home, shot, text, textIs, until, withApp } from './helpers.mjs'

const storedIdentity = (page) => page.evaluate(() => JSON.parse(localStorage.getItem('halvane.identity')))
const step = (page) => page.getByTestId('onboarding').getAttribute('data-step')

export default [
  {
    name: 'onboarding: intro → forging → key → home, and a reload stays home',
    async run(env) {
      await withApp(env, { identity: null, path: '/privacy' }, async (page) => {
        // Without an identity every path lands on onboarding.
        await page.getByTestId('onboarding').waitFor()
        assert.match(page.url(), /#\/onboarding$/)
        await textIs(page.getByTestId('subtitle'), 'No email. No password. No name. Just a key that only this device holds.')
        assert.equal(await text(page.getByTestId('primary')), 'GENERATE MY KEY')
        assert.equal(await text(page.getByTestId('secondary')), 'I already have a key')
        assert.match(await text(page.getByTestId('ob-intro')), /01\s+The key is the account\s+Generated here, never uploaded\. We could not hand it over\./)
        await shot(env, page, 'onboarding-1-intro')

        await page.getByTestId('primary').click()
        assert.equal(await step(page), 'forging')
        await textIs(page.getByTestId('subtitle'), 'Forging a key from local noise.')
        assert.equal(await text(page.getByTestId('primary')), 'FORGING…')
        assert.equal(await page.getByTestId('primary').isDisabled(), true)
        assert.equal(await text(page.getByTestId('secondary')), 'Cancel')
        const first = await text(page.getByTestId('scramble'))
        await until(async () => (await text(page.getByTestId('scramble'))) !== first, 'the scramble to change')
        assert.match(await text(page.getByTestId('scramble')), /^[0-9a-f]{8}·[0-9a-f]{4}·[0-9a-f]{4}·[0-9a-f]{4}$/)
        // All three log lines light about 1.3 s in, well before the 1.85 s forge ends.
        await until(async () => (await page.locator('[data-testid=forging-log] li[data-lit]').count()) === 3, 'all log lines lit', 1700)
        await shot(env, page, 'onboarding-2-forging')

        await until(async () => (await step(page)) === 'key', 'the key step')
        await textIs(page.getByTestId('subtitle'), 'Issued on this device. Never sent anywhere.')
        const parts = await page.getByTestId('key-parts').locator('span').allInnerTexts()
        assert.equal(parts.length, 6)
        assert.equal(parts[0], 'rvn')
        const record = await storedIdentity(page)
        assert.equal(record.key, parts.join('·'), 'the record is stored as soon as the forge succeeds')
        const enter = page.getByTestId('primary')
        assert.equal(await text(enter), 'ENTER HALVANE')
        assert.equal(await enter.isDisabled(), true)
        await page.getByRole('button', { name: 'COPY KEY' }).click()
        await page.getByRole('button', { name: 'COPIED' }).waitFor()
        const box = page.getByRole('checkbox', { name: 'I stored the key somewhere offline' })
        await box.click()
        assert.equal(await box.getAttribute('aria-checked'), 'true')
        assert.equal(await enter.isDisabled(), false)
        await shot(env, page, 'onboarding-3-key')
        await box.click()
        assert.equal(await enter.isDisabled(), true, 'unticking disables the button again')
        await page.getByRole('button', { name: 'WRITE IT DOWN' }).click()
        assert.equal(await enter.isDisabled(), false)

        await enter.click()
        await page.getByTestId('home').waitFor()
        await textIs(page.getByTestId('identity-trigger'), record.hash)
        await page.reload()
        await page.getByTestId('home').waitFor()
      })
    },
  },
  {
    name: 'onboarding: the secondary link on the key step confirms storing',
    async run(env) {
      await withApp(env, { identity: null }, async (page) => {
        await page.getByTestId('primary').click()
        await until(async () => (await step(page)) === 'key', 'the key step')
        assert.equal(await text(page.getByTestId('secondary')), 'Show me the key again later — I will screenshot it')
        await page.getByTestId('secondary').click()
        assert.equal(await page.getByTestId('primary').isDisabled(), false)
      })
    },
  },
  {
    name: 'onboarding: cancel while forging returns to intro and stores nothing',
    async run(env) {
      await withApp(env, { identity: null }, async (page) => {
        await page.getByTestId('primary').click()
        await page.waitForTimeout(300)
        await page.getByTestId('secondary').click()
        assert.equal(await step(page), 'intro')
        await page.waitForTimeout(1900)
        assert.equal(await step(page), 'intro', 'a late forge answer changes nothing')
        assert.equal(await storedIdentity(page), null)
      })
    },
  },
  {
    name: 'onboarding: restore refuses a malformed key on Enter and accepts a pasted one',
    async run(env) {
      await withApp(env, { identity: null }, async (page) => {
        await page.getByTestId('secondary').click()
        await textIs(page.getByTestId('subtitle'), 'Bring a key you already own.')
        const input = page.getByPlaceholder('rvn·xxxxxxxx·xxxx·xxxx·xxxx')
        const hint = page.getByTestId('restore-hint')
        const unlock = page.getByTestId('primary')
        assert.equal(await text(unlock), 'UNLOCK WITH THIS KEY')
        assert.equal(await unlock.isDisabled(), true)
        assert.equal(await text(hint), 'Format: rvn·xxxxxxxx·xxxx·xxxx·xxxx')
        for (const attr of ['spellcheck', 'autocapitalize', 'autocomplete']) {
          assert.match(await input.getAttribute(attr), /^(false|off)$/, attr)
        }

        await input.fill('rvn·12345·ab')
        await input.press('Enter')
        await textIs(hint, 'That is not a Halvane key.')
        assert.equal(await step(page), 'restore')
        await shot(env, page, 'onboarding-4-restore-invalid')
        await input.press('Backspace')
        assert.equal(await text(hint), 'Format: rvn·xxxxxxxx·xxxx·xxxx·xxxx', 'an edit clears the refusal')

        await input.fill('  RVN·00FF00FF·ABCD·1234·beef  ')
        await textIs(hint, 'Key recognised — nothing was checked online.')
        assert.equal(await unlock.isDisabled(), false)
        await shot(env, page, 'onboarding-5-restore-recognised')
        await input.press('Enter')
        await page.getByTestId('home').waitFor()
        const record = await storedIdentity(page)
        assert.equal(record.key, 'rvn·00ff00ff·abcd·1234·beef')
        await textIs(page.getByTestId('identity-trigger'), 'rvn·00ff00')
      })
    },
  },
  {
    name: 'home (tunnel preview): every text says preview, samples are marked, no address is the user\'s',
    async run(env) {
      await withApp(env, { tunnel: true }, async (page) => {
        const h = home(page)
        await textIs(h.status, 'PREVIEW')
        await textIs(h.subline, 'tunnel preview — no tunnel exists yet, nothing is protected')
        assert.equal(await text(h.dial), 'TRY PREVIEW\n00:00')
        assert.equal(await h.tab('TUNNEL').getAttribute('aria-selected'), 'true')
        const rows = page.getByTestId('exit-panel').getByTestId('node-row')
        await until(async () => (await rows.count()) === 4, 'four short-list rows')
        assert.deepEqual(
          (await rows.allInnerTexts()).map((t) => t.split('\n')[1]),
          ['Reykjavík', 'Amsterdam', 'Bucharest', 'Zürich'],
        )
        // Nothing measured the latencies: no node is called fastest, each reads as a sample.
        for (const row of await rows.allInnerTexts()) {
          assert.doesNotMatch(row, /FASTEST/)
          assert.match(row, /\d+ ms\s+sample/)
        }
        assert.match(await text(page.getByTestId('exit-panel')), /^EXIT NODE · PREVIEW/)
        assert.equal(await rows.first().getAttribute('aria-pressed'), 'true')
        await textIs(page.getByRole('button', { name: 'VIEW ALL 7 NODES' }), 'VIEW ALL 7 NODES')
        await textIs(page.locator('footer'), 'tunnel preview · every figure is a sample')
        await shot(env, page, 'home-vpn-1-off')

        await h.dial.click({ force: true })
        await textIs(h.subline, 'simulated handshake — nothing leaves this computer')
        assert.equal(await text(h.status), 'PREVIEW')
        assert.equal(await text(h.dial), 'CANCEL\n· · ·')
        await shot(env, page, 'home-vpn-2-connecting')
        await textIs(h.subline, 'simulated session — no traffic is carried, you are not protected', 2500)
        assert.equal(await text(h.status), 'PREVIEW')
        assert.match(await text(h.dial), /^END PREVIEW\n00:0[01]$/)
        await textIs(h.dial, 'END PREVIEW\n00:02', 3500)
        await shot(env, page, 'home-vpn-3-on')

        await page.getByRole('button', { name: 'SHOW DETAIL' }).click()
        await page.getByRole('button', { name: 'HIDE DETAIL' }).waitFor()
        assert.equal(await rows.count(), 2, 'the detail grid shortens the list to two rows')
        const grid = page.getByTestId('expert-grid')
        await textIs(grid.getByTestId('detail-note'), 'PREVIEW — SAMPLE VALUES, NO TRAFFIC IS CARRIED')
        const cells = async () => (await grid.locator('dl > div').allInnerTexts()).map((t) => t.replace(/\s+/g, ' '))
        assert.deepEqual(await cells(), [
          'YOUR ADDRESS not measured — preview',
          'SAMPLE EXIT 203.0.113.38 sample',
          'TRANSPORT wg · quic-framed sample',
          'DNS preview — not in use',
        ])
        assert.doesNotMatch(await text(page.locator('main')), /198\.51\.100\.23/, 'the made-up "real" address is nowhere')
        await shot(env, page, 'home-vpn-4-on-detail')

        await h.dial.click({ force: true })
        await textIs(h.subline, 'tunnel preview — no tunnel exists yet, nothing is protected')
        assert.equal((await cells())[1], 'SAMPLE EXIT —')

        // Cancel: back to off at once, no error, and the late answer changes nothing.
        await h.dial.click({ force: true })
        await textIs(h.subline, 'simulated handshake — nothing leaves this computer')
        await h.dial.click({ force: true })
        await textIs(h.subline, 'tunnel preview — no tunnel exists yet, nothing is protected')
        await page.waitForTimeout(2000)
        await textIs(h.dial, 'TRY PREVIEW\n00:00')
      })
    },
  },
  {
    name: 'home (bypass in a browser): a new page opens here, preview note, nothing claimed, locked tunnel tab nudges',
    async run(env) {
      await withApp(env, {}, async (page) => {
        const h = home(page)
        assert.equal(await h.tab('BYPASS').getAttribute('aria-selected'), 'true', 'a new install opens in the bypass')
        await textIs(h.status, 'OFF')
        await textIs(h.subline, 'start the bypass to get past your provider’s filter')
        const panel = page.getByTestId('bypass-panel')
        assert.match(await text(panel), /^BYPASS ONLY — NO TUNNEL\s+SHOW DETAIL/)
        assert.match(await text(panel), /✓\s*sites your provider filters by name can open again/)
        assert.match(await text(panel), /✕\s*apps that ignore the system proxy: covered only when opened from Apps/)
        assert.match(await text(panel), /The bypass engine runs in the desktop app — in a browser this screen is a preview and carries nothing\./)
        // The strategy row and the way to the Sites screen need no detail switch.
        await page.getByTestId('strategy-row').waitFor()
        await page.getByTestId('sites-link').waitFor()
        await shot(env, page, 'home-bypass-browser-1-off')

        await h.dial.click({ force: true })
        await textIs(h.status, 'PREVIEW')
        await textIs(h.subline, 'bypass preview — the engine runs in the desktop app; nothing is carried here')
        await textIs(h.dial.locator('span').first(), 'STOP BYPASS', 2000)
        assert.equal(await page.getByTestId('proxy-box').count(), 0, 'no engine, no proxy box')
        await page.getByRole('button', { name: 'SHOW DETAIL' }).click()
        assert.deepEqual(
          (await page.getByTestId('expert-grid').locator('dl > div').allInnerTexts()).map((t) => t.replace(/\s+/g, ' ')),
          ['YOUR ADDRESS unchanged — the bypass hides nothing', 'TRANSPORT none', 'DNS system resolver'],
        )

        const tunnel = h.tab('TUNNEL')
        assert.equal(await tunnel.getAttribute('aria-disabled'), 'true')
        assert.equal(await tunnel.getAttribute('title'), 'Stop the bypass first — the tunnel replaces it.')
        await tunnel.click({ force: true }) // aria-disabled, yet it reacts
        const reason = page.getByText('Turn the bypass off first — the tunnel replaces it.')
        await reason.waitFor()
        assert.equal(await css(page.getByRole('tablist'), 'animationName'), 'nm-shake')
        await shot(env, page, 'home-bypass-browser-2-nudge')
        await reason.waitFor({ state: 'detached', timeout: 1500 })
        await textIs(h.status, 'PREVIEW', 100)
        assert.equal(await h.tab('BYPASS').getAttribute('aria-selected'), 'true')
      })
    },
  },
  {
    name: 'nodes: filters and counts, picking while off and while on',
    async run(env) {
      await withApp(env, { path: '/nodes', tunnel: true }, async (page) => {
        const meta = page.getByTestId('header-meta')
        await textIs(meta, '7 / 7 NODES')
        const note = page.locator('main p.qorv-mono').first()
        await textIs(note, 'Sorted by hand. No “recommended” ranking, no telemetry behind it.')
        const rows = page.getByTestId('nodes').getByTestId('node-row')
        assert.match(await text(rows.last()), /\+22 ms/)
        await shot(env, page, 'nodes-1-all')
        await page.getByRole('button', { name: 'LOW LOAD' }).click()
        await textIs(meta, '5 / 7 NODES')
        await textIs(note, 'Low-load nodes: fewer users sharing your exit IP.')
        await shot(env, page, 'nodes-2-low-load')
        await page.getByRole('button', { name: 'ANTI-DPI' }).click()
        await textIs(meta, '2 / 7 NODES')
        await textIs(note, 'Traffic shaped to look like ordinary QUIC — for filtered networks.')
        assert.deepEqual((await rows.allInnerTexts()).map((t) => t.split('\n')[1]), ['Singapore', 'Multihop chain'])
        await shot(env, page, 'nodes-3-anti-dpi')

        // While off: picking selects and returns home without connecting.
        await rows.first().click()
        await page.getByTestId('home').waitFor()
        const short = page.getByTestId('exit-panel').getByTestId('node-row')
        await until(async () => (await short.count()) === 4, 'the short list')
        assert.match(await text(short.first()), /Singapore\s+OBFUSCATED/)
        assert.equal(await short.first().getAttribute('aria-pressed'), 'true')
        assert.match(await text(short.nth(1)), /Amsterdam/)
        await textIs(home(page).dial, 'TRY PREVIEW\n00:00')

        // While on: picking on the home list reconnects through the new node.
        await home(page).dial.click({ force: true })
        await textIs(home(page).dial.locator('span').first(), 'END PREVIEW', 2500)
        await short.nth(2).click() // Reykjavík, 38 ms
        await textIs(home(page).dial.locator('span').first(), 'CANCEL')
        assert.match(await text(short.first()), /Reykjavík\s+CURRENT/)
        await textIs(home(page).dial.locator('span').first(), 'END PREVIEW', 2500)
        await page.getByRole('button', { name: 'SHOW DETAIL' }).click()
        await textIs(page.getByTestId('expert-grid').locator('dd').nth(1), '203.0.113.38\nsample')
      })
    },
  },
  {
    name: 'nodes: a row without a badge reads CURRENT only while active',
    async run(env) {
      await withApp(env, { path: '/nodes', tunnel: true }, async (page) => {
        const rows = page.getByTestId('nodes').getByTestId('node-row')
        await until(async () => (await rows.count()) === 7, 'seven rows')
        assert.doesNotMatch(await text(rows.nth(2)), /CURRENT/)
        await rows.nth(2).click()
        await page.getByTestId('home').waitFor()
        await page.getByRole('button', { name: 'VIEW ALL 7 NODES' }).click()
        await until(async () => (await rows.count()) === 7, 'seven rows')
        assert.match(await text(rows.nth(2)), /Bucharest\s+CURRENT/)
        assert.match(await text(rows.nth(1)), /Amsterdam\s+BUSY/, 'a badge stays when not active')
      })
    },
  },
  {
    name: 'privacy: groups, labelled switches, pending while in flight, HARDENED',
    async run(env) {
      await withApp(env, { path: '/privacy' }, async (page) => {
        const meta = page.getByTestId('header-meta')
        await textIs(meta, 'PREVIEW · STANDARD')
        await textIs(
          page.getByTestId('privacy-preview'),
          'Preview — these switches belong to the tunnel, which is not built yet. They change nothing on this computer, and no traffic is carried.',
        )
        assert.deepEqual(await page.locator('main h2').allInnerTexts(), [
          'LEAK CONTROL', 'CENSORSHIP & SHAPE', 'BEHAVIOUR', 'WHAT WE NEVER WRITE DOWN',
        ])
        // The DPI bypass is the bypass mode itself, not a switch of the preview.
        const switches = page.getByRole('switch')
        assert.equal(await switches.count(), 7)
        assert.equal(await page.getByRole('switch', { name: 'DPI bypass' }).count(), 0)
        const kill = page.getByRole('switch', { name: 'Kill switch' })
        assert.equal(await kill.getAttribute('aria-checked'), 'true')
        assert.match(await text(page.locator('main')), /✕\s*no email — your account is a key/)
        assert.match(await text(page.locator('main')), /Nodes hold keys in RAM\. A reboot destroys the session — including ours\./)
        await shot(env, page, 'privacy-1-standard')

        const obf = page.getByRole('switch', { name: 'Full obfuscation' })
        assert.equal(await obf.getAttribute('aria-checked'), 'false')
        // Flip and read in the same task: the 110 ms answer cannot have arrived.
        const during = await obf.evaluate(async (el) => {
          el.click()
          await new Promise((r) => setTimeout(r, 20))
          return { checked: el.getAttribute('aria-checked'), disabled: el.disabled }
        })
        assert.deepEqual(during, { checked: 'true', disabled: true })
        await until(async () => !(await obf.isDisabled()), 'the switch to settle')
        assert.equal(await obf.getAttribute('aria-checked'), 'true')
        await textIs(meta, 'PREVIEW · STANDARD')
        await page.getByRole('switch', { name: 'Multihop' }).click()
        await textIs(meta, 'PREVIEW · HARDENED')
        assert.equal(await css(meta, 'color'), 'rgb(242, 107, 122)')
        await shot(env, page, 'privacy-2-hardened')

        // The switches live in the mock service: a fresh visit shows them.
        await page.getByRole('button', { name: '‹ BACK' }).click()
        await page.getByTestId('home').waitFor()
        await page.getByTestId('identity-trigger').click()
        await textIs(page.getByRole('menuitem', { name: /Privacy/ }), 'Privacy\nPREVIEW · HARDENED')
      })
    },
  },
  {
    name: 'identity menu: keyboard, Escape, no quit row in a browser',
    async run(env) {
      await withApp(env, {}, async (page) => {
        const trigger = page.getByTestId('identity-trigger')
        await textIs(trigger, 'rvn·0a1b2c')
        await trigger.focus()
        await page.keyboard.press('Enter')
        const menu = page.getByRole('menu')
        await menu.waitFor()
        assert.match(await text(menu), /^DEVICE IDENTITY\s+rvn·0a1b2c3d·4e5f·6a7b·8c9d\s+No email, no username\. This key is the account\./)
        assert.deepEqual(await page.getByRole('menuitem').allInnerTexts(), ['Privacy\nPREVIEW · STANDARD', 'Panic mode\nwipe keys & exit'])
        await shot(env, page, 'home-identity-menu')
        await page.keyboard.press('Escape')
        await menu.waitFor({ state: 'detached' })

        await trigger.click()
        await menu.waitFor()
        // As a person would: once the menu has finished appearing.
        await until(() => menu.evaluate((m) => m.getAnimations().length === 0), 'the menu to settle')
        await page.mouse.click(200, 400)
        await menu.waitFor({ state: 'detached' })

        await trigger.click()
        await page.getByRole('menuitem', { name: /Privacy/ }).waitFor()
        await page.keyboard.press('ArrowDown')
        await page.keyboard.press('Enter')
        await page.getByTestId('privacy').waitFor()
      })
    },
  },
  {
    name: 'panic: the dialog traps focus, Escape and the overlay close it, WIPE NOW resets everything',
    async run(env) {
      await withApp(env, { tunnel: true }, async (page) => {
        const h = home(page)
        // Leave some state behind for the wipe to clear.
        await page.getByRole('button', { name: 'SHOW DETAIL' }).click()
        await page.getByRole('button', { name: 'VIEW ALL 7 NODES' }).click()
        await page.getByRole('button', { name: 'ANTI-DPI' }).click()
        await page.getByTestId('nodes').getByTestId('node-row').first().click()
        await page.getByTestId('home').waitFor()
        await h.dial.click({ force: true })
        await textIs(h.dial.locator('span').first(), 'END PREVIEW', 2500)

        const openPanic = async () => {
          await page.getByTestId('identity-trigger').click()
          await page.getByRole('menuitem', { name: /Panic mode/ }).click()
          await page.getByRole('dialog').waitFor()
          // As a person would: the menu has gone and the dialog has finished appearing.
          await page.getByRole('menu').waitFor({ state: 'detached' })
          await until(() => page.getByRole('dialog').evaluate((d) => d.getAnimations().length === 0), 'the dialog to settle')
          await page.waitForTimeout(50)
        }
        await openPanic()
        const dialog = page.getByRole('dialog', { name: 'Panic mode' })
        assert.equal(
          (await text(dialog.locator('p'))).replace(/\s+/g, ' '),
          'Forgets what this page remembered and unlinks rvn·0a1b2c from this device. Nothing is recoverable.',
        )
        await shot(env, page, 'panic-dialog')
        for (let i = 0; i < 4; i++) {
          await page.keyboard.press('Tab')
          assert.equal(await dialog.evaluate((d) => d.contains(document.activeElement)), true, 'focus stays in the dialog')
        }
        await page.keyboard.press('Escape')
        await dialog.waitFor({ state: 'detached' })
        await textIs(h.dial.locator('span').first(), 'END PREVIEW')

        await openPanic()
        await page.mouse.click(10, 10)
        await dialog.waitFor({ state: 'detached' })

        await openPanic()
        await dialog.getByRole('button', { name: 'CANCEL' }).click()
        await dialog.waitFor({ state: 'detached' })

        await openPanic()
        const wipe = dialog.getByRole('button', { name: 'WIPE NOW' })
        const during = await wipe.evaluate(async (el) => {
          el.click()
          await new Promise((r) => setTimeout(r, 20))
          return { label: el.textContent.trim(), disabled: el.disabled }
        })
        assert.deepEqual(during, { label: 'WIPING…', disabled: true })
        await page.getByTestId('onboarding').waitFor()
        assert.equal(await page.evaluate(() => localStorage.getItem('halvane.identity')), null)

        // A new identity finds everything back at its defaults.
        await page.getByTestId('secondary').click()
        await page.getByPlaceholder('rvn·xxxxxxxx·xxxx·xxxx·xxxx').fill('rvn·abcdef12·3456')
        await page.keyboard.press('Enter')
        await page.getByTestId('home').waitFor()
        // As a new install: the bypass, off, detail hidden.
        await textIs(h.status, 'OFF')
        assert.equal(await h.tab('BYPASS').getAttribute('aria-selected'), 'true')
        await page.getByRole('button', { name: 'SHOW DETAIL' }).waitFor()
        await h.tab('TUNNEL').click()
        assert.match(await text(page.getByTestId('exit-panel').getByTestId('node-row').first()), /Reykjavík/)
        await page.getByRole('button', { name: 'VIEW ALL 7 NODES' }).click()
        await textIs(page.getByTestId('header-meta'), '7 / 7 NODES')
      })
    },
  },
  {
    name: 'version line in a browser: the version only, no click',
    async run(env) {
      await withApp(env, {}, async (page) => {
        const line = home(page).version
        await textIs(line, 'v0.1.0')
        assert.equal(await line.evaluate((el) => el.tagName), 'P')
        assert.equal(await line.getAttribute('title'), null)
      })
    },
  },
  {
    name: 'the connection timer counts minutes on a controlled clock',
    async run(env) {
      await withApp(env, { clock: true, tunnel: true }, async (page) => {
        const h = home(page)
        await h.dial.click({ force: true })
        await page.clock.runFor(1800)
        await textIs(h.dial, 'END PREVIEW\n00:00')
        await page.clock.runFor(3599_000)
        await textIs(h.dial, 'END PREVIEW\n59:59')
        await page.clock.runFor(1000)
        await textIs(h.dial, 'END PREVIEW\n60:00')
      })
    },
  },
]

async function css(locator, prop) {
  return locator.evaluate((el, p) => getComputedStyle(el)[p], prop)
}
