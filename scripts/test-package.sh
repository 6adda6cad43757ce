#!/bin/bash
# The package stage of scripts/test.sh: builds the Debian packages and their -dbgsym packages
# for amd64 and armhf (scripts/package.sh), checks their metadata, contents, modes and shipped
# settings (every key of the README's table at its default), runs lintian on them and
# hardening-check on every program they carry, builds the amd64 ones again from a copy of the
# tree in another folder under another umask and compares the two byte for byte, starts the
# armhf cloudctrl of its package under qemu and pings it with the package's zctl; then installs
# the amd64 ones in a throwaway root and tries them there as an operator would
# (scripts/test-installed.sh in scripts/clean-root.sh), so that nothing of theirs reaches this
# machine. Needs root (apt, namespaces) and the armhf set-up (scripts/setup-armhf.sh, which
# this runs).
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

# The keys of one shipped settings file against the README's table of settings: each key of
# the table for that file is there, commented (";key=default") at its default, and nothing is
# set but the keys given as KEY=VALUE.
check_settings() {
    local file=$1 name=$2
    shift 2
    local documented keys key default
    # "file|key|default" for each row of the table; a row without a file is of the one above.
    documented=$(awk -F'|' '
        /^## Settings/ { table = 1; next }
        table && /^## / { exit }
        table && /^\|/ && $3 ~ /`/ {
            if ($2 ~ /`/) { file = $2; sub(/^[^`]*`kelvo\//, "", file); sub(/`.*/, "", file) }
            key = $3; default = $4
            gsub(/[ `]/, "", key); gsub(/^ *| *$/, "", default); gsub(/`/, "", default)
            if (default == "empty") default = ""
            print file "|" key "|" default
        }' README.md | grep "^$name|" || true)
    [ -n "$documented" ] || fail "README.md's table of settings has no keys of $name"
    # "key=value" and ";key=value" for each line of the file, keys with their section
    # ("logging/debug"), as QSettings reads them (";" begins a comment).
    keys=$(awk '
        /^\[/ { section = substr($0, 2, index($0, "]") - 2); next }
        /^;?[A-Za-z][A-Za-z0-9]*=/ {
            comment = substr($0, 1, 1) == ";" ? ";" : ""
            line = comment ? substr($0, 2) : $0
            print comment (section == "General" ? "" : section "/") line
        }' "$file")
    while IFS='|' read -r _ key default; do
        grep -qxF ";$key=$default" <<<"$keys" \
            || fail "$name lacks the commented default ';$key=$default' (README.md's table)"
    done <<<"$documented"
    [ "$(grep -v '^;' <<<"$keys" | sort)" = "$(printf '%s\n' "$@" | sort)" ] \
        || fail "$name sets other keys than $*: $(grep -v '^;' <<<"$keys" | tr '\n' ' ')"
}

# One package file's control fields that must have these values (FIELD=VALUE...).
check_fields() {
    local file=$1 pair value
    shift
    echo "package: checking $(basename "$file")"
    [ -f "$file" ] || fail "$file was not built"
    for pair in "$@"; do
        value=$(dpkg-deb --field "$file" "${pair%%=*}")
        [ "$value" = "${pair#*=}" ] || fail "$file: ${pair%%=*} is '$value', not '${pair#*=}'"
    done
}

# Metadata and contents of one package: its fields, exactly the files it should carry, in the
# usual places under /usr and /etc, their modes and owners whatever the umask of the build,
# its conffiles and what its settings files set.
check_package() {
    local deb=$1 name=$2 arch=$3 machine=$4
    shift 4
    local expected=("$@") files program
    check_fields "$deb" Package="$name" Version="$version" Architecture="$arch" Section=admin
    [ -n "$(dpkg-deb --field "$deb" Description)" ] || fail "$deb: no Description"
    local depends
    depends=$(dpkg-deb --field "$deb" Depends)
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
    # Folders 0755 but the save folder, files 0644 or 0755, all root's.
    local odd
    odd=$(dpkg-deb --contents "$deb" | awk '
        $2 != "root/root" { print; next }
        $6 == "./var/lib/cloudctrl/" { if ($1 != "drwx------") print; next }
        $1 ~ /^d/ { if ($1 != "drwxr-xr-x") print; next }
        $1 != "-rw-r--r--" && $1 != "-rwxr-xr-x" { print }')
    [ -z "$odd" ] || fail "$deb: unexpected modes or owners:"$'\n'"$odd"
    local conffiles
    conffiles=$(dpkg-deb --info "$deb" conffiles 2>/dev/null || true)
    [ "$conffiles" = "$(printf '%s\n' "${expected[@]}" | sed -n 's|^\./etc/|/etc/|p')" ] \
        || fail "$deb: its conffiles are not its files in /etc: '$conffiles'"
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
        */etc/xdg/kelvo/cloudctrl.conf)
            check_settings "$root/$program" cloudctrl.conf saveDirectory=/var/lib/cloudctrl ;;
        */etc/xdg/kelvo/database.conf)
            check_settings "$root/$program" database.conf socketDir=/run/kelvo ;;
        */tmpfiles.d/cloudctrl-standins.conf)
            grep -qx 'd /run/kelvo 0700 root root -' "$root/$program" \
                || fail "$deb: $program does not make /run/kelvo 0700 root's" ;;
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

# The -dbgsym package of a package: for each of its programs, stripped, the debug information
# under the program's build id, where gdb looks for it; nothing else.
check_dbgsym() {
    local ddeb=$1 deb=$2 name=$3 arch=$4
    check_fields "$ddeb" Package="$name-dbgsym" Version="$version" Architecture="$arch" \
        Depends="$name (= $version)"
    local root expected=() program id files
    root=$(mktemp -d)
    dpkg-deb -x "$deb" "$root/package"
    dpkg-deb -x "$ddeb" "$root/debug"
    while IFS= read -r -d '' program; do
        [ "$(head -c 4 "$program" | od -An -tx1 | tr -d ' ')" = 7f454c46 ] || continue
        ! readelf -S "$program" | grep -q '\.debug_' \
            || fail "$deb: ${program#"$root/package"} is not stripped"
        id=$(readelf -n "$program" | sed -n 's/^ *Build ID: *//p')
        [ -n "$id" ] || fail "$deb: ${program#"$root/package"} has no build id"
        expected+=("./usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug")
        readelf -S "$root/debug/${expected[-1]}" 2>/dev/null | grep -q '\.debug_line' \
            || fail "$ddeb: no debug information of ${program#"$root/package"} at ${expected[-1]}"
    done < <(find "$root/package" -type f -print0 | sort -z)
    files=$(cd "$root/debug" && find . -type f | sort)
    [ "$files" = "$(printf '%s\n' "${expected[@]}" | sort)" ] \
        || fail "$ddeb carries other files than the debug information of $(basename "$deb")"
    rm -rf "$root"
}

runtime_files=(./usr/sbin/cloudctrl ./usr/bin/zctl ./usr/share/man/man1/zctl.1.gz
    ./usr/share/man/man8/cloudctrl.8.gz ./usr/share/doc/cloudctrl/copyright
    ./usr/share/doc/cloudctrl/changelog.gz ./usr/share/lintian/overrides/cloudctrl
    ./etc/xdg/kelvo/cloudctrl.conf)
declare -A multiarch=([amd64]=x86_64-linux-gnu [armhf]=arm-linux-gnueabihf)
standin_files=(./usr/bin/cloudctrl-demo ./usr/share/doc/cloudctrl-standins/copyright
    ./usr/share/doc/cloudctrl-standins/changelog.gz
    ./usr/share/lintian/overrides/cloudctrl-standins ./etc/xdg/kelvo/database.conf
    ./usr/lib/tmpfiles.d/cloudctrl-standins.conf)
for program in busytable cloudconnector databaseservice startupmanager zoru_diagnosis; do
    standin_files+=("./usr/libexec/cloudctrl/$program")
done
declare -A machine=([amd64]="Advanced Micro Devices X86-64" [armhf]=ARM)
built=()
for arch in "$native" armhf; do
    check_package "$out/cloudctrl_${version}_$arch.deb" cloudctrl "$arch" "${machine[$arch]}" \
        "${runtime_files[@]}" "./usr/lib/${multiarch[$arch]}/wireshark/plugins/zorucall.lua"
    check_package "$out/cloudctrl-standins_${version}_$arch.deb" cloudctrl-standins "$arch" \
        "${machine[$arch]}" "${standin_files[@]}"
    for package in cloudctrl cloudctrl-standins; do
        check_dbgsym "$out/$package-dbgsym_${version}_$arch.ddeb" \
            "$out/${package}_${version}_$arch.deb" "$package" "$arch"
        built+=("$out/${package}_${version}_$arch.deb" "$out/$package-dbgsym_${version}_$arch.ddeb")
    done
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
    [[ "$deb" == *.deb ]] || continue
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
# folder and under another umask (0002, which makes folders group-writable), are the same bytes.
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
echo "package: building the $native packages again in another folder under umask 0002"
copy=$(mktemp -d -t cloudctrl-reproduce.XXXXXX)
git ls-files -z --cached --others --exclude-standard | xargs -0 cp --parents -t "$copy"
(umask 0002 && bash "$copy/scripts/package.sh" native) >"$out/reproduce.log" 2>&1 \
    || { cat "$out/reproduce.log" >&2; rm -rf "$copy"; fail "the second build failed"; }
for package in cloudctrl cloudctrl-standins cloudctrl-dbgsym cloudctrl-standins-dbgsym; do
    deb=${package}_${version}_$native.deb
    [[ "$package" == *-dbgsym ]] && deb=${deb%.deb}.ddeb
    if ! cmp "$out/$deb" "$copy/$out/$deb"; then
        show_differences "$out/$deb" "$copy/$out/$deb"
        rm -rf "$copy"
        fail "$deb differs when built in another folder under umask 0002"
    fi
    echo "package: $deb is the same when built in another folder under umask 0002"
done
rm -rf "$copy"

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
# Settings of its own only, none of this machine's.
qemu_environment=(XDG_CONFIG_HOME="$work/config" XDG_CONFIG_DIRS="$work/config")
qemu=/usr/bin/qemu-arm-static
# In a session of its own; started through qemu explicitly, so that it is the armhf program
# whatever binfmt_misc holds. $! is qemu, which runs the service in its own process.
env "${qemu_environment[@]}" setsid "$qemu" "$work/root/usr/sbin/cloudctrl" </dev/null \
    >"$work/stdout" 2>"$work/stderr" &
service_pid=$!
# A Qt program under qemu takes a second or two to come up.
answered=no
for ((try = 0; try < 60; try++)); do
    if [ -S "$work/sockets/com.vux.zoru.cloudctrl" ] \
        && env "${qemu_environment[@]}" "$qemu" "$work/root/usr/bin/zctl" ping cloudctrl \
            --timeout 5000 >"$work/ping" 2>&1; then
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

# The amd64 packages installed and tried in a throwaway root (see scripts/test-installed.sh);
# its logs land in build-packages/.
echo "package: installing the $native packages in a throwaway root"
bash scripts/clean-root.sh --bind "$PWD/$out" --time 900 \
    bash "$PWD/scripts/test-installed.sh" "$PWD/$out" "$version" "$native" \
    || fail "the installed packages failed (above)"

echo "package: passed in $((SECONDS - started)) s"
