#!/usr/bin/env bash
# Builds the fuzz tree (clang, libFuzzer, AddressSanitizer + UBSan) and runs every fuzz target
# for SECONDS each (default: an hour), starting from its seed corpus in tests/fuzz/corpus.
# Usage: fuzz.sh [SECONDS] [BUILD_DIR]
# Fails on the first target that finds a crash, a leak or undefined behaviour; the input that
# did it is kept in BUILD_DIR/artifacts. What each target found new stays in BUILD_DIR/corpus
# (the repository's seeds are never written).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${1:-3600}
dir=${2:-"$root/build-fuzz"}
CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1" \
    -DTRAVENLY_BUILD_FUZZ=ON -DTRAVENLY_BUILD_TESTS=OFF -DTRAVENLY_BUILD_BENCH=OFF
cmake --build "$dir" -j "$(nproc)"
mkdir -p "$dir/artifacts" "$dir/corpus"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
while read -r name program seeds; do
    [ -n "$name" ] || continue
    work="$dir/corpus/$name"
    mkdir -p "$work"
    echo "== $name: ${seconds} s"
    status=0
    "$program" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=4096 -print_final_stats=1 \
        -artifact_prefix="$dir/artifacts/$name-" "$work" "$seeds" </dev/null >"$dir/$name.log" 2>&1 ||
        status=$?
    grep -E '(DONE|stat::number_of_executed_units|ERROR|SUMMARY|Test unit written)' \
        "$dir/$name.log" || true
    if [ "$status" -ne 0 ]; then
        echo "$name failed (status $status); see $dir/$name.log" >&2
        exit 1
    fi
done <"$dir/fuzz-targets.txt"
