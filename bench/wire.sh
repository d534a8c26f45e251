#!/usr/bin/env bash
# What one device's session costs on the wire in a day, with and without compressed
# WebSocket messages. The agent runs in a live TLS session with the development worker
# and a real Docker daemon, idle (no release) and with a release of five containers; the
# worker refuses the compression in one run and takes it up in the other. Everything
# runs in a private network namespace, where iptables counts every packet to and from
# the worker's port in both directions (IP and TCP headers, TLS records and WebSocket
# frames included; a real link adds its own framing, such as 38 bytes a packet on
# Ethernet, on top). Counting starts once the session is steady (the release healthy).
#
# Heartbeats come every HEARTBEAT (default 2s) so that a short window holds many; the
# agent's pings follow the heartbeat interval too, so the cost per heartbeat is that of
# the default 30 s interval, of which a day holds 2880. Each run also gives the agent's
# anonymous memory (RssAnon) and its CPU time per heartbeat: all threads, and the
# session's socket thread, which compresses and encrypts.
#
#   scripts/test-docker.sh bench/wire.sh [seconds]     (measured window of each run, default 60)
#     BUILD_DIR   build directory (default build-wire), built as BUILD_TYPE (default MinSizeRel)
#     JOBS        parallel build jobs (default 2)
#     HEARTBEAT   heartbeat interval during the runs (default 2s)
#     DOCKER_SOCK the daemon the agent talks to (default RAVO_TEST_DOCKER_SOCK)
#     IMAGE       the release's image (default RAVO_TEST_IMAGE, else ravo-test/busybox:latest)
#     CASES       the runs, of worker/release (default "plain/idle deflate/idle plain/five deflate/five")
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/worker_env.sh
source bench/worker_env.sh

if [[ ${1:-} != --inside ]]; then
  build=${BUILD_DIR:-build-wire}
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-MinSizeRel}" -DRAVO_TESTS=ON >/dev/null
  if ! out=$(ninja -j "${JOBS:-2}" -C "$build" ravo-agent ravo-dev-worker 2>&1); then
    echo "$out" | tail -30 >&2
    exit 1
  fi
  # The Docker daemon stays reachable through its unix socket; only the network moves.
  exec unshare -n "$0" --inside "$build" "$@"
fi

build=$2
seconds=${3:-60}
hb=${HEARTBEAT:-2s}
sock=${DOCKER_SOCK:-${RAVO_TEST_DOCKER_SOCK:-}}
image=${IMAGE:-${RAVO_TEST_IMAGE:-ravo-test/busybox:latest}}
port=8443
project=ravo-wire
ip link set lo up
iptables -w -A INPUT -p tcp --dport "$port" -j ACCEPT  # agent to worker
iptables -w -A INPUT -p tcp --sport "$port" -j ACCEPT  # worker to agent

docker_cmd=(docker)
[[ -z $sock ]] || docker_cmd+=(-H "unix://$sock")
top=$(mktemp -d)
pids=()
remove_release() {
  "${docker_cmd[@]}" ps -aq --filter "label=com.docker.compose.project=$project" 2>/dev/null |
    xargs -r "${docker_cmd[@]}" rm -f >/dev/null 2>&1 || true
}
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  remove_release
  rm -rf "$top"
}
trap cleanup EXIT

# Five services, each a container sleeping on host networking.
release() {
  local compose="services:\\n" i
  for i in 1 2 3 4 5; do
    compose+="  svc$i:\\n    image: $image\\n    command: sleep 100000000\\n    network_mode: host\\n"
  done
  printf '{"deployment_id":"wire-1","release":{"id":"wire-r1","version":"1",%s"compose":"%s"}}\n' \
    '"application":{"id":"wire","name":"wire","slug":"wire"},' "$compose"
}

# Counters of the two rules: packets and bytes from the agent, then to it.
counters() { iptables -w -L INPUT -v -x -n | awk '/tcp [ds]pt:/ { printf "%s %s ", $1, $2 }'; }

# One run; prints its figures as key=value words.
measure() {
  local mode=$1 with=$2 work="$top/$1-$2" agent worker
  mkdir -p "$work/desired"
  [[ $with == idle ]] || release >"$work/desired/00001.json"
  local flags=(--port "$port" --claim-after 0 --heartbeat "$hb" --desired-dir "$work/desired")
  [[ $mode == deflate ]] || flags+=(--no-deflate)
  "$build/tools/dev-worker/ravo-dev-worker" "${flags[@]}" 2>"$work/worker.log" &
  worker=$!
  pids+=("$worker")
  local env_args=()
  worker_env "$work/worker.log" "$work" env_args || return 1
  [[ -z $sock ]] || env_args+=("RAVO_DOCKER_SOCK=$sock")
  [[ $mode != deflate ]] || env_args+=("RAVO_WS_COMPRESSION=true")
  env -u SSL_CERT_FILE "${env_args[@]}" "$build/ravo-agent" >"$work/agent.log" 2>"$work/console.log" &
  agent=$!
  pids+=("$agent")

  beats() { grep -c 'worker: heartbeat from' "$work/worker.log" || true; }
  ready() {
    if [[ $with == idle ]]; then
      [[ $(beats) -ge 3 ]]
    else
      grep -q 'deployment_result: release wire-r1 healthy' "$work/worker.log" && [[ $(beats) -ge 3 ]]
    fi
  }
  for _ in $(seq 6000); do ready && break; sleep 0.1; done  # three heartbeats, however long
  if ! ready; then
    echo "$mode/$with: no steady session; worker and agent said:" >&2
    tail -20 "$work/worker.log" "$work/console.log" "$work/agent.log" >&2
    return 1
  fi
  sleep 3  # the first reconcile passes and reports are over

  local b0 c0 w0 b1 c1 w1
  iptables -w -Z INPUT
  b0=$(beats); c0=$(agent_cpu_ns "$agent"); w0=$(agent_cpu_ns "$agent" ravo-wire)
  sleep "$seconds"
  read -r up_p up_b down_p down_b < <(counters)
  b1=$(beats); c1=$(agent_cpu_ns "$agent"); w1=$(agent_cpu_ns "$agent" ravo-wire)
  local n=$((b1 - b0))
  echo "beats=$n up_pkts=$up_p up_bytes=$up_b down_pkts=$down_p down_bytes=$down_b" \
    "cpu=$(((c1 - c0) / n)) wire_cpu=$(((w1 - w0) / n))" \
    "anon=$(awk '/^RssAnon/ { print $2 }' /proc/"$agent"/status)" \
    "rss=$(awk '/^VmRSS/ { print $2 }' /proc/"$agent"/status)"
  kill "$agent" "$worker" 2>/dev/null || true
  wait "$agent" "$worker" 2>/dev/null || true
  remove_release
}

printf "heartbeat every %s, %d s measured per run; per day at the default 30 s heartbeat (2880 a day)\n" "$hb" "$seconds"
printf "%-8s %-5s %6s %9s %9s %8s %10s %10s %9s %9s\n" worker release beats "B/beat up" "B/beat dn" "pkt/beat" \
  "MB/day" "RssAnon" "CPU/beat" "wire thr"
for run in ${CASES:-plain/idle deflate/idle plain/five deflate/five}; do
  mode=${run%/*} with=${run#*/}
  line=$(measure "$mode" "$with")
  echo "$mode/$with: $line" >>"$top/raw"
  declare -A f=()
  for kv in $line; do f[${kv%%=*}]=${kv#*=}; done
  awk -v m="$([[ $mode == plain ]] && echo refuses || echo takes-up)" -v w="$with" -v n="${f[beats]}" \
    -v ub="${f[up_bytes]}" -v db="${f[down_bytes]}" -v up="${f[up_pkts]}" -v dp="${f[down_pkts]}" \
    -v anon="${f[anon]}" -v cpu="${f[cpu]}" -v wc="${f[wire_cpu]}" 'BEGIN {
      printf "%-8s %-5s %6d %9.0f %9.0f %8.1f %10.3f %7.0f KiB %6.3f ms %6.3f ms\n", m, w, n, ub / n, db / n,
        (up + dp) / n, (ub + db) / n * 2880 / 1e6, anon, cpu / 1e6, wc / 1e6
    }'
done
echo "raw figures:"
sed 's/^/  /' "$top/raw"
