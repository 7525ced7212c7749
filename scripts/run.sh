#!/usr/bin/env bash
# Installs what is needed, builds, and shows the camera working as applications meet it: the
# extension publishes "Travenly Cam" on the user's PipeWire (or, where none runs, on a private
# PipeWire session started for the purpose), a GStreamer consumer reads it while a test pattern
# is fed in for a few seconds, and one PNG a second of what the consumer received is written to
# out/pipewire. Prints the commands to watch and to feed the camera, then stops what it started.
#
#   run.sh               as above
#   run.sh --in-process  the whole extension on the in-process host instead, with a simulated
#                        consumer and companion app (travenly-cam-capture), into out/capture
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
mode=${1:-pipewire}
case "$mode" in
    pipewire | --in-process) ;;
    *) echo "usage: $0 [--in-process]" >&2; exit 2 ;;
esac

# Only what building and the demo need; as a user, apt-get goes through sudo and nothing else
# does: the tree is the user's, and so is the PipeWire the camera is shown on.
"$root/scripts/install-deps.sh" run
"$root/scripts/build.sh" run
tree=$root/build-run

in_process() {
    local out="$root/out/capture"
    rm -rf "$out"
    "$tree/tools/travenly-cam-capture/travenly-cam-capture" --out "$out" --seconds 6 \
        --app-join 1 --app-send 2-4 --app-leave 5 --snapshot 0.5 --snapshot 1.5 --snapshot 3 \
        --snapshot 5.5
    echo
    echo "What the extension logged:"
    sed 's/^/  /' "$out/log.txt"
    echo
    echo "Snapshots of what the consumer saw (card, card while the app is connected, app frames,"
    echo "card after the app left):"
    for f in "$out"/snapshot-*.png; do echo "  $f"; done
    echo "Every frame received: $out/frames.csv"
}

if [ "$mode" = --in-process ]; then
    in_process
    exit 0
fi
# The extension serves PipeWire once it is built with the PipeWire camera host.
if ! grep -q '^TRAVENLY_BACKEND_PIPEWIRE:BOOL=ON' "$tree/CMakeCache.txt" ||
    [ ! -e "$root/backends/pipewire/PipeWireHost.h" ]; then
    echo "This build has no PipeWire host; showing the camera on the in-process host instead."
    in_process
    exit 0
fi

output=travenly-cam-output
input=travenly-cam-input
caps="video/x-raw,format=BGRA,width=1280,height=720"
out="$root/out/pipewire"
rm -rf "$out"
mkdir -p "$out"

session=
extension_pid=
stop_all() {
    if [ -n "$extension_pid" ]; then
        kill -TERM "$extension_pid" 2>/dev/null || true
        wait "$extension_pid" 2>/dev/null || true
        extension_pid=
    fi
    if [ -n "$session" ]; then
        "$root/scripts/pipewire-session.sh" stop "$session" || true
        session=
    fi
}
trap stop_all EXIT

# A node's object.serial once it offers its formats; empty until then.
node_serial() {
    pw-dump 2>/dev/null | jq -r --arg name "$1" '[.[]
        | select(.type == "PipeWire:Interface:Node" and .info.props["node.name"] == $name
                 and ((.info.params.EnumFormat // []) | length) > 0)
        | .info.props["object.serial"]] | first // empty' || true
}

if timeout 2 pw-cli info 0 >/dev/null 2>&1; then
    echo "PipeWire runs for this user: the camera comes up there."
else
    session=$(mktemp -d "${TMPDIR:-/tmp}/travenly-session-XXXXXX")
    eval "$("$root/scripts/pipewire-session.sh" start "$session")"
    echo "No PipeWire runs for this user: started a private one (runtime directory $session)."
fi

if [ -n "$(node_serial $output)" ]; then
    echo "The camera is already up (the extension runs as a service); using it."
else
    "$tree/provider/travenly-cam-extension" >"$out/extension.log" 2>&1 </dev/null &
    extension_pid=$!
fi
serial=
for _ in $(seq 100); do
    serial=$(node_serial $output)
    [ -n "$serial" ] && break
    if [ -n "$extension_pid" ] && ! kill -0 "$extension_pid" 2>/dev/null; then
        break
    fi
    sleep 0.05
done
if [ -z "$serial" ]; then
    echo "The camera did not come up. The extension's log:" >&2
    sed 's/^/  /' "$out/extension.log" >&2 || true
    exit 1
fi
echo "\"Travenly Cam\" is the PipeWire node $output (object.serial $serial)."

# A real consumer: GStreamer reads the camera for nine seconds, one PNG a second.
timeout 9 gst-launch-1.0 -q pipewiresrc target-object=$output do-timestamp=true ! "$caps" ! \
    videorate drop-only=true ! video/x-raw,framerate=1/1 ! videoconvert ! pngenc ! \
    multifilesink location="$out/snapshot-%02d.png" >"$out/consumer.log" 2>&1 &
consumer=$!

# The companion app's part: a test pattern fed into the input node from 3 s to 6 s, by the
# companion app where it is built, else by GStreamer, which links to the input as the app does
# and, running as the same user, is accepted the same way.
feed="$tree/tools/travenly-cam-feed/travenly-cam-feed"
sleep 3
fed=no
if [ -n "$(node_serial $input)" ]; then
    if [ -x "$feed" ]; then
        feeder=("$feed" --source pattern)
    else
        feeder=(gst-launch-1.0 -q videotestsrc is-live=true pattern=smpte !
            "$caps,framerate=30/1" ! pipewiresink target-object=$input)
    fi
    timeout 3 "${feeder[@]}" >"$out/feed.log" 2>&1 || true
    fed=yes
fi
wait "$consumer" || true

echo
if [ $fed = yes ]; then
    echo "What the consumer received, one PNG a second (the card, the fed pattern from 3 s, the"
    echo "card again from 6 s):"
else
    echo "The camera has no input node ($input), so nothing was fed in. What the consumer"
    echo "received, one PNG a second (the card):"
fi
for f in "$out"/snapshot-*.png; do [ -e "$f" ] && echo "  $f"; done
if [ -n "$extension_pid" ]; then
    echo "What the extension logged: $out/extension.log"
fi

echo
# The commands to watch and to feed the camera, as they work once pasted into a terminal: while
# the camera stays up, or, once this script has stopped what it started, after bringing it up
# again.
started=no
{ [ -n "$extension_pid" ] || [ -n "$session" ]; } && started=yes
stays_up=no
[ $started = yes ] && [ -t 0 ] && stays_up=yes
v4l2="$tree/tools/travenly-cam-v4l2/travenly-cam-v4l2"
if [ $started = no ]; then
    echo "To watch the camera, and to feed it a pattern as the companion app does:"
elif [ $stays_up = yes ]; then
    echo "While the camera is up, watch it and feed it a pattern as the companion app does, from"
    echo "another terminal:"
    if [ -n "$session" ]; then
        printf '  export XDG_RUNTIME_DIR=%q PIPEWIRE_REMOTE=%q DBUS_SESSION_BUS_ADDRESS=%q\n' \
            "$XDG_RUNTIME_DIR" "$PIPEWIRE_REMOTE" "$DBUS_SESSION_BUS_ADDRESS"
    fi
else
    echo "The camera this script started is stopped again. To bring it up, watch it, feed it a"
    echo "pattern as the companion app does, and stop it:"
    if [ -n "$session" ]; then
        printf '  session=$(mktemp -d); eval "$(%q start "$session")"\n' \
            "$root/scripts/pipewire-session.sh"
    fi
    printf '  %q &\n' "$tree/provider/travenly-cam-extension"
fi
echo "  gst-launch-1.0 pipewiresrc target-object=$output ! $caps ! videoconvert ! autovideosink"
# An application that reads only V4L2, aimed at the camera.
if [ -x "$v4l2" ]; then
    printf '  %q ffplay -f v4l2 /dev/video0\n' "$v4l2"
fi
if [ -x "$feed" ]; then
    printf '  %q --source pattern\n' "$feed"
else
    echo "  gst-launch-1.0 videotestsrc is-live=true ! $caps,framerate=30/1 ! pipewiresink target-object=$input"
fi
if [ $started = yes ] && [ $stays_up = no ]; then
    echo "  kill %1"
    if [ -n "$session" ]; then
        printf '  %q stop "$session"\n' "$root/scripts/pipewire-session.sh"
    fi
fi

if [ $stays_up = yes ]; then
    echo
    read -r -p "The camera stays up until you press Enter. " _ || true
fi
