import { ref } from 'vue'
import { createI18n } from 'vue-i18n'
import en from './en'
import ru from './ru'
import fa from './fa'
import tr from './tr'
import zh from './zh'
import type { Catalogue } from './catalogue'

export type { Catalogue } from './catalogue'

export const languages = ['en', 'ru', 'fa', 'tr', 'zh'] as const
export type Language = (typeof languages)[number]

/** Each language's own name, as its readers write it. */
export const languageNames: Record<Language, string> = {
  en: 'English',
  ru: 'Русский',
  fa: 'فارسی',
  tr: 'Türkçe',
  zh: '简体中文',
}

export const catalogues: Record<Language, Catalogue> = { en, ru, fa, tr, zh }


// Persian keeps Latin digits: ports, addresses, byte counts and times sit next to
// URLs and shell lines the user copies or types back, and mixed digit systems in
// one line read worse than Latin digits alone. The locale still gives the separators.
const formatLocales: Record<Language, string> = {
  en: 'en',
  ru: 'ru',
  fa: 'fa-u-nu-latn',
  tr: 'tr',
  zh: 'zh-Hans',
}

// CLDR plural categories in the order each catalogue writes its forms ("one | few | many").
const pluralOrder: Record<Language, Intl.LDMLPluralRule[]> = {
  en: ['one', 'other'],
  ru: ['one', 'few', 'many'],
  fa: ['one', 'other'],
  tr: ['one', 'other'],
  zh: ['other'],
}

function pluralRule(language: Language) {
  const rules = new Intl.PluralRules(formatLocales[language])
  return (count: number, forms: number): number => {
    if (forms <= 1) return 0
    const order = pluralOrder[language]
    const category = rules.select(Math.abs(count))
    // Russian fractions are "other": they read as the "few" form.
    const at = order.indexOf(category === 'other' && language === 'ru' ? 'few' : category)
    return Math.min(at < 0 ? order.length - 1 : at, forms - 1)
  }
}

/** A key that no catalogue holds is a fault; the browser tests fail on this line. */
export const missingMark = 'i18n: missing text'

export const i18n = createI18n({
  legacy: false,
  globalInjection: true,
  locale: 'en',
  fallbackLocale: 'en',
  messages: catalogues,
  pluralRules: Object.fromEntries(languages.map((l) => [l, pluralRule(l)])),
  missingWarn: false,
  fallbackWarn: false,
  missing: (locale, key) => {
    console.error(`${missingMark}: ${locale} ${key}`)
  },
})

const composer = i18n.global
const rightToLeft = new Set<Language>(['fa'])

/** A text in the current language. */
export function t(key: string, named: Record<string, unknown> = {}): string {
  return composer.t(key, named)
}

/** A text with a count: the plural form follows the count and {n} is the count as the language writes it. */
export function tn(key: string, count: number, named: Record<string, unknown> = {}): string {
  return composer.t(key, { ...named, n: isolate(formatNumber(count)) }, count)
}

/**
 * A figure kept left to right inside right-to-left text ("1.3 KiB" stays whole
 * next to Persian words); other languages get the text as it is.
 */
export function isolate(text: string): string {
  return rightToLeft.has(currentLanguage()) ? `\u2066${text}\u2069` : text
}

/** The current language. */
export function currentLanguage(): Language {
  return composer.locale.value as Language
}

/** A number as the current language writes it. */
export function formatNumber(value: number, options?: Intl.NumberFormatOptions): string {
  // No grouping: a count of 1200 reads as the English texts always wrote it.
  return new Intl.NumberFormat(formatLocales[currentLanguage()], { useGrouping: false, ...options }).format(value)
}

/** The texts of one part of the catalogue, read at use so they follow the language. */
export function useTexts<K extends keyof Catalogue>(part: K): Catalogue[K] {
  const source = catalogues.en[part] as Record<string, unknown>
  // Only the part's own keys: Vue probes objects for its markers (__v_isRef, …).
  return new Proxy({} as Catalogue[K], {
    get: (_, key) => (typeof key === 'string' && Object.hasOwn(source, key) ? composer.t(`${part}.${key}`) : undefined),
    has: (_, key) => typeof key === 'string' && Object.hasOwn(source, key),
  })
}

/**
 * The language for a list of locale names, best first ("fa_IR.UTF-8", "ru-RU", "zh_CN"):
 * the first whose language has a catalogue, else English. Chinese means the simplified script.
 */
export function pickLanguage(candidates: readonly (string | null | undefined)[]): Language {
  for (const name of candidates) {
    if (!name) continue
    const tag = name.split(/[.@]/)[0]!.replace('_', '-').toLowerCase()
    const base = tag.split('-')[0]
    if (base === 'zh' && /-(hant|tw|hk|mo)\b/.test(tag)) continue
    if ((languages as readonly string[]).includes(base!)) return base as Language
    if (base === 'c' || base === 'posix') return 'en'
  }
  return 'en'
}

/** Switches the page to a language at once: texts, the document's language and direction, the title. */
export function setLanguage(language: Language, doc: Document = document): void {
  composer.locale.value = language
  const root = doc.documentElement
  root.lang = language === 'zh' ? 'zh-Hans' : language
  root.dir = rightToLeft.has(language) ? 'rtl' : 'ltr'
  doc.title = composer.t('app.title')
}

export function isLanguage(value: unknown): value is Language {
  return typeof value === 'string' && (languages as readonly string[]).includes(value)
}

// Inside the app the shell names the system's language (LANGUAGE, LC_ALL, LC_MESSAGES, LANG as GLib reads them).
const shellLanguage = ref<Language | null>(null)

/** The system's language as the shell read it. */
export function setShellLanguage(language: string | undefined): void {
  shellLanguage.value = isLanguage(language) ? language : null
}

/** The system's language: the shell's reading, else the browser's. */
export function systemLanguage(nav: Pick<Navigator, 'languages' | 'language'> = navigator): Language {
  return shellLanguage.value ?? pickLanguage(nav.languages?.length ? nav.languages : [nav.language])
}

/** The language to show: the one chosen in Settings, else the system's. */
export function resolveLanguage(chosen: string | null | undefined, system: Language = systemLanguage()): Language {
  return isLanguage(chosen) ? chosen : system
}
