// Drives the built app in a real Chromium. Usage: npm run test:e2e [-- name-filter]
import { existsSync, mkdirSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { chromium } from 'playwright-core'
import { serveDir } from './server.mjs'
import appsFlows from './apps.test.mjs'
import browserFlows from './browser.test.mjs'
import desktopFlows from './desktop.test.mjs'
import layoutChecks from './layout.test.mjs'
import sitesFlows from './sites.test.mjs'
import startupFlows from './startup.test.mjs'
import statusFlows from './status.test.mjs'
import readableChecks from './readable.test.mjs'
import strategyFlows from './strategy.test.mjs'

const here = dirname(fileURLToPath(import.meta.url))
// tools/shots.mjs points these elsewhere and asks for still pictures.
const dist = process.env.UI_DIST ?? join(here, '..', '..', 'dist')
const shots = process.env.UI_SHOTS ?? join(here, 'screenshots')
const still = process.env.UI_STILL === '1'
const filter = process.argv[2] ?? ''

if (!existsSync(join(dist, 'index.html'))) {
  console.error(`no build in ${dist}: run "npm run build" first`)
  process.exit(2)
}
mkdirSync(shots, { recursive: true })

const server = await serveDir(dist)
const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
  headless: true,
  args: [
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
  ],
})

const env = { browser, baseUrl: server.url, shots, still }
const tests = [...browserFlows, ...desktopFlows, ...statusFlows, ...strategyFlows, ...sitesFlows, ...appsFlows, ...startupFlows, ...layoutChecks, ...readableChecks].filter((t) => t.name.includes(filter))
let passed = 0
let failed = 0

for (const t of tests) {
  const started = Date.now()
  try {
    await t.run(env)
    passed += 1
    console.log(`ok    ${t.name} (${Date.now() - started} ms)`)
  } catch (error) {
    failed += 1
    console.log(`FAIL  ${t.name} (${Date.now() - started} ms)`)
    console.log(String(error?.stack ?? error).replace(/^/gm, '      '))
  }
}

await browser.close()
await server.close()
console.log(`\n${passed} passed, ${failed} failed`)
process.exit(failed === 0 && passed > 0 ? 0 : 1)
