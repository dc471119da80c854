import { formatNumber, isolate, t, tn } from '@/i18n'

const units = [
  { size: 1024 ** 3, unit: 'GiB', decimals: 2 },
  { size: 1024 ** 2, unit: 'MiB', decimals: 1 },
  { size: 1024, unit: 'KiB', decimals: 1 },
]

/** Byte count as text in the current language's digits and separators; halves round up (1280 → "1.3 KiB"). */
export function formatBytes(n: number): string {
  const step = units.find((u) => n >= u.size)
  if (!step) return isolate(`${formatNumber(n)} B`)
  const scale = 10 ** step.decimals
  // Round on the scaled integer so halves go up instead of following binary fractions.
  const value = Math.round((n * scale) / step.size) / scale
  const digits = { minimumFractionDigits: step.decimals, maximumFractionDigits: step.decimals }
  return isolate(`${formatNumber(value, digits)} ${step.unit}`)
}

const minute = 60_000
const hour = 60 * minute
const day = 24 * hour

/** How long ago a Unix-ms time was, coarsely; a time ahead of now reads as now. */
export function formatSince(ms: number | null, now: number): string {
  if (ms === null) return t('time.never')
  const ago = now - ms
  if (ago < minute) return t('time.justNow')
  if (ago < hour) return tn('time.minutes', Math.floor(ago / minute))
  if (ago < day) return tn('time.hours', Math.floor(ago / hour))
  return tn('time.days', Math.floor(ago / day))
}
