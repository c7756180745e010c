#!/bin/bash
# scripts/skips.py against what ctest really writes: a tiny ctest project
# whose tests skip as the suites do (a GoogleTest program, a unittest
# scenario), once for something this machine lacks and once for a set-up
# that failed. The planted set-up skip must fail the CI-mode report.
# Usage: skips_test.sh <skips.py> <skip_sample program>
set -u
report=$1
sample=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

cat >"$scratch/skip_scenario.py" <<'PY'
import unittest


class Sample(unittest.TestCase):
    def test_lacks(self):
        self.skipTest("machine lacks: /dev/kvm")

    def test_lost(self):
        self.skipTest("needs root for network namespaces")
PY
cat >"$scratch/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.20)
project(skips NONE)
enable_testing()
foreach(name LacksADevice LostItsDisplay Runs)
  add_test(NAME gtest.\${name} COMMAND "$sample" --gtest_filter=SkipSample.\${name})
  # What gtest_discover_tests gives every suite's test.
  set_tests_properties(gtest.\${name} PROPERTIES SKIP_REGULAR_EXPRESSION "\\\\[  SKIPPED \\\\]")
endforeach()
foreach(name lacks lost)
  add_test(NAME e2e.\${name} COMMAND python3 -m unittest -v skip_scenario.Sample.test_\${name}
    WORKING_DIRECTORY "$scratch")
  # As tests/e2e/CMakeLists.txt has it.
  set_tests_properties(e2e.\${name} PROPERTIES SKIP_REGULAR_EXPRESSION "skipped '")
endforeach()
CMAKE
cmake -S "$scratch" -B "$scratch/build" >/dev/null || { echo "FAIL: the sample project did not configure"; exit 1; }

failures=0
# One ctest run with every sample, one with only the skips for what the
# machine lacks; then: report; --ci or not; exit status; a line it must hold.
ctest --test-dir "$scratch/build" --output-junit "$scratch/all.xml" >/dev/null 2>&1
ctest --test-dir "$scratch/build" -E '[Ll]ost' --output-junit "$scratch/lacking.xml" >/dev/null 2>&1
cases=(
  "all.xml;;0;4 tests skipped, 2 of them not allowed on CI"
  "all.xml;--ci;1;  gtest.LostItsDisplay: Xvfb did not start  (not allowed on CI)"
  "all.xml;--ci;1;  e2e.lost: needs root for network namespaces  (not allowed on CI)"
  "all.xml;--ci;1;  gtest.LacksADevice: machine lacks: a capture card of the sample's own"
  "lacking.xml;--ci;0;  e2e.lacks: machine lacks: /dev/kvm"
  "lacking.xml;--ci;0;2 tests skipped, 0 of them not allowed on CI"
  # A pass the run never reached wrote no report.
  "none.xml;--ci;0;0 tests skipped, 0 of them not allowed on CI"
)
declare -A outputs statuses
for row in "${cases[@]}"; do
  IFS=';' read -r report_file ci expected said <<<"$row"
  key="$report_file $ci"
  if [ -z "${outputs[$key]+set}" ]; then
    outputs[$key]=$(python3 "$report" ${ci:+"$ci"} "$scratch/$report_file" 2>&1)
    statuses[$key]=$?
  fi
  if [ "${statuses[$key]}" != "$expected" ] || ! grep -qxF -- "$said" <<<"${outputs[$key]}"; then
    echo "FAIL: $report_file $ci: exit ${statuses[$key]} (wanted $expected), wanted the line '$said' in:"
    echo "${outputs[$key]}"
    failures=$((failures + 1))
  fi
done

[ "$failures" = 0 ] && echo "skips: every case as expected"
exit "$failures"
