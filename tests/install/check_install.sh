#!/bin/bash
# Installs the build into a scratch prefix and checks what a desktop needs
# there: the program, its desktop entry and AppStream metadata (each passing
# its validator), the theme icons and the catalogues of every language in
# po/LINGUAS where the installed program looks for them (bin/../share/locale).
# Then the installed program runs from the prefix (its help, which ends it).
# Usage: check_install.sh <build folder> <source folder>
set -u
build=$1
source=$2
prefix=$(mktemp -d "${TMPDIR:-/tmp}/veltrana-prefix-XXXXXX")
trap 'rm -rf "$prefix"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }

cmake --install "$build" --prefix "$prefix" > /dev/null || { echo "FAIL: cmake --install"; exit 1; }

[ -x "$prefix/bin/veltrana" ] || fail "bin/veltrana missing"
entry="$prefix/share/applications/net.veltrana.desktop"
[ -f "$entry" ] || fail "desktop entry missing"
desktop-file-validate "$entry" || fail "desktop-file-validate"
grep -q '^Icon=net.veltrana$' "$entry" || fail "the entry names another icon"
metainfo="$prefix/share/metainfo/net.veltrana.veltrana.metainfo.xml"
[ -f "$metainfo" ] || fail "AppStream metadata missing"
# The whole tree, as a software centre reads it: the metadata's file name,
# its launchable and the entry it names must agree.
appstreamcli validate-tree --no-net "$prefix" > /dev/null || fail "appstreamcli validate-tree"
[ -x "$prefix/bin/veltrana-node" ] || fail "bin/veltrana-node missing"
for size in 16 24 32 48 64 128 256; do
  icon="$prefix/share/icons/hicolor/${size}x${size}/apps/net.veltrana.png"
  [ -f "$icon" ] || { fail "icon $size missing"; continue; }
  file "$icon" | grep -q "${size} x ${size}" || fail "icon $size has another size"
done
for icon in scalable/apps/net.veltrana.svg symbolic/apps/net.veltrana-symbolic.svg; do
  gdk-pixbuf-thumbnailer -s 64 "$prefix/share/icons/hicolor/$icon" "$prefix/drawn.png" 2> /dev/null ||
    fail "icon $icon missing or not drawable"
  rm -f "$prefix/drawn.png"
done
for language in $(grep -v '^#' "$source/po/LINGUAS"); do
  [ -f "$prefix/bin/../share/locale/$language/LC_MESSAGES/veltrana.mo" ] || fail "catalogue $language missing"
done
# Nothing under the prefix but what was asked for.
extra=$(cd "$prefix" && find . -type f | grep -v -e '^./bin/veltrana$' -e '^./bin/veltrana-node$' -e '^./share/applications/' \
  -e '^./share/metainfo/' -e '^./share/icons/hicolor/' -e '^./share/locale/')
[ -z "$extra" ] || fail "unexpected files: $extra"

# The help needs no display: asked over a terminal with none, it answers
# and ends well.
mkdir -p "$prefix/home" "$prefix/run" && chmod 700 "$prefix/run"
help=$(env -u DISPLAY -u WAYLAND_DISPLAY HOME="$prefix/home" XDG_RUNTIME_DIR="$prefix/run" \
  XDG_DATA_HOME="$prefix/home/.local/share" "$prefix/bin/veltrana" --help 2> /dev/null) ||
  fail "the help without a display ended with status $?"
grep -q -- '--theme' <<< "$help" || fail "the installed program does not run from the prefix"
[ ! -e "$prefix/home/.local/share/applications" ] || fail "the program wrote a desktop entry"

[ "$failed" = 0 ] && echo "installed layout complete"
exit "$failed"
