// The main of every test binary that may talk to an X server: Xlib is made
// safe for connections on several threads before any test opens one (the
// backends under test open theirs on threads of their own).
#include <gtest/gtest.h>

#include "TessalyLinux/XlibThreads.h"

int main(int argc, char** argv) {
  tessaly::x11::initThreads();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
