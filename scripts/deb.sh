#!/bin/sh
# `make deb`: the Debian package of tessary-tech (program, desktop entry, icon), from a release build of the
# host alone:   scripts/deb.sh DEB_BUILD      -> DEB_BUILD/tessary-tech_VERSION_ARCH.deb
# CMAKE_FLAGS go to that build's configuration, which starts afresh every time (as a release's does).
set -eu
cd "$(dirname "$0")/.."
DEB_BUILD=${1:-build-deb}

rm -f "$DEB_BUILD/CMakeCache.txt"
# Only the program is built; the package's install step must not build the host's tests first.
# shellcheck disable=SC2086
cmake -S . -B "$DEB_BUILD" -DTESSARY_HOST_ONLY=ON -DCMAKE_BUILD_TYPE=Release -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON \
  ${CMAKE_FLAGS:-} -DTESSARY_RELEASE=ON >/dev/null
cmake --build "$DEB_BUILD" -j "${JOBS:-$(nproc)}" --target tessary-tech
rm -f "$DEB_BUILD"/tessary-tech_*.deb
(cd "$DEB_BUILD" && cpack -G DEB >/dev/null)
set -- "$DEB_BUILD"/tessary-tech_*.deb
[ -f "$1" ] || { echo "deb: no package was made" >&2; exit 1; }
printf 'Built %s (%s bytes, sha256 %s)\n' "$1" "$(stat -c %s "$1")" "$(sha256sum "$1" | cut -d' ' -f1)"
