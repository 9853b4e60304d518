#include "TessalyCore/Signal/HostConfig.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "TessalyCore/Support/AppFolders.h"
#include "TessalyCore/Support/AtomicFile.h"
#include "TessalyCore/Support/Base64URL.h"
#include "TessalyCore/Support/Crypto.h"
#include "TessalyCore/Support/SystemInfo.h"
#include "TessalyCore/Support/UnicodeText.h"

namespace tessaly {

namespace fs = std::filesystem;

namespace {

std::string lowercasedASCII(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

bool isRelayScheme(const std::string& scheme) {
  auto lower = lowercasedASCII(scheme);
  return lower == "ws" || lower == "wss";
}

bool isHostCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == ':' || c == '[' || c == ']';
}

// The DER bytes of a PEM file: its lines (split at line feeds, empty ones
// dropped) without the "-----" lines, joined, as strict standard Base64.
std::optional<Bytes> pemBody(const fs::path& file) {
  auto text = AtomicFile::read(file);
  if (!text || !UnicodeText::isValidUTF8(*text)) return std::nullopt;
  std::string body;
  size_t start = 0;
  while (start <= text->size()) {
    auto end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    std::string_view line(text->data() + start, end - start);
    if (!line.empty() && line.substr(0, 5) != "-----") body += line;
    start = end + 1;
  }
  auto bytes = Base64URL::decodeStandard(body);
  if (!bytes || bytes->empty()) return std::nullopt;
  return bytes;
}

}  // namespace

HostConfig::Environment HostConfig::processEnvironment() {
  Environment environment;
  for (const char* name : {relayVariable, lanHostVariable, lanPortVariable}) {
    if (const char* value = std::getenv(name)) environment.emplace(name, value);
  }
  return environment;
}

Url HostConfig::relayURL(const Environment& environment, const UserDefaults& defaults) {
  std::string text;
  if (auto it = environment.find(relayVariable); it != environment.end()) {
    text = it->second;
  } else if (auto stored = defaults.string(defaultsKey)) {
    text = *stored;
  } else {
    text = defaultRelay;
  }
  auto url = Url::parse(text);
  if (!url || !isRelayScheme(url->scheme)) return *Url::parse(defaultRelay);
  return *url;
}

std::string HostConfig::viewerLink(const Url& relay, std::string_view deviceId) {
  Url link = relay;
  link.scheme = lowercasedASCII(relay.scheme) == "wss" ? "https" : "http";
  link.path = "/";
  link.query.reset();
  link.fragment = "d=" + Url::encodePath(deviceId);
  return link.text();
}

std::optional<Url> HostConfig::validRelayURL(std::string_view address) {
  auto text = UnicodeText::trimmingWhitespace(address);
  if (text.empty() || UnicodeText::characterCount(text) > maxAddressLength) return std::nullopt;
  if (text.find("://") == std::string::npos) text = "wss://" + text;
  auto url = Url::parse(text);
  if (!url || url->scheme.empty() || !url->hasAuthority || url->host.empty()) return std::nullopt;
  if (url->userInfo || url->query || url->fragment) return std::nullopt;
  for (char c : url->host)
    if (!isHostCharacter(c)) return std::nullopt;
  auto scheme = lowercasedASCII(url->scheme);
  auto host = lowercasedASCII(url->host);
  bool loopback = host == "localhost" || host == "127.0.0.1" || host == "[::1]" || host == "::1";
  if (!(scheme == "wss" || (scheme == "ws" && loopback))) return std::nullopt;
  if (url->path.empty() || url->path == "/") url->path = "/ws";
  if (url->path != "/ws") return std::nullopt;
  url->scheme = scheme;
  if (url->host.find(':') == std::string::npos) url->host = host;
  return url;
}

std::string HostConfig::lanHost(const Environment& environment) {
  if (auto it = environment.find(lanHostVariable); it != environment.end()) return it->second;
  return SystemInfo::hostName();
}

int HostConfig::lanPort(const Environment& environment) {
  auto it = environment.find(lanPortVariable);
  if (it == environment.end()) return defaultLANPort;
  std::string_view text = it->second;
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return defaultLANPort;
  for (char c : text)
    if (c < '0' || c > '9') return defaultLANPort;
  std::string digits = (negative ? "-" : "") + std::string(text);
  int value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return defaultLANPort;
  return value;
}

fs::path HostConfig::tlsDirectory() { return AppFolders::applicationSupport() / "tls"; }

std::optional<std::string> HostConfig::certificateFingerprint(const fs::path& pem) {
  auto der = pemBody(pem);
  if (!der) return std::nullopt;
  auto digest = Crypto::sha256(der->data(), der->size());
  std::string out;
  for (size_t i = 0; i < digest.size(); ++i) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02X", digest[i]);
    if (i) out += ':';
    out += pair;
  }
  return out;
}

std::optional<fs::path> HostConfig::certificateForSharing(const fs::path& directory) {
  auto der = pemBody(directory / "cert.pem");
  if (!der) return std::nullopt;
  const std::string wanted(der->begin(), der->end());
  auto shared = directory / "Pellora.crt";
  if (AtomicFile::read(shared) != wanted) {
    try {
      AtomicFile::write(shared, wanted);
    } catch (const fs::filesystem_error&) {
      // Answered below: a copy that does not hold the certificate is no copy.
    }
  }
  if (AtomicFile::read(shared) != wanted) return std::nullopt;
  return shared;
}

std::string HostConfig::firebaseLink(std::string_view domain, std::string_view deviceId) {
  return "https://" + std::string(domain) + "/#d=" + std::string(deviceId);
}

}  // namespace tessaly
