/*
 * Turns the database's stream events into session actions. apply() parses a put or patch event
 * into its path and data, and splits a patch's object into one put per child. put() then acts on
 * the depth of the path: the whole tree, one session, its viewer, its toHost entries, or its gone
 * flag. announced_ and handled_ last across events, so a snapshot seen again produces no second
 * viewerJoined or message, and viewerGone comes only for sessions that were announced.
 */
#include "TessalyCore/Signal/SessionWatcher.h"

namespace tessaly {

namespace {

// Empty pieces are skipped: "/" and "" give none, and "/s1//toHost/" gives "s1" and "toHost". The
// `<=` lets the last piece be taken when no slash follows it.
std::vector<std::string> pieces(std::string_view path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) out.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// A JSON null is treated the same as a missing member.
const json::Value* present(const json::Value* value) { return value && !value->is_null() ? value : nullptr; }

const json::Value* objectOrNull(const json::Value* value) { return value && value->is_object() ? value : nullptr; }

const json::Value* member(const json::Value& object, const char* name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : present(&*it);
}

// Only a string and a double are specialised; a member of any other type gives nothing.
template <class T>
std::optional<T> memberOf(const json::Value& object, const char* name);

template <>
std::optional<std::string> memberOf(const json::Value& object, const char* name) {
  auto* m = member(object, name);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

template <>
std::optional<double> memberOf(const json::Value& object, const char* name) {
  auto* m = member(object, name);
  if (!m || !m->is_number()) return std::nullopt;
  return m->get<double>();
}

}  // namespace

std::vector<SessionAction> SessionWatcher::apply(std::string_view event, std::string_view data) {
  Actions out;
  // Events other than put and patch, keep-alives among them, give no actions.
  if (event != "put" && event != "patch") return out;
  auto parsed = json::parse(data);
  if (!parsed || !parsed->is_object()) return out;
  auto path = parsed->find("path");
  if (path == parsed->end() || !path->is_string()) return out;
  const std::string base = path->get<std::string>();
  auto found = parsed->find("data");
  const json::Value* value = found == parsed->end() ? nullptr : present(&*found);
  // Each key of a patch becomes its own child path. For example, base "/s1" with key "toHost/k"
  // gives "/s1/toHost/k", and base "/" with key "s1" gives "/s1". A patch whose data is not an
  // object is handled as a plain put.
  if (event == "patch" && value && value->is_object()) {
    for (const auto& [key, item] : value->items()) {  // ascending key order
      std::string joined = base;
      if (joined.empty() || joined.back() != '/') joined += '/';
      joined += key;
      put(joined, present(&item), out);
    }
    return out;
  }
  put(base, value, out);
  return out;
}

void SessionWatcher::put(std::string_view path, const json::Value* value, Actions& out) {
  auto p = pieces(path);
  if (p.empty()) {
    if (value && value->is_object()) {
      // A child of the root that is not an object reaches session() as null, which ends that
      // session.
      for (const auto& [id, item] : value->items()) session(id, objectOrNull(&item), out);
    } else {
      // The IDs are copied because gone() erases from announced_ while they are walked. A root
      // replaced by null or by a non-object ends every announced session.
      std::vector<std::string> ids(announced_.begin(), announced_.end());
      for (const auto& id : ids) gone(id, out);
    }
    return;
  }
  const std::string& id = p[0];
  if (p.size() == 1) {
    // A value that is present but not an object becomes null through objectOrNull, so it ends the
    // session as a deletion would.
    if (value) {
      session(id, objectOrNull(value), out);
    } else {
      gone(id, out);
    }
    return;
  }
  // A viewer set to null announces nothing and does not end the session.
  if (p.size() == 2 && p[1] == "viewer") {
    announce(id, objectOrNull(value), out);
  } else if (p.size() == 2 && p[1] == "toHost") {
    if (value && value->is_object())
      for (const auto& [key, item] : value->items()) message(id, key, present(&item), out);
  } else if (p.size() == 3 && p[1] == "toHost") {
    // Paths deeper than an entry under toHost, and other children, give nothing.
    if (value) message(id, p[2], value, out);
  } else if (p.size() == 2 && p[1] == "gone") {
    // Only a true flag ends the session; false or a value that is not a boolean is ignored.
    if (value && value->is_boolean() && value->get<bool>()) gone(id, out);
  }
}

void SessionWatcher::gone(const std::string& id, Actions& out) {
  // A session's handled keys are forgotten even when it was never announced. Once its ID leaves
  // announced_, the same ID can be announced again later.
  handled_.erase(id);
  if (announced_.erase(id)) out.push_back(SessionAction::viewerGone(id));
}

void SessionWatcher::session(const std::string& id, const json::Value* object, Actions& out) {
  if (!object) {
    gone(id, out);
    return;
  }
  // The viewer is announced before the gone flag is checked, so a session first seen already gone
  // gives viewerJoined and then viewerGone.
  announce(id, objectOrNull(member(*object, "viewer")), out);
  auto* goneMark = member(*object, "gone");
  if (goneMark && goneMark->is_boolean() && goneMark->get<bool>()) {
    gone(id, out);
    return;
  }
  if (auto* toHost = objectOrNull(member(*object, "toHost"))) {
    for (const auto& [key, item] : toHost->items()) message(id, key, present(&item), out);
  }
}

void SessionWatcher::announce(const std::string& id, const json::Value* viewer, Actions& out) {
  if (!viewer) return;
  // An ID that was already announced gives nothing, which prevents a second viewerJoined.
  if (!announced_.insert(id).second) return;
  out.push_back(SessionAction::viewerJoined(id, memberOf<double>(*viewer, "createdAt"),
                                            memberOf<std::string>(*viewer, "provider"),
                                            memberOf<std::string>(*viewer, "email"), SessionSource(*viewer)));
}

void SessionWatcher::message(const std::string& id, const std::string& key, const json::Value* value, Actions& out) {
  if (!value || !value->is_object()) return;
  // Keys are tracked per session, so the same key under two sessions gives two messages. The mark
  // is set before decoding is tried.
  if (!handled_[id].insert(key).second) return;
  try {
    out.push_back(SessionAction::messageOf(id, key, json::fromValue<SignalMessage>(*value)));
  } catch (const json::DecodeError&) {
    // Remembered as handled: never decoded again.
  }
}

}  // namespace tessaly
