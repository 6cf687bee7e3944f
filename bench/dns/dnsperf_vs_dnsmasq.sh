#!/usr/bin/env bash
# Load run: local-answer queries per second and latency of the mesh DNS server beside
# dnsmasq serving the same names, on loopback, in the same run, measured with dnsperf.
#
#   bench/dns/dnsperf_vs_dnsmasq.sh [BUILD_DIR]
#
# Settings (environment): NAMES (zone size, 1000), SECONDS_PER_RUN (10), ROUNDS (2,
# alternating the two servers), CLIENTS (dnsperf -c, 4), OUTSTANDING (dnsperf -q, 64).
set -euo pipefail

build_dir=${1:-build}
names=${NAMES:-1000}
seconds=${SECONDS_PER_RUN:-10}
rounds=${ROUNDS:-2}
clients=${CLIENTS:-4}
outstanding=${OUTSTANDING:-64}
server_bin=$build_dir/bench/dns/qmr-dns-bench-server

for tool in dnsperf dnsmasq dig; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done
[ -x "$server_bin" ] || { echo "missing $server_bin (ninja -C $build_dir qmr-dns-bench-server)" >&2; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# The same names and addresses the bench server builds into its zone.
for ((i = 0; i < names; i++)); do
  echo "100.64.$((i / 250)).$((i % 250 + 1)) node$i.bench.qmr.internal"
done >"$work/hosts"
for ((i = 0; i < names; i++)); do
  echo "node$i.bench.qmr.internal A"
done >"$work/queries"

dnsmasq_port=$(free_port)
dnsmasq --no-daemon --conf-file=/dev/null --port "$dnsmasq_port" --listen-address 127.0.0.1 --bind-interfaces \
  --no-resolv --no-hosts --addn-hosts "$work/hosts" --user=root --pid-file --log-facility=/dev/null \
  2>"$work/dnsmasq.log" &
pids+=($!)

mesh_port=$(free_port)
"$server_bin" "127.0.0.1:$mesh_port" "$names" 2>"$work/mesh.log" &
pids+=($!)

wait_ready() {
  for _ in $(seq 100); do
    if dig @127.0.0.1 -p "$1" +tries=1 +time=1 +short node0.bench.qmr.internal A | grep -q '^100\.64\.0\.1$'; then
      return 0
    fi
    sleep 0.1
  done
  echo "server on port $1 did not answer" >&2
  exit 1
}
wait_ready "$dnsmasq_port"
wait_ready "$mesh_port"

# run NAME PORT: one dnsperf run; prints "qps avg_latency_ms lost"
run() {
  local out
  out=$(dnsperf -s 127.0.0.1 -p "$2" -d "$work/queries" -l "$seconds" -c "$clients" -q "$outstanding" -T 1 2>&1)
  echo "$out" >"$work/$1.last"
  local qps lat lost
  qps=$(awk '/Queries per second:/ {print $4}' <<<"$out")
  lat=$(awk '/Average Latency \(s\):/ {printf "%.3f", $4 * 1000}' <<<"$out")
  lost=$(awk '/Queries lost:/ {print $3}' <<<"$out")
  echo "$qps $lat $lost"
}

declare -A qps_sum
for ((r = 1; r <= rounds; r++)); do
  for name in mesh dnsmasq; do
    port=$mesh_port
    [ "$name" = dnsmasq ] && port=$dnsmasq_port
    read -r qps lat lost < <(run "$name" "$port")
    printf 'round %d  %-8s  %12s qps  avg latency %8s ms  lost %s\n' "$r" "$name" "$qps" "$lat" "$lost"
    qps_sum[$name]=$(awk -v a="${qps_sum[$name]:-0}" -v b="$qps" 'BEGIN {print a + b}')
  done
done

mesh_avg=$(awk -v s="${qps_sum[mesh]}" -v n="$rounds" 'BEGIN {printf "%.0f", s / n}')
dnsmasq_avg=$(awk -v s="${qps_sum[dnsmasq]}" -v n="$rounds" 'BEGIN {printf "%.0f", s / n}')
ratio=$(awk -v a="$mesh_avg" -v b="$dnsmasq_avg" 'BEGIN {printf "%.2f", a / b}')
echo "names=$names seconds=$seconds clients=$clients outstanding=$outstanding"
echo "mean qps: mesh $mesh_avg, dnsmasq $dnsmasq_avg, ratio mesh/dnsmasq $ratio"
