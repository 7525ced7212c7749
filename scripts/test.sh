#!/usr/bin/env bash
# Installs what is needed, builds, and runs the whole test suite.
# Usage: test.sh [plain|asan|tsan|fuzz|all]   (default: plain)
# "all" is what CI runs: the three trees, then each fuzz target for FUZZ_SECONDS (30 s).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/install-deps.sh"
jobs=$(nproc)
run() {
    local dir=$1 sanitize=$2
    "$root/scripts/build.sh" "$dir" "$sanitize"
    ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 300
}
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
case "${1:-plain}" in
    plain) run "$root/build" "" ;;
    asan) run "$root/build-asan" "address;undefined" ;;
    tsan) run "$root/build-tsan" "thread" ;;
    fuzz) "$root/scripts/fuzz.sh" "${FUZZ_SECONDS:-30}" ;;
    all)
        run "$root/build" ""
        run "$root/build-asan" "address;undefined"
        run "$root/build-tsan" "thread"
        "$root/scripts/fuzz.sh" "${FUZZ_SECONDS:-30}"
        ;;
    *) echo "usage: $0 [plain|asan|tsan|fuzz|all]" >&2; exit 2 ;;
esac
