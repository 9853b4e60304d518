#include "TessalyCore/Features/PanelColor.h"

namespace tessaly {

namespace {
PanelColor::Value fixed(double red, double green, double blue) {
  PanelColor::RGB rgb{red, green, blue};
  return {rgb, rgb};
}
}  // namespace

PanelColor::RGB PanelColor::RGB::bytes(uint32_t rgb) {
  return {((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0};
}

PanelColor::Value PanelColor::adaptive(uint32_t dark, uint32_t light) { return {RGB::bytes(dark), RGB::bytes(light)}; }

// Each made once, on first use.
const PanelColor::Value& PanelColor::headerBar() {
  static const Value value = adaptive(0x1C2849, 0x12163A);
  return value;
}
const PanelColor::Value& PanelColor::onHeader() {
  static const Value value = fixed(1, 1, 1);
  return value;
}
const PanelColor::Value& PanelColor::ink() {
  static const Value value = adaptive(0xEEF1F8, 0x12163A);
  return value;
}
const PanelColor::Value& PanelColor::mute() {
  static const Value value = adaptive(0x8F99B3, 0x667089);
  return value;
}
const PanelColor::Value& PanelColor::line() {
  static const Value value = adaptive(0x272D3C, 0xE3E6EE);
  return value;
}
const PanelColor::Value& PanelColor::footer() {
  static const Value value = adaptive(0x0E1118, 0xF4F5F9);
  return value;
}
const PanelColor::Value& PanelColor::avatar() {
  static const Value value = adaptive(0x1C2849, 0xE6EEFF);
  return value;
}
const PanelColor::Value& PanelColor::avatarInk() {
  static const Value value = adaptive(0x79A9FF, 0x2563EB);
  return value;
}
const PanelColor::Value& PanelColor::hover() {
  static const Value value = adaptive(0x232A3C, 0xE9ECF4);
  return value;
}
const PanelColor::Value& PanelColor::red() {
  static const Value value = fixed(0.88, 0.24, 0.24);
  return value;
}
const PanelColor::Value& PanelColor::highlight() {
  static const Value value = fixed(0.984, 0.573, 0.235);
  return value;
}

}  // namespace tessaly
