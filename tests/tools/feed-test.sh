#!/usr/bin/env bash
# travenly-cam-feed end to end. Starts a private PipeWire session, runs the camera command in it,
# then the feed, a consumer of the camera's output node and a probe linked to the feed's own output
# port, which receives exactly what the feed sends to the camera's input node.
#   watch    nobody watches: nothing reaches the input over 2 s; a consumer starts: frames within
#            0.5 s of consumers-started, and the consumer receives the source's colour exactly
#            (color:2060A0 as BGRA a0 60 20 ff); the consumer stops and another starts at once:
#            the feed never pauses for it; that one stops: frames go on through the two-second
#            grace, then stop, "paused" is said once then, the feed stays linked and the camera
#            still counts it present, and the paused feed's threads (but for the bus
#            connection's) are left asleep
#   image    a large square picture arrives letterboxed, its aspect kept, and the feed keeps
#            under 40 MB resident for it; with --mirror, the pattern arrives flipped left to right
#   restart  the camera stopped and started again: the feed says so once, links again, and frames
#            flow again to a new consumer
#   pipewire the same with PipeWire and WirePlumber stopped and started again, the camera with them
#   bus      the session bus ends while the feed is paused: it says so once and feeds from then on,
#            since nothing can say again who watches
#   reload   the source named in feed.conf, switched by SIGHUP without dropping the link, the
#            camera's consumer missing no more than two frames across it; a file naming a bad
#            source is said, and the source stays
#   webcam   PipeWire video sources stand in for webcams (GStreamer's pipewiresink as a Video/Source
#            node): --list-sources lists both and not the camera's own output, which is refused as
#            a source by name and by serial, as is an absent one; a YUY2 640 x 480 one arrives at
#            a consumer converted and letterboxed, its colour within 4; the feed's CPU and memory
#            meanwhile are printed; a webcam a second late is waited for; the webcam gone, the
#            feed says so once and exits 1
#   refused  a feed of another user that reaches the camera's PipeWire: the camera refuses it, and
#            the feed says so in one line and exits 3 within seconds, rather than being linked
#            and unlinked for good (needs root and setpriv, else skipped)
#   errors   a missing, undecodable or truncated file exits 1 with a message naming it; bad
#            options exit 2
# Usage: feed-test.sh CASE SOURCE_DIR FEED APP_GROUP INTERFACE -- CAMERA_COMMAND [ARGUMENT]...
# Exits 77 (skipped) only when a program the case needs is not installed.
set -eEuo pipefail
# A step that fails outside a check still says which one it was.
trap 'echo "FAIL: line $LINENO: $BASH_COMMAND exited $?" >&2' ERR

case=${1:-}
source_dir=${2:-}
feed=${3:-}
app_group=${4:-}
interface=${5:-}
[ "${6:-}" = "--" ] || {
    echo "usage: $0 CASE SOURCE_DIR FEED APP_GROUP INTERFACE -- CAMERA_COMMAND..." >&2
    exit 2
}
shift 6

width=1280
height=720

needs() {
    local missing=()
    for program in "$@"; do
        command -v "$program" >/dev/null 2>&1 || missing+=("$program")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        echo "skipped: not installed: ${missing[*]}"
        exit 77
    fi
}

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

work=$(mktemp -d "${TMPDIR:-/tmp}/travenly-feed-XXXXXX")
pids=()
camera_pid=
consumer_pid=
cleanup() {
    local status=$?
    for pid in "${pids[@]}" $consumer_pid $camera_pid; do
        kill -TERM "$pid" 2>/dev/null || true
    done
    for pid in "${pids[@]}" $consumer_pid $camera_pid; do
        wait "$pid" 2>/dev/null || true
    done
    if [ $status -ne 0 ]; then
        for log in feed camera probe consumer bus; do
            if [ -f "$work/$log.log" ]; then
                echo "--- $log" >&2
                tail -n 30 "$work/$log.log" >&2
            fi
        done
    fi
    if [ -d "$work/session" ]; then
        bash "$source_dir/scripts/pipewire-session.sh" stop "$work/session" || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

# Each line of standard input, prefixed with the time it was read (seconds since the epoch).
stamp() {
    local line
    while IFS= read -r line; do
        printf '%s %s\n' "$EPOCHREALTIME" "$line"
    done
}

# Waits (bounded, in tenths of a second) until the command succeeds.
wait_for() {
    local tenths=$1
    shift
    for _ in $(seq "$tenths"); do
        "$@" && return 0
        sleep 0.1
    done
    return 1
}

# The BGRA bytes of one pixel of a raw frame, as "b g r a" in hexadecimal.
pixel() {
    od -An -tx1 -v -j $((($3 * width + $2) * 4)) -N4 "$1" | tr -s ' ' | sed 's/^ //'
}

# A copy of the newest complete frame the named recorder wrote (it deletes old ones as it goes).
newest_frame() {
    local file
    for _ in $(seq 20); do
        file=$(ls -t "$work/$1"/frame-*.raw 2>/dev/null | sed -n 2p)
        if [ -n "$file" ] && cp "$file" "$work/$1.raw" 2>/dev/null; then
            echo "$work/$1.raw"
            return 0
        fi
        sleep 0.05
    done
    return 1
}

# The context switches so far of every thread of the process but its session-bus connection's.
switches_of() {
    local total=0 task count
    for task in /proc/"$1"/task/*; do
        [ "$(cat "$task/comm" 2>/dev/null)" != travenly-bus ] || continue
        count=$(awk '/ctxt_switches/ { n += $2 } END { print n + 0 }' "$task/status" 2>/dev/null) ||
            count=0
        total=$((total + count))
    done
    echo "$total"
}

feed_says() {
    grep -q "$1" "$work/feed.log" 2>/dev/null
}

if [ "$case" = errors ]; then
    status=0
    "$feed" --source image:"$work/absent.png" >"$work/out" 2>&1 || status=$?
    [ $status -eq 1 ] || fail "a missing picture: exit $status, not 1"
    grep -q "image:$work/absent.png" "$work/out" || fail "the message does not name the source: $(cat "$work/out")"
    # A PNG cut short after its header decodes to no picture: refused at the start, named.
    timeout 20 gst-launch-1.0 -q videotestsrc num-buffers=1 ! video/x-raw,width=64,height=64 ! \
        pngenc ! filesink location="$work/whole.png" || fail "could not make the picture"
    head -c 60 "$work/whole.png" >"$work/truncated.png"
    status=0
    timeout 20 "$feed" --source image:"$work/truncated.png" >"$work/out" 2>&1 || status=$?
    [ $status -eq 1 ] || fail "a truncated picture: exit $status, not 1"
    grep -q "image:$work/truncated.png" "$work/out" || fail "the message does not name the source: $(cat "$work/out")"
    echo "not a video" >"$work/clip.mp4"
    status=0
    timeout 20 "$feed" --source video:"$work/clip.mp4" >"$work/out" 2>&1 || status=$?
    [ $status -eq 1 ] || fail "an undecodable video: exit $status, not 1"
    grep -q "video:$work/clip.mp4" "$work/out" || fail "the message does not name the source: $(cat "$work/out")"
    status=0
    "$feed" --source camera:"$work/video9" >"$work/out" 2>&1 || status=$?
    [ $status -eq 1 ] || fail "an absent camera: exit $status, not 1"
    grep -q "camera:$work/video9" "$work/out" || fail "the message does not name the source: $(cat "$work/out")"
    # PipeWire's socket where this user may not reach it (a runtime directory of root's alone):
    # said at once, naming the socket and the cause, with status 3, not waited on for good.
    if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null; then
        install -d -m 0700 "$work/locked"
        : >"$work/locked/pipewire-0"
        # The program where that user can run it, wherever the checkout lives.
        programs=$(mktemp -d "${TMPDIR:-/tmp}/travenly-feed-programs-XXXXXX")
        chmod 0755 "$programs"
        install -m 0755 "$feed" "$programs/travenly-cam-feed"
        status=0
        timeout 20 setpriv --reuid nobody --regid nogroup --clear-groups \
            env -i PATH=/usr/bin:/bin XDG_RUNTIME_DIR="$work/locked" \
            "$programs/travenly-cam-feed" --source color:2060A0 >"$work/out" 2>&1 || status=$?
        rm -rf "$programs"
        [ $status -eq 3 ] || fail "a socket this user may not open: exit $status, not 3: $(cat "$work/out")"
        grep -q "PipeWire refused the feed: $work/locked/pipewire-0: Permission denied" "$work/out" ||
            fail "the refusal does not name the socket and its cause: $(cat "$work/out")"
    fi
    for bad in "--source colour:2060A0" "--source color:2060" "--frobnicate"; do
        status=0
        # shellcheck disable=SC2086
        "$feed" $bad >"$work/out" 2>&1 || status=$?
        [ $status -eq 2 ] || fail "'$bad': exit $status, not 2"
    done
    status=0
    "$feed" --help >"$work/out" 2>&1 || status=$?
    [ $status -eq 0 ] && grep -q -- "--source" "$work/out" || fail "--help: exit $status"
    echo "ok: errors"
    exit 0
fi

needs dbus-daemon dbus-monitor pipewire wireplumber pw-dump pw-link jq gst-launch-1.0 timeout stdbuf od

session=$(bash "$source_dir/scripts/pipewire-session.sh" start "$work/session") ||
    fail "the private PipeWire session did not start"
eval "$session"

# Runs a program in the background (bounded), each line of its output stamped into the log; the
# pid recorded is that of timeout itself, which passes a TERM on.
stamped() {
    local log=$1
    shift
    { echo "$BASHPID" >"$log.pid"; exec timeout 120 stdbuf -oL "$@" 2>&1 </dev/null; } |
        stamp >"$log" &
    wait_for 50 test -s "$log.pid" || fail "$1 did not start"
    pids+=("$(cat "$log.pid")")
}

# What the camera posts, with the time each arrived.
stamped "$work/bus.log" dbus-monitor --session "type='signal',interface='$interface',member='Posted'"

start_camera() {
    "$@" >>"$work/camera.log" 2>&1 </dev/null &
    camera_pid=$!
}

node_present() {
    pw-dump 2>/dev/null | jq -e --arg name "$1" '[.[] | select(.type == "PipeWire:Interface:Node"
        and .info.props["node.name"] == $name)] | length > 0' >/dev/null
}

feed_linked() {
    pw-link -l 2>/dev/null | grep -A3 '^travenly-cam-feed:out_0' | grep -q -- '-> travenly-cam-input:'
}

# A probe that receives what the feed sends: a sink stream of its own, linked by hand to the
# feed's output port beside the camera's input node. It keeps the newest frames as raw files and
# logs one stamped line per frame.
start_probe() {
    mkdir -p "$work/probe"
    rm -f "$work/probe.log.pid"
    stamped "$work/probe.log" gst-launch-1.0 -m pipewiresrc \
        stream-properties="props,node.name=travenly-feed-probe,node.autoconnect=false" ! \
        "video/x-raw,format=BGRA,width=$width,height=$height" ! \
        multifilesink location="$work/probe/frame-%05d.raw" max-files=4 post-messages=true
    wait_for 50 node_present travenly-feed-probe || fail "the probe's node did not appear"
    wait_for 50 timeout 5 pw-link travenly-cam-feed:out_0 travenly-feed-probe:in_0 ||
        fail "the probe could not be linked to the feed"
    probe_pid=$(cat "$work/probe.log.pid")
}
stop_probe() {
    kill -TERM "$probe_pid" 2>/dev/null || true
    wait_for 50 eval '! kill -0 "$probe_pid" 2>/dev/null' || fail "the probe did not stop"
}
count_probe() {
    grep -c 'GstMultiFileSink' "$work/probe.log" || true
}
probe_more_than() {
    [ "$(count_probe)" -gt "$1" ]
}

start_consumer() {
    mkdir -p "$work/consumer"
    timeout 120 gst-launch-1.0 pipewiresrc target-object=travenly-cam-output ! \
        "video/x-raw,format=BGRA,width=$width,height=$height" ! \
        multifilesink location="$work/consumer/frame-%05d.raw" max-files=4 \
        >"$work/consumer.log" 2>&1 </dev/null &
    consumer_pid=$!
}
stop_consumer() {
    kill -INT "$consumer_pid" 2>/dev/null || true
    wait "$consumer_pid" 2>/dev/null || true
    consumer_pid=
}

# The time of the newest bus line with this suffix.
posted_at() {
    { grep "$app_group$1" "$work/bus.log" || true; } | tail -n 1 | cut -d' ' -f1
}
first_probe_frame_after() {
    awk -v t="$1" '/GstMultiFileSink/ && $1 >= t { print $1; exit }' "$work/probe.log"
}
posted() {
    [ -n "$(posted_at "$1")" ]
}
# How many bus lines with this suffix came so far; whether more than a count did.
posted_count() {
    grep -c "$app_group$1" "$work/bus.log" 2>/dev/null || true
}
posted_more() {
    [ "$(posted_count "$1")" -gt "$2" ]
}
probe_frame_after() {
    [ -n "$(first_probe_frame_after "$1")" ]
}
last_probe_frame() {
    { grep 'GstMultiFileSink' "$work/probe.log" || true; } | tail -n 1 | cut -d' ' -f1
}
seconds_between() {
    awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'
}
at_most() {
    awk -v v="$1" -v bound="$2" 'BEGIN { exit !(v <= bound) }'
}

start_feed() {
    "$feed" "$@" >"$work/feed.log" 2>&1 </dev/null &
    feed_pid=$!
    pids+=($feed_pid)
    wait_for 100 feed_says "Connected to Travenly Cam" || fail "the feed did not link"
    wait_for 50 feed_linked || fail "no link from the feed to the camera's input node"
}

start_camera "$@"
wait_for 100 node_present travenly-cam-input || fail "the camera's input node did not appear"
wait_for 100 node_present travenly-cam-output || fail "the camera's output node did not appear"

case "$case" in
    watch)
        start_feed --source color:2060A0
        start_probe
        sleep 2
        [ "$(count_probe)" -eq 0 ] || fail "$(count_probe) frames reached the input with nobody watching, not 0"

        start_consumer
        wait_for 50 posted .consumers-started || fail "no consumers-started"
        started=$(posted_at .consumers-started)
        wait_for 30 probe_frame_after "$started" || fail "no frames after consumers-started"
        first=$(first_probe_frame_after "$started")
        delay=$(seconds_between "$started" "$first")
        echo "first frame $delay s after consumers-started"
        at_most "$delay" 0.5 || fail "the first frame came $delay s after consumers-started"
        sleep 1
        frame=$(newest_frame probe) || fail "no frame kept by the probe"
        got=$(pixel "$frame" 640 360)
        [ "$got" = "a0 60 20 ff" ] || fail "the input received BGRA $got, not a0 60 20 ff"
        colour_seen() {
            local f
            f=$(newest_frame consumer)
            [ -n "$f" ] && [ "$(pixel "$f" 640 360)" = "a0 60 20 ff" ] &&
                [ "$(pixel "$f" 5 5)" = "a0 60 20 ff" ]
        }
        wait_for 30 colour_seen || fail "the consumer did not receive the colour (BGRA a0 60 20 ff;" \
            "its newest frame has $(pixel "$(newest_frame consumer)" 640 360) in the middle)"

        # Closed and opened again at once, as the V4L2 wrapper does on every open: no pause.
        stops=$(posted_count .consumers-stopped)
        stop_consumer
        wait_for 50 posted_more .consumers-stopped "$stops" || fail "no consumers-stopped"
        start_consumer
        sleep 1
        # "paused" once so far: when it linked, before anyone watched.
        [ "$(grep -c "paused" "$work/feed.log")" -eq 1 ] ||
            fail "the feed paused for a consumer that was back within the grace"
        [ "$(grep -c "Someone is watching" "$work/feed.log")" -eq 1 ] ||
            fail "the feed said it resumed, though it never paused"

        stops=$(posted_count .consumers-stopped)
        stop_consumer
        wait_for 50 posted_more .consumers-stopped "$stops" || fail "no consumers-stopped"
        sleep 3
        stopped=$(posted_at .consumers-stopped)
        last=$(last_probe_frame)
        tail=$(seconds_between "$stopped" "$last")
        echo "last frame $tail s after consumers-stopped"
        at_most 1.5 "$tail" || fail "frames stopped $tail s after consumers-stopped, within the grace"
        at_most "$tail" 2.5 || fail "frames went on $tail s after consumers-stopped"
        [ "$(grep -c "paused" "$work/feed.log")" -eq 2 ] ||
            fail "\"paused\" said other than once at the start and once at the pause: $(cat "$work/feed.log")"
        feed_linked || fail "the feed was unlinked when it paused"
        feed_says "went away" && fail "the feed lost the camera"
        grep -q "App disconnected" "$work/camera.log" && fail "the camera counted the paused feed as gone"
        # Paused, the feed's threads sleep. A graph that still cycled through its stream would wake
        # PipeWire's data thread in it hundreds of times a second; ThreadSanitizer's own thread
        # wakes ten times a second.
        before=$(switches_of "$feed_pid")
        sleep 2
        woken=$(($(switches_of "$feed_pid") - before))
        echo "paused: $woken context switches in 2 s outside the bus connection"
        [ "$woken" -le 60 ] || fail "the paused feed's threads were woken $woken times in 2 s"
        ;;
    image)
        # A square red picture: 720 x 720 in the middle, black borders left and right. Large:
        # 6000 x 6000, 144 MB decoded, which the feed lets go once it has scaled it.
        timeout 60 gst-launch-1.0 -q videotestsrc num-buffers=1 pattern=solid-color \
            foreground-color=0xffff0000 ! video/x-raw,width=6000,height=6000 ! \
            pngenc compression-level=1 ! filesink location="$work/picture.png" ||
            fail "could not make the picture"
        start_feed --source image:"$work/picture.png"
        start_probe
        start_consumer
        wait_for 30 probe_more_than 1 || fail "no frames from the picture"
        frame=$(newest_frame probe) || fail "no frame kept by the probe"
        for spot in "100 360 00 00 00 ff" "1180 360 00 00 00 ff" "277 600 00 00 00 ff" \
            "1003 600 00 00 00 ff" "284 1 00 00 ff ff" "996 718 00 00 ff ff" "640 360 00 00 ff ff"; do
            set -- $spot
            got=$(pixel "$frame" "$1" "$2")
            [ "$got" = "$3 $4 $5 $6" ] || fail "pixel ($1, $2) is $got, not $3 $4 $5 $6"
        done
        resident=$(awk '/^VmRSS:/ { print $2 }' "/proc/$feed_pid/status")
        echo "feeding the 6000 x 6000 picture: $((resident / 1024)) MB resident"
        # Sanitizers keep freed memory for a while (ASan's quarantine) and allocate their own way:
        # the bound holds for the feed as it ships.
        if ! ldd "$feed" | grep -q 'libasan\|libtsan'; then
            [ "$resident" -lt $((40 * 1024)) ] || fail "the feed keeps $((resident / 1024)) MB for a picture"
        fi
        stop_consumer
        stop_probe
        kill -INT "$feed_pid" 2>/dev/null || true
        wait "$feed_pid" 2>/dev/null || true

        # Mirrored, as a self view is shown: the test pattern's white bar on the right, its blue on
        # the left.
        start_feed --source pattern --mirror
        before=$(count_probe)
        start_probe
        start_consumer
        wait_for 30 probe_more_than $((before + 2)) || fail "no frames of the mirrored pattern"
        frame=$(newest_frame probe) || fail "no frame kept by the probe"
        left=$(pixel "$frame" 50 100)
        right=$(pixel "$frame" 1230 100)
        [ "$left" = "ff 00 00 ff" ] && [ "$right" = "ff ff ff ff" ] ||
            fail "mirrored, the pattern's top left is $left and top right $right"
        stop_consumer
        ;;
    reload)
        # The source in the configuration file, switched by SIGHUP without dropping the link.
        mkdir -p "$work/config/travenly-cam"
        printf '[feed]\nsource=color:2060A0\n' >"$work/config/travenly-cam/feed.conf"
        export XDG_CONFIG_HOME="$work/config"
        start_feed
        # Watched at the camera's consumer, as users see it, each frame stamped as it comes. A
        # probe on the feed's own port would share the feed's buffers and slow it.
        mkdir -p "$work/watcher"
        stamped "$work/watcher.log" gst-launch-1.0 -m pipewiresrc target-object=travenly-cam-output ! \
            "video/x-raw,format=BGRA,width=$width,height=$height" ! \
            multifilesink location="$work/watcher/frame-%05d.raw" max-files=4 post-messages=true
        colour_is() {
            local f
            f=$(newest_frame watcher) && [ "$(pixel "$f" 640 360)" = "$1" ]
        }
        wait_for 50 colour_is "a0 60 20 ff" || fail "the consumer did not receive the file's colour"
        sleep 1
        printf '[feed]\nsource=color:A02060\n' >"$work/config/travenly-cam/feed.conf"
        reloaded=$EPOCHREALTIME
        kill -HUP "$feed_pid"
        wait_for 50 feed_says "Switched to color:A02060" || fail "the feed did not switch: $(cat "$work/feed.log")"
        wait_for 30 colour_is "60 20 a0 ff" || fail "the consumer did not receive the new colour"
        sleep 1
        steady=$(awk -v from="$reloaded" '/GstMultiFileSink/ && $1 >= from - 1 && $1 < from {
                     if (last != "") { n++; sum += $1 - last } last = $1 }
                 END { printf "%.3f", n ? sum / n : 0 }' "$work/watcher.log")
        gap=$(awk -v from="$reloaded" '/GstMultiFileSink/ && $1 >= from - 0.2 && $1 <= from + 1 {
                  if (last != "" && $1 - last > gap) gap = $1 - last; last = $1 }
              END { printf "%.3f", gap }' "$work/watcher.log")
        echo "largest step between frames across the reload: $gap s (steady before: $steady s)"
        # No more than two frames missed (a step of three frames, 0.1 s), with room for the
        # scheduler.
        at_most "$gap" 0.12 || fail "the frames stopped for $gap s across the reload"
        feed_linked || fail "the feed was unlinked by the reload"
        grep -q "App disconnected" "$work/camera.log" && fail "the camera saw the feed go"
        # A file that names a bad source is said, and the source stays.
        printf '[feed]\nsource=webcam:0\n' >"$work/config/travenly-cam/feed.conf"
        kill -HUP "$feed_pid"
        wait_for 30 feed_says "Reload: .*feed.conf: unknown source" || fail "a bad file was not said"
        colour_is "60 20 a0 ff" || fail "a bad reload changed the picture"
        ;;
    webcam)
        # Each stand-in serves one connection: pipewiresink as a source fails when it is
        # connected to a few times over.
        standin() {
            local name=$1 caps=$2 colour=$3
            stamped "$work/$name.log" gst-launch-1.0 -q videotestsrc is-live=true pattern=solid-color \
                foreground-color="$colour" ! "$caps,framerate=30/1" ! pipewiresink mode=provide \
                "stream-properties=props,node.name=$name,media.class=Video/Source,node.description=\"Stand-in\ $name\""
            wait_for 50 node_present "$name" || fail "the stand-in $name did not appear"
        }
        serial_of() {
            pw-dump | jq -r --arg name "$1" '.[] | select(.type == "PipeWire:Interface:Node"
                and .info.props["node.name"] == $name) | .info.props["object.serial"]'
        }
        standin travenly-standin-a "video/x-raw,format=YUY2,width=640,height=480" 0xff2060a0
        standin travenly-standin-b "video/x-raw,format=NV12,width=1280,height=720" 0xffa02060
        status=0
        "$feed" --list-sources >"$work/sources" 2>&1 || status=$?
        cat "$work/sources"
        [ $status -eq 0 ] || fail "--list-sources exited $status"
        for name in travenly-standin-a travenly-standin-b; do
            grep -qx "pipewire:$name	Stand-in $name (PipeWire, serial $(serial_of "$name"))" "$work/sources" ||
                fail "--list-sources does not list $name as one can paste it"
        done
        grep -q "travenly-cam-output" "$work/sources" && fail "--list-sources lists the camera itself"
        for target in travenly-cam-output "$(serial_of travenly-cam-output)" travenly-no-such-node; do
            status=0
            timeout 20 "$feed" --source "pipewire:$target" >"$work/out" 2>&1 || status=$?
            [ $status -eq 1 ] || fail "pipewire:$target: exit $status, not 1: $(cat "$work/out")"
            grep -q "cannot feed from pipewire:$target" "$work/out" ||
                fail "pipewire:$target: the message does not name it: $(cat "$work/out")"
            own=0
            grep -q "Travenly Cam's own output" "$work/out" || own=$?
            [ "$target" = travenly-no-such-node ] && [ $own -eq 0 ] && fail "an absent node called the camera's own"
            [ "$target" != travenly-no-such-node ] && [ $own -ne 0 ] && fail "feeding the camera to itself not refused as such"
        done

        # A webcam named before it is there (at login WirePlumber publishes cameras a moment after
        # PipeWire starts) is waited for.
        "$feed" --source pipewire:travenly-standin-late >"$work/late.log" 2>&1 </dev/null &
        late_pid=$!
        pids+=($late_pid)
        sleep 1
        standin travenly-standin-late "video/x-raw,format=YUY2,width=640,height=480" 0xff2060a0
        wait_for 100 grep -q "Connected to Travenly Cam" "$work/late.log" ||
            fail "a webcam that came a second late was not waited for: $(cat "$work/late.log")"
        kill -INT "$late_pid"
        wait "$late_pid" || fail "the feed of the late webcam exited $?"

        start_feed --source pipewire:travenly-standin-a
        start_probe
        start_consumer
        wait_for 50 probe_more_than 30 || fail "no frames from the stand-in webcam"
        frame=$(newest_frame consumer) || fail "no frame kept by the consumer"
        # 640 x 480 in 1280 x 720: 960 x 720 in the middle, black borders of 160 left and right.
        near() {
            local got=($1) want=($2) i d
            for i in 0 1 2 3; do
                d=$((16#${got[i]} - 16#${want[i]}))
                [ "$d" -le 4 ] && [ "$d" -ge -4 ] || return 1
            done
        }
        for spot in "640 360 a0 60 20 ff" "170 10 a0 60 20 ff" "1110 710 a0 60 20 ff" \
            "40 360 00 00 00 ff" "1240 360 00 00 00 ff"; do
            set -- $spot
            got=$(pixel "$frame" "$1" "$2")
            near "$got" "$3 $4 $5 $6" || fail "pixel ($1, $2) is $got, not $3 $4 $5 $6 within 4"
        done
        ticks=$(getconf CLK_TCK)
        cpu_of() { awk '{ print $14 + $15 }' "/proc/$feed_pid/stat"; }
        before=$(cpu_of)
        sleep 5
        used=$(($(cpu_of) - before))
        resident=$(awk '/^VmRSS:/ { print $2 }' "/proc/$feed_pid/status")
        echo "feeding YUY2 640 x 480 as BGRA 1280 x 720: $(awk -v u="$used" -v t="$ticks" \
            'BEGIN { printf "%.1f", 100 * u / t / 5 }') % of a core, $((resident / 1024)) MB resident"
        # The webcam goes (unplugged): the feed notices its silence, finds it gone, says so and
        # stops with 1, rather than feed nothing for good.
        kill -TERM "$(cat "$work/travenly-standin-a.log.pid")"
        gone=$EPOCHREALTIME
        status=0
        timeout 20 tail --pid="$feed_pid" -f /dev/null || fail "the feed went on without its webcam"
        wait "$feed_pid" || status=$?
        took=$(seconds_between "$gone" "$EPOCHREALTIME")
        echo "the webcam gone, the feed stopped after $took s"
        [ $status -eq 1 ] || fail "the feed exited $status when its webcam went, not 1"
        [ "$(grep -c "pipewire:travenly-standin-a failed: the camera went away from PipeWire" "$work/feed.log")" -eq 1 ] ||
            fail "the webcam's going was not said once: $(cat "$work/feed.log")"
        stop_consumer
        echo "ok: $case"
        exit 0
        ;;
    refused)
        if [ "$(id -u)" -ne 0 ] || ! command -v setpriv >/dev/null; then
            echo "skipped: needs root and setpriv to run the feed as another user"
            exit 77
        fi
        # The session's socket where nobody can reach it, and the program where it can run it,
        # wherever the checkout lives.
        chmod 0711 "$work" "$work/session"
        chmod 0777 "$work/session/pipewire-0"
        programs=$(mktemp -d "${TMPDIR:-/tmp}/travenly-feed-programs-XXXXXX")
        chmod 0755 "$programs"
        install -m 0755 "$feed" "$programs/travenly-cam-feed"
        runtime=$(mktemp -d "${TMPDIR:-/tmp}/travenly-feed-runtime-XXXXXX")
        chown nobody "$runtime"
        status=0
        started=$EPOCHREALTIME
        timeout 30 setpriv --reuid nobody --regid nogroup --clear-groups \
            env -i PATH=/usr/bin:/bin PIPEWIRE_REMOTE="$work/session/pipewire-0" \
            XDG_RUNTIME_DIR="$runtime" "$programs/travenly-cam-feed" --source color:2060A0 \
            >"$work/out" 2>&1 || status=$?
        took=$(seconds_between "$started" "$EPOCHREALTIME")
        rm -rf "$programs" "$runtime"
        cat "$work/out"
        echo "refused after $took s"
        [ $status -eq 3 ] || fail "a feed of another user: exit $status, not 3"
        [ "$(grep -c "Travenly Cam refused this feed: it runs as another user" "$work/out")" -eq 1 ] ||
            fail "the refusal was not said once, with its reason"
        at_most "$took" 10 || fail "the refusal took $took s"
        grep -q "Refused input producer" "$work/camera.log" || fail "the camera did not log the refusal"
        # The camera goes on for its own user's feed.
        start_feed --source color:2060A0
        start_probe
        start_consumer
        wait_for 50 probe_more_than 2 || fail "no frames from the camera's own user's feed after a refusal"
        stop_consumer
        ;;
    restart | pipewire)
        start_feed --source pattern
        start_probe
        start_consumer
        wait_for 30 probe_more_than 0 || fail "no frames before the restart"
        stop_consumer
        stop_probe
        if [ "$case" = pipewire ]; then
            bash "$source_dir/scripts/pipewire-session.sh" stop-pipewire "$work/session" ||
                fail "PipeWire did not stop"
            wait_for 50 feed_says "PipeWire went away" || fail "the feed did not notice PipeWire going"
        fi
        # The camera leaves with PipeWire of its own accord.
        kill -TERM "$camera_pid" 2>/dev/null || true
        wait "$camera_pid" 2>/dev/null || true
        camera_pid=
        wait_for 50 feed_says "went away" || fail "the feed did not notice the camera going"
        # Long enough for two of the feed's attempts to reach PipeWire to fail, unreported, where
        # it is gone.
        sleep 1.2
        if [ "$case" = pipewire ]; then
            bash "$source_dir/scripts/pipewire-session.sh" start-pipewire "$work/session" ||
                fail "PipeWire did not start again"
        fi
        start_camera "$@"
        wait_for 100 node_present travenly-cam-input || fail "the camera's input node did not come back"
        wait_for 100 node_present travenly-cam-output || fail "the camera's output node did not come back"
        wait_for 100 feed_linked || fail "the feed did not link again"
        # The feed's stream is new; so is the probe that listens to it.
        start_probe
        start_consumer
        wait_for 50 probe_more_than 0 || fail "no frames after the restart"
        [ "$(grep -c 'went away' "$work/feed.log")" -eq 1 ] || fail "the outage was not reported exactly once"
        stop_consumer
        ;;
    bus)
        start_feed --source color:2060A0
        start_probe
        feed_says "nobody is watching" || fail "the feed did not start paused"
        # The session bus ends; neither the feed nor the camera can hear the other any more.
        bus_pid=$(awk '$1 == "dbus" { print $2 }' "$work/session/pids")
        kill -TERM "$bus_pid"
        wait_for 50 feed_says "session bus went away" || fail "the feed did not notice the bus going"
        wait_for 30 probe_more_than 0 || fail "no frames after the bus went away"
        [ "$(grep -c 'session bus went away' "$work/feed.log")" -eq 1 ] ||
            fail "the bus going was not reported exactly once"
        ;;
    *) fail "unknown case $case" ;;
esac

kill -INT "$feed_pid"
status=0
wait "$feed_pid" || status=$?
[ $status -eq 0 ] || fail "the feed exited $status after Ctrl-C"
feed_says "Stopped after sending" || fail "the feed did not stop cleanly"
echo "ok: $case"
