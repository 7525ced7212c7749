#!/usr/bin/env bash
# The extension's cost on PipeWire: its share of one core over SECONDS (default 10) in each
# case below, its context switches per frame sent and its resident and proportional memory,
# with the floor camera (bench/FloorCamera.cpp: the least a PipeWire camera can do, in each
# format; and, redrawing, the least a camera whose every pixel changes each frame can do) and
# the stock GStreamer placeholder camera (videotestsrc pattern=ball ! textoverlay !
# pipewiresink, BGRA 720p30) measured in the same run, each case's ratio to them, and the frames
# a second each consumer received (a case under 29.5 is a failure, not a figure), all on a private
# PipeWire session (scripts/pipewire-session.sh) that is stopped at the end. The cases run in
# ROUNDS alternating rounds (default 3), each round every case once; a share, a switch count and
# a rate are the median of the rounds', and a ratio is the median of the rounds' ratios.
#
#   card to one NV12 consumer, card to one BGRA consumer, card to two NV12 consumers,
#   app frames relayed to one BGRA consumer and to one NV12 consumer (a GStreamer producer
#   feeds the input node as the companion app does), resident memory over the relaying
#
# and the floor camera with its timer on PipeWire's data thread (--data-thread: the fewest
# wakes a driving camera can have) and relaying the same feed (--relay: the least a relaying
# camera can do; with --device-queue, the least one whose frames go through a thread that owns
# its state, with a 90 Hz consume timer there), against which the relaying cases are also given.
#
# Pin everything for steady figures: `taskset -c 14,15 scripts/measure-cpu.sh build`.
# RSS_SECONDS=600 also relays for that long and prints the resident memory each minute.
# Usage: measure-cpu.sh [BUILD_DIR] [SECONDS]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
seconds=${2:-10}
rounds=${ROUNDS:-3}
rss_seconds=${RSS_SECONDS:-0}
extension_bin="$build/provider/travenly-cam-extension"
consumer_bin="$build/tests/backends/pipewire/travenly-pw-test-consumer"
floor_bin="$build/bench/travenly-floor-camera"
for program in "$extension_bin" "$consumer_bin" "$floor_bin"; do
    [ -x "$program" ] || { echo "measure-cpu: $program is not built" >&2; exit 2; }
done

session=$(mktemp -d)
rmdir "$session"
eval "$("$root/scripts/pipewire-session.sh" start "$session")"
log="$session/measure"
mkdir -p "$log"
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    "$root/scripts/pipewire-session.sh" stop "$session"
}
trap cleanup EXIT

# Resident memory in MB, split: private (the heap and stacks), files (the libraries, fonts and
# locale data mapped) and shared (the frame buffers PipeWire shares).
rss_mb() {
    awk '/^VmRSS/ {r = $2} /^RssAnon/ {a = $2} /^RssFile/ {f = $2} /^RssShmem/ {s = $2}
        END {printf "%.1f MB (%.1f private, %.1f files, %.1f shared)", r / 1024, a / 1024, f / 1024, s / 1024}' \
        "/proc/$1/status"
}
# Proportional memory in MB: the shared pages counted in part.
pss_mb() { awk '/^Pss:/ {printf "%.1f", $2 / 1024}' "/proc/$1/smaps_rollup"; }
# Context switches of all of PID's threads so far.
switches() {
    cat /proc/"$1"/task/*/status 2>/dev/null |
        awk '/^(non)?voluntary_ctxt_switches/ {n += $2} END {print n + 0}'
}
# CPU time of all of PID's threads so far, in nanoseconds (the scheduler's own account, finer
# than the clock ticks of /proc/PID/stat).
cpu_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{n += $1} END {printf "%d", n}'; }
# Share of one core that PID used over the next `seconds`, and its context switches meanwhile.
share() {
    local pid=$1 before after switched
    before=$(cpu_ns "$pid")
    switched=$(switches "$pid")
    sleep "$seconds"
    after=$(cpu_ns "$pid")
    switched=$(($(switches "$pid") - switched))
    awk -v t=$((after - before)) -v s="$seconds" -v c="$switched" \
        'BEGIN { printf "%.3f %d", 100 * t / 1e9 / s, c }'
}
# A consumer reading NODE in FORMAT for SECONDS; its report lands in $log/NAME.txt.
consume() {
    local name=$1 node=$2 format=$3 duration=$4
    timeout $((duration + 15)) "$consumer_bin" --target "$node" --format "$format" \
        --seconds "$duration" >"$log/$name.txt" 2>&1 &
}
fps() { awk '$1 == "fps" {print $2}' "$log/$1.txt"; }
# Runs one case: consumers named NAME-1.. of FORMAT, the share of PID after a second's settling.
measure() {
    local pid=$1 node=$2 format=$3 count=$4 name=$5 readers=() i
    for i in $(seq "$count"); do
        consume "$name-$i" "$node" "$format" $((seconds + 2))
        readers+=($!)
    done
    sleep 1
    local value switched
    read -r value switched <<<"$(share "$pid")"
    rss_mb "$pid" >"$log/$name.rss"  # while the consumers still read
    pss_mb "$pid" >"$log/$name.pss"
    for i in "${readers[@]}"; do wait "$i" || true; done
    local rates=()
    for i in $(seq "$count"); do rates+=("$(fps "$name-$i")"); done
    echo "$value $switched ${rates[*]}"
}

# The companion app's part, as scripts/run.sh plays it: travenly-cam-feed (or, where it is not
# built, a GStreamer producer) linked to the input node, its pid in `producer`. Arguments are
# NAME=VALUE settings of its environment.
start_producer() {
    if [ -x "$feed_bin" ]; then
        env "$@" "$feed_bin" --source pattern >>"$log/producer.log" 2>&1 &
    else
        env "$@" gst-launch-1.0 -q videotestsrc is-live=true pattern=smpte ! \
            video/x-raw,format=BGRA,width=1280,height=720,framerate=30/1 ! \
            pipewiresink target-object=travenly-cam-input >>"$log/producer.log" 2>&1 &
    fi
    producer=$!
    pids+=("$producer")
}

declare -A result
# One case of the floor camera run with ARGS in FORMAT, its result under KEY, its logs under NAME.
floor_case() {
    local key=$1 format=$2 name=$3 floor
    shift 3
    "$floor_bin" --format "$format" --name floor-camera "$@" >"$log/$name.log" 2>&1 &
    floor=$!
    pids+=("$floor")
    sleep 1
    result[$key]=$(measure "$floor" floor-camera "$format" 1 "$name")
    kill "$floor"
    wait "$floor" 2>/dev/null || true
}

# floor_case fed as the extension is: the feed waits for the input node to appear. Without a
# session bus it does not wait to hear that someone watches.
fed_floor_case() {
    start_producer DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent
    floor_case "$@"
    kill "$producer"
    wait "$producer" 2>/dev/null || true
}

# One round: every case once, its results under KEY.ROUND.
one_round() {
    local round=$1 extension producer gst format
    "$extension_bin" >"$log/extension-$round.log" 2>&1 &
    extension=$!
    pids+=("$extension")
    for _ in $(seq 100); do
        pw-cli ls Node 2>/dev/null | grep -q travenly-cam-input && break
        sleep 0.05
    done
    result[card_nv12.$round]=$(measure "$extension" travenly-cam-output NV12 1 card-nv12)
    result[card_bgra.$round]=$(measure "$extension" travenly-cam-output BGRA 1 card-bgra)
    result[card_two.$round]=$(measure "$extension" travenly-cam-output NV12 2 card-two)

    start_producer
    sleep 1
    [ "$round" -eq 1 ] && rss_start=$(rss_mb "$extension")
    result[relay_bgra.$round]=$(measure "$extension" travenly-cam-output BGRA 1 relay-bgra)
    result[relay_nv12.$round]=$(measure "$extension" travenly-cam-output NV12 1 relay-nv12)
    if [ "$round" -eq 1 ]; then
        forwarded=$(grep -c "Forwarding app frames to consumers" "$log/extension-1.log" || true)
        rss_end=$(rss_mb "$extension")
        rss_line="card to one NV12 consumer $(cat "$log/card-nv12.rss"); $rss_start before relaying; while relaying to one BGRA consumer $(cat "$log/relay-bgra.rss"), to one NV12 consumer $(cat "$log/relay-nv12.rss"); $rss_end after $((2 * seconds + 2)) s of it, its consumer gone"
        pss_line="card to one NV12 consumer $(cat "$log/card-nv12.pss") MB; relaying to one BGRA consumer $(cat "$log/relay-bgra.pss") MB, to one NV12 consumer $(cat "$log/relay-nv12.pss") MB"
        if [ "$rss_seconds" -gt 0 ]; then
            consume relay-long travenly-cam-output NV12 "$rss_seconds"
            local long=$! samples=()
            for _ in $(seq $((rss_seconds / 60))); do
                sleep 60
                samples+=("$(rss_mb "$extension")")
            done
            wait "$long" || true
            rss_line="$rss_line; each minute of $rss_seconds s more: ${samples[*]/%/;}"
        fi
    fi
    kill "$producer" "$extension"
    wait "$producer" "$extension" 2>/dev/null || true

    gst-launch-1.0 -q videotestsrc is-live=true pattern=ball ! \
        video/x-raw,format=BGRA,width=1280,height=720,framerate=30/1 ! \
        textoverlay text="Open Travenly Cam to start your video" ! \
        pipewiresink stream-properties="props,node.name=stock-placeholder,media.class=Video/Source" \
        >"$log/gst.log" 2>&1 &
    gst=$!
    pids+=("$gst")
    sleep 1
    result[gst.$round]=$(measure "$gst" stock-placeholder BGRA 1 gst)
    kill "$gst"
    wait "$gst" 2>/dev/null || true

    # The floor: the least a PipeWire camera can do, in each format; and the least one whose
    # every pixel changes each frame can do (--redraw).
    for format in NV12 BGRA; do
        floor_case "floor_$format.$round" "$format" "floor-$format"
        floor_case "floorredraw_$format.$round" "$format" "floor-${format}redraw" --redraw
    done
    # The fewest wakes a driving camera can have: its timer on PipeWire's data thread.
    floor_case "floordata_NV12.$round" NV12 floor-data --data-thread
    # The least a relaying camera can do (--relay); and the least one can do whose frames go
    # through a thread that owns its state, with a consume timer ticking 90 times a second
    # there, as the extension's device queue does (--device-queue).
    for format in NV12 BGRA; do
        fed_floor_case "floorrelay_$format.$round" "$format" "floor-relay-$format" --relay
        fed_floor_case "floorqueue_$format.$round" "$format" "floor-queue-$format" --relay \
            --device-queue
    done
}

feed_bin="$build/tools/travenly-cam-feed/travenly-cam-feed"
forwarded=0
for round in $(seq "$rounds"); do
    one_round "$round"
done

failed=0
# V / F, or 0 without F.
ratio() { awk -v v="$1" -v f="$2" 'BEGIN { print (f > 0 ? v / f : 0) }'; }
# The median of the numbers given.
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
line() {
    local label=$1 key=$2 floor_key=$3 round shares=() switches=() ratios=() redraw_ratios=()
    local stock_ratios=() rates=() value switched stock_value floor_value redraw_value fps_values
    for round in $(seq "$rounds"); do
        read -r value switched fps_values <<<"${result[$key.$round]}"
        read -r floor_value _ <<<"${result[$floor_key.$round]}"
        read -r redraw_value _ <<<"${result[${floor_key/floor/floorredraw}.$round]}"
        read -r stock_value _ <<<"${result[gst.$round]}"
        shares+=("$value")
        redraw_ratios+=("$(ratio "$value" "$redraw_value")")
        # Switches a frame: of this round's frames, from its first consumer's rate.
        switches+=("$(awk -v c="$switched" -v r="${fps_values%% *}" -v s="$seconds" \
            'BEGIN { print (r > 0 ? c / (r * s) : 0) }')")
        ratios+=("$(ratio "$value" "$floor_value")")
        stock_ratios+=("$(ratio "$value" "$stock_value")")
        for rate in $fps_values; do
            rates+=("$rate")
            if awk -v r="$rate" 'BEGIN { exit !(r < 29.5) }'; then
                echo "FAIL: $label: a consumer received $rate frames a second, under 29.5 (round $round)" >&2
                failed=1
            fi
        done
    done
    awk -v v="$(median "${shares[@]}")" -v f="$(median "${ratios[@]}")" \
        -v d="$(median "${redraw_ratios[@]}")" -v g="$(median "${stock_ratios[@]}")" \
        -v c="$(median "${switches[@]}")" -v r="$(median "${rates[@]}")" -v l="$label" 'BEGIN {
        printf "%-56s %6.3f %% of one core  %5.2f x floor  %5.2f x redrawing floor  %5.3f x GStreamer  %4.2f switches/frame  (consumer fps: %.2f)\n",
            l, v, f, d, g, c, r
    }'
}
echo "Share of one core over $seconds s, median of $rounds alternating rounds, affinity $(taskset -pc $$ | sed 's/.*: //'):"
line "travenly-cam-extension, card to one NV12 consumer" card_nv12 floor_NV12
line "travenly-cam-extension, card to one BGRA consumer" card_bgra floor_BGRA
line "travenly-cam-extension, card to two NV12 consumers" card_two floor_NV12
line "travenly-cam-extension, app frames to one BGRA consumer" relay_bgra floor_BGRA
line "travenly-cam-extension, app frames to one NV12 consumer" relay_nv12 floor_NV12
line "floor camera, NV12 to one consumer" floor_NV12 floor_NV12
line "floor camera, BGRA to one consumer" floor_BGRA floor_BGRA
line "floor camera redrawing every frame, NV12" floorredraw_NV12 floor_NV12
line "floor camera redrawing every frame, BGRA" floorredraw_BGRA floor_BGRA
line "floor camera on its data thread, NV12 to one consumer" floordata_NV12 floor_NV12
line "floor camera relaying app frames, NV12 to one consumer" floorrelay_NV12 floor_NV12
line "floor camera relaying app frames, BGRA to one consumer" floorrelay_BGRA floor_BGRA
line "floor camera relaying through a device queue, NV12" floorqueue_NV12 floor_NV12
line "floor camera relaying through a device queue, BGRA" floorqueue_BGRA floor_BGRA
line "GStreamer placeholder camera, BGRA to one consumer" gst floor_BGRA
# The relaying cases against the relaying floor, each the median of the rounds' ratios.
against() {
    local key=$1 floor_key=$2 round value floor_value ratios=()
    for round in $(seq "$rounds"); do
        read -r value _ <<<"${result[$key.$round]}"
        read -r floor_value _ <<<"${result[$floor_key.$round]}"
        ratios+=("$(ratio "$value" "$floor_value")")
    done
    median "${ratios[@]}"
}
awk -v b="$(against relay_bgra floorrelay_BGRA)" -v n="$(against relay_nv12 floorrelay_NV12)" \
    -v qb="$(against relay_bgra floorqueue_BGRA)" -v qn="$(against relay_nv12 floorqueue_NV12)" \
    'BEGIN { printf "app frames against the relaying floor: BGRA %.2f x, NV12 %.2f x; through a device queue: BGRA %.2f x, NV12 %.2f x\n", b, n, qb, qn }'
nv12s=() twos=()
for round in $(seq "$rounds"); do
    read -r value _ <<<"${result[card_nv12.$round]}"
    nv12s+=("$value")
    read -r value _ <<<"${result[card_two.$round]}"
    twos+=("$value")
done
awk -v a="$(median "${nv12s[@]}")" -v t="$(median "${twos[@]}")" \
    'BEGIN { printf "second NV12 consumer: %+.2f %% of one core\n", t - a }'
echo "travenly-cam-extension resident memory (first round): $rss_line"
echo "travenly-cam-extension proportional memory (first round): $pss_line"
[ "$forwarded" -gt 0 ] || echo "warning: the extension never forwarded app frames (see $log/extension-1.log)" >&2
exit "$failed"
