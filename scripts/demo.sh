#!/usr/bin/env bash
# The main job: install what is needed, build, and run a whole mesh on this machine
# (qmr-coord and three qmrd nodes with the stub engine on loopback; nothing on the
# machine changes). Ctrl+C stops everything.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/bootstrap.sh
build_dir="${QMR_BUILD_DIR:-build}"
cmake -S . -B "$build_dir" -G Ninja -DQMR_BENCHMARKS=OFF >/dev/null
cmake --build "$build_dir" --target qmrd qmr-coord qmr -j "$(nproc)"
exec scripts/mesh-demo.sh "$build_dir"
