#!/usr/bin/env bash
# `cmake --install` of the build into a fresh prefix gives a desktop
# installation: the program, its settings in the data folder it reads them
# from, a valid desktop entry that starts the installed program and names
# the installed icon, and nothing else.
#   install-layout.sh <cmake> <build folder> <prefix>
set -euo pipefail
cmake="$1" build="$2" prefix="$3"
fail() { echo "install-layout: $*" >&2; exit 1; }

rm -rf "$prefix"
"$cmake" --install "$build" --prefix "$prefix" >/dev/null

[ -x "$prefix/bin/tessaly-support" ] || fail "no program bin/tessaly-support"
[ -s "$prefix/share/tessaly-support/support-config.json" ] || fail "no settings share/tessaly-support/support-config.json"
entry="$prefix/share/applications/tessaly-support.desktop"
[ -f "$entry" ] || fail "no desktop entry share/applications/tessaly-support.desktop"
bash "$(dirname "$0")/desktop-entry.sh" "$entry"
program="$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$entry")"
[ "$program" = tessaly-support ] || fail "the entry starts \"$program\", not the installed program"
icon="$(sed -n 's/^Icon=//p' "$entry")"
[ -f "$prefix/share/icons/hicolor/scalable/apps/$icon.svg" ] || fail "the entry's icon \"$icon\" is not installed"

expected="./bin/tessaly-support
./share/applications/tessaly-support.desktop
./share/icons/hicolor/scalable/apps/tessaly-support.svg
./share/tessaly-support/support-config.json"
actual="$(cd "$prefix" && find . -type f | LC_ALL=C sort)"
[ "$actual" = "$expected" ] || fail "installed files differ:
$actual"
rm -rf "$prefix"
