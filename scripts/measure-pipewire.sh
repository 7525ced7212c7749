#!/usr/bin/env bash
# Measures the camera on PipeWire, on a private PipeWire session (PipeWire, WirePlumber and a
# session bus of its own, scripts/pipewire-session.sh), so the figures do not depend on what the
# user's session runs:
#
#   start-up   how soon both nodes are ready after the extension's process starts: each node's
#              arrival in the registry and the moment both have left "creating", over RUNS
#              starts (minimum, median, maximum)
#   latency    an app frame's way through the camera: from the producer's queue (pipewiresink,
#              with a host time stamped into each frame as it is queued) to a consumer of the
#              output, for FRAMES frames with a driving producer (mode=provide, linked by the
#              extension) and then with pipewiresink's default mode (linked by WirePlumber)
#
# Usage: measure-pipewire.sh [BUILD_DIR] [startup|latency|all] [--runs N] [--frames N]
#        (defaults: the plain tree, all, 50 runs, 1200 frames). Needs the plain tree: the
#        stamp is preloaded into gst-launch-1.0, which is built without the sanitizers.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build"
what=all
runs=50
frames=1200
while [ $# -gt 0 ]; do
    case "$1" in
        startup | latency | all) what=$1 ;;
        --runs) runs=${2:?}; shift ;;
        --frames) frames=${2:?}; shift ;;
        -*) echo "usage: $0 [BUILD_DIR] [startup|latency|all] [--runs N] [--frames N]" >&2; exit 2 ;;
        *) build=$(cd "$1" && pwd) ;;
    esac
    shift
done
extension="$build/provider/travenly-cam-extension"
probe="$build/tests/backends/pipewire/travenly-pw-startup-probe"
consumer="$build/tests/backends/pipewire/travenly-pw-test-consumer"
stamp="$build/tests/backends/pipewire/libtravenly_queue_stamp.so"
for program in "$extension" "$probe" "$consumer"; do
    [ -x "$program" ] || { echo "measure-pipewire: $program is not built" >&2; exit 2; }
done

session=$(mktemp -d "${TMPDIR:-/tmp}/travenly-measure-XXXXXX")
pids=()
stop_all() {
    for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    "$root/scripts/pipewire-session.sh" stop "$session" || true
}
trap stop_all EXIT
eval "$("$root/scripts/pipewire-session.sh" start "$session")"
echo "PipeWire $(pipewire --version | sed -n 's/.*libpipewire \([0-9.]*\).*/\1/p' | head -n 1)," \
    "private session with WirePlumber," \
    "$(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"

if [ "$what" != latency ]; then
    echo
    echo "Start-up: process start to both nodes ready, $runs starts (ms)"
    "$probe" --runs "$runs" "$extension" >"$session/startup.txt" 2>"$session/startup.log" || true
    grep -v '^run ' "$session/startup.txt" | sed 's/^/  /'
fi

[ "$what" = startup ] && exit 0
[ -e "$stamp" ] || { echo "measure-pipewire: $stamp is missing (plain tree only)" >&2; exit 2; }

"$extension" >"$session/extension.log" 2>&1 </dev/null &
extension_pid=$!
pids+=("$extension_pid")
for _ in $(seq 100); do
    pw-cli ls Node 2>/dev/null | grep -q 'node.name = "travenly-cam-input"' && break
    sleep 0.05
done

# The consumer reads for this long; the producer starts a second after it.
seconds=$(((frames + 29) / 30 + 3))
echo
echo "Latency: producer's queue to the consumer's receipt, ~$frames app frames each (ms)"
for mode in provide default; do
    timeout $((seconds + 10)) "$consumer" --stamp --format BGRA --seconds "$seconds" \
        --name "measure-$mode" >"$session/consumer-$mode.txt" &
    reader=$!
    sleep 1
    LD_PRELOAD="$stamp" timeout $((seconds + 10)) gst-launch-1.0 -q videotestsrc is-live=true \
        pattern=solid-color foreground-color=0xffc83c1e ! \
        video/x-raw,format=BGRA,width=1280,height=720,framerate=30/1 ! \
        pipewiresink mode=$mode target-object=travenly-cam-input \
        stream-properties="props,node.name=measure-producer-$mode" \
        >"$session/producer-$mode.log" 2>&1 &
    producer=$!
    pids+=("$producer")
    wait "$reader" || true
    kill -TERM "$producer" 2>/dev/null || true
    wait "$producer" 2>/dev/null || true
    report="$session/consumer-$mode.txt"
    value() { sed -n "s/^$1 //p" "$report"; }
    ms() { awk -v us="$(value "$1")" 'BEGIN { printf "%.2f", us / 1000 }'; }
    echo "  pipewiresink mode=$mode: median $(ms latency-median-us), p99 $(ms latency-p99-us)," \
        "max $(ms latency-max-us) over $(value latency-samples) app frames" \
        "($(value frames) frames at $(value fps) fps)"
    sleep 1
done
