#!/usr/bin/env bash
# A private Podman service for the integration tests: Podman's Docker-compatible API on a
# socket of its own, with its own storage root, run root, configuration files and XDG
# directories under one temporary directory, so that nothing under /etc/containers,
# /var/lib/containers or the user's home is read or written. No systemd here: cgroupfs
# manages the cgroups and events go to a file. Services use host networking, as on the
# Docker rig (no bridge, no firewall rules). The test image is the same imported busybox.
#
# Sourced by scripts/test.sh, which calls start_test_podman, run_podman_suites (with its
# at_once) and stop_test_podman. Run directly to have the service up for one command:
#   scripts/test-podman.sh build/quick/tests/ravo_docker_tests
#
# start_test_podman returns non-zero, after a loud message, when Podman cannot start (not
# installed, or refused by this machine); the caller decides what that means.
#
# Exported to the tests (on top of what scripts/test-docker.sh's helpers set up):
#   RAVO_TEST_PODMAN_SOCK          the main service's socket
#   RAVO_TEST_PODMAN_SCRATCH_SOCK  a second service, for commands that remove everything unused
#   RAVO_TEST_PODMAN_DIR           the directory everything lives in (main/ and scratch/ below)
#   RAVO_TEST_SCRATCH_REBOOT       a command that reboots the scratch service (see --reboot)
#   PATH                    first the docker program and the docker-compose wrapper
#   DOCKER_CONFIG           a configuration of the tests' own

RAVO_TEST_IMAGE=${RAVO_TEST_IMAGE:-ravo-test/busybox:latest}
_ravo_podman_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# The image and compose-wrapper helpers are the Docker rig's; its start and stop are not run.
# shellcheck source=scripts/test-docker.sh
source "$_ravo_podman_here/test-docker.sh"

# One podman command line against a service's private configuration, bounded: podman
# talks to its storage directly, and a stuck lock must not hang the caller.
#   _ravo_podman DIR SECONDS ARGS...
_ravo_podman() {
    local base=$1 limit=$2
    shift 2
    timeout -k 5 "$limit" env CONTAINERS_CONF="$base/containers.conf" CONTAINERS_STORAGE_CONF="$base/storage.conf" \
        CONTAINERS_REGISTRIES_CONF="$base/registries.conf" \
        XDG_CONFIG_HOME="$base/xdg/config" XDG_DATA_HOME="$base/xdg/data" XDG_RUNTIME_DIR="$base/xdg/run" \
        HOME="$base/xdg/home" \
        podman --root "$base/root" --runroot "$base/run" --cgroup-manager cgroupfs --events-backend file "$@"
}

_ravo_podman_config() {
    local base=$1 driver=vfs
    mkdir -p "$base"
    mkdir -p "$base/xdg/config" "$base/xdg/data" "$base/xdg/run" "$base/xdg/home" "$base/root" "$base/run" "$base/tmp"
    # overlay where the kernel has it (no fuse-overlayfs needed as root), else the slow
    # copying driver.
    if grep -qw overlay /proc/filesystems; then driver=overlay; fi
    cat >"$base/storage.conf" <<EOF
[storage]
driver = "$driver"
graphroot = "$base/root"
runroot = "$base/run"
EOF
    # Podman raises a container's open-file and process limits to 1048576 and 4194304 by
    # default; a service whose hard limits are lower (this sandbox: 20000 and 96349) may not
    # raise them, and every container start then fails with "error setting rlimits ...:
    # operation not permitted". Containers get the service's own hard limits instead: ours,
    # with the process limit no higher than the kernel's pid_max, to which podman lowers its own.
    local nofile nproc pid_max
    nofile=$(ulimit -Hn)
    nproc=$(ulimit -Hu)
    pid_max=$(cat /proc/sys/kernel/pid_max)
    [[ "$nofile" == unlimited ]] && nofile=1048576
    [[ "$nproc" == unlimited || "$nproc" -gt "$pid_max" ]] && nproc=$pid_max
    cat >"$base/containers.conf" <<EOF
[containers]
default_ulimits = ["nofile=$nofile:$nofile", "nproc=$nproc:$nproc"]
log_driver = "k8s-file"
init_path = "/usr/bin/catatonit"

[engine]
cgroup_manager = "cgroupfs"
events_logger = "file"
events_logfile_path = "$base/events.log"
tmp_dir = "$base/tmp"
static_dir = "$base/root/libpod"
volume_path = "$base/root/volumes"
num_locks = 512
infra_image = "localhost/ravo-none:none"

[network]
network_config_dir = "$base/net"
EOF
    # Nothing is pulled here; no registry the system may list is asked.
    printf 'unqualified-search-registries = []\n' >"$base/registries.conf"
}

_ravo_podman_wait() {
    local base=$1 i
    for ((i = 0; i < 120; i++)); do
        if [[ -S "$base/podman.sock" ]] &&
            /usr/bin/docker -H "unix://$base/podman.sock" version >/dev/null 2>&1; then
            return 0
        fi
        if ! kill -0 "$(cat "$base/podman.started")" 2>/dev/null; then
            break
        fi
        sleep 0.25
    done
    return 1
}

_ravo_podman_loud() {
    echo "################################################################" >&2
    echo "## test podman service NOT started: $*" >&2
    echo "################################################################" >&2
}

# Starts a service again on the same storage after stop_podman_service (a device's reboot).
#   start_podman_service [DIR]   (default: the main service)
start_podman_service() {
    local base=${1:-$RAVO_TEST_PODMAN_DIR/main}
    # No bound here: the service runs until stop_podman_service.
    (
        cd "$base" || exit 1
        exec env CONTAINERS_CONF="$base/containers.conf" CONTAINERS_STORAGE_CONF="$base/storage.conf" \
            CONTAINERS_REGISTRIES_CONF="$base/registries.conf" \
            XDG_CONFIG_HOME="$base/xdg/config" XDG_DATA_HOME="$base/xdg/data" XDG_RUNTIME_DIR="$base/xdg/run" \
            HOME="$base/xdg/home" \
            podman --root "$base/root" --runroot "$base/run" --cgroup-manager cgroupfs --events-backend file \
            system service --time=0 "unix://$base/podman.sock"
    ) >>"$base/podman.log" 2>&1 &
    echo $! >"$base/podman.started"
    if ! _ravo_podman_wait "$base"; then
        _ravo_podman_loud "the service in $base did not answer"
        tail -30 "$base/podman.log" >&2
        return 1
    fi
}

# Stops a service and every container it runs, as a power cut would leave them: the
# containers are killed, and their records stay in the storage.
#   stop_podman_service [DIR]   (default: the main service)
stop_podman_service() {
    local base=${1:-$RAVO_TEST_PODMAN_DIR/main} pid i
    [[ -f "$base/podman.started" ]] || return 0
    pid=$(cat "$base/podman.started")
    if kill -0 "$pid" 2>/dev/null; then
        kill -TERM "$pid" 2>/dev/null || true
        for ((i = 0; i < 40; i++)); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.25
        done
        kill -KILL "$pid" 2>/dev/null || true
    fi
    rm -f "$base/podman.started" "$base/podman.sock"
    # Containers run under conmon, which outlives the service.
    _ravo_podman "$base" 60 kill --all >/dev/null 2>&1 || true
}

start_test_podman() {
    local base name
    if ! command -v podman >/dev/null 2>&1; then
        _ravo_podman_loud "podman is not installed (scripts/install-deps.sh installs it)"
        return 1
    fi
    # Short: unix socket paths must stay under 108 bytes.
    base=$(mktemp -d /tmp/ravo-podman.XXXXXX)
    RAVO_TEST_PODMAN_DIR=$base
    export RAVO_TEST_PODMAN_DIR
    echo "== test podman services in $base"
    _ravo_test_image "$base"
    mkdir -p "$base/bin" "$base/config"
    ln -sf /usr/bin/docker "$base/bin/docker"
    _ravo_compose_wrapper "$base/bin"
    # Two, as on the Docker rig: the scratch one for commands that remove everything unused.
    for name in main scratch; do
        _ravo_podman_config "$base/$name"
        start_podman_service "$base/$name" || return 1
        if ! /usr/bin/docker -H "unix://$base/$name/podman.sock" import --change 'CMD ["/bin/sh"]' \
            "$base/image.tar" "$RAVO_TEST_IMAGE" >/dev/null 2>"$base/import.log"; then
            _ravo_podman_loud "the test image could not be imported: $(tail -3 "$base/import.log")"
            return 1
        fi
    done
    rm -f "$base/image.tar"
    export RAVO_TEST_IMAGE
    export RAVO_TEST_PODMAN_SOCK=$base/main/podman.sock
    export RAVO_TEST_PODMAN_SCRATCH_SOCK=$base/scratch/podman.sock
    # What reboots the scratch service, for the tests of what a restart of the engine leaves.
    export RAVO_TEST_SCRATCH_REBOOT="$_ravo_podman_here/test-podman.sh --reboot $base/scratch"
    export RAVO_TEST_DOCKER_BIN=/usr/bin/docker
    export DOCKER_CONFIG=$base/config
    export PATH=$base/bin:$PATH
}

stop_test_podman() {
    local base=${RAVO_TEST_PODMAN_DIR:-} name mnt
    [[ -n "$base" && -d "$base" ]] || return 0
    for name in main scratch; do
        [[ -d "$base/$name" ]] || continue
        stop_podman_service "$base/$name"
        _ravo_podman "$base/$name" 60 rm -af >/dev/null 2>&1 || true
        _ravo_podman "$base/$name" 60 system reset -f >/dev/null 2>&1 || true
    done
    awk -v base="$base" 'index($2, base) == 1 { print $2 }' /proc/mounts | sort -r | while read -r mnt; do
        umount -l "$mnt" 2>/dev/null || true
    done
    rm -rf "$base" 2>/dev/null || true
    unset RAVO_TEST_PODMAN_DIR RAVO_TEST_PODMAN_SOCK RAVO_TEST_PODMAN_SCRATCH_SOCK
}

# The release suites again, with the Docker tests' sockets naming the Podman services: the
# same tests, which ask the engine where the two answer differently. Split as the Docker
# runs split them into ctest entries (the longest first), so that no two tests run side by
# side here that do not there.
_ravo_podman_runs=(
    "ravo_reconcile_tests DeployTest.FaultTable"
    "ravo_reconcile_tests ImagesTest.*"
    "ravo_e2e_tests DeployProcessTest.KilledDuringAReleaseThenRestarted"
    "ravo_reconcile_tests *-DeployTest.FaultTable:ImagesTest.*"
    "ravo_e2e_tests DeployProcessTest.*-DeployProcessTest.KilledDuringAReleaseThenRestarted"
    "ravo_docker_tests Engine*"
    "ravo_agent_tests CommandsTest.*:CheckTest.*"
    "ravo_telemetry_tests CollectDaemonTest.*"
)

# One of those runs, by its index (its filter is no word for a caller to split):
#   _ravo_podman_run BUILD_DIR INDEX
_ravo_podman_run() {
    local run=${_ravo_podman_runs[$2]} start=$SECONDS rc=0 out
    out=$(RAVO_TEST_DOCKER_SOCK=$RAVO_TEST_PODMAN_SOCK RAVO_TEST_DOCKER_SCRATCH_SOCK=$RAVO_TEST_PODMAN_SCRATCH_SOCK \
        "$1/tests/${run%% *}" --gtest_brief=1 --gtest_filter="${run#* }" 2>&1) || rc=$?
    echo "== on podman: ${run%% *} --gtest_filter=${run#* } ($((SECONDS - start)) s)"
    echo "$out"
    return $rc
}

# Runs them from BUILD_DIR's test programs, RAVO_PODMAN_JOBS (2) at a time with test.sh's
# at_once. Not more: the Podman service keeps the cores busy (four at a time took 425 s
# and 785 CPU-s here, two 398 s and 674 CPU-s). Needs
# start_test_podman to have succeeded; returns non-zero when a suite fails.
#   run_podman_suites BUILD_DIR
run_podman_suites() {
    local i calls=()
    if [[ -z "${RAVO_TEST_PODMAN_SOCK:-}" ]]; then
        _ravo_podman_loud "run_podman_suites: no service (start_test_podman first)"
        return 1
    fi
    for i in "${!_ravo_podman_runs[@]}"; do calls+=("_ravo_podman_run $1 $i"); done
    AT_ONCE_JOBS=${RAVO_PODMAN_JOBS:-2} at_once "${calls[@]}"
}

# A device's reboot for one service: it stops with its containers killed, what lived in
# its run directories (tmpfs on a device) goes, and it starts again on the same storage.
#   scripts/test-podman.sh --reboot DIR
if [[ "${BASH_SOURCE[0]}" == "$0" && "${1:-}" == --reboot ]]; then
    stop_podman_service "$2"
    # runc keeps its own state under the system's /run, which a reboot empties too.
    for id in $(_ravo_podman "$2" 30 ps -aq --no-trunc 2>/dev/null); do
        timeout 10 runc delete --force "$id" >/dev/null 2>&1 || true
    done
    rm -rf "${2:?}/tmp" "${2:?}/run" "${2:?}/xdg/run"
    mkdir -p "$2/tmp" "$2/run" "$2/xdg/run"
    start_podman_service "$2"
    exit
fi

if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then
    set -euo pipefail
    trap stop_test_podman EXIT
    start_test_podman
    "$@"
fi
