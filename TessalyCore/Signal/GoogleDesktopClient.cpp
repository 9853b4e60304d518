#include "TessalyCore/Signal/GoogleDesktopClient.h"

namespace tessaly {

namespace {

constexpr std::string_view kClientIdSuffix = ".apps.googleusercontent.com";

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLowerAlnum(char c) { return isDigit(c) || (c >= 'a' && c <= 'z'); }
bool isSecretChar(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
}

bool validId(std::string_view id) {
  if (id.size() <= kClientIdSuffix.size() || id.substr(id.size() - kClientIdSuffix.size()) != kClientIdSuffix)
    return false;
  auto head = id.substr(0, id.size() - kClientIdSuffix.size());
  auto dash = head.find('-');
  if (dash == std::string_view::npos) return false;
  auto digits = head.substr(0, dash);
  auto tail = head.substr(dash + 1);
  if (digits.size() < 6 || digits.size() > 20 || tail.size() < 10 || tail.size() > 64) return false;
  for (char c : digits)
    if (!isDigit(c)) return false;
  for (char c : tail)
    if (!isLowerAlnum(c)) return false;
  return true;
}

bool validSecret(std::string_view secret) {
  if (secret.size() < 10 || secret.size() > 100) return false;
  for (char c : secret)
    if (!isSecretChar(c)) return false;
  return true;
}

}  // namespace

std::optional<GoogleDesktopClient> GoogleDesktopClient::make(std::string_view id, std::string_view secret) {
  if (!validId(id) || !validSecret(secret)) return std::nullopt;
  return GoogleDesktopClient(std::string(id), std::string(secret));
}

}  // namespace tessaly
