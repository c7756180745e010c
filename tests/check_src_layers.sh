#!/bin/bash
# The engine side's layers run one way (docs/architecture.md):
#   engine -> flowmesh, ravelkit -> core
# A library includes headers of its own layer and of the layers under it,
# never of one beside or above it, and links no library above or beside
# it; nothing under src/ includes the interface side. The engine reaches
# the network library only through its public face (the headers listed in
# `flowmesh_public` below): the core object, the engine manager, the
# adapter instances and the sessions' insides are the library's own. A
# public header includes no other network library header, or an engine
# include of it would bring the library's insides along.
# Each include or link against that is listed and fails the test.
# Usage: check_src_layers.sh <source root>
set -u
root=${1:-$(dirname "$0")/..}
src=$root/src
[ -d "$src" ] || { echo "FAIL: no src/ under $root"; exit 1; }

# What each library may include and link, besides itself.
declare -A may=(
  [core]=""
  [flowmesh]="core"
  [ravelkit]="core"
  [engine]="core flowmesh ravelkit"
)
# Our own first path components: an include of one of these is checked.
ours="core flowmesh ravelkit engine services toolkit windows notifications app ui"
flowmesh_public="flowmesh/interface.h flowmesh/session.h flowmesh/access.h flowmesh/names.h flowmesh/service.h"

failed=0
for lib in core flowmesh ravelkit engine; do
  if grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$src/$lib" \
       --include='*.h' --include='*.hpp' --include='*.c' --include='*.cpp' |
     awk -v lib="$lib" -v may=" ${may[$lib]} " -v ours=" $ours " -v public=" $flowmesh_public " -v root="$root/" '
       {
         split($0, parts, ":"); file = substr(parts[1], length(root) + 1); line = parts[2]
         header = $0; sub(/^[^"]*"/, "", header); sub(/".*/, "", header)
         # A bare name is found beside the including file; "../flowmesh/x.h"
         # from src/engine names flowmesh/x.h just as well.
         if (index(header, "/") == 0) {
           folder = substr(file, 5); sub(/\/[^\/]*$/, "", folder); header = folder "/" header
         }
         while (sub(/^\.\.?\//, "", header)) {}
         to = header; sub(/\/.*/, "", to)
         if (lib == "flowmesh" && to == "flowmesh" && index(public, " " substr(file, 5) " ") != 0 &&
             index(public, " " header " ") == 0) {
           printf "FAIL: %s:%s: public header includes %s, inside the network library\n", file, line, header; bad = 1
         }
         if (index(ours, " " to " ") == 0 || to == lib) next
         if (index(may, " " to " ") == 0) {
           printf "FAIL: %s:%s: %s includes %s (layer %s is not under %s)\n", file, line, lib, header, to, lib; bad = 1
         } else if (lib == "engine" && to == "flowmesh" && index(public, " " header " ") == 0) {
           printf "FAIL: %s:%s: the engine includes %s, inside the network library\n", file, line, header; bad = 1
         }
       }
       END { exit bad }'; then :; else failed=1; fi

  # Links: each target_link_libraries of the library's folder names no
  # library of a layer it may not use.
  list=$src/$lib/CMakeLists.txt
  [ -f "$list" ] || continue
  while IFS= read -r call; do
    for library in $call; do
      case $library in core | flowmesh | ravelkit | engine | engine_node) ;; *) continue ;; esac
      [ "$library" = engine_node ] && library=engine
      [ "$library" = "$lib" ] && continue
      case " ${may[$lib]} " in *" $library "*) continue ;; esac
      echo "FAIL: ${list#"$root"/}: $lib links $library (not under it)"
      failed=1
    done
  done < <(sed 's/#.*//' "$list" | tr '\n' ' ' | grep -oE 'target_link_libraries\([^)]*\)' |
             sed -E 's/^target_link_libraries\([^ ]+ (.*)\)$/\1/')
done

[ "$failed" = 0 ] && echo "every include and link of src/ follows the layers"
exit "$failed"
