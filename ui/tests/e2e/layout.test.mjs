// Sizes, motion preferences and focus: what holds on every screen.
import assert from 'node:assert/strict'
import { channels, css, home, shot, textIs, withApp } from './helpers.mjs'

const screens = [
  { name: 'onboarding', path: '/onboarding', identity: null },
  { name: 'home', path: '/' },
  { name: 'nodes', path: '/nodes' },
  { name: 'privacy', path: '/privacy' },
  { name: 'sites', path: '/sites' },
  { name: 'settings', path: '/settings' },
]

/** Widest horizontal overflow of the scrolling root or of any element inside a screen. */
const overflow = (page) =>
  page.evaluate(() => {
    const root = document.querySelector('#app > div')
    const width = document.documentElement.clientWidth
    let worst = root.scrollWidth - root.clientWidth
    for (const el of document.querySelectorAll('main *')) {
      const r = el.getBoundingClientRect()
      if (r.width > 0 && getComputedStyle(el).position !== 'absolute') worst = Math.max(worst, r.right - width, -r.left)
    }
    return Math.round(worst)
  })

export default [
  {
    name: 'layout: nothing overflows horizontally at 390 × 680',
    async run(env) {
      for (const s of screens) {
        await withApp(env, { ...s, viewport: { width: 390, height: 680 } }, async (page) => {
          await page.locator('main').waitFor()
          await page.waitForTimeout(250)
          assert.ok((await overflow(page)) <= 0, `${s.name} overflows by ${await overflow(page)} px`)
          if (s.name === 'home') {
            // The longest state: bypass preview on, detail grid shown.
            await page.getByRole('button', { name: 'SHOW DETAIL' }).click()
            await home(page).dial.click({ force: true })
            await textIs(home(page).dial.locator('span').first(), 'STOP BYPASS', 2000)
            assert.ok((await overflow(page)) <= 0, `home (bypass, detail) overflows by ${await overflow(page)} px`)
            await shot(env, page, 'layout-390x680-home-bypass-detail')
          }
        })
      }
    },
  },
  {
    name: 'layout: on a wide window the content column is 600 px and centred',
    async run(env) {
      for (const s of screens) {
        await withApp(env, { ...s, viewport: { width: 1200, height: 900 } }, async (page) => {
          const column = page.locator('main .qorv-content')
          await column.waitFor()
          const box = await column.boundingBox()
          assert.equal(Math.round(box.width), 600, `${s.name} column width`)
          assert.equal(Math.round(box.x), 300, `${s.name} column left edge`)
          if (s.name === 'home') await shot(env, page, 'layout-1200x900-home')
        })
      }
    },
  },
  {
    name: 'reduced motion: feathers, dial rings and the gliding logo stand still; state still shows',
    async run(env) {
      await withApp(env, { reducedMotion: 'reduce', tunnel: true }, async (page) => {
        const feathers = page.locator('.qorv-feather')
        assert.equal(await feathers.count(), 4)
        for (const name of await feathers.evaluateAll((els) => els.map((e) => getComputedStyle(e).animationName))) {
          assert.equal(name, 'none')
        }
        await home(page).dial.click({ force: true })
        await textIs(home(page).dial.locator('span').first(), 'CANCEL')
        const rings = await page.locator('.qorv-ring').evaluateAll((els) =>
          els.map((e) => ({ anim: getComputedStyle(e).animationName, border: getComputedStyle(e).borderTopColor })),
        )
        assert.deepEqual(rings.map((r) => r.anim), ['none', 'none', 'none', 'none', 'none'])
        assert.deepEqual(channels(rings[2].border), [224, 35, 58, 0.55], 'the main ring still turns red')
      })
      await withApp(env, { identity: null, reducedMotion: 'reduce' }, async (page) => {
        assert.equal(await css(page.locator('main svg[aria-label=Halvane]'), 'animationName'), 'none')
      })
      // Without the preference they move.
      await withApp(env, { identity: null }, async (page) => {
        assert.equal(await css(page.locator('main svg[aria-label=Halvane]'), 'animationName'), 'ob-glide')
        assert.equal(await css(page.locator('.qorv-feather').first(), 'animationName'), 'nm-drift')
      })
    },
  },
  {
    name: 'the dial re-creates its button on every press and keeps keyboard focus',
    async run(env) {
      await withApp(env, { tunnel: true }, async (page) => {
        const dial = home(page).dial
        await dial.evaluate((el) => (el.dataset.first = '1'))
        await dial.focus()
        await page.keyboard.press('Enter')
        await textIs(dial.locator('span').first(), 'CANCEL')
        assert.equal(await dial.getAttribute('data-first'), null, 'a new button element')
        assert.equal(await css(dial, 'animationName'), 'nm-tap')
        assert.equal(await page.evaluate(() => document.activeElement?.dataset.testid), 'dial')
        // Keyboard focus shows a 2 px accent ring.
        assert.equal(await css(dial, 'outlineStyle'), 'solid')
        assert.equal(await css(dial, 'outlineWidth'), '2px')
        assert.equal(await css(dial, 'outlineColor'), 'rgb(224, 35, 58)')
        await page.keyboard.press('Enter')
        await textIs(home(page).dial.locator('span').first(), 'TRY PREVIEW')
      })
    },
  },
]
