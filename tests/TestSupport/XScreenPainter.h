#pragma once
// Paints on the root window of a test's X server and drives its pointer,
// so capture tests can check what they got.

#include <cstdint>
#include <string>

typedef struct _XDisplay Display;

namespace tessaly::test {

class XScreenPainter {
 public:
  explicit XScreenPainter(const std::string& display);
  ~XScreenPainter();
  XScreenPainter(const XScreenPainter&) = delete;
  XScreenPainter& operator=(const XScreenPainter&) = delete;

  bool ok() const { return dpy_ != nullptr; }
  // Fills a rectangle of the root window with 0x00RRGGBB and waits until the
  // server has drawn it.
  void fill(int x, int y, int width, int height, uint32_t rgb);
  // Moves the pointer through XTest.
  void movePointer(int x, int y);
  // Gives the root window a solid square pointer of `size` in that colour,
  // hot spot at its top-left corner.
  void setSolidCursor(int size, uint16_t red, uint16_t green, uint16_t blue);

 private:
  Display* dpy_ = nullptr;
};

}  // namespace tessaly::test
