#!/usr/bin/env bash
# Checks the includes of TessalyCore/ and TessalyLinux/ against their layers;
# prints each wrong one as "file:line: ..." and fails when there is one.
#
#   layer     folders                   may include of the project    system headers
#   ground    TessalyCore/Support/      ground                        any but the platform's packages
#   protocol  TessalyCore/Protocol/     ground, protocol              the C++ library, nlohmann/
#   seams     TessalyCore/Platform/     ground, protocol, seams       the C++ library
#   core      every other folder of     ground, protocol, seams, core the C++ library
#             TessalyCore/
#   linux     TessalyLinux/             ground, protocol, seams,      any
#                                       linux
#
# Within the core, the folders stand in tiers, and a folder includes only
# folders of lower tiers (never one of its own tier, never one above):
#
#   tier  folders
#   0     Peer, Host, Input, Update   what a viewer's peer offers the captures and
#                                     the features; settings; input; updates
#   1     Features                    the session features, the sound frames
#   2     Capture                     capture, extra screens, quality profiles
#   3     WebRTC                      the peer connection, relay servers, SDP
#   4     Security                    proofs, passwords, pairing, secret storage
#   5     Signal                      signalling and the database
#   6     Account, Remote             accounts, links, partners, session log
#   7     HostController              the host and its steps
#
# A new core folder gets its tier here before anything includes it.
#
# The platform's packages (X11, GStreamer, GLib, PulseAudio, libsecret, libyuv,
# systemd, libcurl, Qt) belong to the Linux backends alone. The backends see
# the core through its seams only, and the capture and the session features
# reach a viewer's peer through ViewerPeer, never the concrete PeerSession.
# Project headers are named from the top ("TessalyCore/Support/Log.h",
# "TessalyLinux/ConnectionX11.h"). The compilers see the same order through
# each layer's include root (TessalyCore/CMakeLists.txt,
# TessalyLinux/CMakeLists.txt); this check adds the seams, the system headers
# and the spelling.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

find TessalyCore TessalyLinux -type f \( -name '*.h' -o -name '*.cpp' \) | sort | xargs awk '
function layer_of(path) {
  if (path ~ /^TessalyLinux\//) return "linux"
  sub(/^TessalyCore\//, "", path)
  if (path ~ /^Support\//) return "ground"
  if (path ~ /^Protocol\//) return "protocol"
  if (path ~ /^Platform\/[^\/]+$/) return "seams"
  return "core"
}
function folder_of(path) {
  sub(/^TessalyCore\//, "", path)
  sub(/\/.*$/, "", path)
  return path
}
function fail(text) { print FILENAME ":" FNR ": " text; failures++ }
BEGIN {
  rank["ground"] = 0; rank["protocol"] = 1; rank["seams"] = 2; rank["core"] = 3; rank["linux"] = 4
  tier["Peer"] = 0; tier["Host"] = 0; tier["Input"] = 0; tier["Update"] = 0
  tier["Features"] = 1; tier["Capture"] = 2; tier["WebRTC"] = 3; tier["Security"] = 4; tier["Signal"] = 5
  tier["Account"] = 6; tier["Remote"] = 6; tier["HostController"] = 7
  packages = "^(X11|gst|glib|gio|gobject|pulse|libsecret|systemd|curl|libyuv|Qt[A-Za-z]*|Q[A-Z][A-Za-z]*)(/|\\.h$|$)"
}
FNR == 1 {
  layer = layer_of(FILENAME); folder = folder_of(FILENAME)
  if (layer == "core" && !(folder in tier)) fail("the core folder " folder "/ has no tier in scripts/check-layers.sh")
}
/^[ \t]*#[ \t]*include[ \t]*"/ {
  name = $0; sub(/^[^"]*"/, "", name); sub(/".*$/, "", name)
  if (name !~ /^Tessaly(Core|Linux)\//) { fail("name the header from the top: \"TessalyCore/...\", not \"" name "\""); next }
  target = layer_of(name)
  if (rank[target] > rank[layer]) fail("the " layer " layer may not include " name " (layer " target ")")
  else if (layer == "linux" && target == "core")
    fail("a backend includes the core through its seams only (TessalyCore/Platform/*.h), not " name)
  else if (layer == "core" && target == "core") {
    to = folder_of(name)
    if (to != folder && (folder in tier) && !(to in tier && tier[to] < tier[folder]))
      fail(folder "/ (tier " tier[folder] ") may not include " name ((to in tier) ? " (tier " tier[to] ")" : " (a folder with no tier)"))
  }
  if ((folder == "Capture" || folder == "Features") && name == "TessalyCore/WebRTC/PeerSession.h")
    fail(folder "/ reaches the peer through TessalyCore/Peer/ViewerPeer.h, not " name)
  next
}
/^[ \t]*#[ \t]*include[ \t]*</ {
  name = $0; sub(/^[^<]*</, "", name); sub(/>.*$/, "", name)
  system_header = name ~ /[\/.]/
  if (layer == "ground" && name ~ packages) fail("<" name "> belongs to the Linux backends (TessalyLinux/)")
  if (layer == "protocol" && system_header && name !~ /^nlohmann\//)
    fail("the protocol layer includes only the C++ library and nlohmann/, not <" name ">")
  if ((layer == "seams" || layer == "core") && system_header)
    fail("the " layer " layer includes no system header (<" name ">): wrap it in Support/ or put it behind a seam")
}
END {
  if (failures > 0) { print failures " include(s) against the layers"; exit 1 }
  print "layers: every include points down"
}' || exit 1
