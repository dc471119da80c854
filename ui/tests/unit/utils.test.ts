import { readFileSync, readdirSync } from 'node:fs'
import { resolve } from 'node:path'
import { describe, expect, it } from 'vitest'
import { cn, typeScale } from '@/lib/utils'

describe('cn', () => {
  it('knows the theme type scale', () => {
    const css = readFileSync(resolve(__dirname, '../../src/styles/main.css'), 'utf8')
    expect([...css.matchAll(/^\s*--text-([a-z]+):/gm)].map((m) => m[1])).toEqual([...typeScale])
  })

  it('is the only way components size text', () => {
    const src = resolve(__dirname, '../../src')
    const sources = readdirSync(src, { recursive: true, encoding: 'utf8' }).filter((f) => /\.(vue|ts)$/.test(f))
    const adHoc = sources.flatMap((f) =>
      [...readFileSync(resolve(src, f), 'utf8').matchAll(/text-\[[\d.]+px\]|font-size:\s*[\d.]+px/g)].map((m) => `${f}: ${m[0]}`),
    )
    expect(adHoc).toEqual([])
  })

  it.each([
    ['a size and a colour both stay', ['text-tiny', 'text-qorv-accent'], 'text-tiny text-qorv-accent'],
    ['a later size wins', ['text-tiny', 'text-body'], 'text-body'],
    ['a later colour wins', ['text-qorv-text/55', 'text-caption', 'text-qorv-accent'], 'text-caption text-qorv-accent'],
  ])('%s', (_name, classes, want) => {
    expect(cn(...classes)).toBe(want)
  })
})
