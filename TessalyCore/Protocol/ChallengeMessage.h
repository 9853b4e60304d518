#pragma once
// "challenge": the host's own proof, sent once the control channel opens.

#include <string>

#include "TessalyCore/Protocol/Json.h"

namespace tessaly {

struct ChallengeMessage {
  std::string t{};
  // URL-safe Base64 without padding.
  std::string proof{};
  // The viewer must still sign in with the access password ("login").
  bool password = false;

  template <class V>
  void fields(V& f) {
    f("t", t);
    f("proof", proof);
    f("password", password);
  }
};

}  // namespace tessaly
