#pragma once
// "screens": which display each occupied extra video track shows.

#include <optional>
#include <string>
#include <vector>

#include "TessalyCore/Capture/ScreenSlots.h"
#include "TessalyCore/Protocol/Json.h"

namespace tessaly {

struct ScreensMessage {
  struct Slot {
    std::string mid;
    DisplayID id = 0;
    template <class V>
    void fields(V& v) {
      v("mid", mid);
      v("id", id);
    }
    bool operator==(const Slot&) const = default;
  };

  std::string t = "screens";
  std::vector<Slot> slots;

  // The message for the slots of a session: one entry per slot that shows a
  // display and whose track has a media ID, in slot order.
  static ScreensMessage from(const std::vector<std::optional<DisplayID>>& shown,
                             const std::vector<std::optional<std::string>>& mids) {
    ScreensMessage m;
    for (size_t i = 0; i < shown.size() && i < mids.size(); ++i)
      if (shown[i] && mids[i]) m.slots.push_back({*mids[i], *shown[i]});
    return m;
  }

  template <class V>
  void fields(V& v) {
    v("t", t);
    v("slots", slots);
  }
};

}  // namespace tessaly
