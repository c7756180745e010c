#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: all suites under
# AddressSanitizer + UndefinedBehaviorSanitizer, the concurrency suites again
# under ThreadSanitizer, the plain optimised build (with the benchmarks) to
# catch code that only compiles under a sanitizer, and each libFuzzer target
# for a short while.
#
# Every build keeps its folder under build/ and goes through ccache when it
# is installed, so a second run rebuilds only what changed. JOBS sets the
# build's parallelism (default: the number of processors this process may
# use), TEST_JOBS the suites' (default twice that: most suites spend their
# time waiting on sockets, timers and servers); FUZZ_SECONDS the time per
# fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=${JOBS:-$(nproc)}
test_jobs=${TEST_JOBS:-$((2 * jobs))}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp}
# Builds in other folders or clones share the cache.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}

started=$SECONDS
step() {
  echo "== $1 (at $((SECONDS - started)) s)"
}

step "AddressSanitizer + UndefinedBehaviorSanitizer"
cmake -S . -B build/asan -G Ninja -DVELTRANA_SANITIZER=asan -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build build/asan -j "$jobs"
ctest --test-dir build/asan -j "$test_jobs" --output-on-failure --timeout 600

# The end-to-end suite (tests/e2e, label e2e) is among these: real programs
# of this build on machines of their own, driven through the screen.

step "ThreadSanitizer (concurrency suites)"
cmake -S . -B build/tsan -G Ninja -DVELTRANA_SANITIZER=tsan -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build build/tsan -j "$jobs" --target concurrency_tests
ctest --test-dir build/tsan -j "$test_jobs" -L concurrency --output-on-failure --timeout 600

# Built only: its suites are the ones above without the sanitizers' checks.
step "Release build with tests and benchmarks, no sanitizer"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELTRANA_BUILD_BENCH=ON >/dev/null
cmake --build build/release -j "$jobs"

step "libFuzzer (short run of every target; scripts/fuzz.sh for longer ones)"
FUZZ_JOBS=${FUZZ_JOBS:-$jobs} bash scripts/fuzz.sh "${FUZZ_SECONDS:-16}"

step "done"
