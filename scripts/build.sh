#!/bin/bash
# Configures and builds one flavour of the tree into build-<flavour>/.
#   native    g++, warnings as errors
#   sanitize  g++ with AddressSanitizer and UndefinedBehaviorSanitizer
#   fuzz      clang with libFuzzer, ASan and UBSan (fuzz targets only)
#   bench     g++ optimised and hardened as it ships, with the benchmarks
#   release   g++ optimised and hardened as it ships, without the tests (scripts/package.sh
#             packages it)
#   armhf     cross g++ for 32-bit ARM, optimised and hardened as it ships, warnings as errors;
#             ctest runs its tests under qemu (scripts/setup-armhf.sh installs what it needs)
#   scripts/build.sh [FLAVOUR [TARGET...]]
# Builds every target, or only the named ones (and what they need). JOBS=N limits the
# parallel jobs (default: one per core).
set -euo pipefail
cd "$(dirname "$0")/.."

flavour=${1:-native}
shift || true
targets=("$@")
jobs=${JOBS:-$(nproc)}
if ! [[ "$jobs" =~ ^[1-9][0-9]*$ ]]; then
    echo "build: JOBS must be a positive number, not '$jobs'" >&2
    exit 2
fi
# gold links the tests' many programs with their debug information in less than half of the
# time that the default linker takes; it comes with binutils, also for the cross toolchain.
gold=(-DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=gold -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=gold)

# The flags Debian builds its packages with for an architecture, every hardening feature that
# Debian 12's dpkg-buildflags has switched on: stack protector, fortified C library calls,
# read-only relocations bound at start-up; and the source folder mapped to "." so that where
# the tree lies leaves no trace in the programs. Further linker flags follow the arguments.
debian_flags() {
    local arch=$1 variable
    shift
    local -A flags
    for variable in CPPFLAGS CFLAGS CXXFLAGS LDFLAGS; do
        flags[$variable]=$(DEB_HOST_ARCH=$arch DEB_BUILD_MAINT_OPTIONS=hardening=+all \
            dpkg-buildflags --get $variable)
    done
    args+=("-DCMAKE_C_FLAGS=${flags[CPPFLAGS]} ${flags[CFLAGS]}"
        "-DCMAKE_CXX_FLAGS=${flags[CPPFLAGS]} ${flags[CXXFLAGS]}"
        "-DCMAKE_EXE_LINKER_FLAGS=${flags[LDFLAGS]} $*"
        "-DCMAKE_SHARED_LINKER_FLAGS=${flags[LDFLAGS]} $*")
}

case "$flavour" in
native)
    args=(-DCMAKE_BUILD_TYPE=Debug -DCLOUDCTRL_WERROR=ON "${gold[@]}") ;;
sanitize)
    args=(-DCMAKE_BUILD_TYPE=Debug -DCLOUDCTRL_WERROR=ON -DCLOUDCTRL_SANITIZE=ON "${gold[@]}") ;;
fuzz)
    # Line tables are all that libFuzzer's and the sanitizers' reports need.
    args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
        "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -gline-tables-only -DNDEBUG"
        "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -gline-tables-only -DNDEBUG"
        -DCLOUDCTRL_FUZZ=ON -DCLOUDCTRL_TESTS=OFF -DCLOUDCTRL_TOOLS=OFF)
    # The fuzz targets and the libraries they link, not the service program.
    [ ${#targets[@]} -gt 0 ] || targets=(fuzz/all) ;;
bench)
    # Hardened as release is, so that the figures are those of the programs that ship.
    args=(-DCMAKE_BUILD_TYPE=Release -DCLOUDCTRL_BENCH=ON -DCLOUDCTRL_TESTS=OFF)
    debian_flags "$(dpkg --print-architecture)" ;;
release)
    args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCLOUDCTRL_WERROR=ON -DCLOUDCTRL_TESTS=OFF)
    debian_flags "$(dpkg --print-architecture)" ;;
armhf)
    if ! command -v arm-linux-gnueabihf-g++ >/dev/null; then
        echo "build: no armhf cross compiler; run scripts/setup-armhf.sh as root" >&2
        exit 1
    fi
    # Full debug information costs a quarter of the optimised compile (variable tracking);
    # line tables still place a crash.
    args=(-DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/armhf.cmake" -DCMAKE_BUILD_TYPE=RelWithDebInfo
        "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
        "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
        -DCLOUDCTRL_WERROR=ON)
    debian_flags armhf -fuse-ld=gold ;;
*)
    if [ -x "scripts/build-$flavour.sh" ]; then
        exec "scripts/build-$flavour.sh"
    fi
    echo "build: unknown flavour '$flavour'" >&2
    exit 2 ;;
esac

cmake -S . -B "build-$flavour" -G Ninja "${args[@]}" >/dev/null
if [ ${#targets[@]} -gt 0 ]; then
    cmake --build "build-$flavour" -j "$jobs" --target "${targets[@]}"
else
    cmake --build "build-$flavour" -j "$jobs"
fi
