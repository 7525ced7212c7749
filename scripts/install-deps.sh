#!/usr/bin/env bash
# Installs the Debian packages that building and running need (run), or those and what testing
# needs too (test, the default). As root it runs apt-get itself; as a user, through sudo.
#   install-deps.sh [run|test]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
case "${1:-test}" in
    run) lists=("$here/packages-run.txt") ;;
    test) lists=("$here/packages-run.txt" "$here/packages-test.txt") ;;
    *) echo "usage: $0 [run|test]" >&2; exit 2 ;;
esac
mapfile -t packages < <(cat "${lists[@]}" | grep -v '^#' | sed '/^$/d')
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -gt 0 ] || exit 0
as_root=()
if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null 2>&1 || {
        echo "install-deps.sh: these packages are missing, and installing them needs root or sudo:" >&2
        echo "  ${missing[*]}" >&2
        exit 1
    }
    as_root=(sudo)
fi
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
    "${missing[@]}"
