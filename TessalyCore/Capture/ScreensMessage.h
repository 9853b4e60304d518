#pragma once
// "screens": which display each occupied extra video track shows.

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

  template <class V>
  void fields(V& v) {
    v("t", t);
    v("slots", slots);
  }
};

}  // namespace tessaly
