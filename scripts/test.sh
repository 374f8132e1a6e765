#!/usr/bin/env bash
# Installs every package, builds, starts the services the tests talk to (each
# scripts/services/*.sh prints the environment its tests need), and runs all tests under Xvfb.
# With CI=true a service that cannot start fails the run, and so does any skipped test.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" -DVEXO_WERROR=ON
"$root/scripts/check-windows.sh"

export QTWEBENGINE_DISABLE_SANDBOX=1   # tests run as root; never set by the program itself
export QT_QPA_PLATFORM=xcb
# Programs started by tests draw without the engine's GPU path, as the in-process GUI tests do
# (tests/support/gui.cpp says why); the program itself keeps the engine's default.
export QTWEBENGINE_CHROMIUM_FLAGS="--disable-gpu"
export VEXO_TEST_TMP="${VEXO_TEST_TMP:-$(mktemp -d /tmp/vexo-tests.XXXXXX)}"

started=()
stop_services() {
  local s
  for s in "${started[@]}"; do bash "$s" stop || true; done
}
trap stop_services EXIT

# Services share one X display so that those needing windows (OBS Studio) and the tests agree.
Xvfb_pid=""
if [ -z "${DISPLAY:-}" ]; then
  for n in $(seq 90 140); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
    Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
    Xvfb_pid=$!
    export DISPLAY=":$n"
    break
  done
  for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
fi
if [ "${CI:-}" = true ] && ! xdpyinfo >/dev/null 2>&1; then
  echo "test.sh: no X display; CI=true, so the run fails" >&2
  exit 1
fi
trap 'stop_services; [ -n "$Xvfb_pid" ] && kill "$Xvfb_pid" 2>/dev/null || true' EXIT

for s in "$root"/scripts/services/*.sh; do
  [ -e "$s" ] || continue
  if env_lines="$(bash "$s" start)"; then
    eval "$env_lines"
    started+=("$s")
  elif [ "${CI:-}" = true ]; then
    echo "test.sh: service $(basename "$s") did not start; CI=true, so the run fails" >&2
    exit 1
  else
    echo "test.sh: service $(basename "$s") did not start; its tests will say so and skip" >&2
  fi
done

cd build
jobs=$(nproc); [ "$jobs" -lt 2 ] && jobs=2
ctest --output-on-failure -j "${VEXO_TEST_JOBS:-$jobs}" "$@"

# A full run ends with a short run of every fuzz target (a filtered run skips it).
fuzz_seconds="${VEXO_FUZZ_SECONDS:-20}"
if [ $# -eq 0 ] && [ "$fuzz_seconds" != 0 ]; then
  "$root/scripts/fuzz.sh" "$fuzz_seconds"
fi
