#include "TessalyCore/Account/AccountSession.h"

#include "TessalyCore/Protocol/Json.h"
#include "TessalyCore/Support/UnicodeText.h"

namespace tessaly {

namespace {

bool nonEmptyString(const json::Value& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

}  // namespace

std::optional<AccountSession> AccountSession::parse(std::string_view text, std::string_view googleProviderId) {
  if (text.size() > maxBytes) return std::nullopt;
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Value& record = *parsed;

  if (!nonEmptyString(record, "uid")) return std::nullopt;

  auto email = record.find("email");
  if (email == record.end() || !email->is_string()) return std::nullopt;
  const auto& address = email->get_ref<const std::string&>();
  if (address.find('@') == std::string::npos || UnicodeText::characterCount(address) > maxEmailCharacters)
    return std::nullopt;

  auto verified = record.find("emailVerified");
  if (verified == record.end() || !verified->is_boolean() || !verified->get<bool>()) return std::nullopt;

  auto providers = record.find("providerData");
  if (providers == record.end() || !providers->is_array()) return std::nullopt;
  bool google = false;
  for (const auto& entry : *providers) {
    if (!entry.is_object()) return std::nullopt;
    auto id = entry.find("providerId");
    if (id != entry.end() && id->is_string() && id->get_ref<const std::string&>() == googleProviderId) google = true;
  }
  if (!google) return std::nullopt;

  auto manager = record.find("stsTokenManager");
  if (manager == record.end() || !manager->is_object() || !nonEmptyString(*manager, "refreshToken"))
    return std::nullopt;

  return AccountSession(std::string(text), address);
}

std::optional<AccountSession::Tokens> AccountSession::tokens() const {
  auto parsed = json::parse(userJSON_);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto manager = parsed->find("stsTokenManager");
  if (manager == parsed->end() || !manager->is_object()) return std::nullopt;
  auto refresh = manager->find("refreshToken");
  if (refresh == manager->end() || !refresh->is_string()) return std::nullopt;

  Tokens tokens;
  tokens.refresh = refresh->get<std::string>();
  auto expires = manager->find("expirationTime");
  if (expires != manager->end() && expires->is_number()) tokens.expires = expires->get<double>();
  auto access = manager->find("accessToken");
  if (access != manager->end() && access->is_string()) tokens.access = access->get<std::string>();
  return tokens;
}

std::string AccountSession::injectionScript(std::string_view apiKey) const {
  const std::string key = "firebase:authUser:" + std::string(apiKey) + ":" + appName;
  std::string array;
  try {
    array = json::dump(json::Value::array({key, userJSON_}));
  } catch (const std::exception&) {
    array = "[]";
  }
  // A "/" only occurs inside the JSON strings; written as "\/" it reads the
  // same and no "</script>" can end an HTML script element around the statement.
  std::string escaped;
  escaped.reserve(array.size());
  for (char c : array) {
    if (c == '/') escaped += '\\';
    escaped += c;
  }
  return "(function(){try{var a=" + escaped + ";if(a.length===2)localStorage.setItem(a[0],a[1]);}catch(e){}})();";
}

}  // namespace tessaly
