#!/usr/bin/env bash
# Installs what is needed, builds, and runs the agent beside a local development
# worker: the banner with the pairing code and QR code appears, the worker claims the
# device after a few seconds (or at Enter), and the live session prints each heartbeat.
# Ctrl-C ends both.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build/dev -G Ninja -DCMAKE_BUILD_TYPE=MinSizeRel >/dev/null
ninja -C build/dev ravo-agent ravo-dev-worker
exec build/dev/tools/dev-worker/ravo-dev-worker "$@" -- "$PWD/build/dev/ravo-agent"
