#!/usr/bin/env bash
# Installs what is needed, builds, and shows the camera working: the whole extension runs for a
# few seconds on the in-process host, with one consumer and the companion app joining, sending
# frames part of the time and leaving; what the consumer received is written to out/capture.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" "$root/build" ""
out="$root/out/capture"
rm -rf "$out"
"$root/build/tools/travenly-cam-capture/travenly-cam-capture" --out "$out" --seconds 6 \
    --app-join 1 --app-send 2-4 --app-leave 5 --snapshot 0.5 --snapshot 1.5 --snapshot 3 \
    --snapshot 5.5
echo
echo "What the extension logged:"
sed 's/^/  /' "$out/log.txt"
echo
echo "Snapshots of what the consumer saw (card, card while the app is connected, app frames, card"
echo "after the app left):"
for f in "$out"/snapshot-*.png; do echo "  $f"; done
echo "Every frame received: $out/frames.csv"
