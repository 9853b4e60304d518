/*
 * Decodes and encodes one ICE server entry by hand because `urls` may come as a single string or
 * as an array of strings, while `username` and `credential` go through the shared Reader and
 * Writer rules.
 */
#include "TessalyCore/Protocol/IceServerConfig.h"

namespace tessaly::json {

IceServerConfig Codec<IceServerConfig>::decode(const Value& v) {
  if (!v.is_object()) throw DecodeError("expected an object");
  IceServerConfig c;
  auto it = v.find("urls");
  if (it != v.end() && it->is_string()) {
    c.urls = {it->get<std::string>()};
  } else {
    // Null counts as missing, as it does for the Reader's required members; any other non-string
    // value must decode as an array of strings, and its error gets the member name as a prefix.
    if (it == v.end() || it->is_null()) throw DecodeError("missing member \"urls\"");
    try {
      c.urls = Codec<std::vector<std::string>>::decode(*it);
    } catch (const DecodeError& e) {
      throw DecodeError(std::string("member \"urls\": ") + e.what());
    }
  }
  Reader reader(v);
  reader("username", c.username);
  reader("credential", c.credential);
  return c;
}

void Codec<IceServerConfig>::encode(const IceServerConfig& c, Value& out) {
  out = Value::object();
  Writer writer(out);
  writer("urls", c.urls);
  writer("username", c.username);
  writer("credential", c.credential);
}

}  // namespace tessaly::json
