#!/bin/bash
# Builds the Debian packages cloudctrl (the service and zctl) and cloudctrl-standins (the
# stand-in backend and the demo) for this machine (native, amd64) or for the controller's
# 32-bit ARM (armhf), all into build-packages/. They come from the optimised flavours of
# scripts/build.sh, of which only what the packages ship is built, stripped: native from
# build-release/, armhf from build-armhf/, which the armhf test stage has then built already.
#   scripts/package.sh [native|armhf]...       (default: native)
# JOBS=N limits the parallel build jobs (default: one per core). The armhf packages need
# scripts/setup-armhf.sh first.
set -euo pipefail
cd "$(dirname "$0")/.."

out=build-packages
# Dates that go into the packages (the manual page's) are the last commit's, not today's.
if [ -z "${SOURCE_DATE_EPOCH:-}" ] && commit_time=$(git log -1 --format=%ct 2>/dev/null); then
    export SOURCE_DATE_EPOCH=$commit_time
fi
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
    rm -f "$out"/*_"$debarch".deb
    rm -rf "$build/cpack"
    (cd "$build" && env "${environment[@]}" cpack -G DEB -B "$PWD/cpack" >/dev/null)
    mv "$build"/cpack/*.deb "$out"/
    rm -rf "$build/cpack"
    ls -1 "$out"/*_"$debarch".deb
done
