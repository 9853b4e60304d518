#pragma once
// Why a database call, a sign-in or a step of a connection cycle failed:
// one of the channel's own errors, or the text of a transport (or device-ID
// source) failure. Neither ever carries a request URL's query.

#include <functional>
#include <optional>
#include <string>

#include "TessalyCore/Signal/FirebaseError.h"

namespace tessaly {

struct FirebaseFailure {
  std::optional<FirebaseError> error;
  std::string text;

  static FirebaseFailure of(FirebaseError e) { return FirebaseFailure{std::move(e), {}}; }
  static FirebaseFailure transport(std::string text) { return FirebaseFailure{std::nullopt, std::move(text)}; }
  std::string description() const { return error ? error->errorDescription() : text; }
  bool operator==(const FirebaseFailure&) const = default;
};

// The end of an asynchronous step: nothing on success, else the failure.
using FirebaseDone = std::function<void(std::optional<FirebaseFailure>)>;

}  // namespace tessaly
