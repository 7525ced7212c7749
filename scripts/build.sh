#!/usr/bin/env bash
# Configures and builds one tree. Usage: build.sh BUILD_DIR [SANITIZERS]
# SANITIZERS is empty, "address;undefined" or "thread".
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dir=${1:-"$root/build"}
sanitize=${2:-}
jobs=$(nproc)
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRAVENLY_WERROR=ON \
    -DTRAVENLY_SANITIZE="$sanitize" -DTRAVENLY_BUILD_BENCH="$([ -z "$sanitize" ] && echo ON || echo OFF)"
cmake --build "$dir" -j "$jobs"
