#!/usr/bin/env bash
# Installs every Debian package and npm module the project needs to build,
# run and test. Safe to run again: it only installs what is missing.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

packages=(
  # toolchain and build
  build-essential locales cmake ninja-build pkg-config clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # libraries of the core
  nlohmann-json3-dev libssl-dev libcurl4-openssl-dev libboost-dev libboost-system-dev
  libicu-dev libpng-dev libsystemd-dev libsecret-1-dev
  # X11 capture and input
  libx11-dev libxext-dev libxfixes-dev libxtst-dev libxdamage-dev libxrandr-dev libxss-dev
  libxcb1-dev libxcb-shm0-dev
  # black screen and whiteboard: input grabs, covers and overlay, labels
  libxi-dev libxcomposite-dev libxrender-dev libcairo2-dev fonts-dejavu-core
  # WebRTC on GStreamer
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
  gstreamer1.0-plugins-ugly gstreamer1.0-nice gstreamer1.0-x gstreamer1.0-tools libnice-dev
  # picture conversion and scaling for the encoders
  libyuv-dev
  # system audio
  pulseaudio pulseaudio-utils libpulse-dev sox
  # the support application, and the check of its desktop entry
  qt6-base-dev qt6-svg-dev desktop-file-utils
  # printing: CUPS's tools (lpstat, lp), and for the tests a private
  # scheduler with a PDF printer
  cups cups-client cups-bsd printer-driver-cups-pdf
  # the readiness checklist: the root's layers (findmnt, lsblk), the desktop's lock settings
  util-linux libglib2.0-bin gsettings-desktop-schemas
  # opening web pages in the user's browser (xdg-open)
  xdg-utils
  # test environment: X server, keyring, D-Bus mocks, browser, Node.js
  xvfb xauth x11-xserver-utils x11-utils x11-xkb-utils xdotool imagemagick
  dbus dbus-x11 gnome-keyring python3-dbusmock openssl
  chromium
)
# Node.js 20 comes with the machine; Debian's own node only where none is there.
if ! command -v node >/dev/null 2>&1; then packages+=(nodejs npm); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${#missing[@]} packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
else
  echo "setup: all Debian packages present"
fi

# A locale with a decimal comma, for the tests that check numbers stay in the C locale.
if ! locale -a 2>/dev/null | grep -qi '^de_DE.utf8$'; then
  $SUDO localedef -i de_DE -f UTF-8 de_DE.UTF-8 || echo "setup: could not generate de_DE.UTF-8"
fi

# The browser driver for the end-to-end tests (never a browser download).
if [ -f "$here/tests/e2e/package.json" ] && [ ! -d "$here/tests/e2e/node_modules/playwright-core" ]; then
  echo "setup: installing the end-to-end test driver"
  (cd "$here/tests/e2e" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --silent)
fi
