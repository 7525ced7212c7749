#!/usr/bin/env bash
# Installs what is needed, builds, and runs the whole test suite.
# Usage: test.sh [plain|asan|tsan|fuzz|all]   (default: plain)
# "all" is what CI runs: the three trees, then each fuzz target for FUZZ_SECONDS (30 s).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/install-deps.sh"
jobs=$(nproc)
# Each tree is a preset of CMakePresets.json: its configuration, and its sanitizers' options.
run() {
    local preset=$1
    "$root/scripts/build.sh" "$preset"
    (cd "$root" && ctest --preset "$preset" -j "$jobs")
}
case "${1:-plain}" in
    plain|asan|tsan) run "${1:-plain}" ;;
    fuzz) "$root/scripts/fuzz.sh" "${FUZZ_SECONDS:-30}" ;;
    all)
        run plain
        run asan
        run tsan
        "$root/scripts/fuzz.sh" "${FUZZ_SECONDS:-30}"
        ;;
    *) echo "usage: $0 [plain|asan|tsan|fuzz|all]" >&2; exit 2 ;;
esac
