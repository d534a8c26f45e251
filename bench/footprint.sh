#!/usr/bin/env bash
# The agent's footprint in a live session: it runs over TLS against the development
# worker with a heartbeat every second, and after a while this reports its resident and
# proportional memory (and how they moved over the run), threads, descriptors, CPU time
# per heartbeat in its own threads and in the child processes it ran, and the size of
# the stripped executable.
#
#   bench/footprint.sh [seconds]
#     BUILD_DIR   build directory (default build-footprint), built as BUILD_TYPE (default MinSizeRel)
#     JOBS        parallel build jobs (default 2)
#     RUNS        runs of the agent, each with a fresh state; figures are their medians (default 1)
#     DOCKER_SOCK the daemon the agent talks to (default RAVO_TEST_DOCKER_SOCK, set by
#                 scripts/test-docker.sh, else the agent's own default)
#     SMAPS       when set, the last run's /proc/PID/smaps is copied there at the end
#     PERF_DATA   when set, the last run runs the unstripped executable and records it there
#                 (perf record with DWARF call graphs; its own cost then shows in the figures)
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/worker_env.sh
source bench/worker_env.sh
seconds=${1:-60}
runs=${RUNS:-1}
build=${BUILD_DIR:-build-footprint}
sock=${DOCKER_SOCK:-${RAVO_TEST_DOCKER_SOCK:-}}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-MinSizeRel}" -DRAVO_TESTS=ON >/dev/null
if ! out=$(ninja -j "${JOBS:-2}" -C "$build" ravo-agent ravo-dev-worker 2>&1); then
  echo "$out" | tail -30 >&2
  exit 1
fi

top=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$top"
}
trap cleanup EXIT
strip -o "$top/ravo-agent" "$build/ravo-agent"
tick_ns=$((1000000000 / $(getconf CLK_TCK)))

# One run of the agent in a fresh state directory; prints its figures as key=value words.
measure() {
  local run=$1 work="$top/run$1" agent worker
  mkdir "$work"
  "$build/tools/dev-worker/ravo-dev-worker" --claim-after 0 --heartbeat 1s 2>"$work/worker.log" &
  worker=$!
  pids+=("$worker")
  # The worker's settings, its CA joined to the system's certificate directory rather
  # than replacing the store (the agent then pays for the store as on a device), and a
  # state directory of this run's own.
  local env_args=()
  worker_env "$work/worker.log" "$work" env_args || return 1
  [[ -z $sock ]] || env_args+=("RAVO_DOCKER_SOCK=$sock")

  local exe="$top/ravo-agent" perf=''
  [[ -z ${PERF_DATA:-} || $run -ne $runs ]] || exe="$build/ravo-agent"
  env -u SSL_CERT_FILE "${env_args[@]}" "$exe" >"$work/agent.log" 2>"$work/console.log" &
  agent=$!
  pids+=("$agent")

  beats() { grep -c 'heartbeat from' "$work/worker.log" || true; }
  # Fields 14-17 of stat after the name: user and system time of the process (exited
  # threads included) and of the children it waited for, in clock ticks.
  ticks() { sed 's/.*) //' /proc/"$agent"/stat | awk -v f="$1" '{ print f == "own" ? $12 + $13 : $14 + $15 }'; }
  rollup() { awk -v k="$1:" '$1 == k { print $2 }' /proc/"$agent"/smaps_rollup; }
  rss() { awk '/^VmRSS/ { print $2 }' /proc/"$agent"/status; }

  for _ in $(seq 300); do [[ $(beats) -ge 3 ]] && break; sleep 0.1; done
  if [[ $(beats) -lt 3 ]]; then
    echo "no live session; worker and agent said:" >&2
    tail -20 "$work/worker.log" "$work/console.log" "$work/agent.log" >&2
    return 1
  fi
  if [[ $exe != "$top/ravo-agent" ]]; then
    perf record -q --call-graph dwarf,32768 -F 20000 -o "$PERF_DATA" -p "$agent" 2>"$work/perf.log" &
    perf=$!
  fi

  local b0 c0 h0 o0 k0 rss0 pss0 anon0 b1 c1 h1 o1 k1 rssm pssm
  b0=$(beats); c0=$(agent_cpu_ns "$agent"); h0=$(agent_cpu_ns "$agent" ravo-heartbeat); o0=$(ticks own); k0=$(ticks children)
  rss0=$(rss); pss0=$(rollup Pss); anon0=$(rollup Anonymous)
  sleep "$((seconds / 2))"
  rssm=$(rss); pssm=$(rollup Pss)
  sleep "$((seconds - seconds / 2))"
  b1=$(beats); c1=$(agent_cpu_ns "$agent"); h1=$(agent_cpu_ns "$agent" ravo-heartbeat); o1=$(ticks own); k1=$(ticks children)
  if [[ -n $perf ]]; then kill -INT "$perf"; wait "$perf" || true; fi
  [[ -z ${SMAPS:-} || $run -ne $runs ]] || cp /proc/"$agent"/smaps "$SMAPS"

  local n=$((b1 - b0))
  echo "beats=$n" \
    "cpu=$(((c1 - c0) / n))" "hb=$(((h1 - h0) / n))" "own_ticks=$(((o1 - o0) * tick_ns / n))" \
    "children=$(((k1 - k0) * tick_ns / n))" "total=$(((c1 - c0 + (k1 - k0) * tick_ns) / n))" \
    "rss=$(rss)" "pss=$(rollup Pss)" "anon=$(rollup Anonymous)" \
    "rss_growth=$(($(rss) - rss0))" "pss_growth=$(($(rollup Pss) - pss0))" "anon_growth=$(($(rollup Anonymous) - anon0))" \
    "rss_growth2=$(($(rss) - rssm))" "pss_growth2=$(($(rollup Pss) - pssm))" \
    "threads=$(awk '/^Threads/ { print $2 }' /proc/"$agent"/status)" \
    "fds=$(find /proc/"$agent"/fd -mindepth 1 | wc -l)"
  kill "$agent" "$worker" 2>/dev/null || true
  wait "$agent" "$worker" 2>/dev/null || true
}

results="$top/results"
for run in $(seq "$runs"); do
  measure "$run" >"$top/line"
  echo "run $run: $(cat "$top/line")" >&2
  cat "$top/line" >>"$results"
done

awk -v secs="$seconds" -v runs="$runs" -v size="$(stat -c %s "$top/ravo-agent")" '
function median(k,   n, i, j, t, v) {
  n = split(all[k], v, " ")
  for (i = 2; i <= n; i++) for (j = i; j > 1 && v[j - 1] + 0 > v[j] + 0; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
  return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
}
{ for (i = 1; i <= NF; i++) { split($i, kv, "="); all[kv[1]] = all[kv[1]] " " kv[2] } }
END {
  printf "medians of %d run(s) of %d s in a live TLS session, %d heartbeats each:\n", runs, secs, median("beats")
  printf "  RSS                 %7.2f MiB   (target < 8)\n", median("rss") / 1024
  printf "  PSS                 %7.2f MiB   (target < 4)\n", median("pss") / 1024
  printf "  anonymous           %7.2f MiB\n", median("anon") / 1024
  printf "  growth over the run RSS %+d KiB, PSS %+d KiB, anonymous %+d KiB (second half: RSS %+d, PSS %+d)\n",
         median("rss_growth"), median("pss_growth"), median("anon_growth"), median("rss_growth2"), median("pss_growth2")
  printf "  threads             %7d\n", median("threads")
  printf "  descriptors         %7d\n", median("fds")
  printf "  CPU per heartbeat, own threads     %8.3f ms   (target < 1)\n", median("cpu") / 1e6
  printf "    heartbeat thread                 %8.3f ms   (gathering the status, encoding)\n", median("hb") / 1e6
  printf "    other threads                    %8.3f ms   (TLS and socket work, timers)\n", (median("cpu") - median("hb")) / 1e6
  printf "    whole process, in clock ticks    %8.3f ms   (exited threads too; coarse)\n", median("own_ticks") / 1e6
  printf "  CPU per heartbeat, child processes %8.3f ms   (clock ticks)\n", median("children") / 1e6
  printf "  CPU per heartbeat, with children   %8.3f ms   (target < 20)\n", median("total") / 1e6
  printf "  stripped executable %7.2f MiB   (target < 3)\n", size / 1048576
}' "$results"
