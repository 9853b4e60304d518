#pragma once
// What the history of the database keeps about one viewer session.

#include <optional>
#include <string>

#include "TessalyCore/Signal/SessionSource.h"

namespace tessaly {

struct SessionHistory {
  // One session as it began: when, how the viewer signed in, and who it was.
  struct Info {
    double start = 0;  // in the caller's unit of time
    std::string mode;  // "google" for an account's viewer, else a guest
    std::optional<std::string> provider;
    std::optional<std::string> email;
    SessionSource source;
    bool operator==(const Info&) const = default;
  };
};

}  // namespace tessaly
