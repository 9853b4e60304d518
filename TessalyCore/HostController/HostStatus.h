#pragma once
// The host's state as the person at the computer sees it: stopped,
// connecting, waiting, authenticating, active, or a problem in words.
// Two statuses are equal when they are the same case and, for a problem,
// carry the same text.

#include <string>
#include <utility>

namespace tessaly {

class HostStatus {
 public:
  // In this order; `problem` carries a user-facing text.
  enum class Kind { problem, stopped, connecting, waiting, authenticating, active };

  static HostStatus problem(std::string text) { return HostStatus(Kind::problem, std::move(text)); }
  static HostStatus stopped() { return HostStatus(Kind::stopped); }
  static HostStatus connecting() { return HostStatus(Kind::connecting); }
  static HostStatus waiting() { return HostStatus(Kind::waiting); }
  static HostStatus authenticating() { return HostStatus(Kind::authenticating); }
  static HostStatus active() { return HostStatus(Kind::active); }

  Kind kind() const { return kind_; }
  bool is(Kind kind) const { return kind_ == kind; }
  // The problem's text; empty for every other case.
  const std::string& problemText() const { return text_; }

  bool operator==(const HostStatus&) const = default;

 private:
  explicit HostStatus(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// "stopped", "waiting", ... and "problem: <text>", for logs and test output.
inline std::string toString(const HostStatus& status) {
  switch (status.kind()) {
    case HostStatus::Kind::problem: return "problem: " + status.problemText();
    case HostStatus::Kind::stopped: return "stopped";
    case HostStatus::Kind::connecting: return "connecting";
    case HostStatus::Kind::waiting: return "waiting";
    case HostStatus::Kind::authenticating: return "authenticating";
    case HostStatus::Kind::active: return "active";
  }
  return "?";
}

}  // namespace tessaly
