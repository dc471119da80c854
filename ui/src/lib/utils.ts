import { clsx, type ClassValue } from 'clsx'
import { extendTailwindMerge } from 'tailwind-merge'

/** The scales of the theme (`--text-*`, `--radius-*`, `--leading-*`, `--tracking-*` in main.css). */
export const themeScales = {
  text: ['micro', 'tiny', 'caption', 'label', 'body', 'title', 'heading', 'display'],
  radius: ['tick', 'segment', 'tile', 'button', 'box', 'cta', 'card', 'dialog'],
  leading: ['display', 'hint', 'list', 'note', 'lead', 'dialog'],
  tracking: ['display', 'slight', 'meta', 'button', 'label', 'cta', 'kicker', 'brand', 'brand-wide'],
} as const

// Unknown to tailwind-merge, `text-tiny` would pass for a colour and lose to `text-qorv-accent-fg`,
// and two radii or spacings would both stay instead of the later one winning.
const twMerge = extendTailwindMerge({
  extend: {
    theme: {
      text: [...themeScales.text],
      radius: [...themeScales.radius],
      leading: [...themeScales.leading],
      tracking: [...themeScales.tracking],
    },
  },
})

/** Joins class values; later Tailwind utilities override conflicting earlier ones. */
export function cn(...inputs: ClassValue[]): string {
  return twMerge(clsx(inputs))
}

/** A text with `{name}` places filled in; every text keeps its whole sentence in one place. */
export function fillText(text: string, values: Record<string, string | number>): string {
  return text.replace(/\{(\w+)\}/g, (whole, name: string) => (name in values ? String(values[name]) : whole))
}
