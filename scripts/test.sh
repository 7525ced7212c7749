#!/usr/bin/env bash
# Installs what is needed, builds, and runs the whole test suite.
# Usage: test.sh [plain|asan|tsan|clang|fuzz|package|all]   (default: plain)
# "all" is what CI runs: the three trees, the clang tree that checks the thread rules (built
# only), then each fuzz target for FUZZ_SECONDS (30 s), then the Debian package (built, checked,
# and on CI installed, used and purged).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/install-deps.sh" test
jobs=$(nproc)
# Each tree is a preset of CMakePresets.json: its configuration, and its sanitizers' options.
run() {
    local preset=$1
    "$root/scripts/build.sh" "$preset"
    (cd "$root" && ctest --preset "$preset" -j "$jobs")
}
# The package test reads the camera with the plain tree's test consumer.
package() {
    "$root/scripts/build.sh" plain
    bash "$root/tests/packaging/package-test.sh" "$root/build/tests/backends/pipewire/travenly-pw-test-consumer"
}
case "${1:-plain}" in
    plain|asan|tsan) run "${1:-plain}" ;;
    clang) "$root/scripts/build.sh" clang ;;
    fuzz) "$root/scripts/fuzz.sh" "${FUZZ_SECONDS:-30}" ;;
    package) package ;;
    all)
        run plain
        run asan
        run tsan
        "$root/scripts/build.sh" clang
        "$root/scripts/fuzz.sh" "${FUZZ_SECONDS:-30}"
        package
        ;;
    *) echo "usage: $0 [plain|asan|tsan|clang|fuzz|package|all]" >&2; exit 2 ;;
esac
