#!/bin/bash
# The interface side's layers run one way (docs/architecture.md, "Layers of
# the interface side"):
#   app -> windows (with ui) -> notifications -> toolkit -> services
# A file of one layer may include headers of its own layer and of the layers
# after it in that line, never of one before it; services include no GTK
# header (GLib and GIO only); no library of gui/ links a library of a
# higher layer; and media and network are reached through the engine side
# only: no file of gui/ includes the media framework (ravelkit/, GStreamer)
# or the network library (flowmesh/), and no library of gui/ links them.
# Each include or link against that direction is listed and fails the test,
# before a cycle grows out of it.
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

# Includes: gui/<layer>/.../<file> including "<layer>/...". One awk pass,
# with the ranks of rank() above.
ranks="app=5 veltrana=5 windows=4 ui=4 notifications=3 toolkit=2 services=1"
if grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"]*/' "$gui" \
     --include='*.h' --include='*.hpp' --include='*.c' --include='*.cpp' --include='*.in' |
   awk -v gui="$gui/" -v root="$root/" -v ranks="$ranks" '
     BEGIN { n = split(ranks, pairs, " "); for (i = 1; i <= n; i++) { split(pairs[i], kv, "="); rank[kv[1]] = kv[2] } }
     {
       split($0, parts, ":"); file = parts[1]; line = parts[2]
       from = substr(file, length(gui) + 1); sub(/\/.*/, "", from)
       header = $0; sub(/^[^"]*"/, "", header); sub(/".*/, "", header)
       to = header; sub(/\/.*/, "", to)
       if ((to in rank ? rank[to] : 0) > (from in rank ? rank[from] : 0)) {
         printf "FAIL: %s:%s: %s includes %s (layer %s is above %s)\n", substr(file, length(root) + 1), line, from, header, to, from
         bad = 1
       }
     }
     END { exit bad }'; then :; else failed=1; fi

# Services stay free of GTK: no GTK, GDK or gtkmm header, and no GTK package.
while IFS= read -r line; do
  echo "FAIL: ${line#"$root"/}: services include GTK"
  failed=1
done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*<(gtk|gdk|gtkmm|gdkmm|atk|atkmm)[/.-]' "$gui/services")
if grep -qE 'gtk\+?-3|gtkmm|GTKMM' "$gui/services/CMakeLists.txt"; then
  echo "FAIL: gui/services/CMakeLists.txt links GTK"
  failed=1
fi

# Below the engine: the media framework and the network library are the
# engine's to call. The engine's headers may carry their types and words;
# a file of gui/ includes those headers, not the libraries'.
while IFS= read -r line; do
  echo "FAIL: ${line#"$root"/}: the interface side reaches past the engine"
  failed=1
done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<](ravelkit|flowmesh|gst)/' "$gui" \
           --include='*.h' --include='*.hpp' --include='*.c' --include='*.cpp' --include='*.in')
while IFS= read -r line; do
  echo "FAIL: ${line#"$root"/}: gui/ links the media framework or the network library"
  failed=1
done < <(find "$gui" -name CMakeLists.txt -print0 | xargs -0 grep -nE '\b(ravelkit|flowmesh|engine_node)\b|gstreamer|PkgConfig::GST\b' |
           grep -vE '^[^:]+:[0-9]+:[[:space:]]*#')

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
