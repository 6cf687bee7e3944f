#!/usr/bin/env bash
# A whole mesh on this machine: qmr-coord and three qmrd nodes with the stub engine on
# loopback (nothing on the machine changes), one of them an exit node. Waits until the
# nodes see each other, shows the status of one, and stops everything on Ctrl+C.
#
#   scripts/mesh-demo.sh [build-dir]        (default: ./build)
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir="${1:-build}"
if [[ ! -x "$build_dir/cmd/qmrd/qmrd" || ! -x "$build_dir/cmd/qmr-coord/qmr-coord" ]]; then
  cmake -S . -B "$build_dir" -G Ninja -DQMR_BENCHMARKS=OFF >/dev/null
  cmake --build "$build_dir" --target qmrd qmr-coord qmr -j 2
fi
qmrd="$build_dir/cmd/qmrd/qmrd"
coord="$build_dir/cmd/qmr-coord/qmr-coord"
qmr="$build_dir/cmd/qmr/qmr"

work="$(mktemp -d)"
pids=()
stop() {
  trap - INT TERM EXIT
  echo
  echo "stopping..."
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
  echo "stopped"
  exit 0
}
trap stop INT TERM EXIT

# free_port gives a loopback port nobody listens on right now.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

authkey="mesh-demo-$(date +%s)"
coord_port="$(free_port)"
"$coord" -listen "127.0.0.1:$coord_port" -data "$work/coord" -authkey "$authkey" -poll-timeout 25 \
  2>"$work/coord.log" &
pids+=($!)
for _ in $(seq 100); do grep -q "qmr-coord listening" "$work/coord.log" 2>/dev/null && break; sleep 0.1; done
echo "coordination server: http://127.0.0.1:$coord_port (log $work/coord.log)"

start_node() {  # name, extra flags...
  local name="$1"; shift
  mkdir -p "$work/$name"
  "$qmrd" -engine stub -coord "http://127.0.0.1:$coord_port" -authkey "$authkey" -state "$work/$name" \
    -socket "$work/$name/qmrd.sock" -hostname "$name" -port "$(free_port)" "$@" 2>"$work/$name.log" &
  pids+=($!)
  echo "node $name started (log $work/$name.log)"
}
start_node exit1 -role exit -enable-nat
start_node alpha
start_node bravo

echo "waiting until every node sees the other two..."
for _ in $(seq 200); do
  seen=0
  for n in exit1 alpha bravo; do
    grep -Eq 'peers=2' "$work/$n.log" 2>/dev/null && seen=$((seen + 1))
  done
  [[ $seen -eq 3 ]] && break
  sleep 0.1
done
if [[ $seen -ne 3 ]]; then
  echo "the nodes did not find each other; logs are in $work" >&2
  tail -n 5 "$work"/*.log >&2
  exit 1
fi
echo "all three nodes see each other"
echo

if [[ -x "$qmr" ]] && QMR_SOCKET="$work/alpha/qmrd.sock" "$qmr" status 2>/dev/null; then
  :
else
  echo "status of alpha (from its log):"
  grep -E 'msg="(mesh up|netmap updated|wg stub: reconfigured)"' "$work/alpha.log" | tail -n 3
fi
echo
echo "the mesh keeps running; press Ctrl+C to stop everything"
while true; do sleep 1; done
