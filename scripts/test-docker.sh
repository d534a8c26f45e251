#!/usr/bin/env bash
# Private Docker daemons for the integration tests, each with its own socket, data root
# and exec root under one temporary directory; no iptables and no default bridge, so
# services use host networking. Nothing can be pulled here: the test image is imported
# from a tarball of busybox-static. Debian ships Compose only as the standalone
# docker-compose, so the `docker` program gets a compose plugin, through DOCKER_CONFIG,
# that forwards to it. DOCKER_HOST is not set: the code under test must name its daemon
# itself, and what forgets to reaches the system's default socket, not these daemons.
#
# Sourced by scripts/test.sh, which calls start_test_docker and stop_test_docker.
# Run directly to have the daemons up for one command:
#   scripts/test-docker.sh build-docker/tests/ravo_docker_tests
#
# Exported to the tests:
#   RAVO_TEST_DOCKER_SOCK          the shared daemon's socket
#   RAVO_TEST_DOCKER_SCRATCH_SOCK  a second daemon for commands that remove everything
#                                  unused (system prune), so that tests running at the
#                                  same time keep their stopped containers
#   RAVO_TEST_IMAGE                the imported image
#   RAVO_TEST_DOCKER_BIN           Debian's docker program, also first on PATH
#   DOCKER_CONFIG                  the configuration holding the compose plugin, which
#                                  writes each run's arguments to the file named by
#                                  RAVO_TEST_COMPOSE_LOG when a test sets it

RAVO_TEST_IMAGE=ravo-test/busybox:latest

_ravo_dockerd_start() {
    local dir=$1
    mkdir -p "$dir"
    dockerd --host "unix://$dir/docker.sock" --data-root "$dir/data" --exec-root "$dir/exec" \
        --pidfile "$dir/dockerd.pid" --iptables=false --ip-masq=false --ip-forward=false --bridge=none \
        --shutdown-timeout 2 >"$dir/dockerd.log" 2>&1 &
    echo $! >"$dir/dockerd.started"
}

_ravo_dockerd_wait() {
    local dir=$1 i
    for ((i = 0; i < 240; i++)); do
        if /usr/bin/docker -H "unix://$dir/docker.sock" version >/dev/null 2>&1; then
            return 0
        fi
        if ! kill -0 "$(cat "$dir/dockerd.started")" 2>/dev/null; then
            break
        fi
        sleep 0.25
    done
    echo "test docker daemon in $dir did not start:" >&2
    tail -30 "$dir/dockerd.log" >&2
    return 1
}

_ravo_dockerd_stop() {
    local dir=$1 pid i
    [[ -f "$dir/dockerd.started" ]] || return 0
    pid=$(cat "$dir/dockerd.started")
    if kill -0 "$pid" 2>/dev/null; then
        /usr/bin/docker -H "unix://$dir/docker.sock" ps -aq 2>/dev/null |
            xargs -r /usr/bin/docker -H "unix://$dir/docker.sock" rm -f >/dev/null 2>&1 || true
        kill -TERM "$pid" 2>/dev/null || true
        for ((i = 0; i < 120; i++)); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.25
        done
        kill -KILL "$pid" 2>/dev/null || true
    fi
    rm -f "$dir/dockerd.started"
}

_ravo_test_image() {
    local base=$1 img=$1/image applet
    mkdir -p "$img/bin" "$img/tmp"
    cp /usr/bin/busybox "$img/bin/busybox"
    for applet in $(/usr/bin/busybox --list); do
        [[ "$applet" == busybox ]] || ln -sf busybox "$img/bin/$applet"
    done
    tar -C "$img" -cf "$base/image.tar" .
    rm -rf "$img"
}

_ravo_compose_plugin() {
    local config=$1
    mkdir -p "$config/cli-plugins"
    cat >"$config/cli-plugins/docker-compose" <<'EOF'
#!/bin/sh
# "docker compose …" forwarded to the standalone docker-compose (1.29), which honours the
# DOCKER_HOST the caller gives. It lacks two things the agent runs, stood in for here:
# "up --pull always" (nothing can be pulled here: the flag is dropped and noted in the log)
# and "ps --format json" (one JSON object per container of the project, from docker ps).
# With RAVO_TEST_COMPOSE_LOG set, each run's arguments go there as one line; nothing
# from the environment does.
if [ "$1" = docker-cli-plugin-metadata ]; then
    printf '%s\n' '{"SchemaVersion":"0.1.0","Vendor":"ravo tests","Version":"v1","ShortDescription":"Compose"}'
    exit 0
fi
shift
note() {
    if [ -n "${RAVO_TEST_COMPOSE_LOG:-}" ]; then printf '%s\n' "$*" >>"$RAVO_TEST_COMPOSE_LOG"; fi
}
note "$@"
# The arguments are rebuilt in place, noting the subcommand and the project name on the
# way and leaving out "--pull always" after "up".
project='' sub='' want='' pull='' json='' n=$#
while [ "$n" -gt 0 ]; do
    a=$1
    shift
    n=$((n - 1))
    if [ -n "$want" ]; then
        [ "$want" = name ] && project=$a
        want=''
    elif [ -z "$sub" ]; then
        case $a in
            -p | --project-name) want=name ;;
            -f | --file | --project-directory | --env-file | --profile | --ansi | -H | --host | --context | --log-level) want=value ;;
            -*) ;;
            *) sub=$a ;;
        esac
    elif [ "$sub" = up ] && [ "$a" = --pull ] && [ "$n" -gt 0 ] && [ "$1" = always ]; then
        shift
        n=$((n - 1))
        pull=1
        continue
    elif [ "$sub" = ps ] && [ "$a" = --format ] && [ "$n" -gt 0 ] && [ "$1" = json ]; then
        json=1
    fi
    set -- "$@" "$a"
done
if [ -n "$pull" ]; then note "pull always"; fi
if [ -n "$json" ]; then
    exec docker ps -a --no-trunc --filter "label=com.docker.compose.project=$project" --format '{{json .}}'
fi
exec docker-compose "$@"
EOF
    chmod 0755 "$config/cli-plugins/docker-compose"
}

start_test_docker() {
    local base name
    # Short: unix socket paths must stay under 108 bytes.
    base=$(mktemp -d /tmp/ravo-docker.XXXXXX)
    RAVO_TEST_DOCKER_DIR=$base
    # Stopped on the way out even when starting fails half-way.
    trap stop_test_docker EXIT
    echo "== test docker daemons in $base"
    for name in main scratch; do
        _ravo_dockerd_start "$base/$name"
    done
    _ravo_test_image "$base"
    _ravo_compose_plugin "$base/config"
    mkdir -p "$base/bin"
    ln -s /usr/bin/docker "$base/bin/docker"
    for name in main scratch; do
        _ravo_dockerd_wait "$base/$name"
        /usr/bin/docker -H "unix://$base/$name/docker.sock" import --change 'CMD ["/bin/sh"]' \
            "$base/image.tar" "$RAVO_TEST_IMAGE" >/dev/null
    done
    export RAVO_TEST_DOCKER_DIR RAVO_TEST_IMAGE
    export RAVO_TEST_DOCKER_SOCK=$base/main/docker.sock
    export RAVO_TEST_DOCKER_SCRATCH_SOCK=$base/scratch/docker.sock
    export RAVO_TEST_DOCKER_BIN=/usr/bin/docker
    export DOCKER_CONFIG=$base/config
    export PATH=$base/bin:$PATH
}

stop_test_docker() {
    local base=${RAVO_TEST_DOCKER_DIR:-} name mnt
    [[ -n "$base" && -d "$base" ]] || return 0
    for name in main scratch; do
        _ravo_dockerd_stop "$base/$name"
    done
    # Whatever the daemons left mounted below their roots.
    awk -v base="$base" 'index($2, base) == 1 { print $2 }' /proc/mounts | sort -r | while read -r mnt; do
        umount -l "$mnt" 2>/dev/null || true
    done
    rm -rf "$base" 2>/dev/null || true
    unset RAVO_TEST_DOCKER_DIR
}

if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then
    set -euo pipefail
    start_test_docker
    "$@"
fi
