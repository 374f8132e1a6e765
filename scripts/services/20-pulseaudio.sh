#!/usr/bin/env bash
# A private PulseAudio server for the audio tests: three named null sinks, no sound card, no
# D-Bus, no systemd, nothing outside its own runtime directory.
#
#   bash 20-pulseaudio.sh start   # prints only `export VAR=value` lines; logs go to stderr
#   bash 20-pulseaudio.sh stop
#
# Sinks (PulseAudio name -> description, which is the device name SDL2 reports):
#   studio_headphones -> "Studio Headphones"
#   glosniki_usb      -> "Głośniki USB"   (default)
#   hdmi_monitor      -> "HDMI Monitor"
# Sound that reached sink X can be recorded from its monitor source "X.monitor".
set -u

SINKS="studio_headphones glosniki_usb hdmi_monitor"
DIR="${VEXO_PULSE_DIR:-${VEXO_TEST_TMP:-/tmp}/vexo-pulseaudio-$(id -u)}"
# The directory is removed whole at start and stop: only ever one of ours.
case "$(basename -- "$DIR")" in
    vexo-pulseaudio-*) ;;
    *) echo "20-pulseaudio: refusing private directory '$DIR' (its name must begin with vexo-pulseaudio-)" >&2; exit 1 ;;
esac

log() { echo "20-pulseaudio: $*" >&2; }

# pid + start time (field 22 of /proc/PID/stat), so that stop never signals a recycled pid
stamp() { echo "$1 $(awk '{print $22}' "/proc/$1/stat" 2>/dev/null)"; }
alive() { [ -n "${2:-}" ] && [ "$(awk '{print $22}' "/proc/$1/stat" 2>/dev/null)" = "$2" ]; }

pa() { PULSE_SERVER="unix:$DIR/run/pulse/native" PULSE_CLIENTCONFIG="$DIR/client.conf" "$@"; }

print_env() {
    cat <<EOT
export VEXO_PULSE_DIR='$DIR'
export PULSE_SERVER='unix:$DIR/run/pulse/native'
export PULSE_RUNTIME_PATH='$DIR/run/pulse'
export PULSE_CLIENTCONFIG='$DIR/client.conf'
export SDL_AUDIODRIVER=pulseaudio
export VEXO_TEST_AUDIO_SINKS='$SINKS'
export VEXO_TEST_AUDIO_DEFAULT_SINK=glosniki_usb
EOT
}

running() {
    [ -f "$DIR/pids" ] || return 1
    local pid st
    read -r pid st < "$DIR/pids" || return 1
    alive "$pid" "$st" && pa pactl info >/dev/null 2>&1
}

start() {
    if running; then
        log "already running in $DIR"
        print_env
        return 0
    fi
    for tool in pulseaudio pactl parec; do
        command -v "$tool" >/dev/null || { log "$tool is not installed (scripts/install-deps.sh)"; return 1; }
    done
    stop_server >/dev/null 2>&1
    rm -rf "$DIR"
    mkdir -p "$DIR/run/pulse" "$DIR/config" "$DIR/state" || return 1
    chmod 700 "$DIR/run" "$DIR/run/pulse"
    printf 'autospawn = no\n' > "$DIR/client.conf"   # a client must never start a daemon of its own
    cat > "$DIR/sinks.pa" <<EOT
load-module module-native-protocol-unix socket=$DIR/run/pulse/native auth-anonymous=1
load-module module-null-sink sink_name=studio_headphones sink_properties="device.description='Studio Headphones'"
load-module module-null-sink sink_name=glosniki_usb sink_properties="device.description='Głośniki USB'"
load-module module-null-sink sink_name=hdmi_monitor sink_properties="device.description='HDMI Monitor'"
set-default-sink glosniki_usb
EOT
    # -n: no default.pa (no udev, ALSA, X11 or D-Bus modules, no saved state); no idle exit,
    # which would end the server between tests; a D-Bus address that points nowhere, so that no
    # session bus is started when DISPLAY is set.
    env -u DISPLAY XDG_RUNTIME_DIR="$DIR/run" XDG_CONFIG_HOME="$DIR/config" PULSE_STATE_PATH="$DIR/state" \
        HOME="$DIR" DBUS_SESSION_BUS_ADDRESS="unix:path=$DIR/no-bus" \
        pulseaudio -n -F "$DIR/sinks.pa" --daemonize=no --use-pid-file=no --exit-idle-time=-1 \
        --realtime=no --high-priority=no --log-target=stderr --log-level=notice \
        </dev/null >"$DIR/pulseaudio.log" 2>&1 &
    stamp $! > "$DIR/pids"
    local i
    for i in $(seq 100); do
        pa pactl info >/dev/null 2>&1 && break
        sleep 0.05
    done
    if ! pa pactl info >/dev/null 2>&1; then
        log "pulseaudio did not come up:"; cat "$DIR/pulseaudio.log" >&2
        stop_server
        return 1
    fi
    # An idle null sink renders about 2 s ahead, so a new stream could wait that long before it
    # is heard. A low-latency reader on each monitor keeps the sinks near 20 ms, like hardware.
    local s
    for s in $SINKS; do
        pa parec -d "$s.monitor" --raw --latency-msec=20 </dev/null >/dev/null 2>>"$DIR/keepers.log" &
        stamp $! >> "$DIR/pids"
    done
    sleep 0.1
    for s in $SINKS; do       # restart each sink's clock at the readers' latency
        pa pactl suspend-sink "$s" 1 >&2
        pa pactl suspend-sink "$s" 0 >&2
    done
    for i in $(seq 60); do    # ready when every sink reports less than 100 ms of latency
        pa pactl list sinks 2>/dev/null |
            awk '/^\tLatency:/ { if ($2 > 100000) bad=1; n++ } END { exit !(n==3 && !bad) }' && break
        sleep 0.1
    done
    log "pulseaudio up in $DIR"
    print_env
}

stop_server() {
    [ -f "$DIR/pids" ] || return 0
    local pid st i
    tac "$DIR/pids" | while read -r pid st; do     # readers first, the server last
        alive "$pid" "$st" && kill "$pid" 2>/dev/null
    done
    for i in $(seq 50); do
        while read -r pid st; do
            awk -v st="$st" '$3 != "Z" && $22 == st { f=1 } END { exit !f }' "/proc/$pid/stat" 2>/dev/null && echo alive
        done < "$DIR/pids" | grep -q alive || break
        sleep 0.1
    done
}

case "${1:-}" in
    start) start ;;
    stop) stop_server; rm -rf "$DIR"; log "stopped" ;;
    *) echo "usage: $0 start|stop" >&2; exit 2 ;;
esac
