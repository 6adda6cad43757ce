#!/bin/bash
# The installed packages as an operator deploys them, run by the package stage
# (scripts/test-package.sh) inside the throwaway root of scripts/clean-root.sh, never on the
# machine itself: installs the packages with apt, and shows
# - the programs in their places (cloudctrl in /usr/sbin), the shipped settings as conffiles
#   (/etc/xdg/kelvo/cloudctrl.conf and database.conf), the socket folder /run/kelvo (made at
#   installation) and the save folder /var/lib/cloudctrl, both root's alone;
# - gdb reading the service's symbols and a core of it only once the -dbgsym package is in;
# - where settings are read: the machine's files (the system scope) fill in what the user's
#   own leave out, key by key, and a key of the user's wins;
# - the installed service with the installed settings alone: it listens in /run/kelvo, takes
#   run stages from zctl, answers the cloud's ping and refuses a save outside /var/lib/cloudctrl;
# - saves, --version and SIGTERM as an operator relies on them (check_saves_and_signals);
# - the installed demo; a changed conffile kept when the package is installed again; nothing
#   left after the purge.
#   scripts/test-installed.sh PACKAGE-FOLDER VERSION ARCHITECTURE
# The folder holds the packages and receives the logs.
set -euo pipefail

if [ "${CLEAN_ROOT:-}" != yes ] || [ $# -ne 3 ]; then
    echo "usage: scripts/clean-root.sh [--bind FOLDER] bash scripts/test-installed.sh FOLDER" \
        "VERSION ARCHITECTURE (it installs and purges packages: never on the machine itself)" >&2
    exit 2
fi
out=$1 version=$2 arch=$3
started=$SECONDS
fail() {
    echo "installed: FAILED: $*" >&2
    exit 1
}
# Checks that fail here are reported at the end, after the others have run.
failed_later=()
fail_later() {
    echo "installed: FAILED: $*" >&2
    failed_later+=("$*")
}
say() { echo "installed: $*"; }

deb=$out/cloudctrl_${version}_$arch.deb
standins_deb=$out/cloudctrl-standins_${version}_$arch.deb
dbgsym=$out/cloudctrl-dbgsym_${version}_$arch.ddeb
standins_dbgsym=$out/cloudctrl-standins-dbgsym_${version}_$arch.ddeb
settings=/etc/xdg/kelvo
socket_dir=/run/kelvo
save_dir=/var/lib/cloudctrl
service=/usr/sbin/cloudctrl
standins=/usr/libexec/cloudctrl
for file in "$deb" "$standins_deb" "$dbgsym" "$standins_dbgsym"; do
    [ -f "$file" ] || fail "$file was not built"
done

work=$(mktemp -d -t installed.XXXXXX)
pids=()
# Ends one program that this script started, by its id: SIGTERM, SIGKILL after 15 s.
stop() {
    local pid=$1 waited
    kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null || true; return 0; }
    kill -TERM "$pid" 2>/dev/null || true
    for ((waited = 0; waited < 150; waited++)); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}
finish() {
    exec 7>&- 2>/dev/null || true
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        stop "${pids[i]}"
    done
    rm -rf "$work"
}
trap finish EXIT
# Starts a program in a session of its own, its output into $work/NAME.log and NAME.err; $!
# is its id.
start() {
    local name=$1
    shift
    setsid "$@" </dev/null >"$work/$name.log" 2>"$work/$name.err" &
    pids+=($!)
}
# Runs a command until it succeeds, at most TRIES times 0.1 s apart.
wait_until() {
    local tries=$1
    shift
    until "$@"; do
        ((--tries > 0)) || return 1
        sleep 0.1
    done
}
in_log() { grep -qF -- "$2" "$work/$1.log"; }
show_logs() {
    for log in "$work"/*.log "$work"/*.err; do
        echo "---- $(basename "$log")" >&2
        cat "$log" >&2
    done
}

# Settings only from the machine's files: the user's own folder is empty.
export XDG_CONFIG_HOME=$work/config
mkdir -p "$XDG_CONFIG_HOME"
export DEBIAN_FRONTEND=noninteractive
apt=(apt-get -y -q -o DPkg::Lock::Timeout=120)

# ---- installation

[ ! -e "$socket_dir" ] || fail "$socket_dir exists before the installation: no clean root"
for package in cloudctrl cloudctrl-standins; do
    ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed' \
        || fail "$package is installed before the installation: no clean root"
done
say "installing $(basename "$deb") $(basename "$standins_deb")"
if ! "${apt[@]}" install "$deb" "$standins_deb" >"$out/apt-install.log" 2>&1; then
    # The package lists may be missing or out of date on a fresh machine.
    "${apt[@]}" update >/dev/null
    "${apt[@]}" install "$deb" "$standins_deb" >"$out/apt-install.log" 2>&1 \
        || { cat "$out/apt-install.log" >&2; fail "apt could not install the packages"; }
fi
installed=$(dpkg -L cloudctrl cloudctrl-standins | sort -u)
for path in "$service" /usr/bin/zctl /usr/bin/cloudctrl-demo "$standins/startupmanager"; do
    grep -qx "$path" <<<"$installed" && [ -x "$path" ] || fail "$path is not installed"
done
[ ! -e /usr/bin/cloudctrl ] || fail "cloudctrl is in /usr/bin too"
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

# The shipped settings are conffiles, in place as shipped.
for entry in cloudctrl:cloudctrl.conf cloudctrl-standins:database.conf; do
    package=${entry%%:*} file=$settings/${entry#*:}
    conffiles=$(dpkg-query -W -f='${Conffiles}\n' "$package")
    [ -f "$file" ] || fail "$file is not installed"
    grep -qx " $file $(md5sum <"$file" | cut -d' ' -f1)" <<<"$conffiles" \
        || fail "$file is no conffile of $package as shipped: '$conffiles'"
    say "$file: a conffile of $package, as shipped"
done
# Folders of root's alone: the socket folder, made at installation (this root's /run is
# fresh, as after a boot, and nothing has run tmpfiles.d here), and the save folder.
for folder in "$socket_dir" "$save_dir"; do
    [ -d "$folder" ] && [ ! -L "$folder" ] || fail "$folder was not made"
    [ "$(stat -c '%a %U %G' "$folder")" = "700 root root" ] \
        || fail "$folder is $(stat -c '%a %U %G' "$folder"), not 700 root root"
    say "$folder: 700 root root"
done

# ---- debug information: the programs are stripped; gdb reads the symbols, and a core,
# from the -dbgsym package.
symbol_line() { gdb -nx -batch -ex 'info line main' "$service" 2>&1 || true; }
line=$(symbol_line)
! grep -q 'main\.cpp' <<<"$line" \
    || fail "gdb finds main in $service without the -dbgsym package: the program is not stripped"
say "gdb without the -dbgsym package: $line"
say "installing $(basename "$dbgsym") $(basename "$standins_dbgsym")"
"${apt[@]}" install "$dbgsym" "$standins_dbgsym" >"$out/apt-install-dbgsym.log" 2>&1 \
    || { cat "$out/apt-install-dbgsym.log" >&2; fail "apt could not install the -dbgsym packages"; }
line=$(symbol_line)
grep -q 'of "[^"]*cloudctrl/main\.cpp"' <<<"$line" \
    || fail "gdb does not read main's line from the -dbgsym package: $line"
say "gdb with the -dbgsym package: $line"

# ---- the installed backend and service with the installed settings alone

start busytable "$standins/busytable"
wait_until 100 in_log busytable 'created the busy table' \
    || { show_logs; fail "the busy table was not created"; }
start diagnosis "$standins/zoru_diagnosis"
diagnosis_pid=$!
start database "$standins/databaseservice" --values "$work/database-values.conf"
# The cloud connector sends what this script writes to its input.
mkfifo "$work/cloud.in"
setsid "$standins/cloudconnector" <"$work/cloud.in" >"$work/cloudconnector.log" \
    2>"$work/cloudconnector.err" &
pids+=($!)
exec 7>"$work/cloud.in"
wait_until 100 test -S "$socket_dir/com.vux.zoru.database" \
    || { show_logs; fail "the database service has no socket in $socket_dir"; }
wait_until 100 test -S "$socket_dir/com.vux.zoru.diagnosis" \
    || { show_logs; fail "the diagnosis service has no socket in $socket_dir"; }
say "the stand-in backend listens in $socket_dir, from $settings/database.conf alone"

# Where settings are read: a key that the user's file leaves out comes from the machine's
# file, one that it sets wins.
mkdir -p "$work/partial/kelvo" "$work/override/kelvo" "$work/elsewhere"
printf '[General]\nsocketType=local\n' >"$work/partial/kelvo/database.conf"
printf '[General]\nsocketDir=%s\n' "$work/elsewhere" >"$work/override/kelvo/database.conf"
zctl ping database >/dev/null || fail "zctl without settings of its own does not reach the database"
XDG_CONFIG_HOME=$work/partial zctl ping database >/dev/null \
    || fail "zctl with a user file without socketDir does not take it from $settings"
status=0
XDG_CONFIG_HOME=$work/override zctl ping database >"$work/override.out" 2>&1 || status=$?
[ $status -eq 4 ] && grep -qF "$work/elsewhere" "$work/override.out" \
    || fail "zctl with a user file setting socketDir did not look there (status $status):" \
        "$(cat "$work/override.out")"
say "settings: the user's file first, key by key, then $settings"

start cloudctrl "$service"
service_pid=$!
wait_until 150 zctl ping cloudctrl --timeout 2000 >/dev/null 2>&1 \
    || { show_logs; fail "the installed cloudctrl does not answer zctl ping"; }
say "cloudctrl from $service answers in $socket_dir"
for stage in 0 128; do
    zctl call cloudctrl run "i32:$stage" >/dev/null \
        || { show_logs; fail "zctl call cloudctrl run i32:$stage failed"; }
done
wait_until 150 in_log cloudconnector 'client connected' \
    || { show_logs; fail "cloudctrl did not connect to the cloud connector after run stage 128"; }

# Sends the cloud connector a command, one line, and prints cloudctrl's response to it (or
# "no response" after 20 s).
cloud_command() {
    local id=$1 command=$2 response
    printf '%s\n' "$command" >&7
    if wait_until 200 in_log cloudconnector "received { \"id\": $id, "; then
        response=$(grep -F "received { \"id\": $id, " "$work/cloudconnector.log")
        echo "${response#*received }"
    else
        echo "no response"
    fi
}
# The save command of the cloud with this id and path.
save_command() {
    printf '{ "id": %s, "type": "saveAndShutdown", "payload": { "path": "%s" } }' "$1" "$2"
}
response=$(cloud_command 1 '{ "id": 1, "type": "ping" }')
[[ "$response" == *'"payload": "[ \"pong\" ]"'* ]] || fail "the cloud's ping got: $response"
mkdir -p /tmp/outside
response=$(cloud_command 2 "$(save_command 2 /tmp/outside/project.json)")
[[ "$response" == *'"errorCode": 1'* ]] && [ ! -e /tmp/outside/project.json ] \
    || fail "a save outside $save_dir was not refused: $response"
kill -0 "$diagnosis_pid" || fail "a refused save ended the diagnosis service"
say "a save outside $save_dir is refused: $response"

# A core of the running service, read with the -dbgsym package.
gcore -o "$work/core" "$service_pid" >"$work/gcore.out" 2>&1 \
    || { cat "$work/gcore.out" >&2; fail "gcore could not dump cloudctrl"; }
backtrace=$(gdb -nx -batch -ex bt "$service" "$work/core.$service_pid" 2>&1 || true)
grep -q '^#[0-9].* main (.*cloudctrl/main\.cpp:[0-9]' <<<"$backtrace" \
    || fail "gdb reads no frame of main from the core:"$'\n'"$backtrace"
say "gdb reads a core of it: $(grep ' main (' <<<"$backtrace")"
rm -f "$work/core.$service_pid"

# Saves into the save folder only, stored for root alone; --version beside the running service;
# SIGTERM. Ends the service.
check_saves_and_signals() {
    local response status inode

    mkdir -p /tmp/elsewhere
    ln -s /tmp/elsewhere "$save_dir/elsewhere"
    response=$(cloud_command 21 "$(save_command 21 "$save_dir/elsewhere/project.json")")
    if [[ "$response" == *'"errorCode": 1'* ]] && [ ! -e /tmp/elsewhere/project.json ]; then
        say "a save through a link out of $save_dir is refused: $response"
    else
        fail_later "a save through a link out of $save_dir was not refused: $response" \
            "$([ -e /tmp/elsewhere/project.json ] && echo '(the project is in /tmp/elsewhere)')"
    fi
    rm -f "$save_dir/elsewhere" /tmp/elsewhere/project.json

    response=$(cloud_command 22 "$(save_command 22 "$save_dir/project.json")")
    if [ ! -f "$save_dir/project.json" ]; then
        fail_later "a save into $save_dir left no file: $response"
    elif [ "$(stat -c '%a %U' "$save_dir/project.json")" != "600 root" ]; then
        fail_later "the saved project is $(stat -c '%a %U' "$save_dir/project.json"), not 600 root"
    else
        say "a save into $save_dir: $(stat -c '%n %a %U' "$save_dir/project.json")"
    fi
    rm -f "$save_dir/project.json"

    inode=$(stat -c %i "$socket_dir/com.vux.zoru.cloudctrl")
    status=0
    timeout --kill-after=5 10 setsid "$service" --version </dev/null >"$work/version.out" \
        2>&1 || status=$?
    if [ $status -ne 0 ] || ! grep -qF "$version" "$work/version.out"; then
        fail_later "cloudctrl --version ended with status $status, printing:" \
            "$(head -c 300 "$work/version.out")"
    fi
    if zctl ping cloudctrl --timeout 5000 >/dev/null 2>&1 \
        && [ "$(stat -c %i "$socket_dir/com.vux.zoru.cloudctrl" 2>/dev/null)" = "$inode" ]; then
        say "cloudctrl --version: $(head -n 1 "$work/version.out"); the service still answers"
    else
        fail_later "after cloudctrl --version the running service does not answer zctl ping" \
            "at its socket"
    fi

    kill -TERM "$service_pid"
    if ! wait_until 150 eval '! kill -0 "$service_pid" 2>/dev/null'; then
        fail_later "cloudctrl did not end within 15 s of SIGTERM"
        kill -KILL "$service_pid"
    fi
    status=0
    wait "$service_pid" || status=$?
    if [ $status -eq 0 ] && [ ! -e "$socket_dir/com.vux.zoru.cloudctrl" ]; then
        say "SIGTERM: cloudctrl ended with status 0 and removed its socket"
    else
        fail_later "SIGTERM: cloudctrl ended with status $status" \
            "$([ -e "$socket_dir/com.vux.zoru.cloudctrl" ] && echo 'and left its socket')"
    fi
}
check_saves_and_signals
stop "$service_pid"
[ ! -s "$work/cloudctrl.log" ] \
    || fail "cloudctrl wrote to standard output: $(head -c 300 "$work/cloudctrl.log")"
exec 7>&-
for pid in "${pids[@]}"; do
    stop "$pid"
done
pids=()
# What a service that failed the checks above may have left; the purge removes the folder.
rm -f "$socket_dir"/com.vux.zoru.*

# ---- the installed demo (its own settings, sockets and syslog daemon)
say "running the installed demo (cloudctrl-demo)"
demo_log=$out/demo-installed.log
# The demo ends by itself after both responses; --time bounds it, timeout bounds a hang.
timeout --kill-after=10 90 cloudctrl-demo --time 45 </dev/null >"$demo_log" 2>&1 \
    || { cat "$demo_log" >&2; fail "the installed demo failed"; }
cat "$demo_log"
for expected in 'startupmanager: started cloudctrl' \
    'cloudconnector: received { "id": 7, "type": "response", "payload": "[ \"pong\" ]" }' \
    'cloudconnector: received { "id": 8, "type": "response" }' \
    'startupmanager: cloudctrl ended with code 0' '== done: every process ended' \
    'syslog: cloudctrl info: |'; do
    grep -qF "$expected" "$demo_log" || fail "the installed demo did not show: $expected"
done
[ ! -e /dev/log ] || fail "the demo left /dev/log behind"

# ---- a conffile that the administrator changed stays when the package is installed again
echo '; changed by the administrator' >>"$settings/cloudctrl.conf"
dpkg -i "$deb" </dev/null >"$out/dpkg-again.log" 2>&1 \
    || { cat "$out/dpkg-again.log" >&2; fail "dpkg could not install cloudctrl again"; }
tail -n 1 "$settings/cloudctrl.conf" | grep -qx '; changed by the administrator' \
    || fail "installing cloudctrl again replaced the changed $settings/cloudctrl.conf"
say "a changed $settings/cloudctrl.conf stays when cloudctrl is installed again"

# ---- purge: nothing left
packages=(cloudctrl-standins-dbgsym cloudctrl-dbgsym cloudctrl-standins cloudctrl)
installed=$(dpkg -L "${packages[@]}" | sort -u)
say "purging ${packages[*]}"
"${apt[@]}" purge "${packages[@]}" >"$out/apt-purge.log" 2>&1 \
    || { cat "$out/apt-purge.log" >&2; fail "apt could not purge the packages"; }
left=()
while IFS= read -r path; do
    # Folders such as /usr/bin belong to other packages too.
    [ -e "$path" ] && ! [ -d "$path" ] && left+=("$path")
done <<<"$installed"
for folder in "$standins" /usr/share/doc/cloudctrl /usr/share/doc/cloudctrl-standins \
    "$settings" "$save_dir" "$socket_dir"; do
    [ -e "$folder" ] && left+=("$folder")
done
[ ${#left[@]} -eq 0 ] || fail "left behind after the purge: ${left[*]}"

if [ ${#failed_later[@]} -gt 0 ]; then
    echo "installed: FAILED: ${#failed_later[@]} check(s):" >&2
    printf '  %s\n' "${failed_later[@]}" >&2
    exit 1
fi
say "passed in $((SECONDS - started)) s"
