#!/bin/bash
# Installs the Debian 12 packages that building, testing, benchmarking and fuzzing need.
# Idempotent; skips apt entirely when everything is present. Run as root on a fresh machine.
set -euo pipefail

PACKAGES=(
    build-essential cmake ninja-build pkg-config
    qt6-base-dev qt6-websockets-dev libgl-dev
    clang libclang-rt-14-dev clang-format
    libbenchmark-dev rapidjson-dev nlohmann-json3-dev
    dbus openssl procps
    tshark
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
