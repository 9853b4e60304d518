#include "TessalyCore/Protocol/ControlMessage.h"

#include <algorithm>
#include <array>
#include <utility>

namespace tessaly {

namespace {

using Kind = ControlMessage::Kind;

// The input kinds come first: they arrive at pointer rate.
constexpr std::array<std::pair<std::string_view, Kind>, 34> kKinds{{
    {"move", Kind::move},
    {"btn", Kind::btn},
    {"wheel", Kind::wheel},
    {"key", Kind::key},
    {"release", Kind::release},
    {"login", Kind::login},
    {"pair", Kind::pair},
    {"display", Kind::display},
    {"screens", Kind::screens},
    {"focus", Kind::focus},
    {"draw", Kind::draw},
    {"draw-undo", Kind::drawUndo},
    {"draw-clear", Kind::drawClear},
    {"power", Kind::power},
    {"unlock", Kind::unlock},
    {"quality", Kind::quality},
    {"pointer-local", Kind::pointerLocal},
    {"recv-stats", Kind::recvStats},
    {"audio", Kind::audio},
    {"blackscreen", Kind::blackscreen},
    {"ctl-grant", Kind::ctlGrant},
    {"ctl-revoke", Kind::ctlRevoke},
    {"ctl-deny", Kind::ctlDeny},
    {"ctl-kick", Kind::ctlKick},
    {"ctl-invite", Kind::ctlInvite},
    {"ctl-ask", Kind::ctlAsk},
    {"clip", Kind::clip},
    {"chat", Kind::chat},
    {"file-start", Kind::fileStart},
    {"file-abort", Kind::fileAbort},
    {"file-list", Kind::fileList},
    {"file-get", Kind::fileGet},
    {"file-op", Kind::fileOp},
    {"printers", Kind::printers},
}};

}  // namespace

std::optional<ControlMessage> ControlMessage::decode(std::string_view frame) noexcept {
  try {
    return json::decode<ControlMessage>(frame);
  } catch (...) {
    // json::decode reports every malformed frame as nothing; this only
    // catches what cannot be a command at all (memory exhaustion).
    return std::nullopt;
  }
}

ControlMessage::Kind ControlMessage::kindOf(std::string_view type) {
  for (const auto& [name, kind] : kKinds) {
    if (name == type) return kind;
  }
  return Kind::other;
}

bool ControlMessage::isInput() const {
  switch (kind()) {
    case Kind::move:
    case Kind::btn:
    case Kind::wheel:
    case Kind::key:
    case Kind::release:
      return true;
    default:
      return false;
  }
}

bool ControlMessage::isSessionFeature() const {
  switch (kind()) {
    case Kind::clip:
    case Kind::chat:
    case Kind::fileStart:
    case Kind::fileAbort:
    case Kind::fileList:
    case Kind::fileGet:
    case Kind::fileOp:
    case Kind::printers:
      return true;
    default:
      return false;
  }
}

bool ControlMessage::isAcceptedBeforeSignIn() const {
  switch (kind()) {
    case Kind::login:
      return password.has_value();
    case Kind::pair:
      return true;
    default:
      return false;
  }
}

bool ControlMessage::isAllowedForGuest() const {
  switch (kind()) {
    case Kind::power:
    case Kind::unlock:
    case Kind::blackscreen:
    // A watch code admits further viewers for an hour: more than the one
    // sign-in a temporary password grants.
    case Kind::ctlInvite:
      return false;
    case Kind::chat:
      return true;
    default:
      return !isSessionFeature();
  }
}

bool ControlMessage::isAcceptedFromWatcher() const {
  const Kind k = kind();
  return k == Kind::ctlAsk || k == Kind::pointerLocal || isInput();
}

bool ControlMessage::isComplete() const {
  switch (kind()) {
    case Kind::login:
      return password.has_value();
    case Kind::move:
      return x && y;
    case Kind::btn:
      return x && y && down && button();
    case Kind::key:
      return code && down;
    case Kind::clip:
      return text.has_value();
    case Kind::chat:
      return chatText().has_value();
    case Kind::fileStart:
      return tid && name && size;
    case Kind::fileOp:
      return op && path;
    default:
      return true;
  }
}

std::optional<ControlMessage::Button> ControlMessage::button() const {
  if (!b) return std::nullopt;
  switch (*b) {
    case 0:
      return Button::left;
    case 1:
      return Button::middle;
    case 2:
      return Button::right;
    default:
      return std::nullopt;
  }
}

int64_t ControlMessage::clickCount() const { return std::clamp<int64_t>(n.value_or(1), 1, 3); }

std::vector<uint32_t> ControlMessage::screenIds() const {
  std::vector<uint32_t> out;
  if (!ids) return out;
  const size_t count = std::min(ids->size(), maxScreenIds);
  for (size_t i = 0; i < count; ++i) {
    const int64_t value = (*ids)[i];
    if (value >= 0 && value <= int64_t{UINT32_MAX}) out.push_back(static_cast<uint32_t>(value));
  }
  return out;
}

std::optional<std::string> ControlMessage::chatText() const {
  if (!text || !ChatMessage::fits(*text)) return std::nullopt;
  return text;
}

}  // namespace tessaly
