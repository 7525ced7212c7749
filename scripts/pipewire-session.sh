#!/usr/bin/env bash
# A private PipeWire session: a session bus of its own (no service activation), PipeWire with a
# small configuration and WirePlumber, all inside one fresh directory that serves as the runtime
# directory and holds their state, configuration and logs, so nothing is written into the
# user's home and the user's own session is neither used nor disturbed.
#
#   pipewire-session.sh start DIR [--portal]
#       DIR must not exist or be empty. Prints `export NAME=value` lines (XDG_RUNTIME_DIR,
#       PIPEWIRE_REMOTE, DBUS_SESSION_BUS_ADDRESS) to eval. With --portal, also PipeWire's portal
#       module, xdg-permission-store with the camera permission granted to host applications,
#       and xdg-desktop-portal with its Camera portal. Exits non-zero, having stopped what it
#       started, when a part does not come up; its log is then printed on standard error.
#   pipewire-session.sh stop DIR
#       Ends everything that start began in DIR and removes DIR.
#   pipewire-session.sh stop-pipewire DIR
#   pipewire-session.sh start-pipewire DIR
#       End PipeWire and WirePlumber, as a restart of the user's PipeWire service does, and start
#       them again with the same configuration; the session bus (and the portal) stay.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
conf="$here/pipewire-session"

usage() {
    echo "usage: $0 start DIR [--portal] | stop DIR | stop-pipewire DIR | start-pipewire DIR" >&2
    exit 2
}

# The start time of a process (field 22 of /proc/PID/stat), so that stop never signals a
# process that merely reuses a recorded id.
start_time() {
    local stat
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
    stat=${stat##*) }
    set -- $stat
    echo "${20}"
}

# Whether a process runs: an exited one may linger as a zombie until whoever adopted it reaps it.
running() {
    local stat
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
    stat=${stat##*) }
    [ "${stat%% *}" != Z ]
}

# Runs a daemon in the background with its output in DIR/log/NAME.log and records it.
launch() {
    local name=$1
    shift
    "$@" >"$dir/log/$name.log" 2>&1 </dev/null &
    local pid=$!
    echo "$name $pid $(start_time "$pid" || echo 0)" >>"$dir/pids"
}

# Waits up to about five seconds for a command to succeed, while the daemon last launched runs.
wait_for() {
    local what=$1
    shift
    local last
    last=$(tail -n 1 "$dir/pids" | cut -d' ' -f2)
    for _ in $(seq 500); do
        if "$@" >/dev/null 2>&1; then
            return 0
        fi
        running "$last" || break
        sleep 0.01
    done
    echo "pipewire-session: $what did not come up" >&2
    return 1
}

has_bus_name() {
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner "string:$1" | grep 'boolean true' >/dev/null
}

# The socket file exists a moment before the daemon listens on it: ready once it answers.
pipewire_ready() {
    test -S "$dir/pipewire-0" && timeout 2 pw-cli info 0 >/dev/null
}

# WirePlumber is ready once it has published the default metadata.
session_manager_ready() {
    timeout 2 pw-cli ls Metadata | grep 'metadata.name = "default"' >/dev/null
}

# Gives each process (already sent SIGTERM) two seconds to end, then kills it.
await_end() {
    local pid
    for pid in "$@"; do
        for _ in $(seq 200); do
            running "$pid" || break
            sleep 0.01
        done
        kill -KILL "$pid" 2>/dev/null || true
    done
}

stop_session() {
    local dir=$1
    [ -f "$dir/pids" ] || return 0
    local name pid started pids=()
    # Newest first: the portal before the bus it uses, WirePlumber before PipeWire.
    while read -r name pid started; do
        if [ "$(start_time "$pid" || true)" = "$started" ]; then
            kill -TERM "$pid" 2>/dev/null || true
            pids+=("$pid")
        fi
    done < <(tac "$dir/pids")
    await_end "${pids[@]}"
    rm -f "$dir/pids"
}

# The environment that every daemon of the session in $dir runs in.
session_environment() {
    export XDG_RUNTIME_DIR="$dir"
    export XDG_STATE_HOME="$dir/state" XDG_CONFIG_HOME="$dir/config" XDG_DATA_HOME="$dir/data"
    export XDG_CACHE_HOME="$dir/cache"
    export DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/bus"
    export PIPEWIRE_REMOTE="$dir/pipewire-0"
    unset PIPEWIRE_CORE PIPEWIRE_CONFIG_NAME PIPEWIRE_CONFIG_PREFIX WIREPLUMBER_CONFIG_DIR
    unset DISPLAY WAYLAND_DISPLAY
}

start_pipewire() {
    PIPEWIRE_CONFIG_DIR="$dir/config/pipewire" launch pipewire pipewire
    wait_for "PipeWire" pipewire_ready
    launch wireplumber wireplumber
    wait_for "WirePlumber" session_manager_ready
}

# Ends the session's WirePlumber and PipeWire, in that order, and forgets them.
stop_pipewire() {
    local name pid started kept=() stopped=()
    while read -r name pid started; do
        if [ "$name" = pipewire ] || [ "$name" = wireplumber ]; then
            if [ "$(start_time "$pid" || true)" = "$started" ]; then
                kill -TERM "$pid" 2>/dev/null || true
                stopped+=("$pid")
            fi
        else
            kept+=("$name $pid $started")
        fi
    done < <(tac "$dir/pids")
    await_end "${stopped[@]}"
    # Oldest first again.
    printf '%s\n' "${kept[@]}" | tac >"$dir/pids"
}

start_session() {
    local portal=$1
    if [ -e "$dir" ] && [ -n "$(ls -A "$dir")" ]; then
        echo "pipewire-session: $dir is not empty" >&2
        exit 2
    fi
    mkdir -p "$dir"
    chmod 700 "$dir"
    dir=$(cd "$dir" && pwd)
    mkdir -p "$dir/log" "$dir/state" "$dir/data" "$dir/cache" "$dir/config/pipewire" \
        "$dir/config/wireplumber"
    trap 'status=$?; if [ $status -ne 0 ]; then tail -n 20 "$dir"/log/*.log >&2 || true; stop_session "$dir"; fi' EXIT

    # The configuration is assembled from the repository's files: PipeWire reads only this
    # directory; WirePlumber reads this one first, so its files replace those of the same name.
    cp "$conf/pipewire.conf" "$dir/config/pipewire/"
    if [ "$portal" = yes ]; then
        mkdir -p "$dir/config/pipewire/pipewire.conf.d"
        cp "$conf/pipewire.conf.d/portal.conf" "$dir/config/pipewire/pipewire.conf.d/"
    fi
    cp -r "$conf/wireplumber/." "$dir/config/wireplumber/"

    session_environment

    launch dbus dbus-daemon --nofork --nopidfile --nosyslog \
        --config-file="$conf/dbus-session.conf" --address="$DBUS_SESSION_BUS_ADDRESS"
    wait_for "the session bus" has_bus_name org.freedesktop.DBus

    if [ "$portal" = yes ]; then
        launch permission-store /usr/libexec/xdg-permission-store --replace
        wait_for "xdg-permission-store" has_bus_name org.freedesktop.impl.portal.PermissionStore
        # Host applications (app id "") may use the camera without being asked.
        dbus-send --session --print-reply --dest=org.freedesktop.impl.portal.PermissionStore \
            /org/freedesktop/impl/portal/PermissionStore \
            org.freedesktop.impl.portal.PermissionStore.SetPermission \
            string:devices boolean:true string:camera string: array:string:yes >/dev/null
    fi

    start_pipewire

    if [ "$portal" = yes ]; then
        XDG_DESKTOP_PORTAL_DIR="$conf/portals" XDG_CURRENT_DESKTOP=travenly-session \
            launch desktop-portal /usr/libexec/xdg-desktop-portal --replace
        wait_for "xdg-desktop-portal" has_bus_name org.freedesktop.portal.Desktop
    fi
    trap - EXIT

    printf 'export XDG_RUNTIME_DIR=%q\n' "$XDG_RUNTIME_DIR"
    printf 'export PIPEWIRE_REMOTE=%q\n' "$PIPEWIRE_REMOTE"
    printf 'export DBUS_SESSION_BUS_ADDRESS=%q\n' "$DBUS_SESSION_BUS_ADDRESS"
}

[ $# -ge 2 ] || usage
command=$1
dir=$2
shift 2
case "$command" in
    start)
        portal=no
        for option in "$@"; do
            case "$option" in
                --portal) portal=yes ;;
                *) usage ;;
            esac
        done
        start_session "$portal"
        ;;
    stop)
        [ $# -eq 0 ] || usage
        [ -d "$dir" ] || exit 0
        stop_session "$dir"
        rm -rf "$dir"
        ;;
    stop-pipewire | start-pipewire)
        [ $# -eq 0 ] || usage
        [ -f "$dir/pids" ] || {
            echo "pipewire-session: no session runs in $dir" >&2
            exit 2
        }
        dir=$(cd "$dir" && pwd)
        if [ "$command" = stop-pipewire ]; then
            stop_pipewire
        else
            session_environment
            start_pipewire
        fi
        ;;
    *) usage ;;
esac
