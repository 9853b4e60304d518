#pragma once
// The link of a computer to one account, as the account side writes it
// under "links/" + device ID: that account's e-mail and the request token
// it answered.

#include <string>

namespace tessaly {

struct LinkRecord {
  std::string email;
  std::string token;
  bool operator==(const LinkRecord&) const = default;
};

}  // namespace tessaly
