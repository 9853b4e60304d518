#pragma once
// The pieces of the screen that connects this computer to a partner's: the
// check of a typed partner ID and password, the short list of recent
// partners, the comparison of two page addresses for the same site, and the
// script that fills the viewer page's ID form. Pure; any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TessalyCore/Protocol/Json.h"
#include "TessalyCore/Support/Expected.h"
#include "TessalyCore/Support/Url.h"

namespace tessaly {

struct RemoteConnect {
  // A partner to connect to: nine and six ASCII digits, cleaned.
  struct Target {
    std::string id;
    std::string password;
    bool operator==(const Target&) const = default;
  };

  // Why a typed partner ID and password cannot be used.
  enum class Problem { badID, ownID, badPassword };
  static std::string_view text(Problem problem);

  // One recent partner: its ID and when it was used (milliseconds since
  // 1970). JSON: exactly {"id": ..., "at": ...}, in that order.
  struct Recent {
    std::string id;
    double at = 0;
    template <class V>
    void fields(V& v) {
      v("id", id);
      v("at", at);
    }
    bool operator==(const Recent&) const = default;

    // The JSON text, "id" first; nothing when `at` is not finite.
    std::optional<std::string> encode() const;
    // Both members are required and must be a string and a number.
    static Expected<Recent> decode(std::string_view text);
  };
  // The JSON array of a recent list, each entry as Recent::encode writes it.
  static std::optional<std::string> encode(const std::vector<Recent>& recent);
  static Expected<std::vector<Recent>> decodeList(std::string_view text);

  static constexpr size_t recentLimit = 8;

  // White space (line ends included) and "-" are dropped from both texts;
  // then the ID must be nine ASCII digits other than `ownID` (compared as
  // given), the password six ASCII digits. Lengths count user-perceived
  // characters. The first problem found is the answer.
  static Expected<Target, Problem> parseTarget(std::string_view id, std::string_view password,
                                               std::string_view ownID);

  // The list with `id` used at `at` in front, its older entry dropped, and
  // at most recentLimit entries.
  static std::vector<Recent> addRecent(const std::vector<Recent>& recent, const std::string& id, double at);

  // Same scheme, host and port as written (no case folding, no default
  // port); paths, queries and fragments are not compared. No first URL: false.
  static bool sameSite(const std::optional<Url>& a, const Url& b);

  // The body of an async function run in the viewer page with the
  // arguments `id` and `password`: waits up to 10 s (100 × 100 ms) for a
  // shown "tabs" element, clicks "tab-id" when there is one, fills
  // "guest-id" and "guest-pw" and submits "guest-form" (requestSubmit when
  // the page has it, else a cancelable "submit" event). Answers true, or
  // false when the page never got ready or a form element is missing.
  static const std::string_view fillScriptBody;
};

}  // namespace tessaly
