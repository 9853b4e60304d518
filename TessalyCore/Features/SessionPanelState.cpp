#include "TessalyCore/Features/SessionPanelState.h"

#include <algorithm>

namespace tessaly {

std::optional<SessionPanelState> SessionPanelState::make(bool active, std::optional<std::string> email, bool guest,
                                                         int64_t watchers, bool support, std::string place,
                                                         std::vector<std::string> watcherNames) {
  if (active) {
    return SessionPanelState{true,    std::move(email), guest, std::max<int64_t>(watchers, 0),
                             support, computerWord,     std::move(place), std::move(watcherNames)};
  }
  if (watchers <= 0) return std::nullopt;
  return SessionPanelState{false, std::nullopt, false, watchers, support, computerWord, "", std::move(watcherNames)};
}

std::string SessionPanelState::headline() const {
  if (inCharge) {
    std::string who;
    if (support) {
      who = "Your supporter can see and control this ";
    } else if (guest) {
      who = "Someone who used the ID and temporary password can see and control this ";
    } else if (email && !email->empty()) {
      who = *email + " can see and control this ";  // as given, not trimmed
    } else {
      who = "Someone can see and control this ";
    }
    return who + computer + ".";
  }
  return std::to_string(watchers) + " " + (watchers == 1 ? "person is" : "people are") + " watching this " +
         computer + ". Nobody has control.";
}

std::optional<std::string> SessionPanelState::watchingLine() const {
  if (!inCharge || watchers < 1) return std::nullopt;
  return std::to_string(watchers) + " more " + (watchers == 1 ? "person is" : "people are") + " watching.";
}

}  // namespace tessaly
