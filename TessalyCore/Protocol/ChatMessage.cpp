#include "TessalyCore/Protocol/ChatMessage.h"

namespace tessaly {

size_t ChatMessage::encodedSize(std::string_view line) {
  // Measured through the encoder itself, so the count follows its rule for
  // invalid bytes exactly.
  auto decoded = json::parse(json::dump(json::Value(std::string(line))));
  if (!decoded || !decoded->is_string()) return SIZE_MAX;
  return decoded->get_ref<const std::string&>().size();
}

bool ChatMessage::fits(std::string_view line) {
  // Replacement only ever makes a line longer.
  if (line.empty() || line.size() > maxBytes) return false;
  return encodedSize(line) <= maxBytes;
}

}  // namespace tessaly
