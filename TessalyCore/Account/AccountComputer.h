#pragma once
// One computer linked to the signed-in account, as the account's computer
// list shows it.

#include <string>

namespace tessaly {

struct AccountComputer {
  std::string id;      // its device ID: 1 to 64 of A-Z a-z 0-9 _ -
  std::string name;    // at most 60 characters
  bool online = false; // its heartbeat is recent
  double seen = 0;     // its last heartbeat, ms since 1970 on the server's clock; 0: none
  bool operator==(const AccountComputer&) const = default;
};

}  // namespace tessaly
