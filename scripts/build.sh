#!/usr/bin/env bash
# Configures and builds one tree from its preset in CMakePresets.json, as CI does.
# Usage: build.sh [plain|asan|tsan|clang|run] [BUILD_DIR]   (default: plain, in the preset's tree)
#    or: build.sh BUILD_DIR [SANITIZERS]          (SANITIZERS empty, "address;undefined" or "thread")
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=${TRAVENLY_BUILD_JOBS:-$(nproc)}
case "${1:-plain}" in
    plain|asan|tsan|clang|run) preset=${1:-plain}; dir=${2:-} ;;
    *)
        dir=$1
        case "${2:-}" in
            "") preset=plain ;;
            "address;undefined") preset=asan ;;
            thread) preset=tsan ;;
            *) echo "unknown sanitizers: $2" >&2; exit 2 ;;
        esac
        ;;
esac
cd "$root"
if [ -n "$dir" ]; then
    cmake --preset "$preset" -B "$dir"
    cmake --build "$dir" -j "$jobs"
else
    cmake --preset "$preset"
    cmake --build --preset "$preset" -j "$jobs"
fi
