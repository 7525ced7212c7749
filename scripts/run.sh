#!/usr/bin/env bash
# Installs what is needed, builds, and runs the main job: the extension process.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" "$root/build" ""
exec "$root/build/provider/travenly-cam-extension"
