#!/bin/sh
# `make release`: Tessary.exe for Windows as a release build, its installer, and both published into one
# folder laid out as the download server serves it:
#   OUT/download/NAME.exe    the installer (NAME: TESSARY_RELEASE_NAME, "Tessary-Viravev")
#   OUT/download/NAME.json   its manifest (version, size, SHA-256, address), signed
#
#   scripts/release.sh TOOL_BUILD RELEASE_BUILD [OUT]      (OUT defaults to RELEASE_BUILD/publish)
#
# The signing key is the file named by TESSARY_RELEASE_KEY_FILE, or the text of that file in the variable
# TESSARY_RELEASE_KEY. It reaches tessary-release (from TOOL_BUILD, the Linux build) by file name or by
# variable name; its bytes are never on a command line or in the output. CMAKE_FLAGS go to the release
# build's configuration (the version, the update key, the download server: cmake/settings.cmake), which
# starts afresh every time, so that nothing of an earlier run's settings slips into a release.
set -eu
cd "$(dirname "$0")/.."
TOOL_BUILD=${1:-build}
RELEASE_BUILD=${2:-build-release}
OUT=${3:-$RELEASE_BUILD/publish}
TOOL="$TOOL_BUILD/tools/tessary-release"

fail() {
  echo "release: $*" >&2
  exit 1
}
setting() { sed -n "s/^$1:[A-Z]*=//p" "$2/CMakeCache.txt"; }

# ---- the key --------------------------------------------------------------------------------------------
if [ -n "${TESSARY_RELEASE_KEY_FILE:-}" ] && [ -n "${TESSARY_RELEASE_KEY:-}" ]; then
  fail "give the signing key one way: TESSARY_RELEASE_KEY_FILE or TESSARY_RELEASE_KEY, not both"
elif [ -n "${TESSARY_RELEASE_KEY_FILE:-}" ]; then
  KEY=$TESSARY_RELEASE_KEY_FILE
  [ -f "$KEY" ] && [ -r "$KEY" ] || fail "cannot read the signing key file $KEY"
  # A key inside the working tree is one "git add -A" away from being committed.
  repo=$(pwd -P)
  keydir=$(cd "$(dirname "$KEY")" && pwd -P)
  case "$keydir/" in
    "$repo"/*)
      git check-ignore -q "$KEY" 2>/dev/null ||
        fail "the signing key $KEY lies in the repository and is not ignored by git; keep it outside" ;;
  esac
elif [ -n "${TESSARY_RELEASE_KEY:-}" ]; then
  KEY=env:TESSARY_RELEASE_KEY
  # Only the signing tool gets the variable, not the builds before it.
  key_text=$TESSARY_RELEASE_KEY
  unset TESSARY_RELEASE_KEY
else
  fail "no signing key: set TESSARY_RELEASE_KEY_FILE to the private key file, or TESSARY_RELEASE_KEY to its
text (a new pair: $TOOL keygen PRIVATE-KEY-FILE PUBLIC-KEY-FILE; the public one goes into the host build)"
fi

# ---- the signing tool (Linux) ---------------------------------------------------------------------------
[ -f "$TOOL_BUILD/CMakeCache.txt" ] || cmake -S . -B "$TOOL_BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
echo "== tessary-release ($TOOL_BUILD)"
cmake --build "$TOOL_BUILD" -j "${JOBS:-$(nproc)}" --target tessary-release
[ -x "$TOOL" ] || fail "$TOOL was not built"

# ---- Tessary.exe and the installer ----------------------------------------------------------------------
echo "== Tessary.exe and its installer, release build ($RELEASE_BUILD)"
rm -f "$RELEASE_BUILD/CMakeCache.txt"
# shellcheck disable=SC2086
cmake -S . -B "$RELEASE_BUILD" -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake -DTESSARY_HOST_ONLY=ON \
  -DCMAKE_BUILD_TYPE=Release ${CMAKE_FLAGS:-} -DTESSARY_RELEASE=ON >/dev/null
cmake --build "$RELEASE_BUILD" -j "${JOBS:-$(nproc)}" --target installer

VERSION=$(setting TESSARY_APP_VERSION "$RELEASE_BUILD")
NAME=$(setting TESSARY_RELEASE_NAME "$RELEASE_BUILD")
BASE=$(setting TESSARY_DOWNLOAD_BASE "$RELEASE_BUILD" | sed 's:/*$::')
PUBLIC_KEY=$(setting TESSARY_UPDATE_PUBLIC_KEY_FILE "$RELEASE_BUILD")
EXE="$RELEASE_BUILD/host/Tessary.exe"
INSTALLER="$RELEASE_BUILD/packaging/$NAME.exe"
URL="$BASE/download/$NAME.exe"
# The tool signs with its own build's context label; hosts check with theirs.
[ "$(setting TESSARY_UPDATE_CONTEXT "$TOOL_BUILD")" = "$(setting TESSARY_UPDATE_CONTEXT "$RELEASE_BUILD")" ] ||
  fail "$TOOL_BUILD and $RELEASE_BUILD have different TESSARY_UPDATE_CONTEXT labels; hosts would not offer the release"

# ---- the published folder -------------------------------------------------------------------------------
echo "== publishing $VERSION into $OUT/download"
mkdir -p "$OUT/download"
STAGE=$(mktemp -d "$OUT/.staging.XXXXXX")
trap 'rm -rf "$STAGE"' EXIT
cp "$INSTALLER" "$STAGE/$NAME.exe"
# The tool warns about an address that the hosts would not offer: the hosts of this release.
export TESSARY_DOWNLOAD_BASE="$BASE"
if [ "$KEY" = env:TESSARY_RELEASE_KEY ]; then
  TESSARY_RELEASE_KEY=$key_text "$TOOL" sign "$KEY" "$VERSION" "$STAGE/$NAME.exe" "$URL" "$STAGE/$NAME.json"
else
  "$TOOL" sign "$KEY" "$VERSION" "$STAGE/$NAME.exe" "$URL" "$STAGE/$NAME.json"
fi
"$TOOL" verify "$PUBLIC_KEY" "$STAGE/$NAME.json" "$STAGE/$NAME.exe" >/dev/null ||
  fail "the manifest does not hold under the update key this build carries ($PUBLIC_KEY): hosts would not
offer it. Sign with the private key of that public key, or build with the public key of this private key."
# The installer first: a published manifest never names an installer that is not there yet.
mv "$STAGE/$NAME.exe" "$OUT/download/$NAME.exe"
mv "$STAGE/$NAME.json" "$OUT/download/$NAME.json"

echo "Release $VERSION, offered at $URL"
for f in "$EXE" "$OUT/download/$NAME.exe" "$OUT/download/$NAME.json"; do
  printf '  %-40s %10s bytes  sha256 %s\n' "$f" "$(stat -c %s "$f")" "$(sha256sum "$f" | cut -d' ' -f1)"
done
