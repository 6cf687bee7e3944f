#!/usr/bin/env bash
# The main job: install what is needed, build, and bring up qmrd on a temporary state
# directory with the stub engine (nothing on this machine changes). Ctrl+C stops it.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/bootstrap.sh
build_dir="${QMR_BUILD_DIR:-build}"
cmake -S . -B "$build_dir" -G Ninja -DQMR_BENCHMARKS=OFF >/dev/null
cmake --build "$build_dir" --target qmrd -j "$(nproc)"

state="$(mktemp -d)"
trap 'rm -rf "$state"' EXIT
echo "state directory: $state"
"$build_dir/cmd/qmrd/qmrd" -engine stub -state "$state" -hostname demo-node "$@" &
pid=$!
trap 'kill -TERM "$pid" 2>/dev/null; wait "$pid"; rm -rf "$state"' INT TERM
wait "$pid"
