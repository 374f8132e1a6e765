#!/usr/bin/env bash
# A real OBS Studio (with obs-websocket 5) for the tests, headless on the X display that
# scripts/test.sh exports (or on a private Xvfb when there is none).
#
#   bash 30-obs.sh start   prints export lines: VEXO_TEST_OBS_PORT, VEXO_TEST_OBS_PASSWORD,
#                          VEXO_TEST_OBS_RUN_DIR
#   bash 30-obs.sh stop    asks OBS to close, then ends it (and a private Xvfb) by recorded pid
#
# OBS gets an isolated HOME and config under a private runtime directory, built from the
# templates in scripts/services/obs/ (placeholders @PORT@ @PASSWORD@ @AUTH@ @RUN_DIR@
# @STREAM_PORT@): the WebSocket server with authentication on and a password made at each start,
# no first-run wizard, a scene collection made for the tests (scenes, sources, audio inputs).
# Its HTTP(S) proxy points at a closed loopback port, so its own update checks never leave the
# machine. obs-websocket listens on every interface; the tests only ever use 127.0.0.1.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
templates=$here/obs
cmd=${1:-}
RUN=${VEXO_TEST_OBS_RUN_DIR:-${VEXO_TEST_TMP:-/tmp}/vexo-obs-$(id -u)}
# The first start on a fresh, small machine (font and shader caches, software GL) is the slow one.
TIMEOUT=${VEXO_OBS_READY_TIMEOUT:-120}
CLOSED_PORT=9  # discard: nothing listens there

log() { echo "30-obs: $*" >&2; }
val() { sed -n "s/^$1=//p" "$RUN/env" 2>/dev/null | tail -n1; }
record() { printf '%s=%s\n' "$1" "$2" >>"$RUN/env"; }
alive() { [ -n "${1:-}" ] && [ -e "/proc/$1" ] && ! grep -q '^[^)]*) Z' "/proc/$1/stat" 2>/dev/null; }
ours() { # pid kind: still the process this script started?
  alive "$1" || return 1
  case $2 in
    obs) tr '\0' '\n' <"/proc/$1/environ" 2>/dev/null | grep -qxF "HOME=$RUN/home" ;;
    xvfb) tr '\0' '\n' <"/proc/$1/environ" 2>/dev/null | grep -qxF "VEXO_TEST_OBS_RUN_DIR=$RUN" ;;
  esac
}
end_pid() { # pid kind
  ours "$1" "$2" || return 0
  kill -TERM "$1" 2>/dev/null || true
  for _ in $(seq 50); do alive "$1" || return 0; sleep 0.1; done
  ours "$1" "$2" && kill -KILL "$1" 2>/dev/null || true
}

# Waits for the WebSocket greeting of obs-websocket on 127.0.0.1:PORT; gives up at once (exit 2)
# when the process PID, if given, has ended.
wait_ready() {
  python3 - "$1" "$2" "${3:-}" <<'PY'
import base64, os, socket, sys, time
port, deadline = int(sys.argv[1]), time.monotonic() + float(sys.argv[2])
pid = sys.argv[3]
def running():
    try:
        return not pid or open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False
while time.monotonic() < deadline:
    if not running():
        sys.exit(2)
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
            key = base64.b64encode(os.urandom(16)).decode()
            s.sendall(f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n".encode())
            data = b""
            while b"\r\n\r\n" not in data or b'"op"' not in data:
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
            if b" 101 " in data and b'"op"' in data:
                sys.exit(0)
    except OSError:
        pass
    time.sleep(0.2)
sys.exit(1)
PY
}

print_env() {
  echo "export VEXO_TEST_OBS_PORT=$(val PORT)"
  echo "export VEXO_TEST_OBS_PASSWORD='$(val PASSWORD)'"
  echo "export VEXO_TEST_OBS_RUN_DIR='$RUN'"
}

stop() {
  local obs_pid xvfb_pid disp
  obs_pid=$(val OBS_PID) xvfb_pid=$(val XVFB_PID) disp=$(val DISPLAY)
  if ours "$obs_pid" obs && [ -n "$disp" ]; then
    # OBS 29 dies on SIGTERM without saving; first ask its windows to close, as a window manager
    # would (dialogs first, the main window last).
    DISPLAY=$disp python3 - "$obs_pid" 15 <<'PY' || true
import ctypes, ctypes.util, sys, time
pid, grace = int(sys.argv[1]), float(sys.argv[2])
X = ctypes.cdll.LoadLibrary(ctypes.util.find_library("X11") or "libX11.so.6")
X.XOpenDisplay.restype = ctypes.c_void_p
X.XDefaultRootWindow.restype = X.XInternAtom.restype = ctypes.c_ulong
U, P = ctypes.c_ulong, ctypes.byref
d = ctypes.c_void_p(X.XOpenDisplay(None))
if not d:
    sys.exit(2)
HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda dpy, err: 0)
X.XSetErrorHandler(HANDLER)
atom = lambda n: U(X.XInternAtom(d, n, 0))
NET_WM_PID, WM_PROTOCOLS, WM_DELETE, WM_NAME = map(atom, (b"_NET_WM_PID", b"WM_PROTOCOLS", b"WM_DELETE_WINDOW", b"WM_NAME"))

def prop(w, a):
    t, fmt, n, after, data = U(), ctypes.c_int(), U(), U(), ctypes.c_void_p()
    if X.XGetWindowProperty(d, U(w), a, ctypes.c_long(0), ctypes.c_long(256), 0, U(0),
                            P(t), P(fmt), P(n), P(after), P(data)) or not data.value:
        return None
    v = ctypes.string_at(data, n.value) if fmt.value == 8 else ctypes.cast(data, ctypes.POINTER(ctypes.c_ulong))[0]
    X.XFree(data)
    return v

class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", U), ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                ("window", U), ("message_type", U), ("format", ctypes.c_int), ("data", ctypes.c_long * 5),
                ("pad", ctypes.c_long * 12)]

def close(w):
    ev = ClientMessage(type=33, window=w, message_type=WM_PROTOCOLS.value, format=32)
    ev.data[0] = WM_DELETE.value
    X.XSendEvent(d, U(w), 0, ctypes.c_long(0), P(ev))
    X.XFlush(d)

def alive():
    try:
        return open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False

end = time.monotonic() + grace
while alive() and time.monotonic() < end:
    r, p, kids, nk = U(), U(), ctypes.POINTER(U)(), ctypes.c_uint()
    X.XQueryTree(d, U(X.XDefaultRootWindow(d)), P(r), P(p), P(kids), P(nk))
    wins = [(kids[i], prop(kids[i], WM_NAME) or b"") for i in range(nk.value) if prop(kids[i], NET_WM_PID) == pid]
    for w, name in sorted(wins, key=lambda wn: wn[1].startswith(b"OBS ")):
        close(w)
        time.sleep(0.2)
    for _ in range(50):
        if not alive():
            break
        time.sleep(0.1)
sys.exit(1 if alive() else 0)
PY
  fi
  end_pid "$obs_pid" obs
  end_pid "$xvfb_pid" xvfb
}

case "$cmd" in
start)
  command -v obs >/dev/null || { log "obs-studio is not installed (scripts/install-deps.sh installs it)"; exit 1; }
  ls /usr/lib/*/obs-plugins/obs-websocket.so >/dev/null 2>&1 ||
    { log "obs-websocket missing (package obs-plugins)"; exit 1; }
  mkdir -p "$RUN"
  RUN=$(cd "$RUN" && pwd)
  if [ -f "$RUN/env" ] && ours "$(val OBS_PID)" obs && wait_ready "$(val PORT)" 2; then
    print_env  # already running
    exit 0
  fi
  [ -f "$RUN/env" ] && stop
  rm -rf "$RUN/home" "$RUN/recordings" "$RUN/media" "$RUN/env"
  cfg=$RUN/home/.config/obs-studio
  mkdir -p "$cfg" "$RUN/recordings" "$RUN/media"
  chmod 700 "$RUN"

  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  password="Tajne-hasło_$(head -c 8 /dev/urandom | od -An -tx1 | tr -d ' \n')"
  record PORT "$port"
  record PASSWORD "$password"

  (cd "$templates" && find . -type f) | while read -r f; do
    mkdir -p "$cfg/$(dirname "$f")"
    content=$(<"$templates/$f")
    content=${content//@PORT@/$port}
    content=${content//@PASSWORD@/$password}
    content=${content//@AUTH@/true}
    content=${content//@RUN_DIR@/$RUN}
    content=${content//@STREAM_PORT@/$CLOSED_PORT}
    printf '%s\n' "$content" >"$cfg/$f"
  done
  # Media for the image source and the audio-bearing media source (a looping 440 Hz tone).
  python3 - "$RUN/media" <<'PY'
import math, struct, sys, wave, zlib
d = sys.argv[1]
w = h = 64
raw = b"".join(b"\0" + b"".join(bytes((200, 40 + 3 * x, 40 + 3 * y, 255)) for x in range(w)) for y in range(h))
chunk = lambda t, b: struct.pack("!I", len(b)) + t + b + struct.pack("!I", zlib.crc32(t + b))
open(f"{d}/logo.png", "wb").write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack("!IIBBBBB", w, h, 8, 6, 0, 0, 0))
                                  + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))
with wave.open(f"{d}/tone.wav", "wb") as f:
    f.setnchannels(1); f.setsampwidth(2); f.setframerate(48000)
    f.writeframes(b"".join(struct.pack("<h", int(8000 * math.sin(2 * math.pi * 440 * i / 48000))) for i in range(48000)))
PY

  # From here on a start that does not finish leaves nothing running.
  started=0
  trap '[ "$started" = 1 ] || stop' EXIT

  display=${DISPLAY:-}
  if [ -z "$display" ]; then
    command -v Xvfb >/dev/null || { log "no DISPLAY and no Xvfb (package xvfb)"; exit 1; }
    : >"$RUN/display"
    VEXO_TEST_OBS_RUN_DIR=$RUN nohup Xvfb -displayfd 3 -screen 0 1280x720x24 -nolisten tcp \
      3>"$RUN/display" </dev/null >"$RUN/xvfb.log" 2>&1 &
    record XVFB_PID "$!"
    for _ in $(seq 300); do [ -s "$RUN/display" ] && break; sleep 0.1; done
    n=$(tr -dc 0-9 <"$RUN/display")
    [ -n "$n" ] || { log "Xvfb did not start within 30 s (see $RUN/xvfb.log)"; exit 1; }
    display=:$n
  fi
  record DISPLAY "$display"

  # No session bus given: point at none rather than let a library start one.
  bus=${DBUS_SESSION_BUS_ADDRESS:-unix:path=$RUN/no-bus}
  (
    cd "$RUN"
    exec env -u SESSION_MANAGER HOME="$RUN/home" XDG_CONFIG_HOME="$RUN/home/.config" DISPLAY="$display" \
      DBUS_SESSION_BUS_ADDRESS="$bus" QT_QPA_PLATFORM=xcb LIBGL_ALWAYS_SOFTWARE=1 LANG=C.UTF-8 \
      http_proxy=http://127.0.0.1:$CLOSED_PORT https_proxy=http://127.0.0.1:$CLOSED_PORT \
      HTTP_PROXY=http://127.0.0.1:$CLOSED_PORT HTTPS_PROXY=http://127.0.0.1:$CLOSED_PORT \
      ALL_PROXY=http://127.0.0.1:$CLOSED_PORT all_proxy=http://127.0.0.1:$CLOSED_PORT no_proxy= NO_PROXY= \
      obs --multi --minimize-to-tray --disable-updater --disable-missing-files-check \
      --collection Test --profile Test
  ) </dev/null >"$RUN/obs.log" 2>&1 &
  record OBS_PID "$!"

  t0=$(date +%s.%N)
  ready=0
  wait_ready "$port" "$TIMEOUT" "$(val OBS_PID)" || ready=$?
  if [ "$ready" != 0 ] || ! ours "$(val OBS_PID)" obs; then
    tail -20 "$RUN/obs.log" >&2 || true
    if [ "$ready" = 2 ] || ! ours "$(val OBS_PID)" obs; then
      log "OBS exited during start (full log: $RUN/obs.log)"
    else
      log "OBS not ready after ${TIMEOUT}s (full log: $RUN/obs.log; VEXO_OBS_READY_TIMEOUT sets the limit)"
    fi
    exit 1
  fi
  log "OBS ready on 127.0.0.1:$port after $(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }') s"
  started=1
  print_env
  ;;
stop)
  [ -f "$RUN/env" ] && stop
  rm -rf "$RUN"
  exit 0
  ;;
*)
  echo "usage: $0 start|stop" >&2
  exit 2
  ;;
esac
