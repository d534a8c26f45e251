#!/usr/bin/env bash
# The long run of the power-cut test: thousands of hard shutdowns of a scratch ext4 file
# system while the agent's code saves its identity, desired and applied states, the update
# marker and swaps its executable, each followed by a journal replay and the checks that
# every file is the old or the new version, whole, and that the executable starts. Then
# the control run, whose writer never flushes and must lose saves. Prints the figures of
# both runs. Needs root and loop devices.
#
#   bench/power_cuts.sh [cuts]        (default 3000)
#     BUILD_DIR   build directory (default build-power); a new one is made as BUILD_TYPE
#                 (default RelWithDebInfo)
#     JOBS        parallel build jobs (default 2)
set -euo pipefail
cd "$(dirname "$0")/.."
cuts=${1:-3000}
build=${BUILD_DIR:-build-power}

# An existing build directory is used as it is configured (a sanitized one, say).
[[ -f $build/CMakeCache.txt ]] ||
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" -DRAVO_TESTS=ON >/dev/null
targets=(ravo_power_tests ravo-power-writer ravo-power-writer-noflush ravo-agent ravo-agent-next)
if ! out=$(ninja -j "${JOBS:-2}" -C "$build" "${targets[@]}" 2>&1); then
  echo "$out" | tail -30 >&2
  exit 1
fi
start=$SECONDS
RAVO_POWER_CUTS=$cuts "$build/tests/ravo_power_tests" --gtest_brief=1
echo "power cuts: $cuts cuts and the control run in $((SECONDS - start)) s"
