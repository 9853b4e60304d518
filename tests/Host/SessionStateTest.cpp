#include <gtest/gtest.h>

#include "TessalyCore/Host/SessionState.h"

using namespace tessaly;
using Lock = SessionState::Lock;

namespace {

TEST(SessionState, ReadsTheLockKey) {
  struct Case {
    const char* name;
    std::optional<SessionDictionary> session;
    bool locked;    // the display reading
    Lock state;     // the reading for callers that must not guess
  };
  const std::string key = SessionState::lockedKey;
  const std::vector<Case> cases = {
      {"absent", std::nullopt, false, Lock::unknown},
      {"empty", SessionDictionary{}, false, Lock::unknown},
      {"true", SessionDictionary{{key, true}}, true, Lock::locked},
      {"false", SessionDictionary{{key, false}}, false, Lock::unlocked},
      {"one", SessionDictionary{{key, 1}}, true, Lock::locked},
      {"zero", SessionDictionary{{key, 0}}, false, Lock::unlocked},
      {"two", SessionDictionary{{key, 2}}, true, Lock::locked},
      {"fraction_below_one", SessionDictionary{{key, 0.5}}, false, Lock::unlocked},
      {"text_one", SessionDictionary{{key, "1"}}, false, Lock::unknown},
      {"other_keys_only", SessionDictionary{{"kCGSSessionOnConsoleKey", true}, {"locked", true}}, false, Lock::unknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SessionState::isLocked(c.session), c.locked) << c.name;
    EXPECT_EQ(SessionState::lockState(c.session), c.state) << c.name;
  }
}

}  // namespace
