#!/bin/bash
# Builds the benchmarks optimised and runs one of them, or all:
#   scripts/bench.sh [NAME|all] [benchmark flags...]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh bench
name=${1:-all}
shift || true
if [ "$name" = all ]; then
    for binary in build-bench/bench/bench_*; do
        [ -f "$binary" ] && [ -x "$binary" ] || continue
        echo "=== $(basename "$binary")"
        "$binary" "$@"
    done
else
    "build-bench/bench/bench_${name#bench_}" "$@"
fi
