#!/usr/bin/env bash
# Real applications reading the camera. Starts a private PipeWire session, runs the camera
# command in it, waits for the node "travenly-cam-output" and lets one application read it:
#   v4l2      three ffmpeg opens in a row through PipeWire's V4L2 wrapper, each must get frames
#   launcher  ffmpeg through travenly-cam-v4l2 ($TRAVENLY_CAM_V4L2) reads the camera, not the
#             other camera beside it, as does the launcher override it writes
#   chromium  a headless Chromium page lists "Travenly Cam" and reads card frames through the
#             desktop portal's Camera portal (Chromium takes the NV12 entry)
#   firefox   the same page in a headless Firefox (which takes the BGRA entry)
# Usage: camera-apps-test.sh v4l2|launcher|chromium|firefox SOURCE_DIR -- CAMERA_COMMAND [ARG]...
# Exits 77 (skipped) only when a program the case needs is not installed.
set -euo pipefail

case=${1:-}
source_dir=${2:-}
[ "${3:-}" = "--" ] && [ $# -ge 4 ] || {
    echo "usage: $0 v4l2|chromium|firefox SOURCE_DIR -- CAMERA_COMMAND..." >&2
    exit 2
}
shift 3

width=1280
height=720
node=travenly-cam-output

needs() {
    local missing=()
    for program in "$@"; do
        command -v "$program" >/dev/null 2>&1 || [ -x "$program" ] || missing+=("$program")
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

needs dbus-daemon pipewire wireplumber pw-cli pw-dump jq timeout
case "$case" in
    v4l2) needs ffmpeg pw-v4l2 ;;
    launcher)
        needs ffmpeg pw-v4l2 gst-launch-1.0
        [ -x "${TRAVENLY_CAM_V4L2:-}" ] || fail "TRAVENLY_CAM_V4L2 names no program"
        ;;
    chromium) needs chromium /usr/libexec/xdg-desktop-portal /usr/libexec/xdg-permission-store ;;
    firefox) needs firefox-esr /usr/libexec/xdg-desktop-portal /usr/libexec/xdg-permission-store ;;
    *) fail "unknown case $case" ;;
esac

work=$(mktemp -d "${TMPDIR:-/tmp}/travenly-apps-XXXXXX")
camera_pid=
cleanup() {
    local status=$?
    if [ -n "$camera_pid" ]; then
        kill -TERM "$camera_pid" 2>/dev/null || true
        wait "$camera_pid" 2>/dev/null || true
    fi
    if [ $status -ne 0 ] && [ -f "$work/camera.log" ]; then
        echo "--- the camera's log" >&2
        tail -n 200 "$work/camera.log" >&2
    fi
    bash "$source_dir/scripts/pipewire-session.sh" stop "$work/session" || true
    rm -rf "$work"
}
trap cleanup EXIT

portal=()
case "$case" in chromium | firefox) portal=(--portal) ;; esac
session=$(bash "$source_dir/scripts/pipewire-session.sh" start "$work/session" "${portal[@]}") ||
    fail "the private PipeWire session did not start"
eval "$session"

"$@" >"$work/camera.log" 2>&1 </dev/null &
camera_pid=$!

# The node's object.serial once it is registered and offers its formats; empty until then.
node_serial() {
    pw-dump 2>/dev/null | jq -r --arg name "$node" '[.[]
        | select(.type == "PipeWire:Interface:Node" and .info.props["node.name"] == $name
                 and ((.info.params.EnumFormat // []) | length) > 0)
        | .info.props["object.serial"]] | first // empty' || true
}

serial=
for _ in $(seq 100); do
    serial=$(node_serial)
    [ -n "$serial" ] && break
    kill -0 "$camera_pid" 2>/dev/null || fail "the camera exited before its node appeared"
    sleep 0.05
done
[ -n "$serial" ] || fail "no node $node with formats within 5 s"
echo "node $node: object.serial $serial"

# The pixel format the node negotiated with its current consumer, or "none".
negotiated_format() {
    pw-dump 2>/dev/null | jq -r --arg name "$node" '[.[]
        | select(.type == "PipeWire:Interface:Node" and .info.props["node.name"] == $name)
        | .info.params.Format[]?.format] | first // "none"' || echo none
}

run_v4l2() {
    local frame=$((width * height * 4)) frames=10
    for open in 1 2 3; do
        local out="$work/open-$open.raw" log="$work/ffmpeg-$open.log"
        PIPEWIRE_V4L2_TARGET=$serial timeout 10 pw-v4l2 ffmpeg -nostdin -hide_banner \
            -f v4l2 -i /dev/video0 -frames:v $frames -f rawvideo -pix_fmt bgra -y "$out" \
            >"$log" 2>&1 || true
        local input size
        input=$(grep -m1 -o 'Stream #0:0: Video: .*' "$log" || echo "no stream")
        size=$(stat -c %s "$out" 2>/dev/null || echo 0)
        echo "open $open: $((size / frame)) of $frames frames; input $input"
        if [ "$size" -ne $((frame * frames)) ]; then
            tail -n 15 "$log" >&2
            fail "open $open received $size bytes, not $frames whole frames"
        fi
        # A frame of zeros is a buffer that was never filled.
        if cmp -s -n "$frame" "$out" /dev/zero; then
            fail "open $open received an all-zero frame"
        fi
    done
    # The wrapper hands a buffer back before ffmpeg is done with it, and drops a frame that comes
    # in one ffmpeg still keeps: reused too soon, ffmpeg got 22 frames a second.
    local log="$work/ffmpeg-rate.log" received
    PIPEWIRE_V4L2_TARGET=$serial timeout 20 pw-v4l2 ffmpeg -nostdin -hide_banner -nostats \
        -f v4l2 -i /dev/video0 -t 5 -f null - >"$log" 2>&1 || true
    received=$(grep -o 'frame= *[0-9]*' "$log" | tail -n 1 | grep -o '[0-9]*$' || echo 0)
    echo "ffmpeg through pw-v4l2: $received frames in 5 s"
    if [ "${received:-0}" -lt 140 ]; then
        tail -n 15 "$log" >&2
        fail "ffmpeg received $received frames in 5 s, not about 150"
    fi
}

run_launcher() {
    local frame=$((width * height * 4)) frames=10
    # Another camera, solid green, there first: the wrapper would show it as /dev/video0.
    timeout 60 gst-launch-1.0 -q videotestsrc pattern=solid-color foreground-color=0xff00ff00 \
        ! "video/x-raw,format=BGRA,width=$width,height=$height,framerate=30/1" \
        ! pipewiresink mode=provide \
        stream-properties="props,media.class=Video/Source,node.name=other-camera" \
        >"$work/other-camera.log" 2>&1 &
    for _ in $(seq 100); do
        pw-cli ls Node 2>/dev/null | grep -q 'node.name = "other-camera"' && break
        sleep 0.05
    done
    # The centre pixel of the first frame: the card's, not the other camera's green.
    check_frames() {
        local out=$1 what=$2 size centre
        size=$(stat -c %s "$out" 2>/dev/null || echo 0)
        [ "$size" -eq $((frame * frames)) ] || fail "$what: $size bytes, not $frames whole frames"
        centre=$(od -An -tx1 -j $(((height / 2 * width + width / 2) * 4)) -N 4 "$out" | tr -d ' \n')
        echo "$what: $frames frames, centre pixel $centre"
        [ "$centre" != 00ff00ff ] || fail "$what read the other camera"
    }
    "$TRAVENLY_CAM_V4L2" ffmpeg -nostdin -hide_banner -f v4l2 -i /dev/video0 \
        -frames:v $frames -f rawvideo -pix_fmt bgra -y "$work/launched.raw" \
        >"$work/ffmpeg-launched.log" 2>&1 || { tail -n 15 "$work/ffmpeg-launched.log" >&2; fail "ffmpeg failed"; }
    check_frames "$work/launched.raw" "ffmpeg through travenly-cam-v4l2"

    # The launcher override, and the application started as the desktop would start it.
    mkdir -p "$work/share/applications" "$work/home-share"
    cat >"$work/share/applications/grab.desktop" <<ENTRY
[Desktop Entry]
Type=Application
Name=Grab
Exec=ffmpeg -nostdin -hide_banner -f v4l2 -i /dev/video0 -frames:v $frames -f rawvideo -pix_fmt bgra -y $work/grabbed.raw
ENTRY
    XDG_DATA_HOME="$work/home-share" XDG_DATA_DIRS="$work/share" \
        "$TRAVENLY_CAM_V4L2" --desktop-entry grab || fail "no launcher override written"
    local exec
    exec=$(sed -n 's/^Exec=//p' "$work/home-share/applications/grab.desktop")
    case "$exec" in
        "$TRAVENLY_CAM_V4L2 ffmpeg "*) ;;
        *) fail "the override starts: $exec" ;;
    esac
    # shellcheck disable=SC2086 # split as the desktop splits Exec=
    $exec >"$work/ffmpeg-grabbed.log" 2>&1 || { tail -n 15 "$work/ffmpeg-grabbed.log" >&2; fail "the override's ffmpeg failed"; }
    check_frames "$work/grabbed.raw" "the launcher override"
}

# Runs a browser (the command after the log file) on the test page until the page reports, and
# checks what it reports.
read_page() {
    local log=$1 result
    shift
    "$@" "file://$source_dir/tests/apps/camera-page.html" >"$log" 2>&1 &
    local browser=$!
    local format=none
    for _ in $(seq 450); do
        grep 'RESULT {' "$log" >/dev/null && break
        kill -0 "$browser" 2>/dev/null || break
        [ "$format" = none ] && format=$(negotiated_format)
        sleep 0.1
    done
    kill -TERM "$browser" 2>/dev/null || true
    wait "$browser" 2>/dev/null || true
    # Firefox prints the console line as a quoted string.
    result=$(grep -m1 -o 'RESULT {.*}' "$log" | sed 's/^RESULT //; s/\\"/"/g') || {
        grep -E 'ERROR|camera|pipewire|RESULT' "$log" | tail -n 20 >&2
        fail "the page reported nothing within 45 s"
    }
    echo "negotiated: $format"
    echo "page: $result"
    jq -e '.error == null' <<<"$result" >/dev/null || fail "getUserMedia failed"
    jq -e '.devices | index("Travenly Cam")' <<<"$result" >/dev/null ||
        fail "\"Travenly Cam\" is not among the cameras listed"
    jq -e '.label == "Travenly Cam"' <<<"$result" >/dev/null || fail "the track is another camera"
    jq -e --argjson w $width --argjson h $height '.width == $w and .height == $h' \
        <<<"$result" >/dev/null || fail "the track is not ${width} x ${height}"
    # 30 frames a second for two seconds; generous, since a loaded machine slows the browser.
    jq -e '.frames >= 30' <<<"$result" >/dev/null || fail "too few frames in two seconds"
    # The card is a picture, not a blank: its brightness varies across the frame, and it moves.
    jq -e '.first.spread > 2 and .last.spread > 2' <<<"$result" >/dev/null ||
        fail "the frames are blank"
    jq -e '.changed > 0' <<<"$result" >/dev/null || fail "the frames do not change"
}

run_chromium() {
    mkdir -p "$work/home"
    # The page is a local file of the test's own, so Chromium's sandbox (unavailable to root and
    # in many containers) is not needed.
    read_page "$work/chromium.log" env HOME="$work/home" timeout 60 chromium --headless=new \
        --no-sandbox --no-first-run --user-data-dir="$work/profile" \
        --enable-features=WebRtcPipeWireCamera --use-fake-ui-for-media-stream \
        --enable-logging=stderr --vmodule=video_capture_pipewire=1
}

run_firefox() {
    mkdir -p "$work/home" "$work/profile"
    # PipeWire cameras on, no permission prompt, the page's console on standard output.
    cat >"$work/profile/user.js" <<'PREFS'
user_pref("media.webrtc.camera.allow-pipewire", true);
user_pref("media.navigator.permission.disabled", true);
user_pref("devtools.console.stdout.content", true);
user_pref("browser.shell.checkDefaultBrowser", false);
user_pref("datareporting.policy.dataSubmissionEnabled", false);
user_pref("toolkit.telemetry.reportingpolicy.firstRun", false);
PREFS
    read_page "$work/firefox.log" env HOME="$work/home" timeout 60 firefox-esr --headless \
        --no-remote --profile "$work/profile"
}

"run_$case"
kill -0 "$camera_pid" 2>/dev/null || fail "the camera exited while it was read"
echo "PASS"
