import { readFileSync } from 'node:fs'
import { resolve } from 'node:path'
import { describe, expect, it } from 'vitest'
import { cn, typeScale } from '@/lib/utils'

describe('cn', () => {
  it('knows the theme type scale', () => {
    const css = readFileSync(resolve(__dirname, '../../src/styles/main.css'), 'utf8')
    expect([...css.matchAll(/^\s*--text-([a-z]+):/gm)].map((m) => m[1])).toEqual([...typeScale])
  })

  it.each([
    ['a size and a colour both stay', ['text-tiny', 'text-qorv-accent'], 'text-tiny text-qorv-accent'],
    ['a later size wins', ['text-tiny', 'text-body'], 'text-body'],
    ['a later colour wins', ['text-qorv-text/55', 'text-caption', 'text-qorv-accent'], 'text-caption text-qorv-accent'],
  ])('%s', (_name, classes, want) => {
    expect(cn(...classes)).toBe(want)
  })
})
