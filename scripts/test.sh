#!/bin/bash
# Builds and runs the whole test suite: natively (then the memory budget, scripts/budget.sh),
# under the sanitizers, as 32-bit ARM (armhf) programs under qemu, then the fuzz targets for a
# short run each, then builds the Debian packages and tries them (scripts/test-package.sh).
# Name one or more stages to run only those:
#   scripts/test.sh native | sanitize | armhf | fuzz | package
# JOBS=N limits the parallel build and test jobs (default: one per core).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

stages=("$@")
[ ${#stages[@]} -gt 0 ] || stages=(native sanitize armhf fuzz package)

# Sanitizer reports fail the run; the preloaded syslog tap of whole-program tests does not
# come first in the library list, which ASan accepts when told. Freed memory is filled, so a
# loop that steps on through a container node freed inside it (in uninstrumented library code)
# crashes here too instead of reading the node's stale contents.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:verify_asan_link_order=0:max_free_fill_size=4096:free_fill_byte=190}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/scripts/lsan.supp}
export QT_QPA_PLATFORM=offscreen

# Most tests spend their time waiting on protocol timers, so a few more run at once than there
# are cores.
run_ctest() {
    ctest --test-dir "$1" --output-on-failure -j "$(( ${JOBS:-$(nproc)} + 2 ))" --timeout 600
}

for stage in "${stages[@]}"; do
    echo "=== $stage"
    case "$stage" in
    native | sanitize)
        bash scripts/build.sh "$stage"
        run_ctest "build-$stage"
        # The memory budget, alone after the suite so that no test competes for memory or
        # time; natively only, as a sanitizer's shadow memory would be counted as the service's.
        if [ "$stage" = native ]; then
            bash scripts/budget.sh native
        fi ;;
    armhf)
        bash scripts/setup-armhf.sh
        bash scripts/build.sh armhf
        run_ctest build-armhf ;;
    fuzz)
        bash scripts/build.sh fuzz
        bash scripts/fuzz.sh all 30 ;;
    package)
        bash scripts/test-package.sh ;;
    *)
        if [ -x "scripts/test-$stage.sh" ]; then
            "scripts/test-$stage.sh"
        else
            echo "test: unknown stage '$stage'" >&2
            exit 2
        fi ;;
    esac
done
