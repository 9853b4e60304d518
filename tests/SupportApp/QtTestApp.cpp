#include "QtTestApp.h"

#include <cstdlib>

namespace tessaly::support::test {

QApplication& qtTestApp() {
  static int argc = 1;
  static char name[] = "tessaly-support-test";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    if (!std::getenv("DISPLAY")) setenv("QT_QPA_PLATFORM", "offscreen", 0);
    return new QApplication(argc, argv);
  }();
  return *app;
}

}  // namespace tessaly::support::test
