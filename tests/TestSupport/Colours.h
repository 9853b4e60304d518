#pragma once
// The plain colours the capture and overlay tests paint and look for, as
// 0xRRGGBB.

#include <cstdint>

namespace tessaly::test::colours {

inline constexpr uint32_t red = 0xff0000;
inline constexpr uint32_t green = 0x00ff00;
inline constexpr uint32_t blue = 0x0000ff;
inline constexpr uint32_t yellow = 0xffff00;
inline constexpr uint32_t magenta = 0xff00ff;
inline constexpr uint32_t cyan = 0x00ffff;
inline constexpr uint32_t white = 0xffffff;
inline constexpr uint32_t black = 0x000000;

}  // namespace tessaly::test::colours
