#pragma once
// "login-failed": a wrong access password that did not end the session.

#include <cstdint>
#include <string>

#include "TessalyCore/Protocol/Json.h"

namespace tessaly {

struct LoginFailedMessage {
  std::string t{};
  // How many more wrong passwords the session allows.
  int64_t attemptsLeft = 0;

  template <class V>
  void fields(V& f) {
    f("t", t);
    f("attemptsLeft", attemptsLeft);
  }
};

}  // namespace tessaly
