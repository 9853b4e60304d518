#include "TessalyCore/Features/BlackScreenFilter.h"

namespace tessaly {

BlackScreenFilter::Verdict BlackScreenFilter::verdict(int64_t userData, InputEventType type, uint16_t keyCode,
                                                      EventFlags flags) {
  if (userData == marker) return Verdict::pass;
  if (type == InputEventType::keyDown && keyCode == escapeKeyCode && (flags & escapeFlags) == escapeFlags)
    return Verdict::escape;
  return Verdict::drop;
}

}  // namespace tessaly
