#!/usr/bin/env bash
# A private Secret Service for the tests: its own dbus-daemon (no service activation, so nothing
# else starts and no prompt can hang) and gnome-keyring-daemon with an unlocked login keyring.
#
#   bash 10-keyring.sh start   prints export lines (DBUS_SESSION_BUS_ADDRESS, VEXO_TEST_KEYRING_DIR)
#   bash 10-keyring.sh stop    ends both daemons by their recorded pids, removes the directory
#
# Everything lives under one private directory; the daemons see only their own HOME/XDG dirs.
set -euo pipefail

cmd=${1:-}
dir=${VEXO_TEST_KEYRING_DIR:-${VEXO_TEST_TMP:-/tmp}/vexo-keyring-$(id -u)}

log() { echo "10-keyring: $*" >&2; }

alive() { [ -n "${1:-}" ] && [ -e "/proc/$1" ] && ! grep -q '^[^)]*) Z' "/proc/$1/stat" 2>/dev/null; }
# Is the pid still the daemon this script started? (pids get reused)
ours() {
  alive "$1" || return 1
  case $2 in
    dbus) tr '\0' ' ' <"/proc/$1/cmdline" 2>/dev/null | grep -qF -- "--config-file=$dir/bus.conf" ;;
    gkd) tr '\0' '\n' <"/proc/$1/environ" 2>/dev/null | grep -qxF "HOME=$dir/home" ;;
  esac
}
pid_of() { cat "$dir/$1.pid" 2>/dev/null || true; }

secrets_owned() {
  DBUS_SESSION_BUS_ADDRESS=$1 dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'
}

print_env() {
  echo "export DBUS_SESSION_BUS_ADDRESS='$(head -n1 "$dir/bus.addr")'"
  echo "export VEXO_TEST_KEYRING_DIR='$dir'"
}

stop() {
  local f pid
  for f in gkd dbus; do
    pid=$(pid_of "$f")
    if ours "$pid" "$f"; then
      kill "$pid" 2>/dev/null || true
      for _ in $(seq 50); do alive "$pid" || break; sleep 0.1; done
      ours "$pid" "$f" && kill -KILL "$pid" 2>/dev/null || true
    fi
  done
  rm -rf "$dir"
}

case "$cmd" in
start)
  command -v dbus-daemon >/dev/null && command -v gnome-keyring-daemon >/dev/null ||
    { log "dbus-daemon or gnome-keyring-daemon missing (scripts/install-deps.sh installs them)"; exit 1; }
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  if ours "$(pid_of dbus)" dbus && ours "$(pid_of gkd)" gkd && secrets_owned "$(head -n1 "$dir/bus.addr")"; then
    print_env  # already running
    exit 0
  fi
  stop
  mkdir -p "$dir/home" "$dir/run"
  chmod 700 "$dir" "$dir/run"
  cat >"$dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$dir/run</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
  dbus-daemon --config-file="$dir/bus.conf" --fork --print-address=3 --print-pid=4 \
    3>"$dir/bus.addr" 4>"$dir/dbus.pid" </dev/null >"$dir/dbus.log" 2>&1
  addr=$(head -n1 "$dir/bus.addr")
  [ -n "$addr" ] || { log "dbus-daemon gave no address (see $dir/dbus.log)"; stop; exit 1; }
  # The unlock password is read from stdin up to its end: no line feed after it.
  head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$dir/pw"
  (
    cd "$dir"
    export HOME="$dir/home" XDG_RUNTIME_DIR="$dir/run" XDG_DATA_HOME="$dir/home/.local/share" \
      XDG_CONFIG_HOME="$dir/home/.config" XDG_CACHE_HOME="$dir/home/.cache" DBUS_SESSION_BUS_ADDRESS="$addr"
    unset DISPLAY
    exec gnome-keyring-daemon --foreground --unlock --components=secrets <"$dir/pw" >"$dir/gkd.log" 2>&1
  ) &
  gkd_pid=$!
  echo "$gkd_pid" >"$dir/gkd.pid"
  # Generous for a small, busy machine; a daemon that died is reported at once.
  for _ in $(seq 300); do
    secrets_owned "$addr" && break
    alive "$gkd_pid" || break
    sleep 0.1
  done
  rm -f "$dir/pw"
  if ! secrets_owned "$addr"; then
    cat "$dir/gkd.log" >&2 || true
    if alive "$gkd_pid"; then
      log "gnome-keyring-daemon did not appear on the bus within 30 s (log above: $dir/gkd.log)"
    else
      log "gnome-keyring-daemon exited during start (log above)"
    fi
    stop
    exit 1
  fi
  print_env
  ;;
stop)
  [ -d "$dir" ] && stop
  exit 0
  ;;
*)
  echo "usage: $0 start|stop" >&2
  exit 2
  ;;
esac
