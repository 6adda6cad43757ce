#!/bin/bash
# The memory budget: runs cloudctrl with its stand-in peers under a 256 MiB memory cap and
# sends it, one after the other, the biggest inputs that its peers may send within every limit
# (tests/cloudctrl/budget/). After each one cloudctrl must still be alive and answer a cloud
# ping and a call, its peak resident size must stay under the cap and its resident size come
# back to within 16 MiB of its idle figure. Prints a table of the figures; exits non-zero when
# an input failed (--report-only: never for a verdict).
#   scripts/budget.sh [native|armhf] [--report-only] [DRIVER OPTIONS...]
# native (default): build-native's cloudctrl; CI's native stage runs this.
# armhf: build-armhf's cloudctrl and its preloaded taps under qemu (scripts/setup-armhf.sh
#   registers it), driven by the native driver and stand-ins, every time limit stretched ten
#   times; the memory figures are then those of the emulator process that runs it.
# The cap is a memory cgroup of its own below this process's cgroup where one can be made (as
# root, cgroup v1 or a delegated v2), otherwise RLIMIT_AS at the service's address-space size
# after start-up plus the cap, which the output then says. `--help` lists the driver's options
# (--only TEXT runs some inputs, --keep-files keeps the outputs and syslog lines).
set -euo pipefail
cd "$(dirname "$0")/.."

flavour=native
if [ $# -gt 0 ] && [[ "$1" != -* ]]; then
    flavour=$1
    shift
fi
driver=build-native/tests/cloudctrl/budgetdriver

case "$flavour" in
native)
    bash scripts/build.sh native budgetdriver >/dev/null
    exec "$driver" "$@" ;;
armhf)
    if ! grep -qs '^enabled' /proc/sys/fs/binfmt_misc/qemu-arm; then
        echo "budget: armhf programs do not start through qemu here; run scripts/setup-armhf.sh as root" >&2
        exit 1
    fi
    bash scripts/build.sh native budgetdriver >/dev/null
    bash scripts/build.sh armhf cloudctrl syslogtap isolationtap >/dev/null
    exec "$driver" --service-build "$PWD/build-armhf" --time-scale 10 "$@" ;;
*)
    echo "budget: unknown flavour '$flavour' (native or armhf)" >&2
    exit 2 ;;
esac
