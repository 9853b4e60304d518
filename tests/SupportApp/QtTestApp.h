#pragma once
// One QApplication for a test binary, on the X server of the test
// environment when there is one, else drawn off screen.

#include <QApplication>

namespace tessaly::support::test {

QApplication& qtTestApp();

}  // namespace tessaly::support::test
