#pragma once
// One STUN or TURN server, as the signalling service and the settings give it.

#include <optional>
#include <string>
#include <vector>

#include "TessalyCore/Protocol/Json.h"

namespace tessaly {

struct IceServerConfig {
  std::vector<std::string> urls;
  std::optional<std::string> username;
  std::optional<std::string> credential;

  bool operator==(const IceServerConfig&) const = default;
};

namespace json {
// `urls` is read from one string or an array of strings and always written
// as an array.
template <>
struct Codec<IceServerConfig> {
  static IceServerConfig decode(const Value& v);
  static void encode(const IceServerConfig& c, Value& out);
};
}  // namespace json

}  // namespace tessaly
