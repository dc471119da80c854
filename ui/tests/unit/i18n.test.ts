import { afterEach, describe, expect, it, vi } from 'vitest'
import {
  catalogues,
  i18n,
  languages,
  missingMark,
  pickLanguage,
  resolveLanguage,
  setLanguage,
  t,
  tn,
  type Language,
} from '@/i18n'
import { formatBytes, formatSince } from '@/lib/format'

type Tree = { [key: string]: string | Tree }

function flatten(tree: Tree, prefix = ''): Map<string, string> {
  const out = new Map<string, string>()
  for (const [key, value] of Object.entries(tree)) {
    if (typeof value === 'string') out.set(prefix + key, value)
    else for (const [k, v] of flatten(value, `${prefix}${key}.`)) out.set(k, v)
  }
  return out
}

const english = flatten(catalogues.en as unknown as Tree)
const others = languages.filter((l) => l !== 'en')

// Names and technical tokens that every language writes as English does.
const tokens = [
  'Halvane', 'HALVANE', 'DNS', 'DoH', 'HTTPS', 'https', 'TLS', 'QUIC', 'DPI', 'IP', 'SOCKS5', 'KiB', 'MiB', 'GiB',
  'curve25519', 'example.com', 'dns.example', 'dns-query', 'auto', 'sni-middle', 'sni-start', 'fixed', 'tls-record',
  'oob', 'disorder', 'IS', 'CH', 'NL', 'Gbit',
]
// Words that are the same word in that language.
const sameWords: Partial<Record<Language, string[]>> = {
  tr: ['Port', 'Site', 'ms', 'Amsterdam'],
}

/** What is left of a text once names, tokens, placeholders, digits and punctuation are taken out. */
function wordsLeft(text: string, language: Language): string {
  let rest = text.replace(/\{[^}]*\}/g, ' ')
  for (const word of [...tokens, ...(sameWords[language] ?? [])].sort((a, b) => b.length - a.length)) {
    rest = rest.replace(new RegExp(`(?<![\\p{L}])${word.replace(/\./g, '\\.')}(?![\\p{L}])`, 'gu'), ' ')
  }
  return rest.replace(/[^\p{L}]+/gu, '')
}

const placeholders = (text: string) => [...new Set(text.match(/\{\w+\}/g) ?? [])].sort()

describe('catalogues', () => {
  it.each(others)('%s has every English key and no other', (language) => {
    const texts = flatten(catalogues[language] as unknown as Tree)
    expect([...texts.keys()].sort()).toEqual([...english.keys()].sort())
    for (const [key, text] of texts) expect(text.trim(), key).not.toBe('')
  })

  it.each(others)('%s leaves nothing in English but the listed names and tokens', (language) => {
    const texts = flatten(catalogues[language] as unknown as Tree)
    const untranslated = [...english].filter(([key, en]) => texts.get(key) === en && wordsLeft(en, language) !== '')
    expect(untranslated.map(([key]) => key)).toEqual([])
  })

  it.each(others)('%s fills the same placeholders as English', (language) => {
    const texts = flatten(catalogues[language] as unknown as Tree)
    const differ = [...english].filter(([key, en]) => placeholders(texts.get(key) ?? '').join() !== placeholders(en).join())
    expect(differ.map(([key]) => key)).toEqual([])
  })

  it.each(languages)('%s: the shell\'s texts use only {name} marks, which is all it fills', (language) => {
    const plain = Object.entries(catalogues[language].native).filter(([, text]) => /[|@$]|\{'/.test(text))
    expect(plain.map(([key]) => key)).toEqual([])
  })

  it.each(languages)('%s: every text renders with its placeholders filled and no syntax left over', (language) => {
    setLanguage(language)
    const missing = vi.spyOn(console, 'error')
    for (const [key, en] of english) {
      const named = Object.fromEntries(placeholders(en).map((p) => [p.slice(1, -1), `<${p.slice(1, -1)}>`]))
      for (const count of [1, 3, 5]) {
        const text = tn(key, count, named)
        expect(text, key).not.toMatch(/[{}|]/)
        for (const p of Object.keys(named)) if (p !== 'n') expect(text, key).toContain(`<${p}>`)
      }
    }
    expect(missing).not.toHaveBeenCalled()
  })
})

describe('plural forms and figures', () => {
  afterEach(() => setLanguage('en'))

  it.each([
    ['ru', 1, '1 соединение'],
    ['ru', 2, '2 соединения'],
    ['ru', 5, '5 соединений'],
    ['ru', 11, '11 соединений'],
    ['ru', 21, '21 соединение'],
    ['ru', 24, '24 соединения'],
    ['ru', 0, '0 соединений'],
    ['en', 1, '1 conns'],
    ['zh', 2, '2 个连接'],
  ] as const)('%s %i connections', (language, count, text) => {
    setLanguage(language)
    expect(tn('proxy.conns', count)).toBe(text)
  })

  it('English keeps its one/other texts word for word', () => {
    expect(tn('bypass.throughSubline', 1)).toBe('1 site got through')
    expect(tn('bypass.throughSubline', 4)).toBe('4 sites got through')
    expect(tn('bypass.throughSubline', 0)).toBe('0 sites got through')
  })

  it('writes sizes and ages with the language’s separators and words', () => {
    setLanguage('ru')
    expect(formatBytes(1280)).toBe('1,3 KiB')
    expect(formatSince(0, 3 * 60_000)).toBe('3 мин назад')
    setLanguage('tr')
    expect(formatBytes(1024 ** 3 * 1.5)).toBe('1,50 GiB')
    setLanguage('en')
    expect(formatBytes(1280)).toBe('1.3 KiB')
  })

  it('keeps Latin digits in Persian, each figure isolated left to right', () => {
    setLanguage('fa')
    expect(formatBytes(1280)).toBe('\u20661.3 KiB\u2069')
    expect(tn('proxy.conns', 12)).toBe('\u206612\u2069 اتصال')
  })
})

describe('which language', () => {
  afterEach(() => setLanguage('en'))

  it.each([
    [['fa_IR.UTF-8'], 'fa'],
    [['ru_RU.UTF-8', 'en_US'], 'ru'],
    [['tr-TR'], 'tr'],
    [['zh_CN.UTF-8'], 'zh'],
    [['zh-Hans-CN'], 'zh'],
    [['zh_TW.UTF-8', 'en'], 'en'],
    [['de_DE.UTF-8', 'tr_TR'], 'tr'],
    [['C.UTF-8', 'ru'], 'en'],
    [['sr@latin', 'ru'], 'ru'],
    [[], 'en'],
  ] as const)('%j gives %s', (candidates, language) => {
    expect(pickLanguage(candidates)).toBe(language)
  })

  it('a choice in Settings wins over the system, an unknown one does not', () => {
    expect(resolveLanguage('tr', 'ru')).toBe('tr')
    expect(resolveLanguage(null, 'ru')).toBe('ru')
    expect(resolveLanguage('de', 'fa')).toBe('fa')
  })

  it('switching sets the document’s language, direction and title at once', () => {
    setLanguage('fa')
    expect(document.documentElement.dir).toBe('rtl')
    expect(document.documentElement.lang).toBe('fa')
    expect(t('settings.title')).toBe('تنظیمات')
    setLanguage('zh')
    expect(document.documentElement.dir).toBe('ltr')
    expect(document.documentElement.lang).toBe('zh-Hans')
    expect(document.title).toBe('Halvane')
    expect(i18n.global.locale.value).toBe('zh')
  })

  it('a key no catalogue holds is reported', () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    t('nowhere.atAll')
    expect(error).toHaveBeenCalledWith(expect.stringContaining(missingMark))
  })
})
