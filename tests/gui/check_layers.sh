#!/bin/bash
# The interface side's layers run one way (docs/architecture.md, "Layers of
# the interface side"):
#   app -> windows (with ui) -> notifications -> toolkit -> services
# A file of one layer may include headers of its own layer and of the layers
# after it in that line, never of one before it; services include no GTK
# header (GLib and GIO only); and no library of gui/ links a library of a
# higher layer. Each include or link against that direction is listed and
# fails the test, before a cycle grows out of it.
# Usage: check_layers.sh <source root>
set -u
root=${1:-$(dirname "$0")/../..}
gui=$root/gui
[ -d "$gui" ] || { echo "FAIL: no gui/ under $root"; exit 1; }

# The rank of a layer: a file may use a layer of lower or equal rank.
rank() {
  case $1 in
    app | veltrana) echo 5 ;;
    windows | windows_* | ui) echo 4 ;;
    notifications) echo 3 ;;
    toolkit) echo 2 ;;
    services) echo 1 ;;
    *) echo 0 ;;  # below the interface side (engine, core, ...) or not a target
  esac
}

failed=0

# Includes: gui/<layer>/.../<file> including "<layer>/...".
while IFS= read -r line; do
  file=${line%%:*}
  rest=${line#*:}
  number=${rest%%:*}
  header=$(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' <<< "${rest#*:}")
  from=${file#"$gui"/}
  from=${from%%/*}
  to=${header%%/*}
  [ "$header" = "$to" ] && continue  # a header beside the file
  if [ "$(rank "$to")" -gt "$(rank "$from")" ]; then
    echo "FAIL: ${file#"$root"/}:$number: $from includes $header (layer $to is above $from)"
    failed=1
  fi
done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$gui" \
           --include='*.h' --include='*.hpp' --include='*.c' --include='*.cpp' --include='*.in')

# Services stay free of GTK: no GTK, GDK or gtkmm header, and no GTK package.
while IFS= read -r line; do
  echo "FAIL: ${line#"$root"/}: services include GTK"
  failed=1
done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*<(gtk|gdk|gtkmm|gdkmm|atk|atkmm)[/.-]' "$gui/services")
if grep -qE 'gtk\+?-3|gtkmm|GTKMM' "$gui/services/CMakeLists.txt"; then
  echo "FAIL: gui/services/CMakeLists.txt links GTK"
  failed=1
fi

# Links: every target_link_libraries in gui/ names no library of a higher
# layer than the one it links.
for list in $(find "$gui" -name CMakeLists.txt | sort); do
  # One call a line, however many lines it spans; comments dropped.
  while IFS= read -r call; do
    set -- $call
    target=$1
    shift
    # In the windows' helper function the target is windows_${area}.
    [ "$target" = 'windows_${area}' ] && target=windows_area
    for library in "$@"; do
      case $library in PUBLIC | PRIVATE | INTERFACE | '${scope}' | '${ARGN}') continue ;; esac
      if [ "$(rank "$library")" -gt "$(rank "$target")" ]; then
        echo "FAIL: ${list#"$root"/}: $target links $library (layer above it)"
        failed=1
      fi
    done
  done < <(sed 's/#.*//' "$list" | tr '\n' ' ' | grep -oE 'target_link_libraries\([^)]*\)' |
             sed -E 's/^target_link_libraries\((.*)\)$/\1/')
done

[ "$failed" = 0 ] && echo "every include and link of gui/ follows the layers"
exit "$failed"
