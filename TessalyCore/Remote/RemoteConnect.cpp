#include "TessalyCore/Remote/RemoteConnect.h"

#include <cmath>

#include "TessalyCore/Support/UnicodeText.h"

namespace tessaly {

namespace {

// The text without its white space and "-" characters, as user-perceived
// characters.
std::vector<std::string> digitsOnly(std::string_view typed) {
  std::vector<std::string> kept;
  for (auto& character : UnicodeText::characters(typed)) {
    if (character == "-") continue;
    auto scalars = UnicodeText::scalars(character);
    if (!scalars.empty() && UnicodeText::isWhitespace(scalars.front())) continue;
    kept.push_back(std::move(character));
  }
  return kept;
}

// Exactly `count` characters, each a single ASCII digit.
std::optional<std::string> asciiDigits(const std::vector<std::string>& characters, size_t count) {
  if (characters.size() != count) return std::nullopt;
  std::string out;
  for (const auto& c : characters) {
    if (c.size() != 1 || c[0] < '0' || c[0] > '9') return std::nullopt;
    out += c;
  }
  return out;
}

// A port as a number would read it: absent when not written or empty,
// leading zeros dropped.
std::optional<std::string> portNumber(const std::optional<std::string>& port) {
  if (!port || port->empty()) return std::nullopt;
  auto first = port->find_first_not_of('0');
  return first == std::string::npos ? "0" : port->substr(first);
}

std::optional<std::string> host(const Url& url) {
  if (!url.hasAuthority) return std::nullopt;
  return url.host;
}

}  // namespace

std::string_view RemoteConnect::text(Problem problem) {
  switch (problem) {
    case Problem::badID: return "The Partner ID is nine digits, like 879 702 784.";
    case Problem::ownID: return "That is this computer. Type the ID of the one you want to control.";
    case Problem::badPassword: return "The password is the six digits shown on that computer, like 123 456.";
  }
  return {};
}

std::optional<std::string> RemoteConnect::Recent::encode() const {
  if (!std::isfinite(at)) return std::nullopt;
  return "{\"id\":" + json::dump(json::Value(id)) + ",\"at\":" + json::dump(json::Value(at)) + "}";
}

Expected<RemoteConnect::Recent> RemoteConnect::Recent::decode(std::string_view text) {
  std::string error;
  auto recent = json::decode<Recent>(text, &error);
  if (!recent) return unexpected("not a recent partner: " + error);
  return *recent;
}

std::optional<std::string> RemoteConnect::encode(const std::vector<Recent>& recent) {
  std::string out = "[";
  for (const auto& entry : recent) {
    auto one = entry.encode();
    if (!one) return std::nullopt;
    if (out.size() > 1) out += ",";
    out += *one;
  }
  return out + "]";
}

Expected<std::vector<RemoteConnect::Recent>> RemoteConnect::decodeList(std::string_view text) {
  std::string error;
  auto list = json::decode<std::vector<Recent>>(text, &error);
  if (!list) return unexpected("not a list of recent partners: " + error);
  return *list;
}

Expected<RemoteConnect::Target, RemoteConnect::Problem> RemoteConnect::parseTarget(std::string_view id,
                                                                                   std::string_view password,
                                                                                   std::string_view ownID) {
  auto cleanID = asciiDigits(digitsOnly(id), 9);
  if (!cleanID) return unexpected(Problem::badID);
  if (*cleanID == ownID) return unexpected(Problem::ownID);
  auto cleanPassword = asciiDigits(digitsOnly(password), 6);
  if (!cleanPassword) return unexpected(Problem::badPassword);
  return Target{*cleanID, *cleanPassword};
}

std::vector<RemoteConnect::Recent> RemoteConnect::addRecent(const std::vector<Recent>& recent, const std::string& id,
                                                            double at) {
  std::vector<Recent> out{Recent{id, at}};
  for (const auto& entry : recent) {
    if (out.size() == recentLimit) break;
    if (entry.id != id) out.push_back(entry);
  }
  return out;
}

bool RemoteConnect::sameSite(const std::optional<Url>& a, const Url& b) {
  if (!a) return false;
  return a->scheme == b.scheme && host(*a) == host(b) && portNumber(a->port) == portNumber(b.port);
}

const std::string_view RemoteConnect::fillScriptBody =
    "const ready = () => { const tabs = document.getElementById('tabs'); return !!tabs && !tabs.hidden && tabs.getClientRects().length > 0; };\n"
    "for (let n = 0; n < 100 && !ready(); n++) await new Promise((done) => setTimeout(done, 100));\n"
    "if (!ready()) return false;\n"
    "const tab = document.getElementById('tab-id'); if (tab) tab.click();\n"
    "const idField = document.getElementById('guest-id'), pwField = document.getElementById('guest-pw'), form = document.getElementById('guest-form');\n"
    "if (!idField || !pwField || !form) return false;\n"
    "idField.value = id; pwField.value = password;\n"
    "if (typeof form.requestSubmit === 'function') form.requestSubmit(); else form.dispatchEvent(new Event('submit', { cancelable: true }));\n"
    "return true;";

}  // namespace tessaly
