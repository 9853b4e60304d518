#!/usr/bin/env bash
# Checks the includes of TessalyCore/ against its layers; prints each wrong
# one as "file:line: ..." and fails when there is one.
#
#   layer     folders            may include of the project    system headers
#   ground    Support/           ground                        any but the platform's packages
#   protocol  Protocol/          ground, protocol              the C++ library, nlohmann/
#   seams     Platform/*.h       ground, protocol, seams       the C++ library
#   core      every other folder ground, protocol, seams, core the C++ library
#   linux     Platform/Linux/    everything                    any
#
# The platform's packages (X11, GStreamer, GLib, PulseAudio, libsecret, libyuv,
# systemd, libcurl, Qt) belong to the Linux backends alone. Project headers
# are named from the top ("TessalyCore/Support/Log.h"). The compilers see the
# same order through each layer's include root (TessalyCore/CMakeLists.txt);
# this check adds the seams, the system headers and the spelling.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

find TessalyCore -type f \( -name '*.h' -o -name '*.cpp' \) | sort | xargs awk '
function layer_of(path) {
  sub(/^TessalyCore\//, "", path)
  if (path ~ /^Support\//) return "ground"
  if (path ~ /^Protocol\//) return "protocol"
  if (path ~ /^Platform\/Linux\//) return "linux"
  if (path ~ /^Platform\/[^\/]+$/) return "seams"
  return "core"
}
function fail(text) { print FILENAME ":" FNR ": " text; failures++ }
BEGIN {
  rank["ground"] = 0; rank["protocol"] = 1; rank["seams"] = 2; rank["core"] = 3; rank["linux"] = 4
  packages = "^(X11|gst|glib|gio|gobject|pulse|libsecret|systemd|curl|libyuv|Qt[A-Za-z]*|Q[A-Z][A-Za-z]*)(/|\\.h$|$)"
}
FNR == 1 { layer = layer_of(FILENAME) }
/^[ \t]*#[ \t]*include[ \t]*"/ {
  name = $0; sub(/^[^"]*"/, "", name); sub(/".*$/, "", name)
  if (name !~ /^TessalyCore\//) { fail("name the header from the top: \"TessalyCore/...\", not \"" name "\""); next }
  target = layer_of(name)
  if (rank[target] > rank[layer]) fail("the " layer " layer may not include " name " (layer " target ")")
  next
}
/^[ \t]*#[ \t]*include[ \t]*</ {
  name = $0; sub(/^[^<]*</, "", name); sub(/>.*$/, "", name)
  system_header = name ~ /[\/.]/
  if (layer == "ground" && name ~ packages) fail("<" name "> belongs to the Linux backends (Platform/Linux/)")
  if (layer == "protocol" && system_header && name !~ /^nlohmann\//)
    fail("the protocol layer includes only the C++ library and nlohmann/, not <" name ">")
  if ((layer == "seams" || layer == "core") && system_header)
    fail("the " layer " layer includes no system header (<" name ">): wrap it in Support/ or put it behind a seam")
}
END {
  if (failures > 0) { print failures " include(s) against the layers"; exit 1 }
  print "layers: every include points down"
}' || exit 1
