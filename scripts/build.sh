#!/usr/bin/env bash
# Configures and builds one tree. Usage: build.sh BUILD_DIR [SANITIZERS]
# SANITIZERS is empty, "address;undefined" or "thread".
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dir=${1:-"$root/build"}
sanitize=${2:-}
jobs=$(nproc)
if [ -n "$sanitize" ]; then
    # Sanitizer trees keep assertions on, so checks such as "runs on the device queue" run too,
    # line tables for the reports' stacks, and -O1, which the sanitizers are made for and which
    # builds much faster (the frame kernels set their own optimisation).
    extra=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DTRAVENLY_BUILD_BENCH=OFF)
else
    # No debug information: the tree is for tests and measurements, and builds much faster.
    extra=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG")
fi
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRAVENLY_WERROR=ON \
    -DTRAVENLY_SANITIZE="$sanitize" "${extra[@]}"
cmake --build "$dir" -j "$jobs"
