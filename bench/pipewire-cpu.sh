#!/usr/bin/env bash
# CPU of the extension showing the card to one NV12 consumer, against the stock GStreamer
# placeholder camera (videotestsrc pattern=ball ! textoverlay ! pipewiresink, BGRA 720p30) read
# by the same kind of consumer, in the same run, on a private PipeWire.
# Usage: pipewire-cpu.sh BUILD_DIR [SECONDS]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:?usage: pipewire-cpu.sh BUILD_DIR [SECONDS]}" && pwd)
seconds=${2:-10}
consumer="$build/tests/pipewire/travenly-pw-test-consumer"
dir=$(mktemp -d)
export XDG_RUNTIME_DIR="$dir" PIPEWIRE_RUNTIME_DIR="$dir" XDG_STATE_HOME="$dir/state"
unset PIPEWIRE_REMOTE DBUS_SESSION_BUS_ADDRESS
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$dir"
}
trap cleanup EXIT

pipewire -c "$root/tests/pipewire/pipewire-test.conf" >"$dir/pipewire.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -S "$dir/pipewire-0" ] && break; sleep 0.02; done

ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# Percent of one core the process used over the run, with one consumer reading NODE in FORMAT.
measure() {
    local pid=$1 node=$2 format=$3
    timeout $((seconds + 5)) "$consumer" --target "$node" --format "$format" \
        --seconds $((seconds + 2)) >"$dir/$node.txt" &
    local reader=$!
    sleep 1
    local before after
    before=$(ticks "$pid")
    sleep "$seconds"
    after=$(ticks "$pid")
    wait "$reader" || true
    echo "$(awk -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" -v s="$seconds" \
        'BEGIN { printf "%.2f", 100 * t / hz / s }')% of one core" \
        "($(grep '^fps' "$dir/$node.txt" | cut -d' ' -f2) fps to the consumer)"
}

"$build/provider/travenly-cam-extension" >"$dir/extension.log" 2>&1 &
extension=$!
pids+=($extension)
sleep 0.5
echo "travenly-cam-extension, card to one NV12 consumer: $(measure $extension travenly-cam-output NV12)"
kill "$extension"

gst-launch-1.0 -q videotestsrc is-live=true pattern=ball ! \
    video/x-raw,format=BGRA,width=1280,height=720,framerate=30/1 ! \
    textoverlay text="Open Travenly Cam to start your video" ! \
    pipewiresink stream-properties="props,node.name=stock-placeholder,media.class=Video/Source" \
    >"$dir/gst.log" 2>&1 &
gst=$!
pids+=($gst)
sleep 1
echo "GStreamer placeholder camera, BGRA to one consumer: $(measure $gst stock-placeholder BGRA)"
