#!/usr/bin/env bash
# The agent's footprint in a live session: it runs over TLS against the development
# worker with a heartbeat every second, and after a minute this reports its resident and
# proportional memory, threads, descriptors, CPU time per heartbeat (its own threads only,
# not the child processes a sample runs) and the size of the stripped executable.
#
#   bench/footprint.sh [seconds]    (builds in $BUILD_DIR, default build-footprint, as $BUILD_TYPE, default MinSizeRel)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=${BUILD_DIR:-build-footprint}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-MinSizeRel}" -DRAVO_TESTS=ON >/dev/null
if ! out=$(ninja -C "$build" ravo-agent ravo-dev-worker 2>&1); then
  echo "$out" | tail -30 >&2
  exit 1
fi

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

strip -o "$work/ravo-agent" "$build/ravo-agent"
"$build/tools/dev-worker/ravo-dev-worker" --claim-after 0 --heartbeat 1s 2>"$work/worker.log" &
pids+=($!)
for _ in $(seq 50); do grep -q 'export SSL_CERT_FILE' "$work/worker.log" && break; sleep 0.1; done

# The worker's settings, except that its CA joins the system's certificate directory
# rather than replacing the store: the agent then pays for the store as on a device.
env_args=()
while read -r _ assignment; do
  case $assignment in
    SSL_CERT_FILE=*) ca=${assignment#SSL_CERT_FILE=} ;;
    *) env_args+=("$assignment") ;;
  esac
done < <(grep '^  export ' "$work/worker.log")
mkdir "$work/certs"
ln -s "$ca" "$work/certs/$(openssl x509 -hash -noout -in "$ca").0"
env_args+=("SSL_CERT_DIR=$work/certs:/etc/ssl/certs")

env -u SSL_CERT_FILE "${env_args[@]}" "$work/ravo-agent" >"$work/agent.log" 2>"$work/console.log" &
agent=$!
pids+=("$agent")

beats() { grep -c 'heartbeat from' "$work/worker.log" || true; }
cpu_ns() {  # time on the CPU of the agent's threads (all, or those named $1), without its children
  local total=0 t
  for t in /proc/"$agent"/task/*; do
    [[ -z ${1:-} || $(cat "$t/comm") == "$1" ]] || continue
    total=$((total + $(cut -d' ' -f1 "$t/schedstat")))
  done
  echo "$total"
}

for _ in $(seq 300); do [[ $(beats) -ge 3 ]] && break; sleep 0.1; done
if [[ $(beats) -lt 3 ]]; then
  echo "no live session; worker and agent said:" >&2
  tail -20 "$work/worker.log" "$work/console.log" "$work/agent.log" >&2
  exit 1
fi

b0=$(beats); c0=$(cpu_ns); h0=$(cpu_ns ravo-heartbeat)
sleep "$seconds"
b1=$(beats); c1=$(cpu_ns); h1=$(cpu_ns ravo-heartbeat)

rss=$(awk '/^VmRSS/ {print $2}' /proc/"$agent"/status)
pss=$(awk '/^Pss:/ {print $2}' /proc/"$agent"/smaps_rollup)
threads=$(awk '/^Threads/ {print $2}' /proc/"$agent"/status)
fds=$(find /proc/"$agent"/fd -mindepth 1 | wc -l)
size=$(stat -c %s "$work/ravo-agent")
n=$((b1 - b0))

awk -v rss="$rss" -v pss="$pss" -v th="$threads" -v fds="$fds" -v cpu=$((c1 - c0)) -v hb=$((h1 - h0)) -v n="$n" \
    -v size="$size" -v secs="$seconds" 'BEGIN {
  printf "after %d s in a live TLS session, %d heartbeats:\n", secs, n
  printf "  RSS                 %6.2f MiB   (target < 10)\n", rss / 1024
  printf "  PSS                 %6.2f MiB   (target < 5)\n", pss / 1024
  printf "  threads             %6d\n", th
  printf "  descriptors         %6d\n", fds
  printf "  CPU per heartbeat   %6.3f ms    (target < 2)\n", n ? cpu / n / 1e6 : 0
  printf "    heartbeat thread  %6.3f ms    (gathering the status, encoding)\n", n ? hb / n / 1e6 : 0
  printf "    other threads     %6.3f ms    (TLS and socket work, timers)\n", n ? (cpu - hb) / n / 1e6 : 0
  printf "  stripped executable %6.2f MiB   (target < 3)\n", size / 1048576
}'
