import { clsx, type ClassValue } from 'clsx'
import { extendTailwindMerge } from 'tailwind-merge'

/** The type scale of the theme (`--text-*` in main.css). */
export const typeScale = ['micro', 'tiny', 'caption', 'label', 'body', 'title', 'heading', 'display'] as const

// Unknown to tailwind-merge, `text-tiny` would pass for a colour and lose to `text-qorv-accent`.
const twMerge = extendTailwindMerge({ extend: { theme: { text: [...typeScale] } } })

/** Joins class values; later Tailwind utilities override conflicting earlier ones. */
export function cn(...inputs: ClassValue[]): string {
  return twMerge(clsx(inputs))
}
