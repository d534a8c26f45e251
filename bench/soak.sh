#!/usr/bin/env bash
# A long run of the agent in a live TLS session with the development worker and a real
# Docker daemon: a heartbeat every second, a reconcile pass every 30 s over a small Compose
# release, a new desired state every few minutes (two small releases in turn, which differ
# in an environment value, so that each one recreates the container), and the connection
# cut every few minutes so that the agent reconnects. Every 10 s the agent's RSS, PSS,
# threads and descriptors go into a CSV; at the end this prints how they moved and fails
# (status 1) when a target is missed:
#   - threads, and descriptors other than the connections to the daemon: the last sample
#     equals the first, and the second half never goes above the first half's maximum (a
#     compose child or a reconnect in flight may add a few for a moment; a leak adds them
#     for good);
#   - connections to the daemon: never more than 4 (the agent keeps up to 2 idle ones for
#     reuse, so their number at a sample depends on which requests last overlapped);
#   - RSS drift over the second half (last sample against the middle one) under 2 %;
#   - every cut connection came back, and heartbeats kept arriving;
#   - every desired state pushed was taken and its release reported healthy.
#
#   scripts/test-docker.sh bench/soak.sh [seconds]     (default 3600; 180 is a short run)
#     BUILD_DIR        build directory (default build-soak), built as BUILD_TYPE (default MinSizeRel)
#     WORKER_BIN       a development worker already built elsewhere (only the agent is then
#                      built here; the worker's own build does not change the agent's figures)
#     AGENT_BIN        an agent already built elsewhere (with WORKER_BIN too, nothing is built)
#     JOBS             parallel build jobs (default 2)
#     DOCKER_SOCK      the daemon the agent talks to (default RAVO_TEST_DOCKER_SOCK, set by
#                      scripts/test-docker.sh, else the agent's own default)
#     IMAGE            the release's image (default RAVO_TEST_IMAGE, else ravo-test/busybox:latest)
#     RECONNECT_EVERY  seconds between cut connections (default 180; 0: none)
#     PUSH_EVERY       seconds between new desired states (default 240; 0: only the first)
#     CSV              where the samples go (default a file in /tmp, named at the end)
#
# The connection is cut from outside with `ss -K` (a kernel socket destroy; needs root and
# a kernel with INET_DIAG_DESTROY), which aborts both ends as a broken network path does.
# Desired states go to the agent through the worker's --desired-dir, the first one before
# the agent starts; sampling begins once its release is healthy.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/worker_env.sh
source bench/worker_env.sh
seconds=${1:-3600}
build=${BUILD_DIR:-build-soak}
sock=${DOCKER_SOCK:-${RAVO_TEST_DOCKER_SOCK:-}}
image=${IMAGE:-${RAVO_TEST_IMAGE:-ravo-test/busybox:latest}}
reconnect_every=${RECONNECT_EVERY:-180}
push_every=${PUSH_EVERY:-240}
sample_every=10
csv=${CSV:-/tmp/ravo-soak-$(date -u +%Y%m%dT%H%M%S).csv}
project=ravo-soak

worker_bin=${WORKER_BIN:-$build/tools/dev-worker/ravo-dev-worker}
agent_bin=${AGENT_BIN:-$build/ravo-agent}
targets=()
[[ -n ${AGENT_BIN:-} ]] || targets+=(ravo-agent)
[[ -n ${WORKER_BIN:-} ]] || targets+=(ravo-dev-worker)
if ((${#targets[@]})); then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-MinSizeRel}" -DRAVO_TESTS=ON >/dev/null
  if ! out=$(ninja -j "${JOBS:-2}" -C "$build" "${targets[@]}" 2>&1); then
    echo "$out" | tail -30 >&2
    exit 1
  fi
fi

docker_cmd=(docker)
[[ -z $sock ]] || docker_cmd+=(-H "unix://$sock")

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  "${docker_cmd[@]}" ps -aq --filter "label=com.docker.compose.project=$project" 2>/dev/null |
    xargs -r "${docker_cmd[@]}" rm -f >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir "$work/desired"
"$worker_bin" --claim-after 0 --heartbeat 1s --desired-dir "$work/desired" \
  2>"$work/worker.log" &
worker=$!
pids+=("$worker")
# The worker's settings with its CA joined to the system's store and a state directory
# of this run's own; the port is the one whose connections are cut.
env_args=() port=''
worker_env "$work/worker.log" "$work" env_args port || exit 1
env_args+=("RAVO_RECONCILE=30s")
[[ -z $sock ]] || env_args+=("RAVO_DOCKER_SOCK=$sock")

# Desired state number n runs release a or b in turn; each is written aside and renamed
# into the worker's directory, so the worker never reads half a file.
pushes=0 pending='' pending_before=0 unhealthy=0
healthy() { grep -c "deployment_result: release $1 healthy" "$work/worker.log" || true; }
push() {
  local r
  r=$([[ $((pushes % 2)) == 0 ]] && echo a || echo b)
  pushes=$((pushes + 1))
  local compose="services:\\n  idle:\\n    image: $image\\n    command: sleep 100000000\\n    network_mode: host\\n    environment:\\n      RELEASE: $r\\n"
  printf '{"deployment_id":"soak-%d","release":{"id":"soak-%s","version":"%d",%s"compose":"%s"}}\n' \
    "$pushes" "$r" "$pushes" '"application":{"id":"soak","name":"soak","slug":"soak"},' "$compose" \
    >"$work/desired/.next"
  pending=soak-$r pending_before=$(healthy "soak-$r")
  mv "$work/desired/.next" "$work/desired/$(printf %05d "$pushes").json"
}
# The release pushed last has been reported healthy since, waiting up to $1 seconds.
settled() {
  local i
  for ((i = 0; i < $1 * 10; i++)); do
    [[ $(healthy "$pending") -gt $pending_before ]] && return 0
    sleep 0.1
  done
  [[ $(healthy "$pending") -gt $pending_before ]]
}
push

env -u SSL_CERT_FILE "${env_args[@]}" "$agent_bin" >"$work/agent.log" 2>"$work/console.log" &
agent=$!
pids+=("$agent")

count() { grep -c "$1" "$2" || true; }
beats() { count 'heartbeat from' "$work/worker.log"; }
hellos() { count 'hello from' "$work/worker.log"; }
for _ in $(seq 300); do [[ $(beats) -ge 3 ]] && break; sleep 0.1; done
if [[ $(beats) -lt 3 ]] || ! settled 180; then
  echo "no live session or the first release did not become healthy; worker and agent said:" >&2
  tail -20 "$work/worker.log" "$work/console.log" "$work/agent.log" >&2
  exit 1
fi

sample() {
  local rss pss threads links fds conns
  rss=$(awk '/^VmRSS/ { print $2 }' /proc/"$agent"/status)
  threads=$(awk '/^Threads/ { print $2 }' /proc/"$agent"/status)
  pss=$(awk '$1 == "Pss:" { print $2 }' /proc/"$agent"/smaps_rollup)
  links=$(find /proc/"$agent"/fd -mindepth 1 -printf '%l\n')
  fds=$(wc -l <<<"$links")
  # The agent's only connected unix sockets are those to the daemon; counted among the
  # descriptors just listed, so that one opened in between is counted in neither.
  conns=$(ss -xpn state established 2>/dev/null | awk -v p="pid=$agent," 'index($0, p) { print "socket:[" $5 "]" }' |
    grep -cxFf - <(printf '%s\n' "$links") || true)
  echo "$1,$rss,$pss,$threads,$fds,$conns,$(beats),$(hellos)" >>"$csv"
}

echo "seconds,rss_kib,pss_kib,threads,fds,daemon_conns,heartbeats,sessions" >"$csv"
cuts=0 failed_cuts=0
start=$SECONDS
next_cut=$reconnect_every
next_push=$push_every
for ((t = 0; t <= seconds; t += sample_every)); do
  sleep "$((start + t - SECONDS > 0 ? start + t - SECONDS : 0))"
  kill -0 "$agent" 2>/dev/null || { echo "the agent ended; it said:" >&2; tail -20 "$work/console.log" >&2; exit 1; }
  sample "$t"
  # A release gets at least a minute before the run ends; one not healthy by the next
  # push is counted as missed.
  if ((push_every > 0 && t >= next_push && t + 60 <= seconds)); then
    next_push=$((next_push + push_every))
    settled 0 || unhealthy=$((unhealthy + 1))
    push
  fi
  if ((reconnect_every > 0 && t >= next_cut && t < seconds)); then
    next_cut=$((next_cut + reconnect_every))
    before=$(hellos)
    ss -K state established "( dport = :$port or sport = :$port )" >/dev/null 2>&1 || true
    cuts=$((cuts + 1))
    # The next session must open within the back-off's first steps.
    for _ in $(seq 300); do [[ $(hellos) -gt $before ]] && break; sleep 0.1; done
    [[ $(hellos) -gt $before ]] || failed_cuts=$((failed_cuts + 1))
  fi
done

settled 120 || unhealthy=$((unhealthy + 1))

echo "samples in $csv" >&2
awk -F, -v secs="$seconds" -v cuts="$cuts" -v failed="$failed_cuts" -v pushes="$pushes" -v unhealthy="$unhealthy" \
  -v connected="$(count '"connected"' "$work/agent.log")" \
  -v desired="$(count '"desired state"' "$work/agent.log")" \
  -v results="$(count 'deployment_result:' "$work/worker.log")" \
  -v healthy="$(count 'deployment_result: release .* healthy' "$work/worker.log")" \
  -v running="$("${docker_cmd[@]}" ps -q --filter "label=com.docker.compose.project=$project" |
    xargs -r "${docker_cmd[@]}" inspect --format '{{range .Config.Env}}{{println .}}{{end}}' |
    grep -c "^RELEASE=${pending#soak-}\$" || true)" '
BEGIN { n = 0 }
NR == 1 { next }
{ t[n] = $1; rss[n] = $2; pss[n] = $3; thr[n] = $4; fd[n] = $5; dc[n] = $6; od[n] = $5 - $6; hb[n] = $7; ses[n] = $8; n++ }
function lo(a,   i, m) { m = a[0]; for (i = 1; i < n; i++) if (a[i] < m) m = a[i]; return m }
function hi(a, from, to,   i, m) { m = a[from]; for (i = from + 1; i <= to; i++) if (a[i] > m) m = a[i]; return m }
END {
  mid = int((n - 1) / 2); last = n - 1; ok = 1
  drift = 100 * (rss[last] - rss[mid]) / rss[mid]
  printf "%d s at a 1 s heartbeat, %d samples:\n", secs, n
  printf "  threads      min %d max %d (first %d, last %d)\n", lo(thr), hi(thr, 0, last), thr[0], thr[last]
  printf "  descriptors  min %d max %d (first %d, last %d)\n", lo(fd), hi(fd, 0, last), fd[0], fd[last]
  printf "    of them connections to the daemon min %d max %d (first %d, last %d), others first %d last %d max %d\n",
         lo(dc), hi(dc, 0, last), dc[0], dc[last], od[0], od[last], hi(od, 0, last)
  printf "  RSS          start %d KiB, middle %d KiB, end %d KiB\n", rss[0], rss[mid], rss[last]
  printf "  PSS          start %d KiB, middle %d KiB, end %d KiB\n", pss[0], pss[mid], pss[last]
  printf "  RSS drift over the second half %+.2f %% (%+d KiB; highest %d KiB)   (target < 2 %%)\n",
         drift, rss[last] - rss[mid], hi(rss, mid, last)
  printf "  heartbeats seen %d, sessions %d, reconnects %d after %d cut(s), %d cut(s) not followed by a session\n",
         hb[last], ses[last], ses[last] - 1, cuts, failed
  printf "  agent \"connected\" records %d; desired states pushed %d, taken by the agent %d;\n", connected, pushes, desired
  printf "  deployment results %d, of them healthy %d; pushed releases not healthy in time %d\n",
         results, healthy, unhealthy
  printf "  containers of the last release pushed running at the end %d\n", running
  if (thr[last] != thr[0] || hi(thr, mid, last) > hi(thr, 0, mid)) { print "MISSED: threads not constant"; ok = 0 }
  if (od[last] != od[0] || hi(od, mid, last) > hi(od, 0, mid)) { print "MISSED: descriptors not constant"; ok = 0 }
  if (hi(dc, 0, last) > 4) { print "MISSED: connections to the daemon pile up"; ok = 0 }
  if (drift >= 2) { print "MISSED: RSS drift over the second half"; ok = 0 }
  if (failed > 0 || ses[last] - 1 < cuts) { print "MISSED: a cut connection did not come back"; ok = 0 }
  if (hb[last] < 0.9 * (secs - 10)) { print "MISSED: heartbeats fell behind"; ok = 0 }
  if (running < 1) { print "MISSED: the last release pushed is not running"; ok = 0 }
  if (desired != pushes || unhealthy > 0) { print "MISSED: a desired state was not taken or its release not healthy"; ok = 0 }
  exit !ok
}' "$csv"
