#!/bin/bash
# The package stage of scripts/test.sh: builds the Debian packages for amd64 and armhf
# (scripts/package.sh), checks their metadata and contents, runs lintian on them and
# hardening-check on every program they carry, builds the amd64 ones again from a copy of the
# tree in another folder and compares the two byte for byte, installs the amd64 ones with apt,
# runs the demo from the installed files, purges them and checks that no file is left; then
# starts the armhf cloudctrl of its package under qemu and pings it with the package's zctl.
# Needs root (apt) and the armhf set-up (scripts/setup-armhf.sh, which this runs).
set -euo pipefail
cd "$(dirname "$0")/.."

out=build-packages
started=$SECONDS
fail() {
    echo "package: FAILED: $*" >&2
    exit 1
}

bash scripts/setup-armhf.sh
# Both builds of the reproducibility check take the dates in the packages from this.
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
    SOURCE_DATE_EPOCH=$(git log -1 --format=%ct) || fail "no commit to take the packages' date from"
    export SOURCE_DATE_EPOCH
fi
bash scripts/package.sh native armhf

version=$(sed -n 's/^project(cloudctrl VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
[ -n "$version" ] || fail "no project version in CMakeLists.txt"
native=$(dpkg --print-architecture)

# Metadata and contents of one package: its fields, and exactly the files it should carry,
# all in the usual places under /usr.
check_package() {
    local deb=$1 name=$2 arch=$3 machine=$4
    shift 4
    local expected=("$@") field files program
    echo "package: checking $(basename "$deb")"
    [ -f "$deb" ] || fail "$deb was not built"
    field() { dpkg-deb --field "$deb" "$1"; }
    [ "$(field Package)" = "$name" ] || fail "$deb: Package is '$(field Package)'"
    [ "$(field Version)" = "$version" ] || fail "$deb: Version is '$(field Version)'"
    [ "$(field Architecture)" = "$arch" ] || fail "$deb: Architecture is '$(field Architecture)'"
    [ -n "$(field Description)" ] || fail "$deb: no Description"
    local depends
    depends=$(field Depends)
    for library in 'libc6 (>= ' 'libqt6core6 (>= ' 'libqt6network6 (>= ' 'libstdc++6 (>= '; do
        [[ "$depends" == *"$library"* ]] || fail "$deb: Depends lacks ${library% (*}: $depends"
    done
    if [ "$name" = cloudctrl-standins ]; then
        [[ "$depends" == *"cloudctrl (= $version)"* ]] \
            || fail "$deb: Depends lacks cloudctrl (= $version): $depends"
    fi
    files=$(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort)
    [ "$files" = "$(printf '%s\n' "${expected[@]}" | sort)" ] \
        || fail "$deb carries other files than expected:"$'\n'"$files"
    local root
    root=$(mktemp -d)
    dpkg-deb -x "$deb" "$root"
    for program in "${expected[@]}"; do
        case "$program" in
        */man1/zctl.1.gz)
            zcat "$root/$program" | grep -q '^\.TH ZCTL "1"' || fail "$deb: $program is no manual page" ;;
        */man8/cloudctrl.8.gz)
            zcat "$root/$program" | grep -q '^\.TH CLOUDCTRL 8 ' || fail "$deb: $program is no manual page" ;;
        */doc/"$name"/copyright)
            grep -q '^Format: .*copyright-format/1.0/$' "$root/$program" \
                || fail "$deb: $program is no machine-readable copyright file" ;;
        */doc/"$name"/changelog.gz)
            zcat "$root/$program" | head -n 1 | grep -q "^cloudctrl ($version) " \
                || fail "$deb: $program does not begin with version $version" ;;
        */cloudctrl-demo | */lintian/overrides/*) ;;
        */wireshark/plugins/*.lua)
            grep -q '^local proto = Proto' "$root/$program" || fail "$deb: $program is no dissector" ;;
        *)
            readelf -h "$root/$program" | grep -q "Machine: *$machine" \
                || fail "$deb: $program is not a program for $machine" ;;
        esac
    done
    rm -rf "$root"
}

runtime_files=(./usr/bin/cloudctrl ./usr/bin/zctl ./usr/share/man/man1/zctl.1.gz
    ./usr/share/man/man8/cloudctrl.8.gz ./usr/share/doc/cloudctrl/copyright
    ./usr/share/doc/cloudctrl/changelog.gz)
declare -A multiarch=([amd64]=x86_64-linux-gnu [armhf]=arm-linux-gnueabihf)
standin_files=(./usr/bin/cloudctrl-demo ./usr/share/doc/cloudctrl-standins/copyright
    ./usr/share/doc/cloudctrl-standins/changelog.gz
    ./usr/share/lintian/overrides/cloudctrl-standins)
for program in busytable cloudconnector databaseservice startupmanager zoru_diagnosis; do
    standin_files+=("./usr/libexec/cloudctrl/$program")
done
declare -A machine=([amd64]="Advanced Micro Devices X86-64" [armhf]=ARM)
for arch in "$native" armhf; do
    check_package "$out/cloudctrl_${version}_$arch.deb" cloudctrl "$arch" "${machine[$arch]}" \
        "${runtime_files[@]}" "./usr/lib/${multiarch[$arch]}/wireshark/plugins/zorucall.lua"
    check_package "$out/cloudctrl-standins_${version}_$arch.deb" cloudctrl-standins "$arch" \
        "${machine[$arch]}" "${standin_files[@]}"
done

built=()
for arch in "$native" armhf; do
    built+=("$out/cloudctrl_${version}_$arch.deb" "$out/cloudctrl-standins_${version}_$arch.deb")
done

# lintian: no error and no warning; what is so on purpose is in the packages' overrides, each
# with its reason, and is listed here.
echo "package: lintian ${built[*]}"
# (--fail-on warning gives status 2 as soon as --show-overrides shows an overridden warning,
# so the report itself is read.)
lintian --fail-on none --show-overrides "${built[@]}" >"$out/lintian.log" 2>&1 \
    || { cat "$out/lintian.log" >&2; fail "lintian could not check the packages"; }
grep -v '^running with root privileges' "$out/lintian.log" || true
! grep -q '^[EW]: ' "$out/lintian.log" || fail "lintian found errors or warnings (above)"

# Every program of both architectures carries the hardening of its build flags. The control
# flow check is left out: it looks for the x86 IBT and SHSTK mark, which no program linked on
# Debian 12 can carry (the C library's start files have none), and 32-bit ARM has no such mark.
echo "package: hardening-check on every program of ${built[*]}"
for deb in "${built[@]}"; do
    root=$(mktemp -d)
    dpkg-deb -x "$deb" "$root"
    while IFS= read -r -d '' program; do
        [ "$(head -c 4 "$program" | od -An -tx1 | tr -d ' ')" = 7f454c46 ] || continue
        # The x86 objdump that looks for stack clash probes cannot read ARM code; that check
        # only reports, so its complaint on standard error is kept for a failure.
        if ! report=$(hardening-check --nocfprotection "$program" 2>"$root.err"); then
            cat "$root.err" >&2
            fail "$(basename "$deb"): hardening-check failed:"$'\n'"$report"
        fi
        echo "package: $(basename "$deb") ${program#"$root"}: hardening-check passed"
    done < <(find "$root" -type f -print0 | sort -z)
    rm -rf "$root" "$root.err"
done

# Reproducible: the amd64 packages built again, later, from a copy of the tree in another
# folder, are the same bytes.
# Where two builds of a package differ: the files, then the archive's modes, owners and times.
show_differences() {
    local first second
    first=$(mktemp -d)
    second=$(mktemp -d)
    dpkg-deb -R "$1" "$first"
    dpkg-deb -R "$2" "$second"
    diff -rq "$first" "$second" >&2 || true
    diff <(dpkg-deb -c "$1") <(dpkg-deb -c "$2") >&2 || true
    rm -rf "$first" "$second"
}
echo "package: building the $native packages again in another folder"
copy=$(mktemp -d -t cloudctrl-reproduce.XXXXXX)
git ls-files -z --cached --others --exclude-standard | xargs -0 cp --parents -t "$copy"
bash "$copy/scripts/package.sh" native >"$out/reproduce.log" 2>&1 \
    || { cat "$out/reproduce.log" >&2; rm -rf "$copy"; fail "the second build failed"; }
for package in cloudctrl cloudctrl-standins; do
    deb=${package}_${version}_$native.deb
    if ! cmp "$out/$deb" "$copy/$out/$deb"; then
        show_differences "$out/$deb" "$copy/$out/$deb"
        rm -rf "$copy"
        fail "$deb differs when built in another folder"
    fi
    echo "package: $deb is the same when built in another folder"
done
rm -rf "$copy"

# Install with apt, which resolves the dependencies; run the demo from the installed files;
# purge and look for anything left.
export DEBIAN_FRONTEND=noninteractive
apt=(apt-get -y -q -o DPkg::Lock::Timeout=120)
packages=(cloudctrl-standins cloudctrl)
for package in "${packages[@]}"; do
    if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed'; then
        echo "package: $package is installed from an earlier run; purging it first"
        "${apt[@]}" purge "${packages[@]}" >/dev/null
        break
    fi
done
debs=("./$out/cloudctrl_${version}_$native.deb" "./$out/cloudctrl-standins_${version}_$native.deb")
echo "package: installing ${debs[*]}"
if ! "${apt[@]}" install "${debs[@]}" >"$out/apt-install.log" 2>&1; then
    # The package lists may be missing or out of date on a fresh machine.
    "${apt[@]}" update >/dev/null
    "${apt[@]}" install "${debs[@]}" >"$out/apt-install.log" 2>&1 \
        || { cat "$out/apt-install.log" >&2; fail "apt could not install the packages"; }
fi
installed=$(dpkg -L "${packages[@]}" | sort -u)
for page in /usr/share/man/man1/zctl.1.gz /usr/share/man/man8/cloudctrl.8.gz; do
    grep -qx "$page" <<<"$installed" || fail "the manual page $page is not installed"
done
dissector=$(zctl --help | grep -o '/[^ ]*/zorucall\.lua' || true)
grep -qx "$dissector" <<<"$installed" \
    || fail "zctl --help names the dissector as '$dissector', which the package does not install"
if command -v tshark >/dev/null; then
    tshark -G plugins 2>/dev/null | grep -q 'zorucall\.lua' \
        || fail "tshark does not load the installed dissector"
fi
for path in /usr/bin/cloudctrl /usr/bin/zctl /usr/bin/cloudctrl-demo \
    /usr/libexec/cloudctrl/startupmanager; do
    grep -qx "$path" <<<"$installed" && [ -x "$path" ] || fail "$path is not installed"
done

echo "package: running the installed demo (scripts/demo.sh --installed)"
had_dev_log=no
[ -e /dev/log ] && had_dev_log=yes
demo_log=$out/demo-installed.log
# The demo ends by itself after both responses; --time bounds it, timeout bounds a hang.
timeout --kill-after=10 90 bash scripts/demo.sh --installed --time 45 </dev/null \
    >"$demo_log" 2>&1 || { cat "$demo_log" >&2; fail "the installed demo failed"; }
cat "$demo_log"
for expected in 'startupmanager: started cloudctrl' \
    'cloudconnector: received { "id": 7, "type": "response", "payload": "[ \"pong\" ]" }' \
    'cloudconnector: received { "id": 8, "type": "response" }' \
    'startupmanager: cloudctrl ended with code 0' '== done: every process ended'; do
    grep -qF "$expected" "$demo_log" || fail "the installed demo did not show: $expected"
done
if [ $had_dev_log = no ]; then
    grep -qF 'syslog: cloudctrl info: |' "$demo_log" \
        || fail "the installed demo showed none of the service's syslog lines"
    [ ! -e /dev/log ] || fail "the demo left /dev/log behind"
fi

echo "package: purging ${packages[*]}"
"${apt[@]}" purge "${packages[@]}" >"$out/apt-purge.log" 2>&1 \
    || { cat "$out/apt-purge.log" >&2; fail "apt could not purge the packages"; }
left=()
while IFS= read -r path; do
    # Folders such as /usr/bin belong to other packages too.
    [ -e "$path" ] && ! [ -d "$path" ] && left+=("$path")
done <<<"$installed"
for folder in /usr/libexec/cloudctrl /usr/share/doc/cloudctrl /usr/share/doc/cloudctrl-standins; do
    [ -d "$folder" ] && left+=("$folder")
done
[ ${#left[@]} -eq 0 ] || fail "left behind after the purge: ${left[*]}"

# The armhf service from its package, under qemu, answers zctl (also from the package).
echo "package: starting the armhf cloudctrl under qemu"
work=$(mktemp -d -t cloudctrl-package.XXXXXX)
service_pid=
finish() {
    if [ -n "$service_pid" ] && kill -0 "$service_pid" 2>/dev/null; then
        kill -KILL "$service_pid" 2>/dev/null || true
        wait "$service_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap finish EXIT
dpkg-deb -x "$out/cloudctrl_${version}_armhf.deb" "$work/root"
mkdir -p "$work/config/kelvo" "$work/sockets"
printf '[General]\nsocketDir=%s\nsocketType=local\n' "$work/sockets" \
    >"$work/config/kelvo/database.conf"
export XDG_CONFIG_HOME=$work/config
qemu=/usr/bin/qemu-arm-static
# In a session of its own; started through qemu explicitly, so that it is the armhf program
# whatever binfmt_misc holds. $! is qemu, which runs the service in its own process.
setsid "$qemu" "$work/root/usr/bin/cloudctrl" </dev/null >"$work/stdout" 2>"$work/stderr" &
service_pid=$!
# A Qt program under qemu takes a second or two to come up.
answered=no
for ((try = 0; try < 60; try++)); do
    if [ -S "$work/sockets/com.vux.zoru.cloudctrl" ] \
        && "$qemu" "$work/root/usr/bin/zctl" ping cloudctrl --timeout 5000 >"$work/ping" 2>&1; then
        answered=yes
        break
    fi
    kill -0 "$service_pid" 2>/dev/null || break
    sleep 0.5
done
cat "$work/ping" 2>/dev/null || true
[ $answered = yes ] || { cat "$work/stderr" >&2; fail "the armhf cloudctrl did not answer zctl ping"; }
kill -INT "$service_pid"
for ((waited = 0; waited < 150; waited++)); do
    kill -0 "$service_pid" 2>/dev/null || break
    sleep 0.1
done
kill -0 "$service_pid" 2>/dev/null && fail "the armhf cloudctrl did not end within 15 s of SIGINT"
status=0
wait "$service_pid" || status=$?
service_pid=
[ $status -eq 0 ] || fail "the armhf cloudctrl ended with status $status after SIGINT"
[ ! -s "$work/stdout" ] || fail "the armhf cloudctrl wrote to standard output"

echo "package: passed in $((SECONDS - started)) s"
