#pragma once
// "roster": who is connected and signed in, who holds control and, for the
// primary viewer, the open watch invitation.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TessalyCore/Protocol/Json.h"
#include "TessalyCore/Protocol/RosterViewer.h"

namespace tessaly {

struct RosterMessage {
  struct Invite {
    // Writes a six-character watch code as its first three characters, one
    // space and its last three; any other text as it is.
    struct GroupedCode {
      static std::string group(std::string_view code);
      static void encode(const std::string& code, json::Value& out) { out = group(code); }
    };

    // The watch code.
    std::string code{};
    // When the code expires, milliseconds since 1970.
    double until = 0;

    template <class V>
    void fields(V& f) {
      f("code", code, GroupedCode{});
      f("until", until);
    }

    bool operator==(const Invite&) const = default;
  };

  std::string t = "roster";
  // The recipient's own ID in `viewers`.
  std::string you{};
  // The ID of the viewer who holds control; absent when nobody does.
  std::optional<std::string> controller{};
  // The most viewers the host serves.
  int64_t max = 0;
  std::vector<RosterViewer> viewers{};
  // Only the primary viewer's roster carries the invitation.
  std::optional<Invite> invite{};

  RosterMessage(std::string you, std::optional<std::string> controller, int64_t max, std::vector<RosterViewer> viewers,
                std::optional<Invite> invite = std::nullopt);

  template <class V>
  void fields(V& f) {
    f("t", t);
    f("you", you);
    f("controller", controller);
    f("max", max);
    f("viewers", viewers);
    f("invite", invite);
  }

  bool operator==(const RosterMessage&) const = default;
};

}  // namespace tessaly
