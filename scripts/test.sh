#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test through CTest.
#   scripts/test.sh            release build with debug info
#   QMR_SANITIZE=ON scripts/test.sh   address and undefined-behaviour sanitizers
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/bootstrap.sh
build_dir="${QMR_BUILD_DIR:-build}"
sanitize="${QMR_SANITIZE:-OFF}"
cmake -S . -B "$build_dir" -G Ninja -DQMR_SANITIZE="$sanitize" -DQMR_BENCHMARKS=ON
cmake --build "$build_dir" -j "$(nproc)"
ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)" "$@"
