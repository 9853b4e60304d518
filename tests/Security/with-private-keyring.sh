#!/bin/sh
# Runs a command in a private D-Bus session whose Secret Service is a GNOME
# Keyring with an unlocked default collection, under a scratch home that is
# removed afterwards. No display: nothing may prompt.
set -eu

for tool in dbus-run-session gnome-keyring-daemon; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "with-private-keyring: $tool is missing (scripts/setup.sh installs it)" >&2
    # 77 makes the test a skip, unless the run requires the whole environment.
    if [ "${TESSALY_REQUIRE_TEST_ENV:-}" = 1 ]; then exit 1; fi
    exit 77
  fi
done

scratch="$(mktemp -d /tmp/tessaly-keyring.XXXXXX)"
trap 'rm -rf "$scratch"' EXIT INT TERM
mkdir -m 700 "$scratch/run"

env -u DISPLAY -u WAYLAND_DISPLAY -u XDG_DATA_HOME -u XDG_CONFIG_HOME -u DBUS_SESSION_BUS_ADDRESS \
  HOME="$scratch" XDG_RUNTIME_DIR="$scratch/run" TESSALY_SECRET_SERVICE=private \
  dbus-run-session -- sh -c '
    eval "$(printf pw | gnome-keyring-daemon --unlock --components=secrets)"
    "$@"
    status=$?
    # The keyring daemon leaves with the session bus; ask it to go now.
    [ -n "${GNOME_KEYRING_PID:-}" ] && kill "$GNOME_KEYRING_PID" 2>/dev/null
    exit $status' sh "$@"
