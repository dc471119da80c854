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
  } = opts
  const context = await env.browser.newContext({ viewport, reducedMotion, permissions })
  const page = await context.newPage()
  const errors = []
  page.on('pageerror', (e) => errors.push(String(e)))
  if (identity) {
    await page.addInitScript((record) => {
      // Only on the first load, so that a wipe survives a reload.
      if (!sessionStorage.getItem('e2e.seeded')) {
        sessionStorage.setItem('e2e.seeded', '1')
        localStorage.setItem('halvane.identity', JSON.stringify(record))
      }
    }, identity)
  }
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
  await page.screenshot({ path: join(env.shots, `${name}.png`) })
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
