#!/usr/bin/env bash
# Installs what is needed, builds, and runs the agent beside a local development
# worker: the banner with the pairing code and QR code appears, the worker claims the
# device after a few seconds (or at Enter), and the live session prints each heartbeat.
# Ctrl-C ends both.
#
# The agent talks to the Docker daemon at RAVO_DOCKER_SOCK (default /var/run/docker.sock).
# When none answers there (a container, a fresh box without systemd), a private daemon is
# started for the session, as the tests start theirs (no iptables, no default bridge, its
# data in a temporary directory), and stopped when the worker ends, however it ends.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build/dev -G Ninja -DCMAKE_BUILD_TYPE=MinSizeRel >/dev/null
ninja -C build/dev ravo-agent ravo-dev-worker

sock=${RAVO_DOCKER_SOCK:-/var/run/docker.sock}
if ! docker -H "unix://$sock" version >/dev/null 2>&1; then
  if [[ $EUID -ne 0 ]] || ! command -v dockerd >/dev/null; then
    echo "run-dev.sh: no Docker daemon answers at $sock; start one (as root: systemctl start docker, or dockerd &) and run this again" >&2
    exit 1
  fi
  # shellcheck source=/dev/null
  source scripts/test-docker.sh
  dir=$(mktemp -d /tmp/ravo-dev-docker.XXXXXX)
  echo "== no Docker daemon answers at $sock: a private one runs for this session (log: $dir/main/dockerd.log)"
  # In a session of its own, so that Ctrl-C reaches the worker and the agent only: the
  # daemon stays up until the agent has stopped.
  setsid bash -c 'source scripts/test-docker.sh; _ravo_dockerd_start "$1"' _ "$dir/main" </dev/null
  if ! _ravo_dockerd_wait "$dir/main"; then
    RAVO_TEST_DOCKER_DIR=$dir stop_test_docker
    exit 1
  fi
  export RAVO_DOCKER_SOCK=$dir/main/docker.sock
  # Stops the daemon (and removes its containers and data) once this process, which
  # becomes the worker, has ended.
  setsid bash -c 'source scripts/test-docker.sh
    while kill -0 "$1" 2>/dev/null; do sleep 1; done
    RAVO_TEST_DOCKER_DIR=$2 stop_test_docker' _ $$ "$dir" </dev/null >/dev/null 2>&1 &
fi
exec build/dev/tools/dev-worker/ravo-dev-worker "$@" -- "$PWD/build/dev/ravo-agent"
