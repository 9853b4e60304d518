#pragma once
// What the floating session panel shows about a session: who holds control
// and how they came in, how many only watch and their names, and the
// sentences made from that. `SessionPanel::State` names this type.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessaly {

struct SessionPanelState {
  bool inCharge = false;             // a viewer holds control of this computer
  std::optional<std::string> email;  // of the viewer in control, when known
  bool guest = false;                // the viewer in control came in with the ID and temporary password
  int64_t watchers = 0;              // viewers who only watch
  bool support = false;              // the host is the support application: "Your supporter"
  std::string computer;              // the word for this computer in the headline
  std::string place;                 // second line under the name of the viewer in control; "" for none
  std::vector<std::string> watcherNames;  // of the watching viewers, in order

  // The word the panel uses for this computer.
  static constexpr const char* computerWord = "computer";

  // None when nobody is active and nobody watches. An active viewer gives
  // a state in control with the given details (watchers at least 0); watchers
  // alone give a state without anyone in control, e-mail, guest or place.
  static std::optional<SessionPanelState> make(bool active, std::optional<std::string> email, bool guest,
                                               int64_t watchers, bool support, std::string place,
                                               std::vector<std::string> watcherNames);

  // The card's main sentence, e.g. "Your supporter can see and control this
  // computer." or "2 people are watching this computer. Nobody has control."
  std::string headline() const;
  // "2 more people are watching." while somebody is in control and others
  // watch; none otherwise.
  std::optional<std::string> watchingLine() const;
  bool canMessage() const { return inCharge; }
  int64_t people() const { return watchers + (inCharge ? 1 : 0); }

  bool operator==(const SessionPanelState&) const = default;
};

}  // namespace tessaly
