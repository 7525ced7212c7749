#!/usr/bin/env bash
# The private PipeWire session, as the run command and the application tests use it.
#   check-pipewire-session.sh SCRIPT plain|portal
# plain: start prints the three exports and nothing else, PipeWire and WirePlumber answer there,
# a second start on the same directory is refused, and stop ends every daemon and removes the
# directory; the home directory is never written. portal: the Camera portal is exported and the
# camera is granted to applications outside a sandbox. Exits 77 when a daemon is not installed.
set -euo pipefail
script=$1
mode=$2

programs=(dbus-daemon pipewire wireplumber pw-cli dbus-send)
[ "$mode" = portal ] && programs+=(/usr/libexec/xdg-desktop-portal /usr/libexec/xdg-permission-store)
for program in "${programs[@]}"; do
    command -v "$program" >/dev/null 2>&1 || { echo "not installed: $program"; exit 77; }
done

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

work=$(mktemp -d "${TMPDIR:-/tmp}/travenly-session-check-XXXXXX")
dir="$work/session"
trap 'bash "$script" stop "$dir" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
mkdir "$work/home"
# The caller's own session must not leak in: a home to watch, no runtime directory or bus.
export HOME="$work/home"
unset XDG_RUNTIME_DIR PIPEWIRE_REMOTE DBUS_SESSION_BUS_ADDRESS XDG_CONFIG_HOME XDG_STATE_HOME \
    XDG_DATA_HOME XDG_CACHE_HOME

options=()
[ "$mode" = portal ] && options=(--portal)
printed=$(bash "$script" start "$dir" "${options[@]}") || fail "start failed"
[ "$(grep -c '^export ' <<<"$printed")" -eq 3 ] && [ "$(wc -l <<<"$printed")" -eq 3 ] ||
    fail "start printed more or less than three exports: $printed"
eval "$printed"
[ "$XDG_RUNTIME_DIR" = "$dir" ] || fail "the runtime directory is $XDG_RUNTIME_DIR, not $dir"

timeout 5 pw-cli ls Client | grep 'application.name = "WirePlumber"' >/dev/null ||
    fail "WirePlumber is not connected to the private PipeWire"
if bash "$script" start "$dir" >/dev/null 2>&1; then
    fail "a second start on the same directory was accepted"
fi

if [ "$mode" = portal ]; then
    dbus-send --session --print-reply --dest=org.freedesktop.portal.Desktop \
        /org/freedesktop/portal/desktop org.freedesktop.DBus.Introspectable.Introspect |
        grep 'org.freedesktop.portal.Camera' >/dev/null || fail "the Camera portal is not exported"
    dbus-send --session --print-reply --dest=org.freedesktop.impl.portal.PermissionStore \
        /org/freedesktop/impl/portal/PermissionStore \
        org.freedesktop.impl.portal.PermissionStore.Lookup string:devices string:camera |
        grep -A3 'string ""' | grep 'string "yes"' >/dev/null ||
        fail "the camera is not granted to applications outside a sandbox"
    timeout 5 pw-cli ls Module | grep 'libpipewire-module-portal' >/dev/null ||
        fail "PipeWire has no portal module"
fi

pids=$(cut -d' ' -f2 "$dir/pids")
bash "$script" stop "$dir" || fail "stop failed"
[ ! -e "$dir" ] || fail "stop left $dir"
for pid in $pids; do
    state=$(sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null | cut -d' ' -f1) || continue
    [ "$state" = Z ] || fail "process $pid outlived stop"
done
[ -z "$(ls -A "$work/home")" ] || fail "the session wrote into the home directory: $(ls -A "$work/home")"
echo PASS
