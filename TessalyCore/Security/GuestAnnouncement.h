#pragma once
// The guest-access state the host last published to its signalling service:
// whether guest sign-in is possible, until when (the distant past when
// closed), and when this state was announced.

#include "TessalyCore/Support/Date.h"

namespace tessaly {

struct GuestAnnouncement {
  bool open = false;
  Date until = Date::distantPast();
  Date at;

  bool operator==(const GuestAnnouncement&) const = default;
};

}  // namespace tessaly
