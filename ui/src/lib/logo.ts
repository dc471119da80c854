// The logo glyph on a 0 0 30 24 view box; index.html carries a copy for the splash.
export const logoViewBox = '0 0 30 24'
export const logoPath =
  'M1.5 22.5C5.2 14.6 11.4 6.3 28.5 1.5C25.6 7.8 20.9 13.5 13.6 17.4L18.2 11.6C12.6 13.6 7.3 17.2 1.5 22.5Z'
