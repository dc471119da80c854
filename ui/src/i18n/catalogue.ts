import type en from './en'

/** A catalogue: the English one's keys, each a text. */
export type Catalogue = { [K in keyof typeof en]: Texts<(typeof en)[K]> }
type Texts<T> = T extends string ? string : { [K in keyof T]: Texts<T[K]> }
