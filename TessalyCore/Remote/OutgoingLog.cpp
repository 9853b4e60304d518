/*
 * Turns outgoing-connection events, which are JSON objects whose `t` is "conn", into log lines
 * paired with a level of "info", "warn" or "error". One attempt at a time is tracked in
 * `current_`. A "start" step opens it without a connect time, "connected" stamps the time from
 * `now_`, and "failed" or "ended" clears it. A duration is therefore shown only when the same ID
 * reached "connected" first. `close` finishes whatever attempt is still open with a code the
 * caller supplies. Failure codes map to fixed phrases, and an unlisted code is echoed only when it
 * looks like a plain lowercase code.
 */
#include "TessalyCore/Remote/OutgoingLog.h"

#include "TessalyCore/Remote/WholeNumber.h"
#include "TessalyCore/Signal/SessionSource.h"
#include "TessalyCore/Support/UnicodeText.h"

namespace tessaly {

namespace {

// The limit passed to UnicodeText::prefix when a peer name is added to a "connected" line.
constexpr size_t maxName = 64;
// The longest unlisted failure code that reason() echoes back as it is.
constexpr size_t maxCode = 40;

bool isAsciiLetterOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// 4 to 20 characters, each an ASCII letter, digit or "-".
bool isComputerID(const std::string& id) {
  // Size is in bytes, which equals characters here because the loop below rejects anything other
  // than ASCII.
  if (id.size() < 4 || id.size() > 20) return false;
  for (char c : id)
    if (!isAsciiLetterOrDigit(c) && c != '-') return false;
  return true;
}

// Nine ASCII digits grouped in threes; any other ID as it is.
std::string shown(const std::string& id) {
  // Only exactly nine ASCII digits go through SessionSource::grouped; IDs with letters or dashes
  // keep their form.
  if (id.size() != 9) return id;
  for (char c : id)
    if (c < '0' || c > '9') return id;
  return SessionSource::grouped(id);
}

std::optional<std::string> text(const json::Value& event, const char* key) {
  auto it = event.find(key);
  // A member that is a number or null reads as nothing, the same as an absent member.
  if (it == event.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Failure codes that mean the attempt was given up here, not refused.
bool givenUp(const std::string& code) { return code == "person" || code == "new-attempt" || code == "window-closed"; }

}  // namespace

const std::map<std::string, std::string>& OutgoingLog::how() {
  // Phrases appended to the "connecting to" line for the `how` member of a "start" event; an
  // unknown `how` adds nothing.
  static const std::map<std::string, std::string> table = {
      {"id", "with the ID and password"},
      {"account", "with a Google account"},
      {"device", "as a paired device"},
      {"pair", "to pair"},
  };
  return table;
}

const std::map<std::string, std::string>& OutgoingLog::reasons() {
  // reason() uses this table first and, for codes not listed, falls back to the code itself or "no
  // reason given".
  static const std::map<std::string, std::string> table = {
      {"auth-failed", "wrong password"},
      {"guest-closed", "the ID is wrong, the computer is offline, or it is not taking the ID and password now"},
      {"host-offline", "the computer is offline"},
      {"busy", "the computer is busy with another session"},
      {"declined", "the person there did not allow it"},
      {"locked", "locked after too many wrong passwords"},
      {"unauthorized", "this Google account may not open it"},
      {"relay-unreachable", "the Pellora service could not be reached"},
      {"relay-closed", "the line to the Pellora service closed"},
      {"sign-in-required", "a Google sign-in is needed"},
      {"guest-unavailable", "connecting with an ID is switched off for the service"},
      {"capture-failed", "the computer could not share its screen"},
      {"setup-required", "the computer needs a password set first"},
      {"not-paired", "this device is not paired with it"},
      {"pairing-closed", "pairing is not open on it"},
      {"pairing-failed", "pairing failed"},
      {"share-closed", "that code is not being shared"},
      {"watch-locked", "it asks for a password after the Google sign-in"},
      {"removed", "removed by the person in charge"},
      {"connection-lost", "the connection was lost"},
      {"no-route", "no direct route between the two computers, and no relay server"},
      {"host-ended", "the other computer ended it"},
      {"protocol", "the two versions do not match"},
      {"new-attempt", "a new connection was started"},
      {"window-closed", "the window was closed"},
      {"person", "ended here"},
      {"unknown", "no reason given"},
  };
  return table;
}

const std::set<std::string>& OutgoingLog::calm() {
  // Codes whose ending ended() logs as "info"; every other code is logged as "warn".
  static const std::set<std::string> codes = {"person", "new-attempt", "window-closed", "host-ended", "removed"};
  return codes;
}

std::string OutgoingLog::reason(const std::string& code) {
  const auto& table = reasons();
  if (auto it = table.find(code); it != table.end()) return it->second;
  // An unlisted code is shown only if it has 1 to 40 characters, each a lowercase ASCII letter,
  // digit or "-". For example, "timeout-2" is shown, while "Bad Code" or an empty code becomes "no
  // reason given".
  bool plain = !code.empty() && code.size() <= maxCode;
  for (char c : code) plain = plain && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-');
  return plain ? code : "no reason given";
}

std::string OutgoingLog::duration(double ms) {
  // Rounds to whole seconds and clamps negative results to 0; up to 59 s the text is in seconds,
  // and after that the seconds are divided by 60 through WholeNumber::dividedRounded.
  const int64_t s = std::max<int64_t>(0, WholeNumber::rounded(ms / 1000));
  if (s <= 59) return std::to_string(s) + " s";
  const int64_t m = WholeNumber::dividedRounded(s, 60);
  if (m <= 59) return std::to_string(m) + " min";
  // Beyond 59 minutes the text shows hours and zero-padded minutes, so 125 min gives "2 h 05 min".
  const int64_t rest = m % 60;
  return std::to_string(m / 60) + " h " + (rest < 10 ? "0" : "") + std::to_string(rest) + " min";
}

OutgoingLog::Line OutgoingLog::ended(const std::string& shownID, std::optional<double> since,
                                     const std::string& code) const {
  std::string text = "disconnected from " + shownID;
  if (since) text += " after " + duration(now_() - *since);
  // A "person" code gets no reason suffix, for example "disconnected from X after 3 min".
  if (code != "person") text += ": " + reason(code);
  return {text, calm().count(code) ? "info" : "warn"};
}

std::optional<OutgoingLog::Line> OutgoingLog::handle(const json::Value& event) {
  // An event that is not "conn", lacks a string step or id, or has an ID that fails isComputerID
  // gives no line and leaves the tracked attempt untouched.
  if (!event.is_object() || text(event, "t") != "conn") return std::nullopt;
  auto step = text(event, "step");
  auto id = text(event, "id");
  if (!step || !id || !isComputerID(*id)) return std::nullopt;
  const std::string d = shown(*id);

  if (*step == "start") {
    // A new start replaces any tracked attempt without logging it.
    current_ = Attempt{*id, std::nullopt};
    std::string line = "connecting to " + d;
    if (auto how = text(event, "how")) {
      if (auto it = OutgoingLog::how().find(*how); it != OutgoingLog::how().end()) line += " " + it->second;
    }
    return Line{line, "info"};
  }
  if (*step == "connected") {
    // A "connected" step with no prior start still begins tracking from this moment.
    current_ = Attempt{*id, now_()};
    std::string line = "connected to " + d;
    // When nameOf_ is unset or returns an empty name, no name is appended.
    const std::string name = UnicodeText::prefix(nameOf_ ? nameOf_(*id) : std::string(), maxName);
    if (!name.empty()) line += " (" + name + ")";
    return Line{line, "info"};
  }
  if (*step == "failed" || *step == "ended") {
    const std::string code = text(event, "code").value_or("unknown");
    std::optional<double> since;
    // A duration comes only from a tracked attempt with the same ID, yet an event for another ID
    // still clears the tracked one.
    if (current_ && current_->id == *id) since = current_->connectedAt;
    current_.reset();
    // An "ended" step, or a failure after connecting, reads as a disconnect. A failure before
    // connecting is logged as given up here ("info") or refused ("error").
    if (*step == "ended" || since) return ended(d, since, code);
    if (givenUp(code)) return Line{"stopped connecting to " + d + ": " + reason(code), "info"};
    return Line{"could not connect to " + d + ": " + reason(code), "error"};
  }
  return std::nullopt;
}

std::optional<OutgoingLog::Line> OutgoingLog::close(const std::string& code) {
  // Gives nothing when no attempt is open; otherwise it clears the attempt before building its
  // line.
  if (!current_) return std::nullopt;
  Attempt attempt = *current_;
  current_.reset();
  const std::string d = shown(attempt.id);
  if (attempt.connectedAt) return ended(d, attempt.connectedAt, code);
  // An attempt that never connected is logged as stopped at "info", whatever the code is.
  return Line{"stopped connecting to " + d + ": " + reason(code), "info"};
}

}  // namespace tessaly
