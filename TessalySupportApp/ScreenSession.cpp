#include "TessalySupportApp/ScreenSession.h"

namespace tessaly::support {

ScreenSession::Facts ScreenSession::read(const std::function<const char*(const char*)>& variable,
                                         bool monitorsListed) {
  Facts facts;
  if (const char* type = variable("XDG_SESSION_TYPE")) facts.sessionType = type;
  if (const char* wayland = variable("WAYLAND_DISPLAY")) facts.waylandDisplay = wayland;
  facts.monitorsListed = monitorsListed;
  return facts;
}

ScreenSession::Kind ScreenSession::judge(const Facts& facts) {
  if (facts.sessionType == "wayland" || (facts.waylandDisplay && !facts.waylandDisplay->empty())) return Kind::wayland;
  return facts.monitorsListed ? Kind::x11 : Kind::noX11;
}

std::string ScreenSession::hint(Kind kind) {
  switch (kind) {
    case Kind::x11:
      return "";
    case Kind::wayland:
      return waylandHint;
    case Kind::noX11:
      return noX11Hint;
  }
  return noX11Hint;
}

}  // namespace tessaly::support
