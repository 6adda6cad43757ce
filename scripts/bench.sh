#!/bin/bash
# Builds the benchmarks optimised and runs one of them, or all:
#   scripts/bench.sh [NAME|all] [benchmark flags...]
# bench_json is run again with --peak-rss, for the peak memory of one big frame and what stays
# resident once its tree is gone, and with --longest-input, for the time one frame of the worst
# shapes keeps the service's event loop waiting.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh bench
name=${1:-all}
shift || true
if [ "$name" = all ]; then
    # The websocket benchmark's echo server and idle clients are its helpers, not benchmarks.
    for binary in build-bench/bench/bench_{json,websocket,callframework}; do
        echo "=== $(basename "$binary")"
        "$binary" "$@"
        if [ "$(basename "$binary")" = bench_json ]; then
            "$binary" --peak-rss
            "$binary" --longest-input
        fi
    done
else
    "build-bench/bench/bench_${name#bench_}" "$@"
    if [ "${name#bench_}" = json ]; then
        build-bench/bench/bench_json --peak-rss
        build-bench/bench/bench_json --longest-input
    fi
fi
