// Xlib's process-wide records are guarded only once XInitThreads() ran
// before any other Xlib call; the X backends under test open connections on
// threads of their own, so the test program's main must have done it.
#include <gtest/gtest.h>

#include <X11/Xlibint.h>

namespace {

TEST(XlibThreads, TheProgramMadeXlibSafeForThreadsBeforeAnyTestRan) {
  // Set by XInitThreads() alone; without it Xlib changes its shared records unlocked.
  EXPECT_NE(_Xglobal_lock, nullptr);
}

}  // namespace
