#!/bin/sh
# Checks of the user unit.
#   check-unit.sh install <cmake> <build dir> <yes|no>
#       a staged install holds the unit naming the installed binary (and the binary, if yes)
#   check-unit.sh verify <unit file>            systemd-analyze accepts the unit (77: not installed)
set -eu
mode=$1
shift

case "$mode" in
install)
    cmake=$1 build=$2 binary=$3
    stage=$(mktemp -d)
    trap 'rm -rf "$stage"' EXIT
    "$cmake" --install "$build" --prefix "$stage/prefix" >/dev/null
    unit="$stage/prefix/lib/systemd/user/travenly-cam.service"
    [ -f "$unit" ] || { echo "no unit at $unit"; exit 1; }
    grep -qx "ExecStart=$stage/prefix/libexec/travenly-cam/travenly-cam-extension" "$unit" ||
        { echo "ExecStart does not name the installed binary:"; grep '^ExecStart' "$unit"; exit 1; }
    if [ "$binary" = yes ] && [ ! -x "$stage/prefix/libexec/travenly-cam/travenly-cam-extension" ]; then
        echo "the extension was not installed"
        exit 1
    fi
    ;;
verify)
    unit=$1
    command -v systemd-analyze >/dev/null 2>&1 || { echo "systemd-analyze is not installed"; exit 77; }
    runtime=$(mktemp -d)
    trap 'rm -rf "$runtime"' EXIT
    # A user manager of its own for the check, so that it needs no session.
    out=$(XDG_RUNTIME_DIR=$runtime systemd-analyze --user verify --man=no "$unit" 2>&1) ||
        { echo "$out"; exit 1; }
    # Warnings (unknown keys, bad values) leave the status at 0; any line about the unit fails.
    if printf '%s\n' "$out" | grep -q 'travenly-cam'; then
        echo "$out"
        exit 1
    fi
    ;;
*)
    echo "unknown mode $mode"
    exit 2
    ;;
esac
