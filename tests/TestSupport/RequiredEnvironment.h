#pragma once
// Tests that need a part of the test environment (an X server, PulseAudio,
// the keyring, the browser, python3-dbusmock, Node.js, a locale) skip where
// it is missing, so that a developer can run what their machine has. The
// README's test command sets TESSALY_REQUIRE_TEST_ENV=1: then such a test
// fails instead, and a broken install step shows instead of passing quietly.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace tessaly::test {

inline bool testEnvironmentRequired() {
  const char* v = std::getenv("TESSALY_REQUIRE_TEST_ENV");
  return v && std::string(v) == "1";
}

// Records the skip (or, when the environment is required, the fatal failure)
// at the caller's place; TESSALY_SKIP_WITHOUT returns right after it.
inline void skipForMissing(const std::string& why, const char* file, int line) {
  if (testEnvironmentRequired()) {
    const std::string message = why + " (TESSALY_REQUIRE_TEST_ENV=1: the test environment must be complete)";
    ::testing::internal::AssertHelper(::testing::TestPartResult::kFatalFailure, file, line, message.c_str()) =
        ::testing::Message();
  } else {
    ::testing::internal::AssertHelper(::testing::TestPartResult::kSkip, file, line, why.c_str()) = ::testing::Message();
  }
}

}  // namespace tessaly::test

// Skips the test (fails it under TESSALY_REQUIRE_TEST_ENV=1) because a part
// of the test environment is missing; `why` says which. Use in a test body
// or in SetUp, like GTEST_SKIP().
#define TESSALY_SKIP_WITHOUT(why) return ::tessaly::test::skipForMissing((why), __FILE__, __LINE__)
