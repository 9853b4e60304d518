#include "TessalyCore/Security/SignInLog.h"

#include <limits>

#include "TessalyCore/Support/LogPolicy.h"

namespace tessaly {

namespace {
std::string withPlace(std::string sentence, std::string_view place) {
  if (!place.empty()) {
    sentence += ' ';
    sentence += place;
  }
  return sentence;
}
}  // namespace

std::optional<SignInLog::Method> SignInLog::method(const Handshake::Accepted& accepted) {
  if (accepted.isOwner) return Method::google;
  if (accepted.isGuest) return Method::idAndPassword;
  if (accepted.device) return Method::pairedDevice;
  return std::nullopt;
}

std::optional<SignInLog::Refusal> SignInLog::refusal(Handshake::Rejection reason, const std::optional<std::string>& mode,
                                                     bool guestAccessOn, bool tempLocked, int64_t failuresBefore,
                                                     int64_t limit) {
  using R = Handshake::Rejection;
  switch (reason) {
    case R::malformed:
    case R::pairingClosed:
      return std::nullopt;
    case R::notPaired:
      return Refusal::of(Refusal::Kind::notPaired);
    case R::badProof:
      if (mode && *mode == "temp") {
        const int64_t count = failuresBefore < std::numeric_limits<int64_t>::max() ? failuresBefore + 1 : failuresBefore;
        return Refusal::wrongTemporaryPassword(count, limit);
      }
      return std::nullopt;
    case R::ownerNotAllowed:
      return Refusal::of(Refusal::Kind::googleNotAllowed);
    case R::guestClosed:
      if (!guestAccessOn) return Refusal::of(Refusal::Kind::accessOff);
      if (tempLocked) return Refusal::of(Refusal::Kind::locked);
      return Refusal::of(Refusal::Kind::outOfDate);
  }
  return std::nullopt;
}

std::string SignInLog::signedIn(Method method, std::string_view place) {
  switch (method) {
    case Method::idAndPassword:
      return withPlace("signed in with the ID and password", place);
    case Method::google:
      return withPlace("signed in with a Google account", place);
    case Method::pairedDevice:
      return withPlace("signed in as a paired device", place);
  }
  return "";
}

std::string SignInLog::refused(const Refusal& refusal, std::string_view place) {
  std::string reason;
  using K = Refusal::Kind;
  switch (refusal.kind) {
    case K::wrongTemporaryPassword:
      if (refusal.count < refusal.limit) {
        reason = "wrong temporary password (" + std::to_string(refusal.count) + " of " + std::to_string(refusal.limit) + ")";
      } else {
        reason = "wrong temporary password (" + std::to_string(refusal.limit) + " of " + std::to_string(refusal.limit) +
                 ", the password is now closed)";
      }
      break;
    case K::accessOff:
      reason = "ID and password access is switched off";
      break;
    case K::outOfDate:
      reason = "the temporary password is out of date";
      break;
    case K::locked:
      reason = "locked after too many wrong passwords";
      break;
    case K::googleNotAllowed:
      reason = "this Google account may not open this computer";
      break;
    case K::notPaired:
      reason = "this device is not paired";
      break;
    case K::wrongPasswordAfterGoogle:
      reason = "wrong password after Google sign-in";
      break;
  }
  return withPlace("sign-in refused: " + reason, place);
}

std::vector<std::string> SignInLog::oldAttemptKeys(std::vector<std::string> keys, int keep) {
  return LogPolicy::oldKeys(std::move(keys), keep);
}

}  // namespace tessaly
