#!/usr/bin/env bash
# Installs what is missing, builds the support application and runs it
# against the local database server on this machine (loopback only). Closing
# the window or pressing Ctrl-C ends both.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target tessaly-support

# The port the program's settings (build/TessalySupportApp/support-config.json) name.
port="$(sed -n 's/^TESSALY_LOCAL_DB_PORT:STRING=//p' build/CMakeCache.txt)"
port="${port:-9471}"
if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
  echo "run: port $port on this machine is already taken, so the local database server cannot start." >&2
  echo "run: stop what uses it, or build with another port: cmake -S . -B build -DTESSALY_LOCAL_DB_PORT=<port>" >&2
  exit 1
fi

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT INT TERM

log="$(mktemp /tmp/tessaly-local-db.XXXXXX)"
node tools/local-db/server.js --port "$port" >"$log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q '^port ' "$log" && break; sleep 0.1; done
if ! grep -q '^port ' "$log"; then
  echo "run: the local database server did not start:" >&2
  cat "$log" >&2
  exit 1
fi

# Without a display, the application gets a virtual one of its own.
if [ -z "${DISPLAY:-}" ]; then
  Xvfb -displayfd 3 -screen 0 1920x1080x24 +extension RANDR -nolisten tcp 3>"$log.display" 2>/dev/null &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$log.display" ] && break; sleep 0.05; done
  export DISPLAY=":$(head -n1 "$log.display")"
  echo "run: no display here; the application runs on the virtual display $DISPLAY"
fi

echo "run: the local database server listens on http://127.0.0.1:$port (this machine only)"

# Once the application has opened its share for viewers, the viewer page's
# address (with the API key of the program's settings).
token="$(sed -n 's/^port [0-9]* admin-token //p' "$log" | head -n1)"
key="$(sed -n 's/.*"apiKey": *"\([^"]*\)".*/\1/p' build/TessalySupportApp/support-config.json)"
TESSALY_RUN_PORT="$port" TESSALY_RUN_TOKEN="$token" TESSALY_RUN_KEY="${key:-local-viewer}" node -e '
  const { TESSALY_RUN_PORT: port, TESSALY_RUN_TOKEN: token, TESSALY_RUN_KEY: key } = process.env;
  const base = `http://127.0.0.1:${port}`;
  const open = async () => {
    const res = await fetch(`${base}/__admin/tree?path=shares`, { headers: { Authorization: `Bearer ${token}` } });
    const shares = res.ok ? await res.json() : null;
    return shares && Object.values(shares).some((s) => s && s.until);
  };
  const deadline = Date.now() + 10 * 60 * 1000;
  const poll = async () => {
    if (await open().catch(() => false)) {
      console.log(`run: the application is up; the viewer page: ${base}/viewer/?key=${encodeURIComponent(key)}`);
      console.log("run: open it in a browser on this machine and type the support code and the password the application shows");
    } else if (Date.now() < deadline) setTimeout(poll, 300);
  };
  poll();
' &
pids+=($!)
export TESSALY_LOG_STDERR=1
if [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  build/TessalySupportApp/tessaly-support
else
  # No desktop session: a session bus of our own, with a keyring that lives
  # only as long as this run (so the code and password are new next time).
  scratch="$(mktemp -d /tmp/tessaly-run.XXXXXX)"
  pids+=()
  trap 'cleanup; rm -rf "$scratch"' EXIT INT TERM
  mkdir -m 700 "$scratch/run"
  echo "run: no desktop session; the code and password last only for this run"
  XDG_DATA_HOME="$scratch/data" XDG_RUNTIME_DIR="$scratch/run" dbus-run-session -- sh -c '
    eval "$(head -c 24 /dev/urandom | base64 | gnome-keyring-daemon --unlock --components=secrets)" >/dev/null
    build/TessalySupportApp/tessaly-support' 2> >(grep --line-buffered -v "Failed to set fd limit" >&2)
fi
