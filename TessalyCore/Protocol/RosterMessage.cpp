/*
 * Builds roster messages and formats a watch code for display by splitting a six-character code
 * into two groups of three.
 */
#include "TessalyCore/Protocol/RosterMessage.h"

#include <utility>

namespace tessaly {

RosterMessage::RosterMessage(std::string you, std::optional<std::string> controller, int64_t max,
                             std::vector<RosterViewer> viewers, std::optional<Invite> invite)
    : you(std::move(you)),
      controller(std::move(controller)),
      max(max),
      viewers(std::move(viewers)),
      invite(std::move(invite)) {}

std::string RosterMessage::Invite::GroupedCode::group(std::string_view code) {
  // Count characters, not bytes: a UTF-8 continuation byte starts none.
  size_t characters = 0;
  size_t splitAt = 0;
  for (size_t i = 0; i < code.size(); ++i) {
    if ((static_cast<unsigned char>(code[i]) & 0xC0) == 0x80) continue;
    // Records the byte offset where the fourth character begins; for example, "ABCDEF" gives
    // splitAt 3 and is written as "ABC DEF".
    if (characters == 3) splitAt = i;
    ++characters;
  }
  // Any other character count, including an empty code, leaves the text unchanged.
  if (characters != 6) return std::string(code);
  std::string out(code.substr(0, splitAt));
  out += ' ';
  out += code.substr(splitAt);
  return out;
}

}  // namespace tessaly
