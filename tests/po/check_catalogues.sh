#!/bin/bash
# Every shipped catalogue but English's translates every message of the
# template built from the sources, with nothing left fuzzy: a text added to
# the interface without its translations fails here, not in a user's
# language.
# Usage: check_catalogues.sh <template> <po folder>
set -u
template=$1
folder=$2
[ -s "$template" ] || { echo "FAIL: no template at $template"; exit 1; }
failed=0
for language in $(grep -v '^#' "$folder/LINGUAS"); do
  [ "$language" = en ] && continue
  catalogue="$folder/$language.po"
  # msgcmp counts fuzzy and empty translations as missing.
  if ! report=$(msgcmp "$catalogue" "$template" 2>&1); then
    echo "FAIL: $language lacks $(grep -c -e 'untranslated' -e 'not defined' <<< "$report") messages:"
    grep -e 'untranslated' -e 'not defined' <<< "$report" | head -20
    failed=1
  fi
  if grep -q '^#, .*fuzzy' "$catalogue"; then
    echo "FAIL: $language has fuzzy messages"
    failed=1
  fi
  msgfmt --check -o /dev/null "$catalogue" || { echo "FAIL: $language does not compile"; failed=1; }
done
[ "$failed" = 0 ] && echo "every catalogue complete"
exit "$failed"
