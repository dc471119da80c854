// Prints gzip sizes of a finished build: what the page loads at start, and each screen's chunk.
import { readFileSync, readdirSync, existsSync } from 'node:fs'
import { join, relative } from 'node:path'
import { gzipSync } from 'node:zlib'

const dist = new URL('../dist/', import.meta.url).pathname
const entryLimit = 110 * 1024
const screenLimit = 40 * 1024

if (!existsSync(join(dist, 'index.html'))) {
  console.error('size: no build found in ui/dist; run npm run build first')
  process.exit(1)
}

const gz = (file) => gzipSync(readFileSync(join(dist, file)), { level: 9 }).length
const kb = (n) => `${(n / 1024).toFixed(1)} KB`

function walk(dir) {
  return readdirSync(join(dist, dir), { withFileTypes: true }).flatMap((e) =>
    e.isDirectory() ? walk(join(dir, e.name)) : [join(dir, e.name)],
  )
}

// Everything index.html pulls in before the first screen: entry script, preloaded libraries, stylesheet.
const html = readFileSync(join(dist, 'index.html'), 'utf8')
const startFiles = [...html.matchAll(/<(?:script|link)\b[^>]*\b(?:src|href)="\.\/([^"]+)"/g)].map((m) => m[1])

console.log('entry (loaded at start)')
let entry = 0
for (const file of startFiles) {
  const size = gz(file)
  entry += size
  console.log(`  ${file.padEnd(48)} ${kb(size).padStart(9)}`)
}
console.log(`  ${'total'.padEnd(48)} ${kb(entry).padStart(9)}  (target ≤ ${kb(entryLimit)})${entry > entryLimit ? '  OVER' : ''}`)

const files = walk('.').map((f) => relative('.', f))
const screens = new Map()
for (const file of files) {
  const match = /\/(\w+View)\.[\w-]+\.(js|css)$/.exec(file)
  if (!match) continue
  const entryOf = screens.get(match[1]) ?? { js: 0, css: 0 }
  entryOf[match[2]] += gz(file)
  screens.set(match[1], entryOf)
}

console.log('screens (loaded on first visit)')
let over = entry > entryLimit
for (const [name, { js, css }] of [...screens].sort()) {
  const flag = js > screenLimit ? '  OVER' : ''
  over ||= js > screenLimit
  console.log(`  ${name.padEnd(20)} script ${kb(js).padStart(9)}   style ${kb(css).padStart(8)}${flag}`)
}
console.log(`  (target per screen chunk ≤ ${kb(screenLimit)})`)

const listed = new Set([...startFiles])
const others = files.filter((f) => /\.(js|css)$/.test(f) && !listed.has(f) && !/\w+View\./.test(f))
if (others.length > 0) {
  console.log('shared chunks (loaded with the first screen that needs them)')
  for (const file of others.sort()) console.log(`  ${file.padEnd(48)} ${kb(gz(file)).padStart(9)}`)
}
if (over) console.log('size: a target is exceeded')
