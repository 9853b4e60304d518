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

# The session runs in a process group of its own (setsid, not forking: a
# background job is no group leader), which the bus daemon and the keyring
# daemon stay in. The keyring daemon mostly leaves with the bus, but not
# when the bus goes while it still starts: what is left of the group is
# ended with the command.
setsid env -u DISPLAY -u WAYLAND_DISPLAY -u XDG_DATA_HOME -u XDG_CONFIG_HOME -u DBUS_SESSION_BUS_ADDRESS \
  HOME="$scratch" XDG_RUNTIME_DIR="$scratch/run" TESSALY_SECRET_SERVICE=private \
  dbus-run-session -- sh -c '
    eval "$(printf pw | gnome-keyring-daemon --unlock --components=secrets)"
    exec "$@"' sh "$@" &
session=$!
status=0
wait "$session" || status=$?
kill -9 "-$session" 2>/dev/null || true
exit $status
