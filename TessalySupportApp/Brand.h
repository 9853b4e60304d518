#pragma once
// The five colours of the support window.

#include <QColor>

namespace tessaly::support {

struct Brand {
  static QColor blue() { return QColor::fromRgbF(0.102f, 0.165f, 0.549f); }    // #1A2A8C title bar
  static QColor active() { return QColor::fromRgbF(0.184f, 0.275f, 0.784f); }  // #2F46C8 "Allow…", reopen
  static QColor ok() { return QColor::fromRgbF(0.24f, 0.73f, 0.37f); }         // #3DBA5E allowed tick
  static QColor warn() { return QColor::fromRgbF(0.95f, 0.62f, 0.1f); }        // #F29E1A problem, consent
  static QColor bad() { return QColor::fromRgbF(0.8f, 0.22f, 0.22f); }         // #CC3838 connected, Allow, Stop
};

}  // namespace tessaly::support
