#!/usr/bin/env bash
# Private Docker daemons for the integration tests, each with its own socket, data root
# and exec root under one temporary directory; no iptables and no default bridge, so
# services use host networking. Nothing can be pulled here: the test image is imported
# from a tarball of busybox-static. Debian ships Compose only as the standalone
# docker-compose, so the agent runs that in place of the missing `docker compose`
# plugin; a thin wrapper in front of it (first on PATH) stands in for pulls of the
# imported image only. DOCKER_HOST is not set: the code under test must name its daemon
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
#   PATH                           first the docker program and the docker-compose
#                                  wrapper, which writes each run's arguments to the
#                                  file named by RAVO_TEST_COMPOSE_LOG when a test sets it
#   DOCKER_CONFIG                  a configuration of the tests' own (no plugins; what
#                                  a registry login writes stays in it)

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

# The agent runs Debian's standalone docker-compose itself, as it does on devices without
# the compose plugin. Only pulls need a stand-in: nothing can be pulled here, so a pull
# of a project whose every image is the imported one succeeds with a note in the log, as
# an up-to-date pull would; any other pull goes to docker-compose (and fails here).
#
# Two things keep its CPU down, since the Docker suites run it hundreds of times and each
# run costs most of a second of CPU: setuptools' stand-in for distutils (which imports
# all of setuptools at each start) gives way to the standard library's, which Debian 12's
# Python still has; and the version query that every new agent makes is answered with what
# the real program answered once, when the wrapper was made.
_ravo_compose_wrapper() {
    local bin=$1 version
    version=$(SETUPTOOLS_USE_DISTUTILS=stdlib /usr/bin/docker-compose version --short)
    cat >"$bin/docker-compose" <<EOF
#!/bin/bash
# With RAVO_TEST_COMPOSE_LOG set, each run's arguments go there as one line; nothing
# from the environment does.
note() { if [[ -n "\${RAVO_TEST_COMPOSE_LOG:-}" ]]; then printf '%s\n' "\$*" >>"\$RAVO_TEST_COMPOSE_LOG"; fi; }
note "\$@"
export SETUPTOOLS_USE_DISTUTILS=stdlib
if [[ "\$*" == "version --short" ]]; then
    echo "$version"
    exit 0
fi
if [[ "\${*: -1}" == pull ]]; then
    # The files named with -f first: each docker-compose run costs most of a second of
    # CPU, and a file that names only the imported image literally needs none.
    files=()
    for ((i = 1; i < \$#; i++)); do
        if [[ "\${!i}" == -f ]]; then j=\$((i + 1)); files+=("\${!j}"); fi
    done
    images=
    if ((\${#files[@]})) && ! grep -q '\\$' "\${files[@]}" 2>/dev/null; then
        images=\$(sed -n 's/^ *image: *//p' "\${files[@]}" | sort -u)
    fi
    if [[ "\$images" != "$RAVO_TEST_IMAGE" ]]; then
        images=\$(/usr/bin/docker-compose "\${@:1:\$#-1}" config | sed -n 's/^ *image: *//p' | sort -u)
    fi
    if [[ "\$images" == "$RAVO_TEST_IMAGE" ]]; then
        note "pull: \$images is only local"
        exit 0
    fi
fi
exec /usr/bin/docker-compose "\$@"
EOF
    chmod 0755 "$bin/docker-compose"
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
    mkdir -p "$base/bin" "$base/config"
    ln -s /usr/bin/docker "$base/bin/docker"
    _ravo_compose_wrapper "$base/bin"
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
