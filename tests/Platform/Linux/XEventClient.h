#pragma once
// A small X client for display tests: one window over the whole screen that
// takes the keyboard focus itself (there is no window manager) and reports
// the pointer and keyboard events it receives, described as short texts.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tessaly::test {

class XEventClient {
 public:
  explicit XEventClient(const std::string& display);
  ~XEventClient();
  XEventClient(const XEventClient&) = delete;
  XEventClient& operator=(const XEventClient&) = delete;

  bool ok() const { return window_ != 0; }
  unsigned long window() const { return window_; }

  // Shows a rectangle of the colour 0x00RRGGBB (a 24-bit screen) in the
  // window, at root coordinates; the server keeps it drawn. Pointer and
  // keyboard events over it still reach this client.
  void fill(int x, int y, int width, int height, unsigned long rgb);

  // The next pointer or keyboard event, or none when nothing came within
  // `timeout`. Descriptions:
  //   "move 2399,539 [button1]"          pointer motion, root coordinates, held buttons and modifiers
  //   "press 1 at 2879,539 [shift]"      button press (release: "release"), with the state before it
  //   "key-down H [shift]"               key press (release: "key-up"): the keysym the layout gives
  //                                      with the state before it
  std::optional<std::string> next(std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // The keysyms currently bound to `keycode`, by name, comma-separated.
  std::string symbolsOf(unsigned keycode);
  // Binds `keysym` (0: nothing) to `keycode`, as a layout change would.
  void setSymbol(unsigned keycode, unsigned long keysym);
  // The keycode of the last key event.
  unsigned lastKeycode() const { return lastKeycode_; }
  // The characters the last key event types with the layout and state it
  // came with, as UTF-8 (empty for keys that type none).
  const std::string& lastText() const { return lastText_; }
  // The keysym the last key event gives with the layout and state it came with.
  unsigned long lastKeysym() const { return lastKeysym_; }

  // What the server has down now, from any device: the keycodes, and the
  // pointer buttons (1 to 5).
  std::vector<unsigned> keysDown();
  std::vector<unsigned> buttonsDown();

 private:
  void* display_ = nullptr;  // Display*
  unsigned long window_ = 0;
  unsigned lastKeycode_ = 0;
  std::string lastText_;
  unsigned long lastKeysym_ = 0;
};

}  // namespace tessaly::test
