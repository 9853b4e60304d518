#pragma once
// Text operations on session descriptions: the DTLS fingerprint of one side,
// and the raise of a viewer's declared H.264 level.

#include <optional>
#include <string>
#include <string_view>

namespace tessaly {

struct SDPTools {
  // The first "a=fingerprint:sha-256 " line, as 64 lower-case hex digits;
  // nothing when that line is malformed or absent. Lines are cut at CR LF.
  static std::optional<std::string> fingerprint(std::string_view sdp);

  // Raises the level of every "a=fmtp:" line that allows level asymmetry to
  // `level` (never lowers it); everything else stays byte for byte.
  static std::string raiseH264Level(std::string_view sdp, int level);
};

}  // namespace tessaly
