#!/bin/bash
# scripts/skips.py against what ctest really writes: a tiny ctest project
# whose tests skip as the suites do (a GoogleTest program, a unittest
# scenario), for something this machine lacks and for a set-up that
# failed. Any skip must fail the CI-mode report, one for what the machine
# lacks too; a run with none passes it.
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
# machine lacks, one with only the test that runs; then: report; --ci or
# not; exit status; a line it must hold.
ctest --test-dir "$scratch/build" --output-junit "$scratch/all.xml" >/dev/null 2>&1
ctest --test-dir "$scratch/build" -E '[Ll]ost' --output-junit "$scratch/lacking.xml" >/dev/null 2>&1
ctest --test-dir "$scratch/build" -R Runs --output-junit "$scratch/ran.xml" >/dev/null 2>&1
cases=(
  "all.xml;;0;4 tests skipped"
  "all.xml;--ci;1;  gtest.LostItsDisplay: Xvfb did not start"
  "all.xml;--ci;1;  e2e.lost: needs root for network namespaces"
  "all.xml;--ci;1;  gtest.LacksADevice: machine lacks: a capture card of the sample's own"
  "lacking.xml;--ci;1;  e2e.lacks: machine lacks: /dev/kvm"
  "lacking.xml;--ci;1;2 tests skipped"
  "ran.xml;--ci;0;0 tests skipped"
  # A pass the run never reached wrote no report.
  "none.xml;--ci;0;0 tests skipped"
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
