#!/bin/bash
# check_src_layers.sh against small source trees, one fault each: the
# network library's insides must not reach the engine, neither directly,
# by a relative path, nor carried along by a public header.
# Usage: check_src_layers_test.sh <check script>
set -u
check=${1:-$(dirname "$0")/check_src_layers.sh}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# A clean tree: the engine uses a public header, which uses core.
clean_tree()
{
  rm -rf "$scratch/tree"
  mkdir -p "$scratch/tree/src"/{core,flowmesh,ravelkit,engine}
  echo '#pragma once' > "$scratch/tree/src/core/result.h"
  printf '#pragma once\n#include "core/result.h"\n' > "$scratch/tree/src/flowmesh/session.h"
  printf '#pragma once\n#include "core/result.h"\n' > "$scratch/tree/src/flowmesh/session_internal.h"
  printf '#include "flowmesh/session_internal.h"\n#include "flowmesh/session.h"\n' > "$scratch/tree/src/flowmesh/session.cpp"
  printf '#include "flowmesh/session.h"\n' > "$scratch/tree/src/engine/receive.cpp"
}

# purpose | file | line added to it | whether the check must pass
cases=(
  "the clean tree passes|src/engine/receive.cpp||pass"
  "engine includes a private header|src/engine/receive.cpp|#include \"flowmesh/session_internal.h\"|fail"
  "engine reaches it by a relative path|src/engine/receive.cpp|#include \"../flowmesh/session_internal.h\"|fail"
  "a public header carries a private one|src/flowmesh/session.h|#include \"flowmesh/session_internal.h\"|fail"
  "a public header names a private one bare|src/flowmesh/session.h|#include \"session_internal.h\"|fail"
  "a public header includes a public one|src/flowmesh/session.h|#include \"flowmesh/names.h\"|pass"
  "the library includes its own insides|src/flowmesh/session.cpp|#include \"flowmesh/session_internal.h\"|pass"
)

failed=0
for row in "${cases[@]}"; do
  IFS='|' read -r purpose file line expect <<< "$row"
  clean_tree
  [ -n "$line" ] && echo "$line" >> "$scratch/tree/$file"
  if bash "$check" "$scratch/tree" > "$scratch/out" 2>&1; then got=pass; else got=fail; fi
  if [ "$got" != "$expect" ]; then
    echo "FAIL: $purpose: the check said $got, expected $expect"; sed 's/^/  /' "$scratch/out"; failed=1
  fi
done
[ "$failed" = 0 ] && echo "every case of the layer check holds"
exit "$failed"
