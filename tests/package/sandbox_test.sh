#!/usr/bin/env bash
# What the unit forbids the agent, the programs it starts must do without too: runs the
# installed agent and the Docker CLI and Compose as the agent does, against a private test
# daemon, with no capabilities, no new privileges, and no memory that is both writable and
# executable (the kernel's own rule, as systemd 252 enforces MemoryDenyWriteExecute= with
# a seccomp filter). The Go CLI and the Python docker-compose are the ones at risk.
#
#   tests/package/sandbox_test.sh AGENT_EXECUTABLE     (as root)
set -euo pipefail
agent=$(realpath "${1:?usage: sandbox_test.sh AGENT_EXECUTABLE}")
here=$(cd "$(dirname "$0")" && pwd)

# shellcheck source=/dev/null
source "$here/../../scripts/test-docker.sh"
start_test_docker
work=$(mktemp -d)
trap 'rm -rf "$work"; stop_test_docker' EXIT

cc -O1 -Wall -Werror -o "$work/mdwe_exec" "$here/mdwe_exec.c"
sandboxed() { setpriv --no-new-privs --bounding-set=-all --inh-caps=-all "$work/mdwe_exec" "$@"; }
export DOCKER_HOST=unix://$RAVO_TEST_DOCKER_SOCK

passed=0
failed=0
check() {
    local what=$1
    shift
    if "$@" >"$work/out" 2>&1; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "FAILED: $what" >&2
        tail -20 "$work/out" >&2
    fi
}

# The restrictions hold: no capability, and a writable executable mapping is refused.
check "no capabilities" sandboxed grep -q '^CapEff:[[:space:]]*0000000000000000$' /proc/self/status
check "no new privileges" sandboxed grep -q '^NoNewPrivs:[[:space:]]*1$' /proc/self/status
wx_map() { "$@" python3 -c 'import mmap; mmap.mmap(-1, 4096, prot=mmap.PROT_READ | mmap.PROT_WRITE | mmap.PROT_EXEC)' 2>&1; }
check "writable executable memory allowed outside" wx_map env
check "writable executable memory refused inside" grep -q PermissionError <<<"$(wx_map sandboxed)"

app=$work/app
mkdir "$app"
cat >"$app/docker-compose.yml" <<YML
services:
  web:
    image: $RAVO_TEST_IMAGE
    command: ["sleep", "300"]
    network_mode: host
    stop_grace_period: 1s
YML
# Debian 12's docker.io has no compose plugin: the agent runs the standalone program there.
compose() { (cd "$app" && sandboxed docker-compose --project-name ravo-sandbox --project-directory "$app" -f "$app/docker-compose.yml" "$@"); }
check "agent version" sandboxed "$agent" version
check "agent status" sandboxed env RAVO_STATE_DIR="$work/state" "$agent" status
check "docker version" sandboxed docker version
check "compose version" compose version
check "compose up" compose up -d
check "compose ps" compose ps
check "compose logs" compose logs --no-color --tail 5 --timestamps
check "compose restart" compose restart
check "compose down" compose down --remove-orphans
check "system prune" sandboxed docker system prune -f

echo "$passed passed, $failed failed"
((failed == 0))
