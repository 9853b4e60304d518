#pragma once
// The sentences with which the host logs a viewer's sign-in or refusal, the
// rule that turns a rejected handshake into a refusal, and the trimming rule
// of the stored sign-in attempts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TessalyCore/Security/Handshake.h"

namespace tessaly {

struct SignInLog {
  static constexpr int attemptsKeep = 100;

  enum class Method { idAndPassword, google, pairedDevice };

  struct Refusal {
    enum class Kind {
      wrongTemporaryPassword,
      accessOff,
      outOfDate,
      locked,
      googleNotAllowed,
      notPaired,
      wrongPasswordAfterGoogle
    };
    Kind kind = Kind::accessOff;
    int64_t count = 0;  // wrongTemporaryPassword only
    int64_t limit = 0;  // wrongTemporaryPassword only

    static Refusal wrongTemporaryPassword(int64_t count, int64_t limit) {
      return {Kind::wrongTemporaryPassword, count, limit};
    }
    static Refusal of(Kind kind) { return {kind, 0, 0}; }
    bool operator==(const Refusal&) const = default;
  };

  // Owner: google; guest: idAndPassword; a paired device: pairedDevice;
  // otherwise (pairing) nothing.
  static std::optional<Method> method(const Handshake::Accepted& accepted);
  // Nothing means: no refusal sentence.
  static std::optional<Refusal> refusal(Handshake::Rejection reason, const std::optional<std::string>& mode,
                                        bool guestAccessOn, bool tempLocked, int64_t failuresBefore, int64_t limit);
  static std::string signedIn(Method method, std::string_view place);
  static std::string refused(const Refusal& refusal, std::string_view place);
  // All but the last `keep` keys in ascending order.
  static std::vector<std::string> oldAttemptKeys(std::vector<std::string> keys, int keep);
};

}  // namespace tessaly
