#!/usr/bin/env bash
# A fleet of real agents on this machine against one development worker over TLS on
# loopback, to see how the fleet comes back when its worker goes away. Each agent is a
# process of its own with its own state directory and a device identity written
# beforehand (the worker accepts exactly these tokens); there is no Docker daemon (the
# agents' socket does not exist, and no docker program is on their PATH), so the agents
# only keep their sessions and heartbeats.
#
# Once all agents are connected, their CPU time and the worker's memory are sampled
# while steady; then, in turn:
#   outage   the worker is stopped for OUTAGE seconds and started again on the same port;
#   restart  the worker is stopped and started again at once (a rolling deploy).
# The worker writes a line for every session opened; for each scenario this prints the
# largest share of the fleet whose sessions opened within any one second after the
# worker's return, the time until every device was back, the devices not back by then
# (lost), and the arrivals per second after the return.
#
#   bench/fleet.sh [agents]          (default 200)
#     BUILD_DIR    build directory (default build-fleet), built as BUILD_TYPE (default MinSizeRel)
#     AGENT_BIN    an agent executable built elsewhere (then only the worker is built here)
#     WORKER_BIN   a development worker built elsewhere
#     PREVIOUS     1: run the agent as it was before reconnect waits were drawn (revision
#                  PREVIOUS_REV, default cb8ccf0^1), exported with git archive and built
#                  (ravo-agent only) in PREVIOUS_DIR (default /tmp/ravo-fleet-prev-REV), which
#                  later runs reuse
#     JOBS         parallel build jobs (default 2)
#     HEARTBEAT    the agents' heartbeat (default 30s, the agents' own default)
#     STEADY       seconds over which the steady figures are taken (default 60; 0: none)
#     OUTAGE       seconds the worker stays down in the outage scenario (default 30)
#     SCENARIOS    which scenarios, in order (default "outage restart")
#     BACK_LIMIT   seconds after the return given to the fleet to come back (default 150)
#     MAX_SHARE    when set: fail (status 1) when more than this percentage of the fleet
#                  arrives within one second after a return
#     BACK_WITHIN  when set: fail when not every device is back within this many seconds
#                  of a return (a device never back fails in any case when either is set)
#     KEEP         1: keep the run's directory (logs, the worker's lines) and name it
set -euo pipefail
cd "$(dirname "$0")/.."
agents=${1:-200}
build=${BUILD_DIR:-build-fleet}
heartbeat=${HEARTBEAT:-30s}
steady=${STEADY:-60}
outage=${OUTAGE:-30}
scenarios=${SCENARIOS:-outage restart}
back_limit=${BACK_LIMIT:-150}
jobs=${JOBS:-2}

build_quiet() {
  local out
  if ! out=$("$@" 2>&1); then
    echo "$out" | tail -30 >&2
    exit 1
  fi
}

# The executables: the worker always from this tree; the agent from this tree, from
# AGENT_BIN, or from the revision before the drawn waits.
targets=()
[[ -n ${WORKER_BIN:-} ]] || targets+=(ravo-dev-worker)
[[ -n ${AGENT_BIN:-} || ${PREVIOUS:-0} == 1 ]] || targets+=(ravo-agent)
if ((${#targets[@]})); then
  build_quiet cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-MinSizeRel}" -DRAVO_TESTS=ON
  build_quiet ninja -j "$jobs" -C "$build" "${targets[@]}"
fi
worker_bin=${WORKER_BIN:-$build/tools/dev-worker/ravo-dev-worker}
agent_bin=${AGENT_BIN:-$build/ravo-agent}
label=current
if [[ ${PREVIOUS:-0} == 1 ]]; then
  rev=$(git rev-parse "${PREVIOUS_REV:-cb8ccf0^1}")
  prev=${PREVIOUS_DIR:-/tmp/ravo-fleet-prev-${rev:0:12}}
  if [[ ! -x $prev/build/ravo-agent ]]; then
    echo "building the agent of ${rev:0:12} in $prev" >&2
    rm -rf "$prev/src"
    mkdir -p "$prev/src"
    git archive "$rev" | tar -x -C "$prev/src"
    build_quiet cmake -S "$prev/src" -B "$prev/build" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-MinSizeRel}" \
      -DRAVO_TESTS=OFF
    build_quiet ninja -j "$jobs" -C "$prev/build" ravo-agent
  fi
  agent_bin=$prev/build/ravo-agent
  label=previous-${rev:0:12}
fi

work=$(mktemp -d /tmp/ravo-fleet.XXXXXX)
agent_pids=()
worker=
cleanup() {
  local p
  [[ -z $worker ]] || kill "$worker" 2>/dev/null || true
  for p in "${agent_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [[ ${KEEP:-0} == 1 ]]; then echo "run directory kept: $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT

# The devices: an id and a random token each; the list is the worker's, mode 0600.
umask 077
mkdir "$work/pki" "$work/agents" "$work/bin"
openssl rand -hex $((20 * agents)) | fold -w 40 | head -n "$agents" |
  awk '{ printf "fleet-%04d %s\n", NR, $0 }' >"$work/devices"

runs=0
# Starts the worker (on PORT when set) and waits for its "listening" line; prints the
# return time (seconds of the system clock) into the variable `returned`.
start_worker() {
  local out i
  runs=$((runs + 1))
  out=$work/worker.$runs.out
  for i in 1 2 3 4 5; do
    "$worker_bin" --devices "$work/devices" --pki "$work/pki" ${port:+--port "$port"} \
      >"$out" 2>>"$work/worker.err" &
    worker=$!
    # A worker runs on a server of its own: here it must not queue behind the fleet and
    # whatever else runs, or its own delays would spread the fleet's arrivals. (Root only.)
    renice -n -10 -p "$worker" >/dev/null 2>&1 || true
    for _ in $(seq 100); do
      grep -qs '^listening ' "$out" && break
      kill -0 "$worker" 2>/dev/null || break
      sleep 0.05
    done
    grep -qs '^listening ' "$out" && break
    # The port may still be held for a moment by the worker before.
    wait "$worker" 2>/dev/null || true
    worker=
    sleep 0.2
  done
  if ! grep -qs '^listening ' "$out"; then
    echo "the worker did not start:" >&2
    tail -n 5 "$work/worker.err" >&2
    exit 1
  fi
  read -r _ returned url ca < <(grep -m1 '^listening ' "$out")
  port=${url##*:}
}
stop_worker() {
  kill "$worker"
  wait "$worker" 2>/dev/null || true
  worker=
}
# Distinct devices with a session in the worker's run $1.
back() { awk '$1 == "session" { print $3 }' "$work/worker.$1.out" | sort -u | wc -l; }

rss_kib() { awk '/^VmRSS/ { print $2 }' "/proc/$1/status"; }
# CPU ticks of the agents (user and system, threads included).
agent_ticks() {
  local p sum=0 stat
  for p in "${agent_pids[@]}"; do
    read -r stat <"/proc/$p/stat" 2>/dev/null || continue
    stat=${stat##*) }
    read -r -a f <<<"$stat"
    sum=$((sum + f[11] + f[12]))
  done
  echo "$sum"
}

port=
start_worker
sleep 1
worker_idle_kib=$(rss_kib "$worker")

# The agents, started in small batches so that the first connections do not all wait on
# one another; each in its own state directory with its identity.
paired_at=$(date -u +%Y-%m-%dT%H:%M:%SZ)
i=0
while read -r id token; do
  i=$((i + 1))
  dir=$work/agents/$id
  mkdir "$dir"
  printf '{"device_id":"%s","token":"%s","worker_url":"%s","paired_at":"%s"}\n' "$id" "$token" "$url" "$paired_at" \
    >"$dir/device.json"
  env -u SSL_CERT_DIR PATH="$work/bin" RAVO_WORKER_URL="$url" RAVO_STATE_DIR="$dir" RAVO_HEARTBEAT="$heartbeat" \
    RAVO_DOCKER_SOCK="$work/no-docker.sock" RAVO_HOSTNAME="$id" SSL_CERT_FILE="$ca" \
    "$agent_bin" >"$dir/agent.log" 2>"$dir/console.log" </dev/null &
  agent_pids+=($!)
  ((i % 50)) || sleep 0.5
done <"$work/devices"
# Each device has a CPU of its own; here the fleet shares two cores with whatever else
# runs, which would smear any pattern in its timing. (Root only.)
renice -n -5 -p "${agent_pids[@]}" >/dev/null 2>&1 || true

connect_limit=$((60 + agents / 10))
for ((t = 0; t < connect_limit * 2; t++)); do
  (($(back "$runs") >= agents)) && break
  sleep 0.5
done
if (($(back "$runs") < agents)); then
  echo "only $(back "$runs") of $agents agents connected within $connect_limit s; the first agent said:" >&2
  tail -n 5 "$work/agents/fleet-0001/console.log" "$work/agents/fleet-0001/agent.log" >&2
  exit 1
fi
# Connected as the agents see it, their hello sent: until then one may still be opening a
# session (or waiting to open another), out of step with the rest.
hellos() { grep -l '"msg":"connected"' "$work"/agents/*/agent.log | wc -l; }
for ((t = 0; t < connect_limit * 2; t++)); do
  (($(hellos) >= agents)) && break
  sleep 0.5
done
echo "$label: $agents agents connected (heartbeat $heartbeat; load average $(cut -d' ' -f1-3 /proc/loadavg))"
sleep 5

cpu_line='' mem_line=''
if ((steady > 0)); then
  # Past the start-up's own work (its first inventory and reconcile attempt).
  sleep 5
  hz=$(getconf CLK_TCK)
  t0=$(date +%s.%N) c0=$(agent_ticks) m0=$(awk '$1 == "messages" { n = $3 } END { print n + 0 }' "$work/worker.$runs.out")
  sleep "$steady"
  t1=$(date +%s.%N) c1=$(agent_ticks) m1=$(awk '$1 == "messages" { n = $3 } END { print n + 0 }' "$work/worker.$runs.out")
  worker_kib=$(rss_kib "$worker")
  pss=0
  for p in "${agent_pids[@]}"; do
    pss=$((pss + $(awk '$1 == "Pss:" { print $2 }' "/proc/$p/smaps_rollup" 2>/dev/null || echo 0)))
  done
  cpu_line=$(awk -v c="$((c1 - c0))" -v hz="$hz" -v t0="$t0" -v t1="$t1" -v n="$agents" -v m="$((m1 - m0))" \
    -v pss="$pss" 'BEGIN {
      ms = 1000 * c / hz / (t1 - t0)
      printf "steady over %.0f s: agents CPU %.1f ms/s in all (%.3f ms/s each), %d messages at the worker (%.2f/s), agents PSS %.0f MiB in all (%.2f MiB each)",
        t1 - t0, ms, ms / n, m, m / (t1 - t0), pss / 1024, pss / 1024 / n }')
  mem_line=$(awk -v idle="$worker_idle_kib" -v full="$worker_kib" -v n="$agents" 'BEGIN {
      printf "worker RSS %d KiB idle, %d KiB with %d sessions: %.1f KiB per session", idle, full, n, (full - idle) / n }')
  echo "  $cpu_line"
  echo "  $mem_line"
fi

failed=0
results=()
for scenario in $scenarios; do
  case $scenario in
    outage) down=$outage ;;
    restart) down=0 ;;
    *) echo "unknown scenario $scenario" >&2; exit 2 ;;
  esac
  stop_worker
  stopped=$(date +%s.%N)
  sleep "$down"
  start_worker
  run=$runs
  for ((t = 0; t < back_limit * 2; t++)); do
    (($(back "$run") >= agents)) && break
    sleep 0.5
  done
  alive=0
  for p in "${agent_pids[@]}"; do kill -0 "$p" 2>/dev/null && alive=$((alive + 1)); done
  # Arrival times after the return, first per device; the largest count in any window of
  # one second (from each arrival on), and the count in each whole second.
  line=$(awk -v ret="$returned" -v stopped="$stopped" -v n="$agents" -v alive="$alive" -v name="$scenario" \
    -v limit="$back_limit" '
    $1 == "session" { t[++k] = $2 - ret; if (!($3 in first)) { first[$3] = $2 - ret; got++ } }
    END {
      best = 0; j = 1
      for (i = 1; i <= k; i++) { while (t[i] - t[j] >= 1) j++; if (i - j + 1 > best) best = i - j + 1 }
      last = 0
      for (d in first) if (first[d] > last) last = first[d]
      for (i = 1; i <= k; i++) { s = int(t[i]); per[s]++; if (s > top) top = s }
      hist = ""
      for (s = 0; s <= top; s++) hist = hist (s ? " " : "") (per[s] + 0)
      printf "%s %.1f %d %d %s %.1f %d %d %s\n", name, 100 * best / n, best, got, (got >= n ? sprintf("%.1f", last) : "-"),
        ret - stopped, n - got, n - alive, hist
    }' "$work/worker.$run.out")
  read -r _ share best got all_back gap lost dead hist <<<"$line"
  echo "$scenario (worker away $gap s; load average $(cut -d' ' -f1-3 /proc/loadavg)):"
  echo "  largest share in one second ${share} % ($best of $agents); all back after ${all_back} s; lost $lost; agents ended $dead"
  echo "  sessions per second after the return: $hist"
  results+=("$label $agents $scenario $gap $share $all_back $lost")
  if [[ -n ${MAX_SHARE:-} || -n ${BACK_WITHIN:-} ]]; then
    if ((lost > 0 || dead > 0)); then
      echo "MISSED: $lost device(s) not back within $back_limit s, $dead agent(s) ended" >&2
      failed=1
    fi
    if [[ -n ${MAX_SHARE:-} ]] && awk -v s="$share" -v m="$MAX_SHARE" 'BEGIN { exit !(s > m) }'; then
      echo "MISSED: $share % of the fleet in one second (limit $MAX_SHARE %)" >&2
      failed=1
    fi
    if [[ -n ${BACK_WITHIN:-} && $all_back != - ]] && awk -v a="$all_back" -v m="$BACK_WITHIN" 'BEGIN { exit !(a > m) }'; then
      echo "MISSED: all back only after $all_back s (limit $BACK_WITHIN s)" >&2
      failed=1
    fi
  fi
  # Steady again before the next scenario.
  [[ $scenario == "${scenarios##* }" ]] || sleep 5
done

echo "build agents scenario away_s max_share_% all_back_s lost"
printf '%s\n' "${results[@]}"
exit "$failed"
