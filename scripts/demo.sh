#!/bin/bash
# Runs cloudctrl among the stand-in backend of tools/ on this machine: the busy-table creator,
# the database and diagnosis services, the cloud connector on ws://127.0.0.1:8080/sock and the
# start-up manager, which starts cloudctrl and drives it through run stages 0 and 128. The cloud
# connector then sends a "ping" and a "saveAndShutdown". Every program prints what it does, one
# line each with the time and its name; the service's own log lines come from syslog.
#   scripts/demo.sh [--build DIR | --installed] [--time SECONDS] [--tcp]
#   cloudctrl-demo [--time SECONDS] [--tcp]   (the copy that the cloudctrl-standins package installs)
# --build runs the programs of a build tree (default build-native; scripts/run.sh builds them
# first), --installed the installed demo (cloudctrl-demo on the PATH) and its programs.
# Everything runs in a temporary directory with settings of its own (XDG_CONFIG_HOME) and is
# stopped and removed at the end, after SECONDS (default 60), or on Ctrl-C. With --tcp the
# backend talks over loopback TCP ("socketType" "tcp") instead of local sockets, so that its
# calls can be captured on lo and decoded with tools/wireshark/zorucall.lua.
set -euo pipefail

# The installed copy has these set to the places of cloudctrl and of the stand-ins, relative
# to its own folder (see tools/CMakeLists.txt); here they stay empty.
installed_service=
installed_standins=

build=
installed=no
forward=()
limit=60
socket_type=local
while [ $# -gt 0 ]; do
    case "$1" in
    --build)
        [ $# -ge 2 ] || { echo "demo: --build needs a directory" >&2; exit 2; }
        build=$2; shift 2 ;;
    --installed)
        installed=yes; shift ;;
    --time)
        [ $# -ge 2 ] && [[ "$2" =~ ^[1-9][0-9]*$ ]] \
            || { echo "demo: --time needs a number of seconds" >&2; exit 2; }
        limit=$2; forward+=("$1" "$2"); shift 2 ;;
    --tcp)
        socket_type=tcp; forward+=("$1"); shift ;;
    *)
        echo "usage: scripts/demo.sh [--build DIR | --installed] [--time SECONDS] [--tcp]" >&2
        exit 2 ;;
    esac
done
if [ -n "$build" ] && [ $installed = yes ]; then
    echo "demo: --build and --installed exclude each other" >&2
    exit 2
fi

# The start-up manager of an installed tree finds its cloudctrl itself.
manager_service=()
if [ -n "$installed_service" ] && [ -z "$build" ]; then
    here=$(dirname "$(readlink -f "$0")")
    service=$here/$installed_service
    tools=$here/$installed_standins
elif [ $installed = yes ]; then
    demo=$(command -v cloudctrl-demo) || {
        echo "demo: no cloudctrl-demo on the PATH; install the cloudctrl-standins package" >&2
        exit 1
    }
    exec "$demo" "${forward[@]}"
else
    [ -n "$installed_service" ] || cd "$(dirname "$0")/.."
    build=${build:-build-native}
    tools=$build/tools
    service=$build/cloudctrl/cloudctrl
    manager_service=(--service "$service")
fi
for program in "$service" "$tools/busytable" "$tools/databaseservice" "$tools/zoru_diagnosis" \
    "$tools/startupmanager" "$tools/cloudconnector"; do
    if [ ! -x "$program" ]; then
        if [ -n "$installed_service" ] && [ -z "$build" ]; then
            echo "demo: $program is missing; the installation is incomplete" >&2
        else
            echo "demo: $program is missing; build first (bash scripts/run.sh does)" >&2
        fi
        exit 1
    fi
done
# The cloud connector's port is fixed; something listening there already is another backend.
if (exec 3<>/dev/tcp/127.0.0.1/8080) 2>/dev/null; then
    echo "demo: 127.0.0.1:8080 is in use; is a cloud connector or another demo running?" >&2
    exit 1
fi

if [ -t 1 ]; then
    say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
else
    say() { printf '\n== %s\n' "$*"; }
fi

work=$(mktemp -d -t cloudctrl-demo.XXXXXX)
pids=()
log_view=
created_dev_log=no

# Each program in a session of its own: Ctrl-C reaches only this script, which then stops the
# programs in order. setsid runs the program in its own process, so $! is the program's pid.
start() {
    setsid "$@" </dev/null &
    pids+=($!)
}

# Ends one program that this script started; with "group", also the processes of its group
# (the log view's pipeline). The manager is asked alone: it stops cloudctrl through quit().
stop_job() {
    local pid=$1 target=$1 waited=0
    [ "${2:-}" = group ] && target=-$1
    kill -0 "$pid" 2>/dev/null || return 0
    kill -TERM -- "$target" 2>/dev/null || true
    while kill -0 "$pid" 2>/dev/null && [ $waited -lt 150 ]; do
        sleep 0.1
        waited=$((waited + 1))
    done
    if kill -0 "$pid" 2>/dev/null; then
        echo "demo: process $pid did not end within 15 s; killing it"
        kill -KILL -- "$target" 2>/dev/null || true
    fi
    wait "$pid" 2>/dev/null || true
}

# No syslog daemon on this machine: rsyslogd serves /dev/log for the demo's duration, with a
# configuration that keeps only cloudctrl's lines, in a file of the demo's folder that the log
# view shows.
start_syslog() {
    local lines=$work/syslog/cloudctrl.log waited=0
    mkdir "$work/syslog"
    : >"$lines"
    cat >"$work/syslog/rsyslog.conf" <<EOF
global(workDirectory="$work/syslog")
module(load="imuxsock" SysSock.Name="/dev/log" SysSock.RateLimit.Interval="0")
template(name="demo" type="string"
    string="%timegenerated:12:23:date-rfc3339% syslog: %programname% %syslogseverity-text%:%msg%\\n")
if \$programname == "cloudctrl" then {
    action(type="omfile" file="$lines" template="demo")
}
EOF
    start tail -n +1 -F "$lines"
    log_view=$!
    start "$rsyslogd" -n -f "$work/syslog/rsyslog.conf" -i "$work/syslog/rsyslogd.pid"
    created_dev_log=yes
    while [ ! -S /dev/log ] && [ $waited -lt 50 ]; do
        sleep 0.1
        waited=$((waited + 1))
    done
    if [ -S /dev/log ]; then
        echo "no syslog daemon here: rsyslogd, started for the demo, writes them to $lines"
    else
        echo "demo: rsyslogd did not open /dev/log within 5 s; the service's log lines are" \
            "not shown"
    fi
}

cleanup() {
    trap - EXIT INT TERM
    set +e
    say "stopping"
    # The manager first: it calls quit() and waits for cloudctrl; then the peers, the busy
    # table (which removes its segment) and last the log view.
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        if [ "${pids[i]}" = "$log_view" ]; then
            # Time to show the lines that the service wrote while it stopped.
            sleep 0.5
            stop_job "${pids[i]}" group
        else
            stop_job "${pids[i]}"
        fi
    done
    if [ "$created_dev_log" = yes ] && [ -S /dev/log ]; then
        rm -f /dev/log
    fi
    if [ -f "$work/project.json" ]; then
        say "the project file that the database service saved"
        cat "$work/project.json"
    fi
    rm -rf "$work"
    local left=()
    for pid in "${pids[@]}"; do
        kill -0 "$pid" 2>/dev/null && left+=("$pid")
    done
    if [ ${#left[@]} -eq 0 ] && [ ! -e "$work" ]; then
        say "done: every process ended, the socket directory $work is gone"
    else
        echo "demo: still running: ${left[*]}" >&2
    fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

mkdir -p "$work/config/kelvo" "$work/sockets" "$work/bin"
# Settings of its own only: none of the machine's (/etc/xdg/kelvo/, which the packages ship),
# whose keys would fill in what the demo's files leave out.
export XDG_CONFIG_HOME=$work/config XDG_CONFIG_DIRS=$work/config
printf '[General]\nsocketDir=%s\nsocketType=%s\n' "$work/sockets" "$socket_type" \
    >"$work/config/kelvo/database.conf"
# The cloud's save goes into the demo's folder and nowhere else, as the packages' settings
# confine saves to one folder.
printf '[General]\nsaveDirectory=%s\n' "$work" >"$work/config/kelvo/cloudctrl.conf"
# The save command stops the process that pgrep finds under the diagnosis service's name. The
# demo's cloudctrl looks among the demo's own processes only, so that it never stops another
# diagnosis service on this machine.
printf '#!/bin/sh\nexec %s -P %s "$@"\n' "$(command -v pgrep)" "$$" >"$work/bin/pgrep"
chmod 700 "$work/bin/pgrep"
cat >"$work/commands" <<EOF
{ "id": 7, "type": "ping" }
{ "id": 8, "type": "saveAndShutdown", "payload": { "path": "$work/project.json" } }
EOF

say "the service's log lines"
rsyslogd=$(PATH=$PATH:/usr/sbin command -v rsyslogd || true)
if [ ! -e /dev/log ]; then
    if [ -z "$rsyslogd" ]; then
        echo "no syslog daemon here and no rsyslogd to start (package rsyslog):" \
            "the service's log lines are not shown"
    elif [ ! -w /dev ]; then
        echo "no /dev/log and no right to create it: the service's log lines are not shown"
    else
        start_syslog
    fi
elif command -v journalctl >/dev/null && journalctl -q -n 0 >/dev/null 2>&1; then
    start journalctl -f -n 0 -q -o short-precise -t cloudctrl
    echo "from the journal (journalctl -t cloudctrl)"
elif [ -r /var/log/syslog ]; then
    start bash -c 'tail -n 0 -F /var/log/syslog | grep --line-buffered cloudctrl'
    log_view=$!
    echo "from /var/log/syslog"
else
    echo "syslog goes where this machine's daemon puts it; not shown here"
fi

say "the stand-in backend in $work"
start "$tools/busytable" --watch
start "$tools/zoru_diagnosis"
start "$tools/databaseservice" --values "$work/database-values.conf"
# Two commands, two seconds apart once cloudctrl has connected; ends after both responses.
start "$tools/cloudconnector" --file "$work/commands" --delay 2000 --quit-after 2
connector=$!
sleep 1

say "the start-up manager starts cloudctrl and sends run stages 0 and 128"
start "$tools/startupmanager" "${manager_service[@]}" --stages 0,128 --stage-delay 1000 \
    --service-env "PATH=$work/bin:$PATH"
manager=$!

deadline=$((SECONDS + limit))
while kill -0 "$connector" 2>/dev/null && kill -0 "$manager" 2>/dev/null; do
    if [ $SECONDS -ge $deadline ]; then
        say "time is up ($limit s)"
        exit 0
    fi
    sleep 0.2
done
if ! kill -0 "$connector" 2>/dev/null; then
    say "both commands answered; the diagnosis service was stopped by saveAndShutdown"
    sleep 1
fi
exit 0
