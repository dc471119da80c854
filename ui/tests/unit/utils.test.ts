import { readFileSync, readdirSync } from 'node:fs'
import { resolve } from 'node:path'
import { describe, expect, it } from 'vitest'
import { cn, themeScales } from '@/lib/utils'

const css = readFileSync(resolve(__dirname, '../../src/styles/main.css'), 'utf8')
const src = resolve(__dirname, '../../src')
const sources = readdirSync(src, { recursive: true, encoding: 'utf8' }).filter((f) => /\.(vue|ts)$/.test(f))

describe('cn', () => {
  // The kit's own radii (--radius-sm … in @theme inline) are not part of the scale.
  const scaleBlock = css.slice(css.indexOf('@theme static'), css.indexOf('@theme inline'))

  it.each(Object.entries(themeScales))('knows the theme %s scale', (kind, names) => {
    const defined = [...scaleBlock.matchAll(new RegExp(`^\\s*--${kind}-([a-z-]+):`, 'gm'))].map((m) => m[1])
    expect(defined).toEqual([...names])
  })

  it.each([
    ['text size', /text-\[[\d.]+px\]|font-size:\s*[\d.]+px/g],
    ['corner radius', /rounded(?:-[trblse]{1,2})?-\[[^\]]+\]|border-radius:\s*[\d.]+px/g],
    ['line spacing', /leading-\[[^\]]+\]|line-height:\s*[\d.]/g],
    ['letter spacing', /tracking-\[[^\]]+\]|letter-spacing:\s*-?[\d.]/g],
  ])('the scale is the only way components set %s', (_what, pattern) => {
    const adHoc = sources.flatMap((f) => [...readFileSync(resolve(src, f), 'utf8').matchAll(pattern)].map((m) => `${f}: ${m[0]}`))
    expect(adHoc).toEqual([])
  })

  it.each([
    ['a size and a colour both stay', ['text-tiny', 'text-qorv-accent'], 'text-tiny text-qorv-accent'],
    ['a later size wins', ['text-tiny', 'text-body'], 'text-body'],
    ['a later colour wins', ['text-qorv-text/55', 'text-caption', 'text-qorv-accent'], 'text-caption text-qorv-accent'],
    ['a later radius wins', ['rounded-box', 'rounded-segment'], 'rounded-segment'],
    ['a later line spacing wins', ['leading-note', 'leading-list'], 'leading-list'],
    ['a later letter spacing wins', ['tracking-button', 'tracking-brand-wide'], 'tracking-brand-wide'],
  ])('%s', (_name, classes, want) => {
    expect(cn(...classes)).toBe(want)
  })
})
