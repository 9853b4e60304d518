// Arbitrary bytes as a viewer's session description, with the first byte as
// the H.264 level to raise to.
//
// Checked: a fingerprint is 64 lower-case hex digits or nothing; raising the
// level keeps the size and every line but an "a=fmtp:" one, raising twice
// changes nothing more, and level 0 changes nothing at all.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "TessalyCore/WebRTC/SDPTools.h"

using tessaly::SDPTools;

namespace {

bool lowerHex(const std::string& s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The lines of `sdp` that do not start with "a=fmtp:", in order.
std::string otherLines(std::string_view sdp) {
  std::string out;
  size_t start = 0;
  while (start <= sdp.size()) {
    size_t end = sdp.find("\r\n", start);
    if (end == std::string_view::npos) end = sdp.size();
    auto line = sdp.substr(start, end - start);
    out += line.starts_with("a=fmtp:") ? std::string_view("-") : line;
    out += '\n';
    start = end + 2;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int level = data[0];
  const std::string_view sdp(reinterpret_cast<const char*>(data) + 1, size - 1);

  if (auto f = SDPTools::fingerprint(sdp); f && (f->size() != 64 || !lowerHex(*f))) std::abort();

  const std::string raised = SDPTools::raiseH264Level(sdp, level);
  if (raised.size() != sdp.size()) std::abort();
  if (otherLines(raised) != otherLines(sdp)) std::abort();
  if (SDPTools::raiseH264Level(raised, level) != raised) std::abort();
  if (SDPTools::raiseH264Level(sdp, 0) != sdp) std::abort();
  return 0;
}
