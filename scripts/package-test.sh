#!/bin/sh
# The tests of what technicians install:
#   scripts/package-test.sh BUILD WINDOWS_BUILD DEB_BUILD
# - the Debian package (from `make deb`) in a clean Debian 12 root: needs root, says so and is skipped
#   otherwise; and the package as lintian sees it, which must report no error;
# - unless TESSARY_WINDOWS=0: the Windows release as `make release` makes it, published on a loopback
#   HTTPS download server and offered to an older host, and its installer under Wine (install, upgrade,
#   uninstall).
# Both run at the same time; each one's output is shown as a block when it ends. Then the hardening of
# the .deb's program and of the release Tessary.exe that the Windows test made (packaging/tests/hardening.mjs).
set -u
cd "$(dirname "$0")/.."
BUILD=${1:-build}
WINDOWS_BUILD=${2:-build-windows}
DEB_BUILD=${3:-build-deb}
SKIPPED=77

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
start=$(date +%s)

run() {  # run NAME COMMAND...: in the background, its output to a file of its own
  name=$1
  shift
  ( "$@" >"$logs/$name.log" 2>&1; echo $? >"$logs/$name.status" ) &
}

set -- "$DEB_BUILD"/tessary-tech_*.deb
if [ -f "$1" ]; then
  run deb node packaging/tests/deb_in_debian.mjs --deb "$1" --web "$DEB_BUILD/web" --work "$DEB_BUILD/deb-test"
  # Debian's own checks of the package: any error (a missing copyright file or changelog, say) fails.
  run lintian lintian --fail-on error --tag-display-limit 0 "$1"
else
  echo "no Debian package in $DEB_BUILD (make deb)" >"$logs/deb.log"
  echo 1 >"$logs/deb.status"
fi
if [ "${TESSARY_WINDOWS:-1}" != 0 ]; then
  run windows xvfb-run -a node packaging/tests/windows_release.mjs --build "$BUILD" --windows-build "$WINDOWS_BUILD"
fi
wait
if [ "${TESSARY_WINDOWS:-1}" = 0 ]; then
  run hardening node packaging/tests/hardening.mjs --deb "$1"
else
  run hardening node packaging/tests/hardening.mjs --deb "$1" --exe "$WINDOWS_BUILD/release-test-build/host/Tessary.exe"
fi
wait

status=0
for name in deb lintian windows hardening; do
  [ -f "$logs/$name.status" ] || continue
  result=$(cat "$logs/$name.status")
  echo "== package test: $name"
  cat "$logs/$name.log"
  case $result in
    0) echo "== $name: passed" ;;
    "$SKIPPED") echo "== $name: SKIPPED (see above)" ;;
    *) echo "== $name: FAILED (status $result)"; status=1 ;;
  esac
done
echo "Package tests: $(( $(date +%s) - start )) s"
exit $status
