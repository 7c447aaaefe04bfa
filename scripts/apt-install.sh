#!/bin/sh
# Installs Debian packages for the set-up (scripts/setup.sh):   scripts/apt-install.sh PACKAGE...
# When another package manager is at work (unattended upgrades, a software centre, a set-up beside this
# one), apt would fail at once with "Could not get lock ... held by process ...". This waits for the dpkg
# and apt locks instead, saying so, for at most TESSARY_APT_LOCK_WAIT seconds (300), and then goes on.
# TESSARY_APT_LOCKS names other lock files (for the tests).
set -eu
[ $# -gt 0 ] || exit 0
SUDO=""
[ "$(id -u)" = 0 ] || SUDO=sudo
LOCKS=${TESSARY_APT_LOCKS:-/var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock /var/cache/apt/archives/lock}
WAIT=${TESSARY_APT_LOCK_WAIT:-300}
deadline=$(( $(date +%s) + WAIT ))

# The first held lock as "FILE PID", nothing when all are free. /proc/locks lists every lock of the
# system, of whatever kind (dpkg and apt take fcntl locks), by device and inode; no other user's rights
# are needed to read it. A lock of a process in another PID namespace shows the PID -1.
holder() {
  for f in $LOCKS; do
    [ -e "$f" ] || continue
    dev=$(stat -L -c %d "$f")
    ino=$(stat -L -c %i "$f")
    # st_dev as the kernel prints it there: major and minor in hexadecimal.
    id=$(printf '%02x:%02x:%s' $(( ((dev >> 8) & 0xfff) | ((dev >> 32) & ~0xfff) )) \
      $(( (dev & 0xff) | ((dev >> 12) & ~0xff) )) "$ino")
    pid=$(awk -v id="$id" '$2 != "->" && $6 == id { print $5; exit }' /proc/locks 2>/dev/null || true)
    if [ -n "$pid" ]; then
      echo "$f $pid"
      return
    fi
  done
}

# Which program a PID is, for the message.
program() {
  name=$(cat "/proc/$1/comm" 2>/dev/null || true)
  if [ -n "$name" ]; then echo "process $1 ($name)"; else echo "another process"; fi
}

waited=""
wait_for_locks() {
  while held=$(holder) && [ -n "$held" ]; do
    if [ "$(date +%s)" -ge "$deadline" ]; then
      echo "The package manager still holds ${held%% *} after ${WAIT} s; going on (apt will say if it cannot)."
      return
    fi
    if [ -z "$waited" ]; then
      echo "Waiting for the package manager: ${held%% *} is held by $(program "${held#* }") (at most ${WAIT} s)..."
      waited=yes
    fi
    sleep 1
  done
  if [ -n "$waited" ]; then
    echo "The package manager is free; going on."
    waited=""
  fi
}

# apt-get with the locks free, its output discarded and its errors shown. apt itself waits for the dpkg
# lock for what remains of the time (another manager may take it between the check and apt's start); it
# does not wait for the package lists' lock, so a run refused for a lock is made again while time
# remains. Its messages are read in English; the environment goes through sudo by `env`, which sudo's
# reset of the environment leaves alone.
apt_get() {
  while :; do
    wait_for_locks
    remaining=$(( deadline - $(date +%s) ))
    [ "$remaining" -gt 0 ] || remaining=0
    errors=$(mktemp)
    status=0
    $SUDO env DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8 apt-get -o "DPkg::Lock::Timeout=$remaining" "$@" \
      >/dev/null 2>"$errors" || status=$?
    if [ "$status" != 0 ] && grep -q 'Could not get lock' "$errors" && [ "$(date +%s)" -lt "$deadline" ]; then
      rm -f "$errors"
      continue
    fi
    cat "$errors" >&2
    rm -f "$errors"
    return "$status"
  done
}

echo "Installing Debian packages: $*"
if [ -z "$(find /var/lib/apt/lists -maxdepth 1 -name '*Packages*' -mmin -1440 2>/dev/null | head -n 1)" ]; then
  apt_get update -qq
fi
apt_get install -y -qq --no-install-recommends "$@"
