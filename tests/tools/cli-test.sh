#!/usr/bin/env bash
# Every program answers the same way: --help on standard output with status 0, --version as
# "NAME VERSION", a bad option with status 2 and "Try 'NAME --help'." on standard error.
#   cli-test.sh VERSION PROGRAM...
set -uo pipefail
version=$1
shift
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
for program in "$@"; do
    name=$(basename "$program")
    out=$("$program" --help 2>/dev/null)
    status=$?
    [ $status -eq 0 ] || fail "$name --help: status $status"
    case "$out" in
        "Usage: $name "*) ;;
        *) fail "$name --help: first line '${out%%$'\n'*}'" ;;
    esac
    out=$("$program" --version 2>/dev/null)
    [ "$out" = "$name $version" ] || fail "$name --version: '$out'"
    err=$("$program" --no-such-option 2>&1 >/dev/null)
    status=$?
    [ $status -eq 2 ] || fail "$name --no-such-option: status $status"
    case "$err" in
        *"$name: unknown option '--no-such-option'"*"Try '$name --help'."*) ;;
        *) fail "$name --no-such-option said: $err" ;;
    esac
done
[ $failures -eq 0 ] && echo PASS
exit $((failures > 0))
