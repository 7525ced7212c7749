#!/usr/bin/env bash
# The camera's unit under a real systemd user manager, as a desktop user runs it: PipeWire from
# Debian's socket-activated units, the camera started, read, restarted with PipeWire and stopped.
#
#   user-manager-test.sh EXTENSION CONSUMER UNIT_TEMPLATE
#   user-manager-test.sh --installed CONSUMER
#       The unit the package installed, enabled for every user: the camera must come up with the
#       user's manager, with no step of the user's.
#
# Needs root, to make the user and the manager's place; exits 77 (skipped) where it cannot. The
# machine is left as it was: a user of its own (removed after), its runtime directory, the
# cgroups delegated to its manager (removed after), and the marker that tells the manager it runs
# on systemd (/run/systemd/system), made only inside a private mount namespace.
set -euo pipefail
installed=
if [ "$1" = --installed ]; then
    installed=yes
    consumer=$2
else
    extension=$1
    consumer=$2
    template=$3
fi

skip() {
    echo "SKIP: $*"
    exit 77
}
fail() {
    echo "FAIL: $*"
    exit 1
}

[ "$(id -u)" -eq 0 ] || skip "needs root to make a user and its manager"
[ -x /lib/systemd/systemd ] || skip "no systemd"
[ -f /usr/lib/systemd/user/pipewire.service ] || skip "no PipeWire user unit"
command -v setpriv >/dev/null && command -v unshare >/dev/null || skip "no setpriv or unshare"
# Where systemd runs the machine, its own user managers are the real thing; this test makes one
# by hand only where it does not.
[ ! -d /run/systemd/system ] || skip "systemd runs this machine: use a real login"
unified=/sys/fs/cgroup/unified
named=/sys/fs/cgroup/systemd
if [ "$(stat -fc %T /sys/fs/cgroup)" = cgroup2fs ]; then
    unified=/sys/fs/cgroup
    named=
fi
[ -w "$unified" ] || skip "the cgroup tree cannot be written here"

user=travenly-um-$$
useradd -m -s /bin/sh "$user" || skip "useradd failed"
uid=$(id -u "$user")
home=$(getent passwd "$user" | cut -d: -f6)
runtime=/run/user/$uid
slice=user.slice/user-$uid.slice
cgroup_dirs=()
manager_pid=

# Depth first: a cgroup goes only once its children have.
remove_cgroup() {
    local dir=$1
    [ -d "$dir" ] || return 0
    find "$dir" -depth -type d -exec rmdir {} \; 2>/dev/null || true
}

cleanup() {
    set +e
    if [ -n "$manager_pid" ]; then
        kill -TERM "$manager_pid" 2>/dev/null
        for _ in $(seq 50); do kill -0 "$manager_pid" 2>/dev/null || break; sleep 0.1; done
    fi
    pkill -KILL -u "$uid" 2>/dev/null
    for _ in $(seq 50); do pgrep -u "$uid" >/dev/null || break; sleep 0.1; done
    for dir in "${cgroup_dirs[@]}"; do
        remove_cgroup "$dir"
        rmdir "$(dirname "$dir")" "$(dirname "$(dirname "$dir")")" 2>/dev/null
    done
    rm -rf "$runtime"
    userdel -r "$user" 2>/dev/null
}
trap cleanup EXIT

# The unit's sandbox is a user namespace of its own: where users may make none, it cannot run.
setpriv --reuid "$uid" --regid "$uid" --init-groups unshare -U true 2>/dev/null ||
    skip "users cannot make user namespaces here (PrivateUsers= needs them)"

install -d -m 0700 -o "$uid" -g "$uid" "$runtime"
for tree in "$unified" $named; do
    dir=$tree/$slice/user@$uid.service
    mkdir -p "$dir"
    chown -R "$uid:$uid" "$dir"
    cgroup_dirs+=("$dir")
done

# The programs where the unit's sandbox lets the user reach them: /tmp is its own, home is not.
bin=$home/bin
install -d -o "$uid" -g "$uid" "$bin" "$home/.config/systemd/user/travenly-cam.service.d"
install -m 0755 -o "$uid" -g "$uid" "$consumer" "$bin/travenly-pw-test-consumer"
if [ -z "$installed" ]; then
    install -m 0755 -o "$uid" -g "$uid" "$extension" "$bin/travenly-cam-extension"
    unit=$home/.config/systemd/user/travenly-cam.service
    sed "s|@TRAVENLY_EXTENSION_PATH@|$bin/travenly-cam-extension|" "$template" >"$unit"
fi
# No journal runs here: the unit's output goes to a file instead, all else as shipped.
log=$home/extension.log
printf '[Service]\nStandardOutput=append:%s\nStandardError=inherit\n' "$log" \
    >"$home/.config/systemd/user/travenly-cam.service.d/log.conf"
chown -R "$uid:$uid" "$home/.config"
install -m 0600 -o "$uid" -g "$uid" /dev/null "$log"

# The manager, inside a mount namespace of its own where /run/systemd/system exists.
manager_log=$home/manager.log
unshare -m --propagation private bash -c '
    set -e
    # Writable by all, as tmpfs comes (1777): the manager makes what its sandboxes mount over
    # hidden paths in here, and without it PrivateUsers= with ProtectSystem= fails (226).
    mount -t tmpfs tmpfs /run/systemd
    mkdir /run/systemd/system
    for dir in '"${cgroup_dirs[*]}"'; do echo $$ >"$dir/cgroup.procs"; done
    exec setpriv --reuid '"$uid"' --regid '"$uid"' --init-groups env -i HOME='"$home"' \
        USER='"$user"' LOGNAME='"$user"' PATH=/usr/bin:/bin XDG_RUNTIME_DIR='"$runtime"' \
        DBUS_SESSION_BUS_ADDRESS=unix:path='"$runtime"'/bus /lib/systemd/systemd --user
' >"$manager_log" 2>&1 &
manager_pid=$!

# Runs a command as the user, in the user's session.
as_user() {
    setpriv --reuid "$uid" --regid "$uid" --init-groups env -i HOME="$home" USER="$user" \
        PATH=/usr/bin:/bin XDG_RUNTIME_DIR="$runtime" \
        DBUS_SESSION_BUS_ADDRESS="unix:path=$runtime/bus" "$@"
}
property() {
    as_user systemctl --user show -p "$1" --value travenly-cam.service
}
nodes() {
    as_user timeout 5 pw-cli ls Node 2>/dev/null | grep -c 'node.name = "travenly-cam-' || true
}
frames() {
    as_user timeout 15 "$bin/travenly-pw-test-consumer" --format BGRA --seconds "$1" |
        sed -n 's/^frames //p'
}

# Up once it has started its default target (is-system-running says "offline" outside the
# manager's namespace, where /run/systemd/system is missing).
up=
for _ in $(seq 100); do
    case "$(as_user systemctl --user show -p SystemState --value 2>/dev/null)" in
        running | degraded)
            up=yes
            break
            ;;
    esac
    kill -0 "$manager_pid" 2>/dev/null || break
    sleep 0.1
done
[ -n "$up" ] || {
    cat "$manager_log"
    skip "the user manager did not come up here"
}

if [ -n "$installed" ]; then
    # Enabled for every user by the package: up with the manager's default target.
    for _ in $(seq 50); do
        [ "$(property ActiveState)" = active ] && break
        sleep 0.1
    done
    [ "$(property UnitFileState)" = enabled ] || fail "the installed unit is $(property UnitFileState)"
else
    # Enabled and started as docs/linux-services.md says. Type=notify: start returns once the
    # camera said it is ready, so its nodes are there already.
    as_user systemctl --user enable --now travenly-cam.service ||
        fail "the unit did not start: $(as_user systemctl --user status travenly-cam --no-pager; cat "$log")"
fi
[ "$(property ActiveState)" = active ] || fail "not active after start"
[ "$(nodes)" -eq 2 ] || fail "active, but its nodes are not both there"
first_pid=$(property MainPID)
# The sandbox holds: a user namespace of its own, no new privileges, a mount namespace of its own.
[ "$(wc -l <"/proc/$first_pid/uid_map")" -eq 1 ] || fail "PrivateUsers did not hold"
grep -q 'NoNewPrivs:[[:space:]]*1' "/proc/$first_pid/status" || fail "NoNewPrivileges did not hold"
[ "$(readlink "/proc/$first_pid/ns/mnt")" != "$(readlink "/proc/$manager_pid/ns/mnt")" ] ||
    fail "no mount namespace of its own"

read=$(frames 2)
[ "${read:-0}" -ge 40 ] || fail "a consumer read ${read:-0} frames in 2 s"
echo "consumer: $read frames in 2 s"

# PipeWire restarted: the camera is stopped first and started again, and that is no failure.
as_user systemctl --user restart pipewire.service || fail "PipeWire did not restart"
for _ in $(seq 50); do
    [ "$(property ActiveState)" = active ] && [ "$(property MainPID)" != "$first_pid" ] &&
        [ "$(nodes)" -eq 2 ] && break
    sleep 0.1
done
[ "$(property ActiveState)" = active ] || fail "not active after PipeWire restarted"
[ "$(property MainPID)" != "$first_pid" ] || fail "not restarted with PipeWire"
[ "$(property NRestarts)" -eq 0 ] || fail "restarted as a failure ($(property NRestarts) restarts)"
[ "$(property Result)" = success ] || fail "result $(property Result)"
read=$(frames 1)
[ "${read:-0}" -ge 20 ] || fail "after the restart a consumer read ${read:-0} frames in 1 s"
echo "after PipeWire restarted: $read frames in 1 s"

as_user systemctl --user stop travenly-cam.service || fail "the unit did not stop"
[ "$(property ActiveState)" = inactive ] || fail "still $(property ActiveState) after stop"
[ "$(property Result)" = success ] || fail "stopped with result $(property Result)"
[ "$(nodes)" -eq 0 ] || fail "nodes left after stop"
stops=$(grep -c 'Travenly Cam extension stopping (SIGTERM)' "$log" || true)
[ "$stops" -eq 2 ] || fail "$stops stop lines, not 2: $(cat "$log")"
! grep -q Sanitizer "$log" || fail "the sanitizers reported: $(cat "$log")"
! grep 'error \[' "$log" || fail "errors logged"
echo "PASS"
