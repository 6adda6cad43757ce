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

# One target for the given time; its findings fail it.
fuzz_one() {
    local name=$1 work=.fuzz-work/$1 seeds
    mkdir -p "$work/corpus"
    seeds=fuzz/corpus/${name#fuzz_}
    local dirs=("$work/corpus") options=()
    [ -d "$seeds" ] && dirs+=("$seeds")
    case "$name" in
    fuzz_callprotocol) options=(-max_len=81920) ;; # a name past its 64 KiB limit, then more
    fuzz_websocket) options=(-max_len=131072) ;; # 64-bit frame lengths, the 16384-byte header
    fuzz_json) options=(-max_len=131072) ;; # blocks above 16 KiB, trees past 1 MiB of chunks
    esac
    echo "fuzz: $name for $seconds s"
    "build-fuzz/fuzz/$name" "${options[@]}" -max_total_time="$seconds" -print_final_stats=1 \
        -artifact_prefix="$work/" "${dirs[@]}" 2>"$work/log" || {
        tail -40 "$work/log" >&2
        echo "fuzz: $name found a fault; see $work" >&2
        return 1
    }
    grep -E "^stat::number_of_executed_units" "$work/log" | sed "s/^/$name: /" || true
}

# The targets run side by side: the time asked is each one's, not the sum.
pids=()
for name in "${targets[@]}"; do
    fuzz_one "$name" &
    pids+=($!)
done
failed=0
for pid in "${pids[@]}"; do
    wait "$pid" || failed=1
done
exit $failed
