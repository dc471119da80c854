import assert from 'node:assert/strict'
import { join } from 'node:path'
import { installFakeBridge } from './fake-bridge.mjs'

/** A key in the format the app accepts; used to start as an onboarded device. */
export const knownKey = 'rvn·0a1b2c3d·4e5f·6a7b·8c9d·0e1f'
export const knownRecord = {
  key: knownKey,
  hash: 'rvn·0a1b2c',
  hashFull: 'rvn·0a1b2c3d·4e5f·6a7b·8c9d',
  createdAt: 1700000000000,
}

/**
 * Opens the app in a fresh browser context.
 * identity: a record to store before the page loads (default: onboarded), or null.
 * bridge: a fake-bridge scenario (desktop mode), or undefined for browser mode.
 * tunnel: open in the tunnel preview, as a page that used it last (browser mode).
 */
export async function openApp(env, opts = {}) {
  const {
    identity = knownRecord,
    bridge,
    path = '/',
    viewport = { width: 400, height: 800 },
    reducedMotion = 'no-preference',
    clock = false,
    permissions = [],
    colorScheme = 'dark',
    tunnel = false,
    locale = 'en-US',
    language = null,
  } = opts
  const context = await env.browser.newContext({ viewport, reducedMotion, permissions, colorScheme, locale })
  const page = await context.newPage()
  const errors = []
  page.on('pageerror', (e) => errors.push(String(e)))
  // A text that no catalogue holds is a fault on every screen.
  page.on('console', (m) => {
    if (m.type() === 'error' && m.text().startsWith('i18n: missing text')) errors.push(m.text())
  })
  if (identity) {
    await page.addInitScript((record) => {
      // Only on the first load, so that a wipe survives a reload.
      if (!sessionStorage.getItem('e2e.seeded')) {
        sessionStorage.setItem('e2e.seeded', '1')
        localStorage.setItem('halvane.identity', JSON.stringify(record))
      }
    }, identity)
  }
  if (tunnel) {
    // A page that last ran in the tunnel preview (a new install opens in the bypass).
    await page.addInitScript(() => {
      if (!sessionStorage.getItem('e2e.tunnel')) {
        sessionStorage.setItem('e2e.tunnel', '1')
        localStorage.setItem('halvane.settings', JSON.stringify({ mode: 'vpn' }))
      }
    })
  }
  if (language) {
    // A language chosen in Settings, as a page keeps it in a browser.
    await page.addInitScript((chosen) => {
      const stored = JSON.parse(localStorage.getItem('halvane.settings') ?? '{}')
      localStorage.setItem('halvane.settings', JSON.stringify({ ...stored, language: chosen }))
    }, language)
  }
  if (env.still) await page.addInitScript(seedRandomness)
  if (bridge) await page.addInitScript(installFakeBridge, bridge)
  if (clock) await page.clock.install()
  await page.goto(`${env.baseUrl}#${path}`)
  await page.locator('#splash').waitFor({ state: 'detached' })
  return {
    page,
    errors,
    async close() {
      assert.deepEqual(errors, [], 'the page threw')
      await context.close()
    },
  }
}

// For pictures that compare equal between runs: the same "random" keys and scrambles every time.
function seedRandomness() {
  let state = 0x2545f491
  const next = () => {
    state ^= state << 13
    state ^= state >>> 17
    state ^= state << 5
    return (state >>> 0) / 2 ** 32
  }
  Math.random = next
  crypto.getRandomValues = (array) => {
    const bytes = new Uint8Array(array.buffer, array.byteOffset, array.byteLength)
    for (let i = 0; i < bytes.length; i++) bytes[i] = Math.floor(next() * 256)
    return array
  }
}

// Lets one-shot animations end by themselves, then two frames pass, so no element is caught mid-way on a layer of its own.
const settle = (page) =>
  page.evaluate(async () => {
    const finite = document.getAnimations().filter((a) => a.effect?.getComputedTiming().endTime !== Infinity)
    await Promise.all(finite.map((a) => a.finished.catch(() => {})))
    // A layer that was spinning can keep its old raster: lay out and paint the page afresh.
    document.body.style.display = 'none'
    void document.body.offsetHeight
    document.body.style.display = ''
    for (let i = 0; i < 2; i++) await new Promise(requestAnimationFrame)
  })

/** Runs body with a fresh app and always closes its context. */
export async function withApp(env, opts, body) {
  const app = await openApp(env, opts)
  try {
    await body(app.page, app)
  } finally {
    await app.page.context().close().catch(() => {})
  }
  assert.deepEqual(app.errors, [], 'the page threw')
}

export async function shot(env, page, name) {
  // Let colour transitions (up to .3 s) settle so the picture shows the state, not the fade.
  await page.waitForTimeout(350)
  // The app scrolls inside its root column, so grow the viewport to show all of it.
  const size = page.viewportSize()
  const height = await page.evaluate(() => document.querySelector('#app > div')?.scrollHeight ?? 0)
  if (height > size.height) await page.setViewportSize({ width: size.width, height })
  if (env.still) await settle(page)
  // A running clock reads whatever second the run reached: still pictures cover it.
  const clock = page.locator('[data-state="on"] > [data-testid="dial"] > span:last-child')
  const still = env.still ? { animations: 'disabled', caret: 'hide', mask: [clock], maskColor: '#000' } : {}
  await page.screenshot({ path: join(env.shots, `${name}.png`), ...still })
  if (height > size.height) await page.setViewportSize(size)
}

export const text = async (locator) => (await locator.innerText()).trim()

/** Polls until fn() resolves to a truthy value, or fails after timeout ms with the last value. */
export async function until(fn, what, timeout = 5000) {
  const end = Date.now() + timeout
  let last
  for (;;) {
    last = await fn()
    if (last) return last
    if (Date.now() > end) assert.fail(`timed out waiting for ${what} (last: ${JSON.stringify(last)})`)
    await new Promise((r) => setTimeout(r, 25))
  }
}

/** Waits until the locator's colour (or another colour property) is want: colours ease in. */
export async function colourIs(locator, want, property = 'color') {
  await until(async () => (await css(locator, property)) === want, `${property} ${want}`)
}

/** Waits until the locator's text equals want. */
export async function textIs(locator, want, timeout = 5000) {
  let got
  await until(
    async () => {
      got = (await locator.innerText().catch(() => null))?.trim()
      return got === want
    },
    `text ${JSON.stringify(want)}`,
    timeout,
  ).catch(() => assert.equal(got, want))
}

export const css = (locator, prop) => locator.evaluate((el, p) => getComputedStyle(el)[p], prop)

/** [r, g, b, alpha] of a computed colour, written as rgb()/rgba() or, for colour mixes, color(srgb …). */
export function channels(colour) {
  const rgb = colour.match(/^rgba?\(([\d.]+), ([\d.]+), ([\d.]+)(?:, ([\d.]+))?\)$/)
  if (rgb) return [+rgb[1], +rgb[2], +rgb[3], rgb[4] === undefined ? 1 : +rgb[4]]
  const srgb = colour.match(/^color\(srgb ([\d.]+) ([\d.]+) ([\d.]+)(?: \/ ([\d.]+))?\)$/)
  if (!srgb) throw new Error(`not an sRGB colour: ${colour}`)
  return [...[1, 2, 3].map((i) => Math.round(+srgb[i] * 255)), srgb[4] === undefined ? 1 : +srgb[4]]
}

/** The calls the fake bridge has seen, in order. */
export const bridgeCalls = (page) => page.evaluate(() => window.__bridge.calls.map((c) => c.cmd))

/** Lets the fake bridge finish the command it holds at a gate. */
export const release = (page, name) => page.evaluate((n) => window.__bridge.release(n), name)

export const home = (page) => ({
  status: page.getByTestId('status'),
  subline: page.getByTestId('subline'),
  // While on, the button breathes forever, so Playwright never sees it "stable": clicks use force.
  dial: page.getByTestId('dial'),
  tab: (name) => page.getByRole('tab', { name }),
  version: page.getByTestId('version-line'),
})

/**
 * Every visible text run on the page that is smaller than 12 px or has less
 * than 4.5:1 contrast against what lies behind it, as readable lines. The
 * colours come from computed styles: the text's colour, faded by its
 * ancestors' opacity, over the background colours of its ancestors composed
 * down to an opaque one; a gradient behind it counts with each of its stops.
 * Disabled controls are exempt, as in WCAG.
 */
export async function unreadable(page) {
  // One-shot animations and colour transitions end first, so no text is caught mid-fade.
  await page.evaluate(async () => {
    const finite = document.getAnimations().filter((a) => a.effect?.getComputedTiming().endTime !== Infinity)
    await Promise.all(finite.map((a) => a.finished.catch(() => {})))
  })
  await page.waitForTimeout(350)
  return page.evaluate(() => {
    const ctx = document.createElement('canvas').getContext('2d', { willReadFrequently: true })
    const rgba = (colour) => {
      ctx.clearRect(0, 0, 1, 1)
      ctx.fillStyle = '#000'
      ctx.fillStyle = colour
      ctx.fillRect(0, 0, 1, 1)
      const [r, g, b, a] = ctx.getImageData(0, 0, 1, 1).data
      return [r, g, b, a / 255]
    }
    const over = (top, under) => {
      const a = top[3]
      return [0, 1, 2].map((i) => top[i] * a + under[i] * (1 - a)).concat(1)
    }
    const luminance = ([r, g, b]) => {
      const lin = (c) => ((c /= 255) <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4)
      return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b)
    }
    const ratio = (x, y) => {
      const [hi, lo] = [luminance(x), luminance(y)].sort((p, q) => q - p)
      return (hi + 0.05) / (lo + 0.05)
    }
    const stops = (image) =>
      (image.match(/(rgba?\([^)]*\)|color\([^)]*\)|oklab\([^)]*\)|oklch\([^)]*\)|#[0-9a-f]{3,8}\b)/gi) ?? []).map(rgba)
    // The colours that may lie behind an element: its ancestors' layers down to an opaque one.
    const backgrounds = (el) => {
      const layers = []
      let base = null
      for (let e = el; e && !base; e = e.parentElement) {
        const cs = getComputedStyle(e)
        const colour = rgba(cs.backgroundColor)
        if (colour[3] > 0) layers.push(colour)
        if (colour[3] >= 1) base = [colour]
        else if (cs.backgroundImage.includes('gradient')) {
          const found = stops(cs.backgroundImage).filter((c) => c[3] > 0)
          if (found.length) base = found.map((c) => over(c, rgba(getComputedStyle(document.body).backgroundColor)))
        }
      }
      if (!base) base = [rgba(getComputedStyle(document.body).backgroundColor)]
      if (layers.at(-1)?.[3] >= 1) layers.pop()
      return base.map((b) => layers.reduceRight((under, top) => over(top, under), b))
    }
    const describe = (el) =>
      el.tagName.toLowerCase() +
      (el.dataset.testid ? `[data-testid=${el.dataset.testid}]` : '') +
      (el.className && typeof el.className === 'string' ? `.${el.className.trim().split(/\s+/).slice(0, 3).join('.')}` : '')
    const problems = []
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT)
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const text = node.textContent.trim()
      const el = node.parentElement
      if (!text || !el || el.closest('#splash, option, script, style, [disabled], [aria-disabled=true], [data-disabled]'))
        continue
      const cs = getComputedStyle(el)
      const box = el.getBoundingClientRect()
      if (box.width === 0 || box.height === 0 || cs.visibility === 'hidden') continue
      let opacity = 1
      for (let e = el; e; e = e.parentElement) opacity *= Number(getComputedStyle(e).opacity)
      if (opacity < 0.05) continue
      const size = parseFloat(cs.fontSize)
      if (size < 12) problems.push(`${describe(el)} "${text.slice(0, 40)}": ${size} px`)
      const fg = rgba(cs.color)
      fg[3] *= opacity
      const worst = Math.min(...backgrounds(el).map((bg) => ratio(over(fg, bg), bg)))
      if (worst < 4.5) problems.push(`${describe(el)} "${text.slice(0, 40)}": contrast ${worst.toFixed(2)}:1`)
    }
    return problems
  })
}
