#!/bin/bash
# Installs what the 32-bit ARM (armhf) cross build and its test run need on Debian 12 (amd64),
# and lets the kernel run armhf programs through qemu, so that tests can start other programs
# of ours. Idempotent: skips apt entirely when everything is present, and registers qemu with
# the kernel only when it is not registered yet. Run as root on a fresh machine.
set -euo pipefail

PACKAGES=(
    crossbuild-essential-armhf
    qt6-base-dev:armhf qt6-websockets-dev:armhf
    # Qt's TLS backend loads it at run time, for tests against wss peers.
    libssl3:armhf
)

# Debian 12's own qemu (7.2) rejects clone() with CLONE_PIDFD, which Qt 6 uses to start every
# QProcess, so no armhf test could start a program. Backports carries a qemu that accepts it.
BACKPORTS=bookworm-backports
QEMU_PACKAGES=(qemu-user-static qemu-user qemu-user-binfmt)
QEMU_MIN_VERSION=1:10.0

BINFMT_DIR=/proc/sys/fs/binfmt_misc
BINFMT_CONF=/usr/lib/binfmt.d/qemu-arm.conf

need_root() {
    if [ "$(id -u)" -ne 0 ]; then
        echo "setup-armhf: $1; run this script as root" >&2
        exit 1
    fi
}

installed() {
    dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

missing=()
for package in "${PACKAGES[@]}"; do
    installed "$package" || missing+=("$package")
done
qemu_version=$(dpkg-query -W -f='${Version}' qemu-user 2>/dev/null || true)
if ! installed qemu-user || ! dpkg --compare-versions "$qemu_version" ge "$QEMU_MIN_VERSION"; then
    for package in "${QEMU_PACKAGES[@]}"; do
        missing+=("$package/$BACKPORTS")
    done
fi

reregister=false
if [ ${#missing[@]} -gt 0 ]; then
    echo "setup-armhf: installing ${missing[*]}"
    need_root "missing packages: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    if ! dpkg --print-foreign-architectures | grep -qx armhf; then
        dpkg --add-architecture armhf
    fi
    apt-get update -q
    if ! grep -rqs "$BACKPORTS" /etc/apt/sources.list /etc/apt/sources.list.d/; then
        # Same mirror as the machine's Debian 12 packages (known once their lists are fetched).
        mirror=$(apt-get indextargets --format '$(REPO_URI)' 'Created-By: Packages' \
            'Release: bookworm' | sed -n 1p)
        if [ -z "$mirror" ]; then
            echo "setup-armhf: no source for Debian 12 (bookworm) packages is configured" >&2
            exit 1
        fi
        printf '%s\n' "Types: deb" "URIs: $mirror" "Suites: $BACKPORTS" "Components: main" \
            "Architectures: amd64" "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg" \
            >/etc/apt/sources.list.d/$BACKPORTS.sources
        apt-get update -q
    fi
    # The armhf libraries must have exactly the version of their amd64 twins, so apt upgrades
    # amd64 libraries along with them. While the mirror carries the two architectures at
    # different versions, apt resolves that by removing packages instead: stop before that.
    plan=$(apt-get -s install -q --no-install-recommends "${missing[@]}")
    removals=$(sed -n 's/^Remv \([^ ]*\).*/\1/p' <<<"$plan")
    if [ -n "$removals" ]; then
        echo "setup-armhf: apt would remove these packages:" >&2
        sed 's/^/    /' <<<"$removals" >&2
        echo "setup-armhf: nothing was installed. The amd64 and armhf versions of a library" \
            "are probably out of step on the mirror; try again later or resolve it by hand." >&2
        exit 1
    fi
    upgrades=$(sed -n 's/^Inst \([^ ]*\) \[\([^]]*\)\] (\([^ ]*\).*/\1 \2 -> \3/p' <<<"$plan")
    if [ -n "$upgrades" ]; then
        echo "setup-armhf: apt will upgrade $(wc -l <<<"$upgrades") installed packages:"
        sed 's/^/    /' <<<"$upgrades"
    fi
    apt-get install -y -q --no-install-recommends "${missing[@]}"
    # The F flag below makes the kernel hold on to the qemu binary it opened at registration,
    # so a registration from before this install would go on running the old qemu.
    reregister=true
fi

# Tests start armhf programs of ours (QProcess); the kernel hands those to qemu through
# binfmt_misc.
if [ ! -e "$BINFMT_DIR/register" ]; then
    need_root "binfmt_misc is not mounted"
    mount -t binfmt_misc binfmt_misc "$BINFMT_DIR"
fi
if [ -e "$BINFMT_DIR/qemu-arm" ] && $reregister; then
    echo -1 >"$BINFMT_DIR/qemu-arm"
fi
if [ ! -e "$BINFMT_DIR/qemu-arm" ]; then
    need_root "armhf programs are not registered with binfmt_misc"
    echo "setup-armhf: registering $BINFMT_CONF with binfmt_misc"
    grep -v -e '^[#;]' -e '^$' "$BINFMT_CONF" | while IFS= read -r entry; do
        printf '%s' "$entry" >"$BINFMT_DIR/register"
    done
fi
if ! head -n 1 "$BINFMT_DIR/qemu-arm" | grep -qx enabled; then
    need_root "the binfmt_misc entry qemu-arm is disabled"
    echo 1 >"$BINFMT_DIR/qemu-arm"
fi
