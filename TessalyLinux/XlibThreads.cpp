#include "TessalyLinux/XlibThreads.h"

#include <X11/Xlib.h>

namespace tessaly::x11 {

bool initThreads() {
  static const bool ready = XInitThreads() != 0;
  return ready;
}

}  // namespace tessaly::x11
