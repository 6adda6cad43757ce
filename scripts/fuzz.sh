#!/bin/bash
# Runs a fuzz target over its seed corpus and then for the given number of seconds.
#   scripts/fuzz.sh TARGET|all [SECONDS]
# Findings are written to .fuzz-work/<target>/ and fail the run.
set -euo pipefail
cd "$(dirname "$0")/.."

target=${1:?usage: fuzz.sh TARGET|all [SECONDS]}
seconds=${2:-60}
[ -d build-fuzz ] || bash scripts/build.sh fuzz

if [ "$target" = all ]; then
    targets=()
    for binary in build-fuzz/fuzz/fuzz_*; do
        [ -f "$binary" ] && [ -x "$binary" ] && targets+=("$(basename "$binary")")
    done
    if [ ${#targets[@]} -eq 0 ]; then
        echo "fuzz: no targets built"
        exit 0
    fi
else
    targets=("$target")
fi

for name in "${targets[@]}"; do
    work=.fuzz-work/$name
    mkdir -p "$work/corpus"
    seeds=fuzz/corpus/${name#fuzz_}
    dirs=("$work/corpus")
    [ -d "$seeds" ] && dirs+=("$seeds")
    # Inputs as long as a target's size-dependent paths need (libFuzzer's default is 4 KiB).
    case "$name" in
    fuzz_callprotocol) options=(-max_len=81920) ;; # a name past its 64 KiB limit, then more
    fuzz_websocket) options=(-max_len=131072) ;; # 64-bit frame lengths, the 16384-byte header
    fuzz_json) options=(-max_len=131072) ;; # blocks above 16 KiB, trees past 1 MiB of chunks
    *) options=() ;;
    esac
    echo "fuzz: $name for $seconds s"
    "build-fuzz/fuzz/$name" "${options[@]}" -max_total_time="$seconds" -print_final_stats=1 \
        -artifact_prefix="$work/" "${dirs[@]}" 2>"$work/log" || {
        tail -40 "$work/log" >&2
        echo "fuzz: $name found a fault; see $work" >&2
        exit 1
    }
    grep -E '^stat::number_of_executed_units' "$work/log" || true
done
