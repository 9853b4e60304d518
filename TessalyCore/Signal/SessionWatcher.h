#pragma once
// Turns the database's "put" and "patch" events over the host's session tree
// into session actions, remembering which sessions it announced and which
// "toHost" entries it already turned into messages, so that a snapshot seen
// again yields nothing twice.

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "TessalyCore/Protocol/Json.h"
#include "TessalyCore/Signal/SessionAction.h"

namespace tessaly {

class SessionWatcher {
 public:
  // The actions of one stream event, in the order they must be handled.
  std::vector<SessionAction> apply(std::string_view event, std::string_view data);

  const std::set<std::string>& announced() const { return announced_; }
  const std::map<std::string, std::set<std::string>>& handled() const { return handled_; }

 private:
  using Actions = std::vector<SessionAction>;
  // `value` is null when absent (a JSON null counts as absent).
  void put(std::string_view path, const json::Value* value, Actions& out);
  void session(const std::string& id, const json::Value* object, Actions& out);
  void announce(const std::string& id, const json::Value* viewer, Actions& out);
  void message(const std::string& id, const std::string& key, const json::Value* value, Actions& out);
  void gone(const std::string& id, Actions& out);

  std::set<std::string> announced_;
  std::map<std::string, std::set<std::string>> handled_;
};

}  // namespace tessaly
