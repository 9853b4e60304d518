#include <gtest/gtest.h>

#include "TessalyCore/Host/SessionState.h"

using namespace tessaly;
using Lock = SessionState::Lock;

namespace {

class AnsweringSession final : public LoginSession {
 public:
  explicit AnsweringSession(ScreenLock answer) : answer_(answer) {}
  ScreenLock screenLock() override { return answer_; }

 private:
  ScreenLock answer_;
};

// What the viewer is shown never guesses "locked"; callers that act on the
// lock see `unknown` as it is.
TEST(SessionState, TheDisplayReadingTakesUnknownForUnlocked) {
  struct Case {
    ScreenLock answer;
    bool locked;
  };
  for (const Case& c : {Case{ScreenLock::locked, true}, Case{ScreenLock::unlocked, false}, Case{ScreenLock::unknown, false}}) {
    AnsweringSession session(c.answer);
    EXPECT_EQ(SessionState::isScreenLocked(session), c.locked);
    EXPECT_EQ(SessionState::screenLock(session), c.answer);
  }
}

}  // namespace
