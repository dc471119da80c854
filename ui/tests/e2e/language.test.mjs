// Every screen in every language: no missing text, nothing overflowing or clipped at 400 × 720,
// Persian laid out right to left with no English but names and tokens.
import assert from 'node:assert/strict'
import { bridgeCalls, until, withApp } from './helpers.mjs'

const languages = ['en', 'ru', 'fa', 'tr', 'zh']
const viewport = { width: 400, height: 720 }
const now = Date.now()
const desktop = {
  stats: { failures: 3, okSites: 2, connections: 1234, lastError: 'blocked.example: reset right after the ClientHello', lastErrorCause: 'reset' },
  sites: [
    { site: 'open.example', strategy: 'oob', lastSuccess: now - 5 * 60_000, blocked: 2, pin: 'oob' },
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

const dial = (page) => page.getByTestId('dial')
const waitDial = (page, state) => page.locator(`.qorv-dial[data-state=${state}]`).waitFor({ timeout: 4000 })
async function startBypass(page) {
  await dial(page).click({ force: true })
  await page.getByTestId('last-error').waitFor({ timeout: 4000 })
}

// Each screen and state, reached without reading any text, so that it works in every language.
const states = [
  { name: 'onboarding intro', opts: { identity: null, path: '/onboarding' } },
  {
    name: 'onboarding key',
    opts: { identity: null, path: '/onboarding' },
    go: (page) => page.getByTestId('primary').click().then(() => page.locator('[data-step=key]').waitFor({ timeout: 4000 })),
  },
  {
    name: 'onboarding restore, refused',
    opts: { identity: null, path: '/onboarding' },
    async go(page) {
      await page.getByTestId('secondary').click()
      await page.locator('#ob-key-input').fill('nope')
      await page.keyboard.press('Enter')
      await page.locator('#ob-key-input[aria-invalid=true]').waitFor()
    },
  },
  {
    name: 'home, tunnel preview on with detail',
    opts: { tunnel: true },
    async go(page) {
      await page.locator('[data-testid=exit-panel] button[aria-pressed]').first().click()
      await dial(page).click({ force: true })
      await waitDial(page, 'on')
    },
  },
  { name: 'home, bypass in a browser', opts: {} },
  {
    name: 'home, bypass running with failures and detail',
    opts: { bridge: desktop },
    async go(page) {
      await page.locator('[data-testid=bypass-panel] button[aria-pressed]').click()
      await startBypass(page)
    },
  },
  {
    name: 'identity menu',
    opts: { bridge: desktop },
    go: (page) => page.getByTestId('identity-trigger').click().then(() => page.getByRole('menu').waitFor()),
  },
  {
    name: 'panic dialog',
    opts: { bridge: desktop },
    async go(page) {
      await page.getByTestId('identity-trigger').click()
      await page.getByRole('menuitem').nth(1).click()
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
    name: 'apps with covered programs',
    opts: {
      bridge: {
        ...desktop,
        apps: [{ id: 'mail.desktop', name: 'Mail', icon: null, command: ['mail'] }],
        covered: [{ pid: 4001, command: ['mail'], started: now, connections: 12, bytesUp: 2048, bytesDown: 1024 ** 2 * 3 }],
      },
      path: '/apps',
    },
    go: (page) => page.getByTestId('covered-row').waitFor(),
  },
  { name: 'apps in a browser', opts: { path: '/apps' }, go: (page) => page.getByTestId('apps-empty').waitFor() },
  {
    name: 'settings with a taken port',
    opts: { bridge: desktop, path: '/settings' },
    go: (page) => page.getByTestId('port-taken').waitFor(),
  },
]

/** Opens a state in a language: chosen in the page (browser) or in the settings file (app). */
function inLanguage(opts, language) {
  if (!opts.bridge) return { ...opts, language, viewport }
  return { ...opts, viewport, bridge: { ...opts.bridge, settings: { language } } }
}

/**
 * Text that does not fit: an element whose text is cut by its own box (ellipsis,
 * line clamp, hidden overflow), or a text run that reaches outside the window or
 * outside an ancestor that clips it.
 */
const clippedText = (page) =>
  page.evaluate(() => {
    const found = []
    const width = document.documentElement.clientWidth
    const describe = (el) => `${el.tagName.toLowerCase()}${el.dataset.testid ? `[${el.dataset.testid}]` : ''} "${el.textContent.trim().slice(0, 50)}"`
    const visible = (el) => {
      const r = el.getBoundingClientRect()
      return r.width > 0 && r.height > 0 && getComputedStyle(el).visibility !== 'hidden'
    }
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT)
    const seen = new Set()
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const el = node.parentElement
      if (!node.textContent.trim() || !el || !visible(el) || el.closest('#splash, select, option, [aria-hidden=true]')) continue
      const range = document.createRange()
      range.selectNodeContents(node)
      const rect = range.getBoundingClientRect()
      if (rect.width === 0) continue
      const style = getComputedStyle(el)
      const cuts = style.overflowX !== 'visible' || style.textOverflow === 'ellipsis'
      if (!seen.has(el) && cuts && el.scrollWidth > el.clientWidth + 1) found.push(`cut at its end: ${describe(el)}`)
      if (!seen.has(el) && style.webkitLineClamp !== 'none' && el.scrollHeight > el.clientHeight + 1) found.push(`clamped: ${describe(el)}`)
      seen.add(el)
      if (rect.left < -1 || rect.right > width + 1) found.push(`outside the window: ${describe(el)}`)
      for (let up = el.parentElement; up && up !== document.body; up = up.parentElement) {
        const s = getComputedStyle(up)
        if (s.overflowX === 'visible' && s.overflowY === 'visible') continue
        if (up.id === 'app' || up.parentElement?.id === 'app') break
        const box = up.getBoundingClientRect()
        if (rect.left < box.left - 1 || rect.right > box.right + 1) found.push(`clipped by ${describe(up)}: ${describe(el)}`)
        break
      }
    }
    return [...new Set(found)]
  })

// Names and technical tokens that stay Latin in Persian; addresses, engine texts and user data are isolated in bdi or dir=ltr.
const latinTokens =
  /\b(Halvane|HALVANE|DNS|DoH|HTTPS|TLS|QUIC|DPI|IP|Wi-Fi|RAM|curve25519|KiB|MiB|GiB|B|auto|sni-middle|sni-start|fixed|tls-record|oob|disorder|IS|CH|NL|Gbit|Cloudflare|Quad9|Google|AdGuard|English|Türkçe|Mail|TCP|UDP|wg|quic-framed|IS|CH|NL|RO|PA|SG|MH|rvn[·0-9a-f]*|[\w-]+(\.[\w-]+)+|v\d+(\.\d+)*)\b/g

const englishLeft = (page) =>
  page.evaluate((source) => {
    const tokens = new RegExp(source, 'g')
    const left = []
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT)
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const el = node.parentElement
      if (!el || el.closest('#splash, bdi, [dir=ltr], select, [aria-hidden=true]')) continue
      if (!el.getClientRects().length) continue
      const rest = node.textContent.replace(tokens, '')
      if (/[A-Za-z]/.test(rest)) left.push(node.textContent.trim())
    }
    for (const el of document.querySelectorAll('[aria-label], [title], [placeholder]')) {
      for (const attr of ['aria-label', 'title']) {
        const value = el.getAttribute(attr)
        // A title that repeats an engine text or an address shown in full is data, not a page text.
        if (!value || el.closest('bdi, [dir=ltr]') || el.querySelector('bdi')?.textContent.trim() === value) continue
        if (/[A-Za-z]/.test(value.replace(tokens, ''))) left.push(`${attr}="${value}"`)
      }
    }
    return left
  }, latinTokens.source)

export default [
  {
    name: 'languages: every screen in every language has all its texts, and none overflows or is clipped at 400 × 720',
    async run(env) {
      const found = []
      for (const language of languages) {
        for (const s of states) {
          let problems = []
          await withApp(env, inLanguage(s.opts, language), async (page, app) => {
            await page.locator('main').waitFor()
            if (s.go) await s.go(page)
            await page.waitForTimeout(300)
            assert.equal(await page.evaluate(() => document.documentElement.lang.slice(0, 2)), language, `${s.name}: lang`)
            problems = await clippedText(page)
            if (language === 'fa') problems.push(...(await englishLeft(page)).map((t) => `English left: ${t}`))
            problems.push(...app.errors.splice(0))
          })
          found.push(...problems.map((p) => `${language} · ${s.name}: ${p}`))
        }
      }
      assert.deepEqual(found, [], `\n${found.join('\n')}`)
    },
  },
  {
    name: 'languages: the check finds a clipped text and English left in Persian',
    async run(env) {
      await withApp(env, { language: 'fa', viewport }, async (page) => {
        await page.locator('main').waitFor()
        await page.evaluate(() => {
          const box = document.createElement('p')
          box.style.cssText = 'width: 60px; flex-shrink: 0; overflow: hidden; white-space: nowrap; text-overflow: ellipsis'
          box.textContent = 'یک متن بسیار بلند که در این جعبه جا نمی‌شود'
          document.querySelector('main').append(box)
          const english = document.createElement('p')
          english.style.flexShrink = '0'
          english.textContent = 'Settings'
          document.querySelector('main').append(english)
        })
        const cut = await clippedText(page)
        assert.ok(cut.some((p) => p.startsWith('cut at its end')), `the cut text is found: ${cut}`)
        assert.ok((await englishLeft(page)).includes('Settings'), 'the English text is found')
      })
    },
  },
  {
    name: 'languages: Persian is right to left and mirrored, with the dial and figures readable',
    async run(env) {
      await withApp(env, { bridge: { ...desktop, settings: { language: 'fa' } }, viewport }, async (page) => {
        await page.locator('main').waitFor()
        const root = await page.evaluate(() => ({ dir: document.documentElement.dir, lang: document.documentElement.lang }))
        assert.deepEqual(root, { dir: 'rtl', lang: 'fa' })
        // Home: the brand at the inline start (right), the gear and the identity at the end (left).
        const brand = await page.locator('header .tracking-brand').boundingBox()
        const gear = await page.getByTestId('settings-link').boundingBox()
        assert.ok(gear.x < brand.x, 'the settings gear sits left of the brand')
        await startBypass(page)
        // The dial's clock reads left to right and the figures keep Latin digits.
        assert.match(await dial(page).innerText(), /\d\d:\d\d/)
        const copy = await page.getByTestId('copy-address').boundingBox()
        const box = await page.getByTestId('proxy-box').boundingBox()
        assert.ok(copy.x < box.x + box.width / 2, 'COPY sits at the inline end (left)')
        assert.match(await page.getByTestId('counters').innerText(), /1234/)
        // A screen below home: the way back is at the inline start (right), before the title.
        await page.getByTestId('sites-link').click()
        const back = await page.getByTestId('back').boundingBox()
        const title = await page.locator('header h1').boundingBox()
        assert.ok(back.x > title.x, 'the back button sits right of the title')
        assert.ok(back.x + back.width > viewport.width - 40, 'the back button is at the right edge')
        // Switches start on the right when off.
        await page.getByTestId('back').click()
        await page.getByTestId('settings-link').click()
        const thumb = page.locator('.qorv-switch:not([data-state=checked]) .qorv-switch-thumb').first()
        const track = page.locator('.qorv-switch:not([data-state=checked])').first()
        const [t, k] = [await thumb.boundingBox(), await track.boundingBox()]
        assert.ok(t.x + t.width / 2 > k.x + k.width / 2, 'an off switch has its thumb on the right')
      })
    },
  },
  {
    name: 'languages: the system locale picks the language; Settings overrides it at once and the file remembers it',
    async run(env) {
      // A browser in Persian opens in Persian with nothing chosen.
      await withApp(env, { locale: 'fa-IR', viewport }, async (page) => {
        await page.locator('main').waitFor()
        assert.equal(await page.evaluate(() => document.documentElement.dir), 'rtl')
      })
      // A locale without a catalogue falls back to English.
      await withApp(env, { locale: 'de-DE', viewport }, async (page) => {
        await page.locator('main').waitFor()
        assert.equal(await page.evaluate(() => document.documentElement.lang), 'en')
      })
      await withApp(env, { locale: 'ru-RU', bridge: desktop, path: '/settings', viewport }, async (page) => {
        const select = page.getByTestId('settings-language')
        await select.waitFor()
        assert.equal(await page.locator('header h1').innerText(), 'Настройки')
        await select.selectOption('tr')
        await until(async () => (await page.locator('header h1').innerText()) === 'Ayarlar', 'Turkish title')
        assert.equal(await page.evaluate(() => document.documentElement.lang), 'tr')
        assert.equal(await page.evaluate(() => window.__bridge.settings.language), 'tr')
        assert.ok((await bridgeCalls(page)).includes('settings_set'))
        await select.selectOption('')
        await until(async () => (await page.locator('header h1').innerText()) === 'Настройки', 'back to the system language')
        assert.equal(await page.evaluate(() => window.__bridge.settings.language), null)
      })
    },
  },
]
