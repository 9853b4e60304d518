#pragma once
// One line of the readiness checklist: how it stands, and what it says.

#include <string>

namespace tessaly {

struct ReadinessItem {
  // ok; attention: something the user should change; limit: a fact of the
  // platform that cannot be changed from here.
  enum class Level { ok, attention, limit };

  Level level = Level::ok;
  std::string title;
  std::string detail;
  bool operator==(const ReadinessItem&) const = default;
};

}  // namespace tessaly
