#!/bin/sh
# Installs what the build, the tests and the benchmarks need on Debian 12: the Debian packages below and
# the pinned npm packages. Safe to run again; quiet when everything is already there.
#
#   scripts/setup.sh        everything (`make build`, `make test`)
#   scripts/setup.sh run    only what `make run` builds and shows
set -e
cd "$(dirname "$0")/.."

# Building (CMake configures the test suites too, so GoogleTest belongs here), the session bus tools that
# `make run` asks for a keyring with, and the fonts the pages are drawn with: Debian has no colour-emoji
# font of its own, and without one the machine list's computer glyph is an empty box. The sanitizer and
# fuzzing build of `make test` uses clang 16 with its runtimes (libFuzzer among them): clang 14 cannot
# compile GCC 12's <expected>. ffmpeg's ffprobe and decoder read back the session window's recordings.
PACKAGES="build-essential cmake pkg-config git
  libboost-dev nlohmann-json3-dev libgcrypt20-dev libcurl4-openssl-dev libsecret-1-dev
  libsodium-dev libsqlite3-dev libturbojpeg0-dev
  libgtest-dev libgmock-dev googletest
  dbus fonts-dejavu-core fonts-noto-color-emoji"
if [ "${1:-}" != run ]; then
  PACKAGES="$PACKAGES gnome-keyring dbus-x11 libsecret-tools libglib2.0-bin
    chromium xvfb xauth libx11-dev libxext-dev libxtst-dev zlib1g-dev
    wrk nginx-light hyperfine curl ca-certificates stress-ng ffmpeg
    clang-16 libclang-rt-16-dev"
fi
if [ "${1:-}" != run ] && [ "${TESSARY_WINDOWS:-1}" != 0 ]; then
  # The Windows build: the 64-bit MinGW-w64 compiler (posix thread model) and libgcrypt for it; Wine to run
  # its tests (GnuTLS for HTTPS inside Wine, openssl for the test relay's certificate), and xdotool for
  # the message-box test on the virtual display.
  PACKAGES="$PACKAGES g++-mingw-w64-x86-64-posix libgcrypt-mingw-w64-dev
    wine wine64 libgnutls30 openssl xdotool"
fi
# The packages for technicians and their tests: the Debian package tried in a clean Debian 12 root made
# by debootstrap, its desktop entry checked by desktop-file-validate and the whole package by lintian,
# its program's hardening by hardening-check (devscripts); the Windows installer made by NSIS.
PACKAGES="$PACKAGES debootstrap desktop-file-utils lintian devscripts"
[ "${TESSARY_WINDOWS:-1}" = 0 ] || PACKAGES="$PACKAGES nsis"
command -v node >/dev/null 2>&1 || PACKAGES="$PACKAGES nodejs"
command -v npm >/dev/null 2>&1 || PACKAGES="$PACKAGES npm"

missing=""
for p in $PACKAGES; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = installed ] || missing="$missing $p"
done

# shellcheck disable=SC2086
[ -z "$missing" ] || ./scripts/apt-install.sh $missing

./scripts/npm-ensure.sh
