#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: all suites under
# AddressSanitizer + UndefinedBehaviorSanitizer, the concurrency suites again
# under ThreadSanitizer, a build with no sanitizer (with the benchmarks) to
# catch code that only compiles under a sanitizer, and each libFuzzer target
# for a short while. Every build fails on a warning in our own code
# (VELTRANA_WERROR); CMakePresets.json holds the same configurations. At its
# end it lists every skipped test with its reason (scripts/skips.py); with
# CI=true any skip fails the run.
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
# Every ctest of the run writes its report here; the skipped tests are read
# from them at the end.
rm -rf build/junit
mkdir -p build/junit
# Starts a command in the background, in a process group of its own so that
# it can be stopped as a whole (kill -- -PID), but in this session: the
# scheduler shares the processors between sessions first (autogroups), and
# a session of programs that mostly wait, beside one with CPU hogs, got no
# processor at all for 15 to 55 s at a time while its threads stood ready
# to run (the twenty broadcast rounds beside a scenario's stress-ng, on two
# processors; 3 runs of 3, and 0 of 2 with both in one session).
in_own_group() {
  set -m
  "$@" &
  set +m
}
step() {
  echo "== $1 (at $((SECONDS - started)) s)"
}

step "AddressSanitizer + UndefinedBehaviorSanitizer"
cmake -S . -B build/asan -G Ninja -DVELTRANA_SANITIZER=asan -DCMAKE_BUILD_TYPE=Debug -DVELTRANA_WERROR=ON >/dev/null
cmake --build build/asan -j "$jobs"

# Much of the suites' time is spent waiting (on timers, sockets, servers,
# and the end-to-end scenarios, which take turns), so the other builds go on
# beside them: at the lowest priority, they take only the processor time the
# suites leave, which is most of it on a machine of many processors and
# little on one of two. Their output is kept in build/other-builds.log.
#
# The plain build (no sanitizer) is the program, its tools and the
# benchmarks, built only: it is here for code that builds only beside a
# sanitizer (its run-time calls, its headers), which the optimiser has no
# say in, so it builds without optimisation (a third less time than -O3).
# The suites are left out: they build and run in both sanitizer builds, and
# were two thirds of this build's time.
other_builds() {
  cmake -S . -B build/tsan -G Ninja -DVELTRANA_SANITIZER=tsan -DCMAKE_BUILD_TYPE=Debug -DVELTRANA_WERROR=ON >/dev/null
  cmake --build build/tsan -j "$jobs" --target concurrency_tests
  cmake -S . -B build/plain -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELTRANA_BUILD_BENCH=ON \
    -DVELTRANA_BUILD_TESTS=OFF -DCMAKE_C_FLAGS_RELEASE=-DNDEBUG -DCMAKE_CXX_FLAGS_RELEASE=-DNDEBUG \
    -DVELTRANA_WERROR=ON >/dev/null
  cmake --build build/plain -j "$jobs"
  bash scripts/fuzz.sh --build-only
}
export -f other_builds
export jobs
other_started=$SECONDS
# A group of their own, so that a failing or interrupted run stops them all;
# in this session, where nice decides between its processes.
in_own_group nice -n 19 bash -euo pipefail -c other_builds >build/other-builds.log 2>&1
other=$!
trap 'kill -- "-$other" 2>/dev/null || true' EXIT

# The end-to-end suite (tests/e2e, label e2e) is among these: real programs
# of this build on machines of their own, driven through the screen.
#
# Its scenarios of many rounds in a row (twenty broadcast rounds, thirty
# starts) are the longest chain of the run, a quarter of an hour on two
# processors, and run in a ctest of their own beside the other suites.
#
# The suites that must run alone among the suites (label "serial": private
# X and sound servers, network namespaces, about 80 tests) go first, one at
# a time, beside that chain. ctest starts such a test only when no other of
# its tests runs, so in one ctest they all came last, after the chain had
# ended: four and a half minutes, on two processors, of one test at a time
# on a machine otherwise idle.
#
# On fewer than four processors the scenarios on two busy processors (each
# starts a CPU hog on the first two processors the run may use, for 10 to 15
# minutes) would take the very processors the chain of many rounds runs on:
# they wait until that chain has ended, and then take turns after the
# other suites. On four and more the hog leaves the chain processors of its
# own, and they take their turns among the suites.
step "AddressSanitizer + UndefinedBehaviorSanitizer: the suites, the other builds beside them"
rounds_filter='^e2e\.test_(twenty|thirty)_'
busy_filter='^e2e\.test_.*_on_two_busy_processors'
later_filter=$rounds_filter
if [ "$(nproc)" -lt 4 ]; then
  later_filter="$rounds_filter|$busy_filter"
fi
in_own_group ctest --test-dir build/asan -R "$rounds_filter" --output-on-failure --timeout 600 \
  --output-junit "$PWD/build/junit/asan-rounds.xml" >build/e2e-rounds.log 2>&1
rounds=$!
trap 'kill -- "-$other" 2>/dev/null || true; kill -- "-$rounds" 2>/dev/null || true' EXIT
# Each ctest's output is kept too: a failure early in a long run scrolls far
# out of the last screen of the log, which may be all a reader of the run
# gets, so the failures of all of them are told again at the very end.
serial_status=0
ctest --test-dir build/asan -L serial -E "$later_filter" --output-on-failure --timeout 600 \
  --output-junit "$PWD/build/junit/asan-serial.xml" 2>&1 |
  tee build/asan-serial.log || serial_status=$?
suites_status=0
ctest --test-dir build/asan -j "$(( test_jobs > 1 ? test_jobs - 1 : 1 ))" -LE serial -E "$later_filter" \
  --output-on-failure --timeout 600 --output-junit "$PWD/build/junit/asan-suites.xml" 2>&1 |
  tee build/asan-suites.log || suites_status=$?
rounds_status=0
wait "$rounds" || rounds_status=$?
cat build/e2e-rounds.log
trap 'kill -- "-$other" 2>/dev/null || true' EXIT
busy_status=0
rm -f build/asan-busy.log
if [ "$later_filter" != "$rounds_filter" ]; then
  step "AddressSanitizer + UndefinedBehaviorSanitizer: the scenarios on two busy processors, after the chain of many rounds"
  ctest --test-dir build/asan -R "$busy_filter" --output-on-failure --timeout 600 \
    --output-junit "$PWD/build/junit/asan-busy.xml" 2>&1 | tee build/asan-busy.log || busy_status=$?
fi
if [ "$serial_status" != 0 ] || [ "$suites_status" != 0 ] || [ "$rounds_status" != 0 ] || [ "$busy_status" != 0 ]; then
  for log in build/asan-serial.log build/asan-suites.log build/e2e-rounds.log build/asan-busy.log; do
    [ -f "$log" ] || continue
    grep -q -E '\*\*\*(Failed|Timeout|Exception)|Not Run' "$log" || continue
    echo "== what failed in $log: the failing checks, then ctest's list"
    grep -E ': Failure$|^(Expected|  Actual|Which is|Value of|  Which is)|^\[  FAILED  \]|ERROR: AddressSanitizer|runtime error:|^SUMMARY:|^[A-Za-z]*Error: ' "$log" |
      tail -n 40 || true
    # A leak has no failing check: its allocations' first frames are all
    # there is to go on.
    awk '/^(Direct|Indirect) leak of/ { print; frames = 10; next }
         frames > 0 && /^ *#[0-9]+ / { print; frames--; next }
         { frames = 0 }' "$log" | head -n 60
    sed -n '/The following tests FAILED/,/Errors while running CTest/p' "$log" | head -n 20
  done
  echo "AddressSanitizer suites failed (serial suites: $serial_status, other suites: $suites_status," \
    "scenarios of many rounds: $rounds_status, scenarios on busy processors: $busy_status)" >&2
  exit 1
fi

step "ThreadSanitizer build, the plain build with tests and benchmarks, the libFuzzer targets"
# With the suites done, what is left of the builds has no reason to yield
# (to a CPU hog beside the run, say); raising a priority back needs root.
renice -n 0 -g "$other" >/dev/null 2>&1 || true
if ! wait "$other"; then
  tail -n 80 build/other-builds.log
  echo "the builds beside the suites failed: build/other-builds.log" >&2
  exit 1
fi
trap - EXIT
echo "built in $((SECONDS - other_started)) s beside the suites"

# The ThreadSanitizer pass is also the slow-machine pass: every sleep and
# timed wait of the suites stretched and CPU load beside them
# (scripts/test-slow.sh), so that a thread freed under its owner or a check
# that reads another thread's state too early fails here, not now and then.
# The short runs of the libFuzzer targets are that load, in place of the
# pass's busy loops: the two then take the time of one (on two processors
# about 3 minutes instead of 6), and the fuzz targets still get every
# processor the stretched sleeps leave. Sharing them, an input may wait
# for a processor longer than the 10 s after which it counts as a hang on a
# machine of its own: 60 s, as in the slowed pass's own corpus runs.
step "ThreadSanitizer (concurrency suites) on a slowed machine, beside the libFuzzer targets (scripts/fuzz.sh for longer runs)"
in_own_group env FUZZ_JOBS="${FUZZ_JOBS:-$jobs}" FUZZ_TIMEOUT="${FUZZ_TIMEOUT:-60}" bash scripts/fuzz.sh "${FUZZ_SECONDS:-16}" \
  >build/fuzz-run.log 2>&1
fuzz=$!
trap 'kill -- "-$fuzz" 2>/dev/null || true' EXIT
SLOW_HOGS=0 TEST_JOBS=$test_jobs bash scripts/test-slow.sh tsan
if ! wait "$fuzz"; then
  cat build/fuzz-run.log
  echo "a fuzz target or the replay check failed: build/fuzz-run.log, build/fuzz/logs" >&2
  exit 1
fi
trap - EXIT
cat build/fuzz-run.log
# The one suite the slowed pass leaves out, at the machine's own speed.
ctest --test-dir build/tsan -j "$test_jobs" -L concurrency -R '^Rows/FlowmeshMediaRelay' --output-on-failure --timeout 600 \
  --output-junit "$PWD/build/junit/tsan-relay.xml"

# A skip is a test that did not run. This command installs and sets up all
# that the suites use (packages, a private display, a session bus, a sound
# server, an engine, network namespaces, root), so a skip is a set-up that
# failed, and fails a CI run (docs/testing.md).
step "skipped tests"
ci_skips=()
[ "${CI:-}" != true ] || ci_skips=(--ci)
python3 scripts/skips.py "${ci_skips[@]}" build/junit/asan-serial.xml build/junit/asan-suites.xml \
  build/junit/asan-rounds.xml build/junit/asan-busy.xml build/junit/slow-tsan-*.xml build/junit/tsan-relay.xml

step "done"
