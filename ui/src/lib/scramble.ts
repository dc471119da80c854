/** How often the forging display redraws its scramble. */
export const scrambleMs = 110

const hex = '0123456789abcdef'

/** Decorative noise shaped like the start of a key: 8·4·4·4 hexadecimal digits. */
export function randomScramble(random: () => number = Math.random): string {
  const d = Array.from({ length: 26 }, () => hex[Math.floor(random() * 16)]).join('')
  return `${d.slice(0, 8)}·${d.slice(8, 12)}·${d.slice(12, 16)}·${d.slice(16, 20)}`
}
