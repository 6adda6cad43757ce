#!/bin/bash
# Installs the Debian 12 packages that building, testing, benchmarking, fuzzing and packaging
# need, and those the demo runs.
# Idempotent; skips apt entirely when everything is present. Run as root on a fresh machine.
set -euo pipefail

PACKAGES=(
    build-essential cmake ninja-build pkg-config
    qt6-base-dev qt6-websockets-dev libgl-dev
    clang libclang-rt-14-dev clang-format
    libbenchmark-dev rapidjson-dev nlohmann-json3-dev
    dbus openssl procps
    # zctl's manual page; the demo's syslog receiver where no syslog daemon runs (in a
    # container without an init system, installing rsyslog starts none; the demo runs its own)
    help2man rsyslog
    # Debian packages: dpkg-shlibdeps (dpkg-dev) finds their library dependencies with file,
    # dpkg-buildflags gives the hardened flags they are built with; the package stage checks
    # them with lintian and hardening-check (devscripts), installs them in a throwaway root of
    # its own (unshare, ip) and reads their debug information with gdb
    dpkg-dev file lintian devscripts util-linux iproute2 gdb
    # the call framework's Wireshark dissector is tested with tshark and text2pcap
    tshark
    # the benchmarks count instructions with callgrind and system calls with strace
    valgrind strace
)

missing=()
for package in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$package")
    fi
done

if [ ${#missing[@]} -gt 0 ]; then
    echo "setup: installing ${missing[*]}"
    if [ "$(id -u)" -ne 0 ]; then
        echo "setup: missing packages and not root; install them as root: ${missing[*]}" >&2
        exit 1
    fi
    export DEBIAN_FRONTEND=noninteractive
    # tshark's set-up would ask whether non-root users may capture; they may not.
    echo 'wireshark-common wireshark-common/install-setuid boolean false' | debconf-set-selections
    apt-get update -q
    apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
