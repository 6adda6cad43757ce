#!/bin/bash
# Builds the Debian packages cloudctrl (the service and zctl) and cloudctrl-standins (the
# stand-in backend and the demo), each with a -dbgsym package of its programs' debug
# information (.ddeb), for this machine (native, amd64) or for the controller's 32-bit ARM
# (armhf), all into build-packages/. They come from the optimised flavours of scripts/build.sh,
# of which only what the packages ship is built, stripped: native from build-release/, armhf
# from build-armhf/, which the armhf test stage has then built already.
#   scripts/package.sh [native|armhf]...       (default: native)
# JOBS=N limits the parallel build jobs (default: one per core). The armhf packages need
# scripts/setup-armhf.sh first.
set -euo pipefail
cd "$(dirname "$0")/.."
# What the build and CPack create takes its mode from the umask; the packages are the same
# whoever builds them (as dpkg-buildpackage does).
umask 0022

out=build-packages
# Dates that go into the packages (the manual page's) are the last commit's, not today's.
if [ -z "${SOURCE_DATE_EPOCH:-}" ] && commit_time=$(git log -1 --format=%ct 2>/dev/null); then
    export SOURCE_DATE_EPOCH=$commit_time
fi
# CPack's -dbgsym packages list their files in md5sums by the path of the build folder, which
# makes them differ from one build folder to another and lets dpkg check nothing; they also
# carry the debug files executable and no documentation folder. Each is rebuilt as debhelper
# makes one: files 0644, md5sums by the installed paths, usr/share/doc/PACKAGE-dbgsym a link to
# the documentation of the package it belongs to, times from SOURCE_DATE_EPOCH.
repack_dbgsym() {
    local ddeb=$1 tree package
    tree=$(mktemp -d)
    dpkg-deb -R "$ddeb" "$tree"
    chmod 0755 "$tree"
    package=$(dpkg-deb --field "$ddeb" Package)
    find "$tree/usr" -type f -exec chmod 0644 {} +
    mkdir -p "$tree/usr/share/doc"
    ln -s "${package%-dbgsym}" "$tree/usr/share/doc/$package"
    (cd "$tree" && find usr -type f -print0 | sort -z | xargs -0 md5sum) >"$tree/DEBIAN/md5sums"
    chmod 0644 "$tree/DEBIAN/md5sums"
    if [ -n "${SOURCE_DATE_EPOCH:-}" ]; then
        find "$tree" -exec touch --no-dereference --date="@$SOURCE_DATE_EPOCH" {} +
    fi
    dpkg-deb --root-owner-group -Zgzip -z9 --build "$tree" "$ddeb" >/dev/null
    rm -rf "$tree"
}

arches=("$@")
[ ${#arches[@]} -gt 0 ] || arches=(native)
mkdir -p "$out"

for arch in "${arches[@]}"; do
    case "$arch" in
    native)
        flavour=release
        debarch=$(dpkg --print-architecture)
        environment=() ;;
    armhf)
        flavour=armhf
        debarch=armhf
        # dpkg-shlibdeps looks for the libraries of the packages' architecture, with the
        # cross tools, when told that architecture through dpkg-architecture's variables.
        mapfile -t environment < <(CC=arm-linux-gnueabihf-gcc dpkg-architecture -aarmhf -l)
        ;;
    *)
        echo "package: unknown architecture '$arch' (native or armhf)" >&2
        exit 2 ;;
    esac
    build=build-$flavour
    echo "package: $debarch from $build"
    bash scripts/build.sh "$flavour" shipped
    rm -f "$out"/*_"$debarch".deb "$out"/*_"$debarch".ddeb
    rm -rf "$build/cpack"
    (cd "$build" && env "${environment[@]}" cpack -G DEB -B "$PWD/cpack" >/dev/null)
    for ddeb in "$build"/cpack/*.ddeb; do
        repack_dbgsym "$ddeb"
    done
    mv "$build"/cpack/*.deb "$build"/cpack/*.ddeb "$out"/
    rm -rf "$build/cpack"
    ls -1 "$out"/*_"$debarch".deb "$out"/*_"$debarch".ddeb
done
