#!/bin/sh
# An install into PREFIX as a launcher finds it: a valid desktop entry naming
# PREFIX/bin/halvane, which leads into the app's own tree, and the icons.
set -eu
prefix=$1
entry="$prefix/share/applications/org.halvane.halvane.desktop"
fail() { echo "$*" >&2; exit 1; }

desktop-file-validate "$entry"
exec_line=$(sed -n 's/^Exec=//p' "$entry")
[ "$exec_line" = "\"$prefix/bin/halvane\"" ] || fail "Exec=$exec_line does not name $prefix/bin/halvane"
[ "$(sed -n 's/^Icon=//p' "$entry")" = halvane ] || fail "the entry's icon is not halvane"
[ -L "$prefix/bin/halvane" ] || fail "$prefix/bin/halvane is not a link into the app's tree"
[ "$(readlink -f "$prefix/bin/halvane")" = "$(readlink -f "$prefix/lib/halvane/bin/halvane")" ] ||
  fail "$prefix/bin/halvane leads to $(readlink -f "$prefix/bin/halvane")"
[ -x "$prefix/lib/halvane/bin/halvane" ] || fail "no executable in $prefix/lib/halvane/bin"
[ -d "$prefix/lib/halvane/lib" ] || fail "no lib/ in the app's tree"
for size in 32x32 48x48 64x64 128x128 256x256; do
  [ -s "$prefix/share/icons/hicolor/$size/apps/halvane.png" ] || fail "no $size icon"
done
[ -s "$prefix/share/icons/hicolor/scalable/apps/halvane.svg" ] || fail "no scalable icon"
[ -s "$prefix/share/man/man1/halvane.1.gz" ] || fail "no manual page"
echo "installed tree in $prefix: ok"
