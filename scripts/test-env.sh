#!/usr/bin/env bash
# Runs a command inside the shared test environment: a private D-Bus session,
# an X server with two 1920x1080 monitors side by side (DISPLAY), and a
# PulseAudio daemon whose default sink is a null sink ("ci_sink").
# Tests that need a display of their own start one through TestSupport/XvfbServer.
set -euo pipefail

if [ -z "${TESSALY_IN_TEST_ENV:-}" ]; then
  export TESSALY_IN_TEST_ENV=1
  exec dbus-run-session -- "$0" "$@"
fi

runtime="$(mktemp -d /tmp/tessaly-env.XXXXXX)"
chmod 700 "$runtime"
export XDG_RUNTIME_DIR="$runtime"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  pulseaudio --kill 2>/dev/null || true
  rm -rf "$runtime"
}
trap cleanup EXIT

# X server with two monitors.
Xvfb -displayfd 3 -screen 0 3840x1080x24 +extension RANDR -nolisten tcp -noreset 3>"$runtime/display" 2>"$runtime/xvfb.log" &
xvfb=$!
pids+=($xvfb)
# Until it names its display or ends: on a busy machine it may take many
# seconds to come up. The limit (two minutes) only bounds a hang.
for _ in $(seq 2400); do
  { [ -s "$runtime/display" ] || ! kill -0 "$xvfb" 2>/dev/null; } && break
  sleep 0.05
done
if [ -s "$runtime/display" ]; then
  export DISPLAY=":$(head -n1 "$runtime/display")"
  xrandr --setmonitor LEFT 1920/508x1080/286+0+0 screen >/dev/null 2>&1 || true
  xrandr --setmonitor RIGHT 1920/508x1080/286+1920+0 none >/dev/null 2>&1 || true
else
  echo "test-env: Xvfb did not start; display tests will skip" >&2
fi

# System audio: a null sink whose monitor the capture tests read.
if command -v pulseaudio >/dev/null 2>&1; then
  pulseaudio -n --daemonize=yes --exit-idle-time=-1 --disallow-exit=yes \
    --load="module-native-protocol-unix auth-anonymous=1" \
    --load="module-null-sink sink_name=ci_sink rate=48000 channels=2 format=s16le" \
    --load=module-always-sink >"$runtime/pulse.log" 2>&1 || echo "test-env: PulseAudio did not start" >&2
  if pactl set-default-sink ci_sink >/dev/null 2>&1; then
    # Keeps the null sink in low-latency blocks so the first monitor read is quick.
    pacat --playback --latency-msec=30 -d ci_sink /dev/zero &
    pids+=($!)
  fi
fi

"$@"
