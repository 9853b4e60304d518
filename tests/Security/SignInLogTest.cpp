#include <gtest/gtest.h>

#include "TessalyCore/Security/SignInLog.h"

using namespace tessaly;
using Refusal = SignInLog::Refusal;
using Kind = Refusal::Kind;
using Rejection = Handshake::Rejection;

namespace {
Handshake::Accepted accepted(bool owner, bool guest, bool withDevice) {
  auto ctx = AuthProof::Context::make(AuthProof::Mode::temp, "-", "123456789", std::string(22, 'a'), std::string(22, 'b'),
                                      std::string(64, 'c'), std::string(64, 'd'));
  std::optional<PairedDevice> device;
  if (withDevice) device = PairedDevice{"AAAAAAAAAAAAAAAAAAAAAA", "Laptop", Bytes(32, 1), Date{0}, std::nullopt, std::nullopt};
  return Handshake::Accepted{*ctx, Bytes(32, 2), device, owner, guest};
}
}  // namespace

TEST(SignInLog, MethodFollowsOwnerThenGuestThenDevice) {
  EXPECT_EQ(SignInLog::method(accepted(true, true, true)), SignInLog::Method::google);
  EXPECT_EQ(SignInLog::method(accepted(false, true, true)), SignInLog::Method::idAndPassword);
  EXPECT_EQ(SignInLog::method(accepted(false, false, true)), SignInLog::Method::pairedDevice);
  EXPECT_EQ(SignInLog::method(accepted(false, false, false)), std::nullopt);
}

TEST(SignInLog, RefusalOfEachRejection) {
  struct Case {
    Rejection reason;
    std::optional<std::string> mode;
    bool guestOn, locked;
    int64_t before;
    std::optional<Refusal> expected;
  };
  const Case cases[] = {
      {Rejection::malformed, "temp", true, false, 0, std::nullopt},
      {Rejection::pairingClosed, "pair", true, false, 0, std::nullopt},
      {Rejection::notPaired, "device", true, false, 0, Refusal::of(Kind::notPaired)},
      {Rejection::badProof, "temp", true, false, 1, Refusal::wrongTemporaryPassword(2, 5)},
      {Rejection::badProof, "pair", true, false, 1, std::nullopt},
      {Rejection::badProof, std::nullopt, true, false, 1, std::nullopt},
      {Rejection::ownerNotAllowed, "owner", true, false, 0, Refusal::of(Kind::googleNotAllowed)},
      {Rejection::guestClosed, "temp", false, true, 0, Refusal::of(Kind::accessOff)},
      {Rejection::guestClosed, "temp", true, true, 0, Refusal::of(Kind::locked)},
      {Rejection::guestClosed, "temp", true, false, 0, Refusal::of(Kind::outOfDate)},
      {Rejection::badProof, "temp", true, false, std::numeric_limits<int64_t>::max(),
       Refusal::wrongTemporaryPassword(std::numeric_limits<int64_t>::max(), 5)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SignInLog::refusal(c.reason, c.mode, c.guestOn, c.locked, c.before, 5), c.expected)
        << Handshake::name(c.reason);
  }
}

TEST(SignInLog, Sentences) {
  const std::string place = "from 123 456 789 (Ann)";
  EXPECT_EQ(SignInLog::signedIn(SignInLog::Method::google, ""), "signed in with a Google account");
  EXPECT_EQ(SignInLog::signedIn(SignInLog::Method::idAndPassword, place),
            "signed in with the ID and password from 123 456 789 (Ann)");
  EXPECT_EQ(SignInLog::signedIn(SignInLog::Method::pairedDevice, place), "signed in as a paired device " + place);
  const std::pair<Refusal, std::string> refusals[] = {
      {Refusal::wrongTemporaryPassword(2, 5), "wrong temporary password (2 of 5)"},
      {Refusal::wrongTemporaryPassword(5, 5), "wrong temporary password (5 of 5, the password is now closed)"},
      {Refusal::wrongTemporaryPassword(8, 5), "wrong temporary password (5 of 5, the password is now closed)"},
      {Refusal::wrongTemporaryPassword(1234, 5000), "wrong temporary password (1234 of 5000)"},
      {Refusal::of(Kind::accessOff), "ID and password access is switched off"},
      {Refusal::of(Kind::outOfDate), "the temporary password is out of date"},
      {Refusal::of(Kind::locked), "locked after too many wrong passwords"},
      {Refusal::of(Kind::googleNotAllowed), "this Google account may not open this computer"},
      {Refusal::of(Kind::notPaired), "this device is not paired"},
      {Refusal::of(Kind::wrongPasswordAfterGoogle), "wrong password after Google sign-in"},
  };
  for (const auto& [refusal, reason] : refusals) {
    EXPECT_EQ(SignInLog::refused(refusal, ""), "sign-in refused: " + reason);
    EXPECT_EQ(SignInLog::refused(refusal, place), "sign-in refused: " + reason + " " + place);
  }
  // From a rejection to the sentence, as the host words it.
  EXPECT_EQ(SignInLog::refused(*SignInLog::refusal(Rejection::badProof, "temp", true, false, 4, 5), place),
            "sign-in refused: wrong temporary password (5 of 5, the password is now closed) " + place);
}

TEST(SignInLog, OldAttemptKeysKeepTheNewest) {
  std::vector<std::string> keys;
  for (int i = 100; i >= 0; --i) keys.push_back("k" + std::to_string(1000 + i));
  EXPECT_EQ(SignInLog::oldAttemptKeys(keys, SignInLog::attemptsKeep), std::vector<std::string>{"k1000"});
  EXPECT_TRUE(SignInLog::oldAttemptKeys({"a", "b"}, 100).empty());
  EXPECT_EQ(SignInLog::oldAttemptKeys({"c", "a", "b"}, 1), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(SignInLog::attemptsKeep, 100);
}
