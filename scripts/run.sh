#!/bin/sh
# `make run`: the development relay with its demo organisation and simulated remote computers, and the
# host pointed at it. Prints how to sign in and the address of the app; Ctrl+C stops everything, and when
# the app or the relay ends by itself, one line says why.
#
# Each run keeps its logs in a folder of its own under $TESSARY_RUN_LOGS (default BUILD/run-logs), readable
# by the user alone (they hold the demo's passwords and the app's local key); the ten newest runs stay.
set -eu
cd "$(dirname "$0")/.."
BUILD=${1:-build}
RELAY_BIN="$BUILD/peers/tessary-devrelay"
HOST_BIN="$BUILD/host/tessary-tech"
for bin in "$RELAY_BIN" "$HOST_BIN"; do
  if [ ! -x "$bin" ]; then
    echo "run: $bin não existe; rode make run (ou make build) primeiro" >&2
    exit 1
  fi
done

umask 077
RUNS=${TESSARY_RUN_LOGS:-$BUILD/run-logs}
mkdir -p "$RUNS"
chmod 700 "$RUNS"
LOGS=$(mktemp -d "$RUNS/$(date +%Y%m%d-%H%M%S-%3N)-XXXX")
# The lock (held by this script and inherited by everything it starts) says "in use" for as long as any
# of them lives; only unlocked folders are pruned, so a run beside this one never loses its logs.
exec 9>"$LOGS/.lock"
flock -n 9
find "$RUNS" -mindepth 1 -maxdepth 1 -type d -name '[0-9]*-*' | sort -r | tail -n +11 | while IFS= read -r old; do
  flock -n "$old/.lock" rm -rf -- "$old" 2>/dev/null || true
done

relay_pid=""
host_pid=""
cleanup() {
  trap - EXIT INT TERM
  # The relay stops its simulated computers itself on SIGTERM.
  if [ -n "$host_pid" ]; then kill "$host_pid" 2>/dev/null || true; fi
  if [ -n "$relay_pid" ]; then kill "$relay_pid" 2>/dev/null || true; fi
  wait 2>/dev/null || true
}
trap cleanup EXIT
# A stop that the person asked for (Ctrl+C, or a kill) is a normal end, not an error for make to report.
trap 'echo; echo "Encerrando..."; exit 0' INT TERM

# wait_for FILE PATTERN PID WHAT ERRORS: until FILE has a line matching PATTERN, for at most 20 s, or fail
# with the last lines of the log ERRORS when the process PID ends first.
wait_for() {
  n=0
  while ! grep -q "$2" "$1" 2>/dev/null; do
    if ! kill -0 "$3" 2>/dev/null; then
      status=0
      wait "$3" || status=$?
      echo "run: $4 terminou antes de ficar pronto ($(ended_by "$status")); veja $LOGS" >&2
      tail -n 3 "$5" >&2 2>/dev/null || true
      exit 1
    fi
    n=$((n + 1))
    if [ "$n" -gt 200 ]; then
      echo "run: $4 não ficou pronto em 20 s; veja $LOGS" >&2
      exit 1
    fi
    sleep 0.1
  done
}

# Why a program ended, from its exit status: "status N" or the signal's name.
ended_by() {
  if [ "$1" -gt 128 ]; then
    echo "sinal $(kill -l "$1" 2>/dev/null || echo $(($1 - 128)))"
  else
    echo "status $1"
  fi
}

# Whether a Secret Service answers on the session bus, as the host will ask when it stores a sign-in.
keyring_answers() {
  command -v dbus-send >/dev/null 2>&1 || return 0  # no way to tell: say nothing
  timeout 5 dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets \
    org.freedesktop.DBus.Peer.Ping >/dev/null 2>&1
}

"$RELAY_BIN" --demo --port 0 >"$LOGS/relay.out" 2>"$LOGS/relay.log" &
relay_pid=$!
wait_for "$LOGS/relay.out" '^RELAY ws://' "$relay_pid" "o relay de desenvolvimento" "$LOGS/relay.log"
relay_url=$(sed -n 's/^RELAY //p' "$LOGS/relay.out" | head -n 1)

# Without a desktop no window can open, so the host waits for the technician instead of ending after two
# minutes without one (-no-browser: no window, no idle exit).
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  desktop=yes
  "$HOST_BIN" -relay "$relay_url" -print-url 2>"$LOGS/host.log" &
else
  desktop=""
  "$HOST_BIN" -relay "$relay_url" -print-url -no-browser 2>"$LOGS/host.log" &
fi
host_pid=$!
wait_for "$LOGS/host.log" 'JANELA http' "$host_pid" "o app (tessary-tech)" "$LOGS/host.log"
launch=$(sed -n 's/.*JANELA //p' "$LOGS/host.log" | head -n 1)

# The relay prints the demo's sign-in details before its RELAY line.
echo
sed '/^RELAY /,$d' "$LOGS/relay.out"
echo
echo "Relay de desenvolvimento: $relay_url"
echo "Endereço do app: $launch"
if [ -n "$desktop" ]; then
  # Whether the window opened is known only later: the host says so when its browser refuses (see below).
  echo "  O app abre a janela dele num navegador desta máquina; se ela não abrir, uma linha aqui avisa. O app"
  echo "  se encerra 2 minutos depois de fechada a última janela."
else
  echo "  Sem área de trabalho (nem DISPLAY nem WAYLAND_DISPLAY): abra o endereço acima em um navegador desta"
  echo "  máquina; o app espera até você encerrar com Ctrl+C."
fi
if ! keyring_answers; then
  echo "Aviso: nenhum chaveiro (Secret Service) respondeu nesta sessão; a entrada no console vale só enquanto o app estiver aberto."
fi
echo "Registros em $LOGS. Ctrl+C encerra tudo."

# The host logs one line when no window could be opened (no browser found, or every one refused at once,
# as Chromium does when root starts it without its sandbox switch).
told=""
while kill -0 "$host_pid" 2>/dev/null && kill -0 "$relay_pid" 2>/dev/null; do
  if [ -z "$told" ] && why=$(sed -n 's/^[0-9/]* [0-9:]* a janela do app não abriu: //p' "$LOGS/host.log" | head -n 1) &&
    [ -n "$why" ]; then
    echo "A janela do app não abriu ($why); abra o endereço do app num navegador: $launch"
    told=yes
  fi
  sleep 1
done
if ! kill -0 "$relay_pid" 2>/dev/null; then
  status=0
  wait "$relay_pid" || status=$?
  relay_pid=""
  echo "run: o relay de desenvolvimento terminou ($(ended_by "$status")); o app foi encerrado junto. Veja $LOGS/relay.log" >&2
  exit 1
fi
status=0
wait "$host_pid" || status=$?
host_pid=""
# The host ends normally (status 0) only when its pages asked it to (the console's exit) or when none of
# them has given a sign of life within its idle limit.
if [ "$status" = 0 ]; then
  if [ -n "${TESSARY_IDLE_MS:-}" ]; then limit="$TESSARY_IDLE_MS ms"; else limit="2 minutos"; fi
  echo "O app foi encerrado: as janelas dele foram fechadas, ou nenhuma deu sinal por mais de $limit."
  exit 0
fi
last=$(tail -n 1 "$LOGS/host.log" | sed 's/^[0-9/]* [0-9:]* //')
case "$last" in JANELA*) last="" ;; esac
echo "run: o app (tessary-tech) terminou ($(ended_by "$status"))${last:+: $last}. Veja $LOGS/host.log" >&2
exit 1
