#pragma once
// Whether the session window should be minimised: only when it is visible,
// not minimised already, not embedding and not in full screen.

namespace tessaly {

struct SessionWindowRule {
  static constexpr bool shouldMinimize(bool visible, bool minimized, bool embedding, bool fullScreen) {
    return visible && !minimized && !embedding && !fullScreen;
  }
};

}  // namespace tessaly
