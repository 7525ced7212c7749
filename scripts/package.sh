#!/usr/bin/env bash
# Builds the Debian package: out/travenly-cam_<version>_<arch>.deb, from a release tree of its
# own (build-package), installed under /usr. Prints the package's path.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
tree=$root/build-package
cmake -S "$root" -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DTRAVENLY_BUILD_TESTS=OFF -DTRAVENLY_BUILD_BENCH=OFF -DTRAVENLY_WERROR=ON >/dev/null
cmake --build "$tree" >/dev/null
mkdir -p "$root/out"
(cd "$tree" && cpack -G DEB -B "$root/out" >/dev/null)
rm -rf "$root/out/_CPack_Packages"
ls "$root"/out/travenly-cam_*.deb
