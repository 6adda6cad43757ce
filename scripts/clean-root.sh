#!/bin/bash
# Runs a command as root in a throwaway root: this machine's / seen through an overlay whose
# changes live in memory and vanish at the end, with a fresh /run, /tmp and /dev (device nodes
# only, no /dev/log) and a /proc of its own, in mount, PID, IPC, network (loopback only) and
# UTS namespaces of its own. What it installs, starts or creates there (packages, files in
# /etc, /run and /var, services, their ports, sockets and shared memory) meets nothing of the
# machine's or of other runs; its processes end with it.
#   scripts/clean-root.sh [--bind DIR]... [--time SECONDS] COMMAND [ARG...]
# --bind shows a folder of the machine at the same place inside, writable (for outputs);
# --time bounds the whole run (default 900 s). The command runs with a plain environment
# (PATH, HOME=/root, LANG=C.UTF-8, TERM, and CLEAN_ROOT=yes to tell it where it is) in /.
# Needs root. Exit status: the command's.
set -euo pipefail

# Inside the namespaces (the second stage, started below by unshare): build the root and run
# the command in it.
if [ "${1:-}" = --inside ]; then
    base=$2 binds=$3
    shift 3
    mount --make-rprivate /
    mount -t tmpfs -o mode=0700 clean-root "$base"
    mkdir "$base/upper" "$base/work" "$base/root"
    root=$base/root
    mount -t overlay clean-root -o "lowerdir=/,upperdir=$base/upper,workdir=$base/work" "$root"
    mount -t proc proc "$root/proc"
    mount -t tmpfs -o mode=0755 clean-root "$root/run"
    mount -t tmpfs -o mode=1777 clean-root "$root/tmp"
    mount -t tmpfs -o mode=0755 clean-root "$root/dev"
    for node in null zero full random urandom tty; do
        touch "$root/dev/$node"
        mount --bind "/dev/$node" "$root/dev/$node"
    done
    mkdir "$root/dev/shm" "$root/dev/pts"
    mount -t tmpfs -o mode=1777 clean-root "$root/dev/shm"
    ln -s /proc/self/fd "$root/dev/fd"
    ln -s /proc/self/fd/0 "$root/dev/stdin"
    ln -s /proc/self/fd/1 "$root/dev/stdout"
    ln -s /proc/self/fd/2 "$root/dev/stderr"
    while IFS= read -r -d '' folder; do
        mkdir -p "$root$folder"
        mount --bind "$folder" "$root$folder"
    done < <(printf '%s' "$binds" | tr '\n' '\0')
    ip link set lo up
    hostname clean-root
    # PID 1 of the namespace: its end ends every process started inside.
    exec chroot "$root" /usr/bin/env -i \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
        LANG=C.UTF-8 TERM="${TERM:-dumb}" CLEAN_ROOT=yes \
        sh -c 'cd / && exec "$@"' clean-root "$@"
fi

usage() {
    echo "usage: scripts/clean-root.sh [--bind DIR]... [--time SECONDS] COMMAND [ARG...]" >&2
    exit 2
}
binds=
limit=900
while [ $# -gt 0 ]; do
    case "$1" in
    --bind)
        [ $# -ge 2 ] && [ -d "$2" ] || { echo "clean-root: --bind needs a folder" >&2; usage; }
        binds+="$(readlink -f "$2")"$'\n'
        shift 2 ;;
    --time)
        [ $# -ge 2 ] && [[ "$2" =~ ^[1-9][0-9]*$ ]] || usage
        limit=$2
        shift 2 ;;
    --) shift; break ;;
    -*) usage ;;
    *) break ;;
    esac
done
[ $# -gt 0 ] || usage
[ "$(id -u)" = 0 ] || { echo "clean-root: needs root (mounts and namespaces)" >&2; exit 1; }

# The mount point of the root's memory; empty again once the namespaces are gone.
base=$(mktemp -d -t cloudctrl-root.XXXXXX)
status=0
timeout --kill-after=10 "$limit" unshare --mount --pid --fork --kill-child --net --ipc --uts \
    bash "$(readlink -f "$0")" --inside "$base" "$binds" "$@" || status=$?
rmdir "$base"
[ $status -ne 124 ] || echo "clean-root: the command did not end within $limit s" >&2
exit $status
