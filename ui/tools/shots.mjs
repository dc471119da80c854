// Screenshots of every screen the browser tests visit, and a pixel comparison of two sets.
//   node tools/shots.mjs capture DIST OUT [FILTER]   runs the browser tests (those named FILTER) against DIST, pictures into OUT
//   node tools/shots.mjs compare A B          compares A/*.png with B/*.png pixel by pixel; fails on any difference
// Capture stills the page for each picture (animations finished or at rest, no caret, seeded randomness),
// so two captures of one build compare equal and a difference means the build renders differently.
import { spawnSync } from 'node:child_process'
import { readdirSync, readFileSync } from 'node:fs'
import { join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { chromium } from 'playwright-core'

const ui = fileURLToPath(new URL('..', import.meta.url))
const [what, ...args] = process.argv.slice(2)

function capture(dist, out, filter) {
  const run = spawnSync(process.execPath, [join(ui, 'tests/e2e/run.mjs'), ...(filter ? [filter] : [])], {
    stdio: 'inherit',
    env: { ...process.env, UI_DIST: resolve(dist), UI_SHOTS: resolve(out), UI_STILL: '1' },
  })
  return run.status ?? 1
}

async function compare(a, b) {
  const pngs = (dir) => new Set(readdirSync(dir).filter((f) => f.endsWith('.png')))
  const left = pngs(a)
  const right = pngs(b)
  const names = [...new Set([...left, ...right])].sort()
  const browser = await chromium.launch({ executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium', headless: true })
  const page = await browser.newPage()
  let differ = 0
  for (const name of names) {
    if (!left.has(name) || !right.has(name)) {
      console.log(`only in ${left.has(name) ? a : b}: ${name}`)
      differ += 1
      continue
    }
    const [x, y] = [a, b].map((dir) => readFileSync(join(dir, name)).toString('base64'))
    const got = await page.evaluate(
      async ([x, y]) => {
        const pixels = async (b64) => {
          const bitmap = await createImageBitmap(await (await fetch(`data:image/png;base64,${b64}`)).blob())
          const canvas = new OffscreenCanvas(bitmap.width, bitmap.height)
          const ctx = canvas.getContext('2d')
          ctx.drawImage(bitmap, 0, 0)
          return { w: bitmap.width, h: bitmap.height, data: ctx.getImageData(0, 0, bitmap.width, bitmap.height).data }
        }
        const [p, q] = [await pixels(x), await pixels(y)]
        if (p.w !== q.w || p.h !== q.h) return `size ${p.w}x${p.h} vs ${q.w}x${q.h}`
        let count = 0
        const box = [p.w, p.h, -1, -1]
        for (let i = 0; i < p.data.length; i += 4) {
          if (p.data[i] === q.data[i] && p.data[i + 1] === q.data[i + 1] && p.data[i + 2] === q.data[i + 2] && p.data[i + 3] === q.data[i + 3])
            continue
          count += 1
          const x = (i / 4) % p.w
          const y = Math.floor(i / 4 / p.w)
          box.splice(0, 4, Math.min(box[0], x), Math.min(box[1], y), Math.max(box[2], x), Math.max(box[3], y))
        }
        return count === 0 ? '' : `${count} pixels differ, within x ${box[0]}–${box[2]}, y ${box[1]}–${box[3]}`
      },
      [x, y],
    )
    if (got) {
      differ += 1
      console.log(`DIFF  ${name}: ${got}`)
    }
  }
  await browser.close()
  console.log(`${names.length} screens compared, ${names.length - differ} equal, ${differ} differ`)
  return differ === 0 && names.length > 0 ? 0 : 1
}

if (what === 'capture' && (args.length === 2 || args.length === 3)) process.exit(capture(...args))
else if (what === 'compare' && args.length === 2) process.exit(await compare(args[0], args[1]))
else {
  console.error('usage: shots.mjs capture DIST OUT [FILTER] | compare A B')
  process.exit(2)
}
