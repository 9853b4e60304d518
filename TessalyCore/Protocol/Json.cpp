/*
 * Wraps nlohmann::json so that invalid text gives nullopt instead of throwing, and dumping uses
 * indent -1 for compact text.
 */
#include "TessalyCore/Protocol/Json.h"

namespace tessaly::json {

std::optional<Value> parse(std::string_view text) {
  Value v = Value::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

std::string dump(const Value& v) { return v.dump(-1, ' ', false, Value::error_handler_t::replace); }

}  // namespace tessaly::json
