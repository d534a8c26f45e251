#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: all of them under
# AddressSanitizer and UBSan, the concurrency tests under ThreadSanitizer, and each
# fuzzer for a short bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

scripts/install-deps.sh

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
jobs=$(nproc)

# A private Docker daemon for the integration tests, stopped on the way out.
if [[ -f scripts/test-docker.sh ]]; then
  # shellcheck source=/dev/null
  source scripts/test-docker.sh
  start_test_docker
  trap stop_test_docker EXIT
fi

# Line tables are enough for sanitizer reports and build much faster than full debug info.
san_flags="-O1 -g1"

echo "== build (address,undefined)"
cmake -S . -B build/asan -G Ninja -DRAVO_SANITIZE=address,undefined -DRAVO_WERROR=ON \
  -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_FLAGS="$san_flags" >/dev/null
ninja -C build/asan -j "$jobs"
echo "== tests (address,undefined)"
ctest --test-dir build/asan -L all --output-on-failure -j 2

# Only the test programs that hold concurrency tests are built and run under
# ThreadSanitizer, each bounded by its ctest time limit.
echo "== build (thread)"
cmake -S . -B build/tsan -G Ninja -DRAVO_SANITIZE=thread -DRAVO_WERROR=ON \
  -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_FLAGS="$san_flags" >/dev/null
mapfile -t tsan_targets < build/tsan/concurrency-targets.txt
echo "   ${tsan_targets[*]}"
ninja -C build/tsan -j "$jobs" "${tsan_targets[@]}"
echo "== concurrency tests (thread)"
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build/tsan -L concurrency --output-on-failure -j 2

echo "== fuzzers"
CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DRAVO_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build/fuzz -j "$jobs"
for target in build/fuzz/fuzz/fuzz_*; do
  name=$(basename "$target")
  work=$(mktemp -d)
  "$target" -max_total_time="${RAVO_FUZZ_SECONDS:-20}" -rss_limit_mb=1024 -timeout=5 \
    "$work" "$root/fuzz/corpus/${name#fuzz_}" >"$work.log" 2>&1 || { tail -40 "$work.log"; exit 1; }
  tail -1 "$work.log"
  rm -rf "$work" "$work.log"
done
echo "== all tests passed"
