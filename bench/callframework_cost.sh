#!/bin/bash
# What one blocking local call of echo(int) costs in instructions and system calls, in the
# calling process and in the service, beside the floor: the least a server in Qt's event loop
# does for the same bytes (a socket notifier, one read, the same 0 ms timer hop, one send; see
# callframework_peer.cpp), a QLocalServer echo with that hop, and a blocking server without
# an event loop. The floors are driven by a blocking AF_UNIX client.
#
# Both figures are counted, not timed, so the load on the machine does not move them:
# instructions by callgrind, system calls by strace. Each is the difference between a run of
# LARGE and one of SMALL round trips divided by their difference, so that start-up and ending
# cancel out.
#   bench/callframework_cost.sh [BUILD_DIR [SMALL LARGE]]
set -euo pipefail
build=${1:-build-bench}
small=${2:-1000}
large=${3:-3000}
program=$build/bench/bench_callframework
for tool in valgrind callgrind_annotate strace; do
    command -v $tool >/dev/null || { echo "callframework_cost: needs $tool" >&2; exit 1; }
done
[ -x "$program" ] || { echo "callframework_cost: no $program; build the bench flavour" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
modes=(local floor qtlocal raw)

# Instructions of the client and of the peer that serves MODE, in a run of N round trips.
instructions() {
    local mode=$1 n=$2 dir=$work/cg-$1-$2 file client=0 server=0 total others
    mkdir -p "$dir"
    # Only the measured peer runs under valgrind; the others (and the bus) start natively.
    others=$(printf '%s\n' raw qtlocal floor qttcp dbus local tcp | grep -vx "$mode" | paste -sd,)
    valgrind --tool=callgrind --trace-children=yes --trace-children-skip='*dbus-daemon*' \
        --trace-children-skip-by-arg="$others" --callgrind-out-file="$dir/out.%p" \
        "$program" --round-trips="$mode:$n" >"$dir/log" 2>&1 ||
        { echo "callframework_cost: $mode:$n failed, see below" >&2; cat "$dir/log" >&2; exit 1; }
    for file in "$dir"/out.*; do
        total=$(sed -n 's/^\(totals\|summary\): *\([0-9]*\).*/\2/p' "$file" | head -n 1)
        if grep -q '^cmd: *[^ ]*/bench_callframework --round-trips' "$file"; then
            client=$((client + total))
        elif grep -q "^cmd:.*callframework_peer $mode " "$file"; then
            server=$((server + total))
        fi
    done
    echo "$client $server"
}

# System calls of the client, of the peer that serves MODE and of every process, in a run of N
# round trips: one strace output per process and thread, one line per call.
syscalls() {
    local mode=$1 n=$2 dir=$work/st-$1-$2 file count client=0 server=0 all=0
    mkdir -p "$dir"
    strace -f -qq -ff -s 256 -o "$dir/trace" "$program" --round-trips="$mode:$n" >"$dir/log" 2>&1 ||
        { echo "callframework_cost: $mode:$n failed under strace" >&2; cat "$dir/log" >&2; exit 1; }
    for file in "$dir"/trace.*; do
        count=$(grep -cv '^\(+++\|---\)' "$file" || true)
        all=$((all + count))
        if grep -q '^execve("[^"]*/bench_callframework"' "$file"; then
            client=$((client + count))
        elif grep -q "^execve(\"[^\"]*/callframework_peer\", \[[^]]*, \"$mode\"" "$file"; then
            server=$((server + count))
        fi
    done
    echo "$client $server $all"
}

per_trip() {
    awk -v a="$1" -v b="$2" -v n=$((large - small)) 'BEGIN { printf "%.1f", (b - a) / n }'
}

echo "per round trip, from runs of $small and $large round trips (instructions: callgrind," \
    "system calls: strace)"
printf '%-9s %12s %12s %12s %9s %9s %9s\n' "" "instr.client" "instr.server" "instr.both" \
    "sys.client" "sys.server" "sys.all"
declare -A both
for mode in "${modes[@]}"; do
    read -r ic1 is1 < <(instructions "$mode" "$small")
    read -r ic2 is2 < <(instructions "$mode" "$large")
    read -r sc1 ss1 sa1 < <(syscalls "$mode" "$small")
    read -r sc2 ss2 sa2 < <(syscalls "$mode" "$large")
    both[$mode]=$(per_trip $((ic1 + is1)) $((ic2 + is2)))
    printf '%-9s %12s %12s %12s %9s %9s %9s\n' "$mode" "$(per_trip "$ic1" "$ic2")" \
        "$(per_trip "$is1" "$is2")" "${both[$mode]}" "$(per_trip "$sc1" "$sc2")" \
        "$(per_trip "$ss1" "$ss2")" "$(per_trip "$sa1" "$sa2")"
done
echo "local: our client and service; floor, qtlocal, raw: a blocking client and that server"
awk -v l="${both[local]}" -v f="${both[floor]}" 'BEGIN {
    printf "local instructions per round trip, both processes: %.1f (goal <= 20000), %.2fx the floor\n", l, l / f }'
