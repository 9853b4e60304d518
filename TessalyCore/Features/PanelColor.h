#pragma once
// The session panel's colours: eight follow the light or dark appearance,
// three are fixed. Values are sRGB components from 0 to 1, opaque; the
// toolkit side resolves them for its appearance.

#include <cstdint>

namespace tessaly {

struct PanelColor {
  struct RGB {
    double red = 0;
    double green = 0;
    double blue = 0;
    // From a 24-bit value 0xRRGGBB.
    static RGB bytes(uint32_t rgb);
    bool operator==(const RGB&) const = default;
  };

  // One colour with its dark and its other (light) appearance.
  struct Value {
    RGB dark;
    RGB light;
    const RGB& resolved(bool darkAppearance) const { return darkAppearance ? dark : light; }
    bool operator==(const Value&) const = default;
  };

  // A colour that takes `dark` in the dark appearance and `light` in every other.
  static Value adaptive(uint32_t dark, uint32_t light);

  static const Value& headerBar();
  static const Value& onHeader();  // white
  static const Value& ink();
  static const Value& mute();
  static const Value& line();
  static const Value& footer();
  static const Value& avatar();
  static const Value& avatarInk();
  static const Value& hover();
  static const Value& red();
  static const Value& highlight();
};

}  // namespace tessaly
