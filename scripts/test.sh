#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test, in stages that also run on their
# own or a few at a time:
#
#   scripts/test.sh [STAGE...]    without a stage: all of them but podman
#     asan     everything under AddressSanitizer and UBSan, the Docker tests against
#              private daemons
#     tsan     the concurrency tests under ThreadSanitizer
#     fuzz     each fuzzer replays its seed corpus, then fuzzes for RAVO_FUZZ_SECONDS
#              (default 12: seven targets in about the time four took at 20), as many
#              fuzzers at once as there are cores
#     package  the amd64 .deb: lintian, its unit checked by systemd-analyze, installed with
#              dpkg into a scratch root; the agent, docker and Compose under the unit's
#              restrictions against a private Docker daemon. Its build is the project's
#              default configuration (tests, unity build) with the benchmarks, and makes every
#              program, so that none of them stops building or linking unnoticed
#     cross    arm64 and armhf: their .deb, and the unit tests that need neither Docker nor
#              root, built as shipped and run under qemu-user, as many at once as there
#              are cores
#     podman   the release suites again, from the package's optimised build, against a
#              private Podman service in place of the Docker daemon (scripts/test-podman.sh),
#              two at a time; with the package stage, beside it and the cross stage
#     soak     three minutes of the agent, built as packaged, with the development worker
#              and a private daemon: a 1 s heartbeat, a new desired state and a cut
#              connection every minute; threads, descriptors and RSS must stay flat. Then
#              100 agents of that build against the development worker, which goes away
#              for 10 s: all must be back within 30 s, no second holding over 50 % of them
#
#   scripts/test.sh quick         for the edit-build-test loop, not for CI: the test
#              programs built without sanitizers, run without Docker (those tests skip) and
#              without the power-cut suite (root, loop devices). No ThreadSanitizer, no
#              fuzzing, no package, no other architecture, no soak.
#
# The stages run in three lanes (asan; tsan then fuzz; package, cross and soak), one
# after another or, with RAVO_TEST_SIDE_BY_SIDE=1, side by side. Each lane's output is
# kept in build/logs and shown when it ends. Compiles go through ccache when it is installed (install-deps.sh
# installs it), with a cache outside the checkout that clean clones share.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

all_stages=(asan tsan fuzz package cross podman soak)
# Without a stage named: all but podman, whose suites took about 9 minutes beside the cross
# stage (and slowed it by 4), more than the test command can spare yet.
default_stages=(asan tsan fuzz package cross soak)
# The lanes that run side by side, each its stages in order.
lanes=("asan" "tsan fuzz" "package cross podman soak")

lane_mode=false
if [[ ${1:-} == --lane ]]; then
  lane_mode=true
  shift
fi
if (($#)); then stages=("$@"); else stages=("${default_stages[@]}"); fi
for s in "${stages[@]}"; do
  [[ " ${all_stages[*]} quick " == *" $s "* ]] || { echo "test.sh: unknown stage $s (${all_stages[*]} quick)" >&2; exit 2; }
done
wants() { [[ " ${stages[*]} " == *" $1 "* ]]; }

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
jobs=$(nproc)
# Line tables are enough for sanitizer reports and build much faster than full debug info;
# unoptimised, the sanitizer builds take about half the compile time, and the tests, which
# mostly wait on containers and deadlines, hardly notice.
san_flags="-O0 -g1"
logs=$root/build/logs

# The compiler cache, where the machine's ccache configuration keeps it (by default in the
# home directory, outside the checkout); paths below the checkout are hashed relative to it, so that a clean clone
# elsewhere finds what an earlier one compiled.
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=true
  # The test programs' precompiled header is cached too, and a compile that uses it.
  export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
fi

# Runs a build step with the lowest priority, for the lanes whose compiles should take
# only what the others leave idle. With the kernel's automatic grouping by session, a
# lane's weight is its session's, which each lane has its own of: the group is lowered
# for the step and set back after. Only when the lanes run side by side: one after
# another there is no lane to yield to, and beside any other load of normal priority a
# build at the lowest would all but stop (seen: minutes for a few links beside two busy
# processes).
lowered() {
  local was
  if [[ ${RAVO_TEST_SIDE_BY_SIDE:-0} != 1 ]]; then
    local rc=0
    "$@" || rc=$?
    return $rc
  fi
  was=$(awk '{print $NF}' /proc/self/autogroup 2>/dev/null || echo 0)
  echo 19 >/proc/self/autogroup 2>/dev/null || true
  local rc=0
  nice -n 19 "$@" || rc=$?
  echo "$was" >/proc/self/autogroup 2>/dev/null || true
  return $rc
}

# The suites whose tests need neither Docker nor root, and what qemu-user cannot show:
# it runs posix_spawn's clone(CLONE_VM|CLONE_VFORK) as a plain fork, so an exec that fails
# comes back as exit status 127 rather than as the error the agent reports. Nor children
# spawned while other threads of the test run: such a fork of the emulator itself can hang
# in the emulator before the exec (seen on armhf and arm64); the native stages run them.
cross_suites=(base config identity records update telemetry)
cross_filter_base=-ProcessTest.ReportsHowTheChildEnded:ProcessTest.EndingContextAfterTheChildExitedKillsItsHelpers:ProcessConcurrencyTest.*
# The same for the trial run of a downloaded executable: one built for another machine
# comes back as exit status 127, not as the exec format error the table expects.
cross_filter_update=-UpdaterTest.TheDownloadMustAnswerTheOfferedVersionBeforeItIsInstalled
cross_targets=("${cross_suites[@]/%/_tests}")
cross_targets=("${cross_targets[@]/#/ravo_}")

# The amd64 package's build also makes every other program of the default configuration,
# the benchmarks included: nothing else builds the benchmarks, nor the test programs as
# optimised (whose warnings differ).
pkg_amd64_args=(-DRAVO_BENCH=ON "${launcher[@]}")

# The rest of the amd64 package's build: every program and benchmark, at the lowest
# priority. When the cross stage runs too, it comes after that stage's tests: the soak run
# and the other architectures' tests need only the executables, and no stage waits on it.
every_program() {
  echo "== build (default configuration, every program and benchmark)"
  lowered ninja -C build/pkg-amd64 -j "$jobs"
}

# A ctest entry that skipped proved nothing, and a run must not pass as if it had: each is
# shown in a banner with what went untested and why, at once and again at the end.
declare -A skip_meaning=(
  [power]="durability of the state files across power cuts, and saves on a full disk, are NOT tested (needs root, mkfs.ext4, losetup and loop devices)"
)
report_skips() {
  local dir=$1 out=$2 name why line meaning
  while read -r name; do
    # The reasons the test printed: the lines after gtest's "file:line: Skipped".
    why=$(awk -v t="$name" '
      / Test: / { on = ($NF == t); next }
      on && /^<end of output>/ { on = 0 }
      on && take && NF { print; take = 0 }
      on && /: Skipped$/ { take = 1 }' "$dir/Testing/Temporary/LastTest.log" | sort -u | awk 'NR <= 5')
    meaning=${skip_meaning[${name%%.*}]:-its tests did NOT run}
    echo "$name: $meaning" >>"$logs/skipped.txt"
    echo "########################################################################"
    echo "## SKIPPED: $name"
    echo "##   $meaning"
    while IFS= read -r line; do
      [[ -z $line ]] || echo "##   why: $line"
    done <<<"$why"
    echo "########################################################################"
  done < <(sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (Skipped)$/\1/p' "$out")
}

# Runs shell functions a few at a time (as many as there are cores, or AT_ONCE_JOBS) and then shows each
# one's output in the order given: for the single-threaded runs (fuzzers, emulated test
# programs) that would otherwise leave a core idle. Each argument is one call, words split.
# Returns 1 when any call failed, after showing them all.
at_once() {
  local dir i rc=0 call pid pids=() alive
  dir=$(mktemp -d)
  i=0
  for call in "$@"; do
    # Only its own runs count: the lane may have others going (the soak run).
    while :; do
      alive=0
      for pid in "${pids[@]}"; do if kill -0 "$pid" 2>/dev/null; then alive=$((alive + 1)); fi; done
      ((alive >= ${AT_ONCE_JOBS:-$jobs})) || break
      sleep 0.2
    done
    # shellcheck disable=SC2086
    ( $call >"$dir/$i.out" 2>&1; echo $? >"$dir/$i.rc" ) &
    pids+=($!)
    i=$((i + 1))
  done
  for pid in "${pids[@]}"; do wait "$pid" || true; done
  for ((i = 0; i < $#; i++)); do
    cat "$dir/$i.out"
    [[ $(cat "$dir/$i.rc" 2>/dev/null) == 0 ]] || rc=1
  done
  rm -rf "$dir"
  return $rc
}

stage_asan() {
  echo "== build (address,undefined)"
  cmake -S . -B build/asan -G Ninja -DRAVO_SANITIZE=address,undefined -DRAVO_WERROR=ON \
    -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_FLAGS="$san_flags" "${launcher[@]}" >/dev/null
  ninja -C build/asan -j "$jobs"
  echo "== tests (address,undefined)"
  # More at once than there are cores: most tests spend their time waiting on containers,
  # child processes and deadlines.
  rm -rf build/asan/gtest
  GTEST_OUTPUT=xml:$root/build/asan/gtest/ ctest --test-dir build/asan -L all --output-on-failure -j 4 |
    tee build/asan/ctest.log
  report_skips build/asan build/asan/ctest.log
  slowest build/asan
}

# Where the time went: the longest ctest entries and single tests of a run. awk, not head,
# keeps the first five: sort must not be cut off mid-write (pipefail).
slowest() {
  local dir=$1
  echo "== longest entries"
  sed -n 's/^ *[0-9]*\/[0-9]* Test *#[0-9]*: \([^ ]*\) .* \([0-9.]*\) sec$/\2 \1/p' "$dir/ctest.log" |
    sort -rn | awk 'NR <= 5 { printf "   %6.1f s  %s\n", $1, $2 }'
  echo "== longest tests"
  cat "$dir"/gtest/*.xml 2>/dev/null |
    sed -n 's/.*<testcase name="\([^"]*\)".* time="\([0-9.]*\)".* classname="\([^"]*\)".*/\2 \3.\1/p' |
    sort -rn | awk 'NR <= 5 { printf "   %6.1f s  %s\n", $1, $2 }'
}

# Only the files that hold concurrency tests are built, into programs of their own, and run under
# ThreadSanitizer, each bounded by its ctest time limit. Not a unity build: the libraries'
# files each compile on their own here, so none leans on what a neighbour in its unit
# included.
stage_tsan() {
  echo "== build (thread)"
  cmake -S . -B build/tsan -G Ninja -DRAVO_SANITIZE=thread -DRAVO_WERROR=ON -DRAVO_UNITY=OFF \
    -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_FLAGS="$san_flags" "${launcher[@]}" >/dev/null
  mapfile -t tsan_targets < build/tsan/concurrency-targets.txt
  echo "   ${tsan_targets[*]}"
  lowered ninja -C build/tsan -j "$jobs" "${tsan_targets[@]}"
  echo "== concurrency tests (thread)"
  TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build/tsan -L concurrency --output-on-failure -j 2
}

stage_fuzz() {
  echo "== fuzzers"
  CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DRAVO_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null
  lowered ninja -C build/fuzz -j "$jobs"
  local targets=(build/fuzz/fuzz/fuzz_*)
  at_once "${targets[@]/#/fuzz_one }" || { echo "fuzzing failed (above)" >&2; exit 1; }
}

# One fuzzer: its seeds, each on its own first, so that a failing one is named; then the
# fuzzing, which starts from the seeds and keeps what it finds out of the tree.
fuzz_one() {
  local target=$1 name work corpus seeds rc=0
  name=$(basename "$target")
  corpus=$root/fuzz/corpus/${name#fuzz_}
  seeds=("$corpus"/*)
  [[ -e "${seeds[0]}" ]] || { echo "$name: no seed corpus in $corpus"; return 1; }
  work=$(mktemp -d)
  if "$target" -rss_limit_mb=1024 -timeout=5 "${seeds[@]}" >"$work.log" 2>&1; then
    echo "$name: ${#seeds[@]} seeds replayed"
    "$target" -max_total_time="${RAVO_FUZZ_SECONDS:-12}" -rss_limit_mb=1024 -timeout=5 \
      "$work" "$corpus" >"$work.log" 2>&1 || rc=1
  else
    rc=1
  fi
  if ((rc)); then echo "$name: FAILED"; tail -40 "$work.log"; else tail -1 "$work.log"; fi
  rm -rf "$work" "$work.log"
  return $rc
}

# Lintian must find no error and no warning that the package does not explain in its
# overrides (shown as O:); what it finds is shown either way.
lint() {
  local deb=$1 out
  echo "== lintian $(basename "$deb")"
  out=$(lintian --display-info --show-overrides "$deb" 2>&1) || true
  grep -v "running with root privileges" <<<"$out" || true
  if grep -q '^[EW]: ' <<<"$out" || ! grep -q '^O: ' <<<"$out"; then
    echo "lintian: errors or warnings in $deb, or it did not run" >&2
    exit 1
  fi
}

# The packaged executable loads only these libraries: the C++ runtime is linked in, and
# libm, which it does not call, is not loaded (but on 32-bit ARM, where the C++ runtime
# calls it).
check_needed() {
  local deb=$1 arch=$2 x lib bad=() libm=
  [[ $arch != armhf ]] || libm=libm.so.6
  x=$(mktemp -d)
  dpkg-deb --fsys-tarfile "$deb" | tar -xf - -C "$x" ./usr/bin/ravo-agent
  for lib in $(readelf -d "$x/usr/bin/ravo-agent" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    case $lib in
      libc.so.6 | libssl.so.3 | libcrypto.so.3 | libqrencode.so.4 | ld-linux*.so.*) ;;
      "$libm") ;;
      *) bad+=("$lib") ;;
    esac
  done
  rm -rf "$x"
  ((${#bad[@]} == 0)) || { echo "$(basename "$deb"): the executable loads ${bad[*]}" >&2; exit 1; }
  echo "   libraries: only libc, libssl, libcrypto, libqrencode${libm:+, libm}"
}

stripped_size() {
  dpkg-deb --fsys-tarfile "$1" | tar -tvf - ./usr/bin/ravo-agent | awk '{print $3}'
}

stage_package() {
  JOBS=$jobs lowered scripts/package.sh amd64 "${pkg_amd64_args[@]}"
  # The soak run mostly waits: it goes on beside this stage and the next, on the agent
  # just built, and its own stage collects it.
  if wants soak; then start_soak; fi
  # So do the release suites on Podman, once the test programs are built.
  if wants podman; then
    every_program
    start_podman
  fi
  local deb
  deb=$(ls build/pkg-amd64/ravo-agent_*_amd64.deb)
  lint "$deb"
  echo "== install test $(basename "$deb")"
  tests/package/install_test.sh "$deb"
  echo "== sandbox test"
  tests/package/sandbox_test.sh build/pkg-amd64/ravo-agent
  check_needed "$deb" amd64
  echo "   stripped executable: $(stripped_size "$deb") bytes"
  if ! wants cross && ! wants podman; then every_program; fi
}

stage_cross() {
  local arch emulator deb suite runs=() x
  # Both architectures built first, then their emulated test programs a few at a time:
  # each runs on one core.
  for arch in arm64 armhf; do
    JOBS=$jobs lowered scripts/package.sh "$arch" "${launcher[@]}"
    lint "$(ls "build/pkg-$arch"/ravo-agent_*_"$arch".deb)"
    lowered ninja -C "build/pkg-$arch" -j "$jobs" "${cross_targets[@]}"
    for suite in "${cross_suites[@]}"; do runs+=("cross_suite $arch $suite"); done
  done
  echo "== tests (arm64 with qemu-aarch64, armhf with qemu-arm)"
  at_once "${runs[@]}" || { echo "cross tests failed (above)" >&2; exit 1; }
  for arch in arm64 armhf; do
    emulator=$(emulator_of "$arch")
    deb=$(ls "build/pkg-$arch"/ravo-agent_*_"$arch".deb)
    echo "== $(basename "$deb")"
    # The packaged executable itself starts on its architecture.
    x=$(mktemp -d)
    dpkg-deb -x "$deb" "$x"
    [[ "$("$emulator" "$x/usr/bin/ravo-agent" version)" == "$(dpkg-deb -f "$deb" Version)" ]] ||
      { echo "$arch: the packaged executable does not give its version" >&2; exit 1; }
    rm -rf "$x"
    check_needed "$deb" "$arch"
    echo "   stripped executable: $(stripped_size "$deb") bytes"
  done
  if wants package && ! wants podman; then every_program; fi
}

emulator_of() {
  case $1 in
    arm64) echo qemu-aarch64 ;;
    armhf) echo qemu-arm ;;
  esac
}

# One suite of one architecture under its emulator: a line with its counts, or its whole
# output when it failed.
cross_suite() {
  local arch=$1 suite=$2 filter_var=cross_filter_$2 out passed skipped
  # Without the daemon's socket, the tests that need Docker skip themselves.
  out=$(env -u RAVO_TEST_DOCKER_SOCK -u RAVO_TEST_DOCKER_SCRATCH_SOCK timeout 900 "$(emulator_of "$arch")" \
    "build/pkg-$arch/tests/ravo_${suite}_tests" --gtest_brief=1 --gtest_filter="${!filter_var:-*}" 2>&1) ||
    { echo "$out"; echo "$arch $suite: FAILED"; return 1; }
  passed=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\?\./\1/p' <<<"$out")
  skipped=$(sed -n 's/^\[  SKIPPED \] \([0-9]*\) tests\?[.,].*/\1/p' <<<"$out")
  echo "   $arch $suite: ${passed:-0} passed, ${skipped:-0} skipped"
}

# The soak run, short, on the amd64 package's build: no third optimised tree to build.
soak_pid=
# The fleet check follows, so that its hundred agents do not disturb the soak's samples.
# A 10 s outage: the longest drawn wait then ends 16 s after the worker's return (the
# back-off reaches 16 s before the outage ends), and 30 s leaves room for a loaded
# machine. Its retries bunch more than a longer outage's (up to 40 % in one second over
# many simulated runs of 100 agents); lock-step reconnects put nearly all into one.
start_soak() {
  lowered ninja -C build/pkg-amd64 -j "$jobs" ravo-dev-worker
  echo "== soak (3 minutes) and fleet check started beside the other stages (build/soak.log)"
  # Given their executables, the runs build nothing: the build directory stays the stage's.
  # shellcheck disable=SC2016
  AGENT_BIN=build/pkg-amd64/ravo-agent WORKER_BIN=build/pkg-amd64/tools/dev-worker/ravo-dev-worker \
    BUILD_DIR=build/pkg-amd64 JOBS=$jobs setsid bash -c '
    rc=0
    RECONNECT_EVERY=60 PUSH_EVERY=60 bench/soak.sh 180 || rc=1
    echo "== fleet check: 100 agents, the worker away for 10 s"
    STEADY=0 OUTAGE=10 SCENARIOS=outage MAX_SHARE=50 BACK_WITHIN=30 bench/fleet.sh 100 || rc=1
    exit $rc' >build/soak.log 2>&1 &
  soak_pid=$!
}
stage_soak() {
  if [[ -z $soak_pid ]]; then
    JOBS=$jobs lowered scripts/package.sh amd64 "${pkg_amd64_args[@]}"
    start_soak
  fi
  collect_beside "$soak_pid" "soak (3 minutes) and fleet check" build/soak.log
  soak_pid=
}

# Waits for a run started beside the other stages, shows its log, and ends the lane when
# it failed.
#   collect_beside PID TITLE LOG
collect_beside() {
  local rc=0
  wait "$1" || rc=$?
  echo "== $2"
  cat "$3"
  ((rc == 0)) || { echo "$2: FAILED" >&2; exit 1; }
}

# The release suites on Podman mostly wait on containers: with the package stage they go on
# beside it and the cross stage, in a lane of their own (a session of its own, which the
# lowered builds of the package lane do not lower), and this stage collects them.
podman_pid=
start_podman() {
  echo "== release suites on Podman started beside the other stages (build/podman.log)"
  RAVO_PODMAN_BUILT=1 setsid bash scripts/test.sh --lane podman >build/podman.log 2>&1 &
  podman_pid=$!
}

# The release suites once more, against a private Podman service in place of the Docker
# daemon, from the amd64 package's optimised build of the test programs (the sanitizer
# builds run them against Docker). A machine that cannot start Podman gets the loud banner
# of a skipped suite, not a failure.
stage_podman() {
  if [[ -n $podman_pid ]]; then
    collect_beside "$podman_pid" "release suites on Podman" build/podman.log
    podman_pid=
    return 0
  fi
  # shellcheck source=/dev/null
  source scripts/test-podman.sh
  if [[ ${RAVO_PODMAN_BUILT:-} != 1 ]]; then
    JOBS=$jobs lowered scripts/package.sh amd64 "${pkg_amd64_args[@]}"
    lowered ninja -C build/pkg-amd64 -j "$jobs"
  fi
  if ! start_test_podman; then
    local meaning="the release suites against Podman's Docker-compatible service did NOT run (Podman could not start here: above)"
    echo "podman: $meaning" >>"$logs/skipped.txt"
    echo "########################################################################"
    echo "## SKIPPED: podman"
    echo "##   $meaning"
    echo "########################################################################"
    stop_test_podman || true
    return 0
  fi
  local rc=0
  run_podman_suites build/pkg-amd64 || rc=$?
  stop_test_podman
  ((rc == 0)) || { echo "release suites on Podman failed" >&2; exit 1; }
}

# The edit-build-test loop's stage: no sanitizer, no Docker, no root.
stage_quick() {
  echo "== build (quick: no sanitizer)"
  cmake -S . -B build/quick -G Ninja -DRAVO_WERROR=ON -DRAVO_UNITY=OFF -DCMAKE_BUILD_TYPE=None \
    -DCMAKE_CXX_FLAGS="-O0 -g1" "${launcher[@]}" >/dev/null
  ninja -C build/quick -j "$jobs"
  echo "== tests (quick: without Docker, root, sanitizers; not the power-cut suite)"
  env -u RAVO_TEST_DOCKER_SOCK -u RAVO_TEST_DOCKER_SCRATCH_SOCK -u RAVO_TEST_DOCKER_BIN \
    ctest --test-dir build/quick -L all -E '^power(\.[0-9]+)?$' --output-on-failure -j 4
}

# One lane: its stages in order, each one's time kept for the summary.
run_stages() {
  local s start
  for s in "$@"; do
    start=$SECONDS
    "stage_$s"
    echo "$s $((SECONDS - start))" >>"$logs/times.txt"
  done
}

lane_pids=()
on_exit() {
  local pid
  for pid in "${lane_pids[@]}"; do kill -- "-$pid" 2>/dev/null || true; done
  # The whole group: the agent and the worker too (the daemon's stop removes the containers).
  if [[ -n ${soak_pid:-} ]]; then kill -- "-$soak_pid" 2>/dev/null || true; fi
  if [[ -n ${podman_pid:-} ]]; then kill -- "-$podman_pid" 2>/dev/null || true; fi
  # The Docker daemons are the parent's, shared by the lanes; a lane stops only its own Podman.
  if ! $lane_mode && declare -F stop_test_docker >/dev/null; then stop_test_docker; fi
  if declare -F stop_test_podman >/dev/null; then stop_test_podman; fi
}

if $lane_mode; then
  # Only the package and cross stages need more than the parent installed.
  groups=()
  if wants package || wants soak; then groups+=(package); fi
  if wants cross; then groups+=(cross); fi
  if ((${#groups[@]})); then lowered scripts/install-deps.sh "${groups[@]}"; fi
  trap on_exit EXIT
  # Ended by the run that started it: its clean-up (a Podman service, the soak run) still runs.
  trap 'exit 143' TERM INT
  run_stages "${stages[@]}"
  exit 0
fi

scripts/install-deps.sh
mkdir -p build
if [[ ${stages[*]} == quick ]]; then
  mkdir -p "$logs"
  run_stages quick
  echo "== quick tests passed (not run: Docker, root, sanitizers, fuzzing, packages, other architectures, soak)"
  exit 0
fi
wants quick && { echo "test.sh: quick runs on its own" >&2; exit 2; }

rm -rf "$logs"
mkdir -p "$logs"
trap on_exit EXIT
if (wants asan || wants tsan || wants soak) && [[ -f scripts/test-docker.sh ]]; then
  # shellcheck source=/dev/null
  source scripts/test-docker.sh
  start_test_docker
  trap on_exit EXIT
fi

# Side by side only when asked (RAVO_TEST_SIDE_BY_SIDE=1): the sanitizer tests keep both
# cores busy themselves, and beside the other lanes their timing margins are still being
# checked; by default each lane runs after the one before.
side_by_side=${RAVO_TEST_SIDE_BY_SIDE:-0}
declare -A lane_of
# Waits for one lane, shows its output, and ends the run when it failed.
collect() {
  local rc=0 done_pid sel
  wait -n -p done_pid "${!lane_of[@]}" || rc=$?
  sel=${lane_of[$done_pid]}
  unset "lane_of[$done_pid]"
  echo "######## ${sel} ($((SECONDS - started)) s) ########"
  cat "$logs/${sel%% *}.log"
  if ((rc != 0)); then
    echo "== FAILED: $sel (build/logs/${sel%% *}.log)" >&2
    exit 1
  fi
}
started=$SECONDS
for lane in "${lanes[@]}"; do
  sel=()
  for s in $lane; do if wants "$s"; then sel+=("$s"); fi; done
  ((${#sel[@]})) || continue
  setsid bash scripts/test.sh --lane "${sel[@]}" >"$logs/${sel[0]}.log" 2>&1 &
  lane_pids+=($!)
  lane_of[$!]=${sel[*]}
  echo "== started: ${sel[*]} (build/logs/${sel[0]}.log)"
  if [[ $side_by_side != 1 ]]; then collect; fi
done
while ((${#lane_of[@]})); do collect; done
lane_pids=()

timings=()
for s in "${stages[@]}"; do
  # The first entry: a stage that a lane started beside the others records its own time
  # before the stage that collects it does.
  timings+=("$s $(awk -v s="$s" '$1 == s { print $2; exit }' "$logs/times.txt")s")
done
echo "== stage times: ${timings[*]}; all lanes $((SECONDS - started))s"
if command -v ccache >/dev/null; then echo "== compiler cache: $(ccache -s | grep -m1 -i 'hits:' | tr -s ' ')"; fi
if [[ -s $logs/skipped.txt ]]; then
  echo "########################################################################"
  while IFS= read -r note; do echo "## SKIPPED: $note"; done <"$logs/skipped.txt"
  echo "########################################################################"
  echo "== all tests that ran passed; $(wc -l <"$logs/skipped.txt") suite(s) SKIPPED (above)"
else
  echo "== all tests passed"
fi
