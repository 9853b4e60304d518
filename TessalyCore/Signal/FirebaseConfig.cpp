/*
 * Turns setup codes and public-settings JSON into FirebaseConfig values, and builds the request
 * URLs the host uses. Both parsers decode into a wire struct, then check the fields one after
 * another and return nothing at the first broken rule. The checks cover the API key, the database
 * URL, e-mail and password for setup codes, the authentication base, the namespace and the
 * domains. setupCode() encodes a setup code from the same Wire struct. tokenURL() and
 * databaseRequestURL() derive endpoints from the stored URLs and key.
 */
#include "TessalyCore/Signal/FirebaseConfig.h"

#include <algorithm>
#include <fstream>
#include <iterator>

#include "TessalyCore/Protocol/Json.h"
#include "TessalyCore/Support/Base64URL.h"
#include "TessalyCore/Support/UnicodeText.h"

namespace tessaly {

namespace {

// The setup-code JSON object.
struct Wire {
  // parseSetupCode accepts only version 1, and a fresh Wire carries 1 when setupCode encodes it.
  int64_t v = 1;
  std::string apiKey;
  std::string databaseURL;
  // The trailing underscore is needed because `namespace` is a keyword; the JSON key is
  // "namespace".
  std::optional<std::string> namespace_;
  std::string email;
  std::string password;
  std::optional<std::string> authBase;
  std::optional<std::string> domain;

  template <class V>
  void fields(V& f) {
    f("v", v);
    f("apiKey", apiKey);
    f("databaseURL", databaseURL);
    f("namespace", namespace_);
    f("email", email);
    f("password", password);
    f("authBase", authBase);
    f("domain", domain);
  }
};

// The public-settings JSON object (read only).
struct PublicWire {
  // There is no e-mail or password here: a configuration built from public settings gets empty
  // ones and so signs in anonymously.
  std::string apiKey;
  std::string databaseURL;
  std::optional<std::string> namespace_;
  std::optional<std::string> authBase;
  std::optional<std::string> domain;
  std::optional<std::string> remoteDomain;
  std::optional<std::string> googleClientId;
  std::optional<std::string> googleClientSecret;

  template <class V>
  void fields(V& f) {
    f("apiKey", apiKey);
    f("databaseURL", databaseURL);
    f("namespace", namespace_);
    f("authBase", authBase);
    f("domain", domain);
    f("remoteDomain", remoteDomain);
    f("googleClientId", googleClientId);
    f("googleClientSecret", googleClientSecret);
  }
};

std::string lower(std::string_view text) {
  std::string out(text);
  // The unsigned char cast keeps bytes above 0x7F from reaching std::tolower as negative values.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// An https URL, or http to this machine; with a host and without a user part.
std::optional<Url> secureURL(std::string_view text) {
  auto url = Url::parse(text);
  if (!url || !url->hasAuthority || url->host.empty() || url->userInfo) return std::nullopt;
  auto scheme = lower(url->scheme);
  auto host = lower(url->host);
  if (scheme == "https") return url;
  if (scheme == "http" && (host == "127.0.0.1" || host == "localhost")) return url;
  return std::nullopt;
}

// Letters and digits of any script pass, as do '-' and '_'. An empty namespace passes too.
bool validNamespace(std::string_view ns) {
  if (!UnicodeText::isValidUTF8(ns)) return false;
  for (auto c : UnicodeText::characters(ns)) {
    if (c == "-" || c == "_") continue;
    if (!UnicodeText::isLetterOrNumber(c)) return false;
  }
  return true;
}

bool validDomain(std::string_view domain) {
  if (domain.size() > 253) return false;  // ASCII only, so bytes are characters
  for (char ch : domain) {
    auto c = static_cast<unsigned char>(ch);
    // Bytes of 0x80 and above are refused even where the locale's isalnum would accept them. An
    // empty domain passes.
    if (!(std::isalnum(c) || c == '.' || c == '-') || c >= 0x80) return false;
  }
  return true;
}

bool validApiKey(std::string_view key) {
  // Length is counted in characters, not bytes, and only after the UTF-8 check.
  return !key.empty() && UnicodeText::isValidUTF8(key) && UnicodeText::characterCount(key) <= 128;
}

bool validEmail(std::string_view email) {
  // This checks shape only: any valid text of up to 254 characters that has an '@' and no space
  // character.
  return UnicodeText::isValidUTF8(email) && UnicodeText::characterCount(email) <= 254 &&
         email.find('@') != std::string_view::npos && email.find(' ') == std::string_view::npos;
}

bool validPassword(std::string_view password) {
  if (!UnicodeText::isValidUTF8(password)) return false;
  auto n = UnicodeText::characterCount(password);
  // Counted in characters: 16 to 128 pass, so a 15-character or a 129-character password is
  // refused.
  return n >= FirebaseConfig::minimumPasswordLength && n <= 128;
}

}  // namespace

FirebaseConfig::FirebaseConfig(std::string apiKey, Url databaseURL, std::optional<std::string> namespace_,
                               std::string email, std::string password, Url authBase,
                               std::optional<std::string> domain, std::optional<std::string> remoteDomain,
                               std::vector<IceServerConfig> iceServers)
    : apiKey(std::move(apiKey)),
      databaseURL(std::move(databaseURL)),
      namespace_(std::move(namespace_)),
      email(std::move(email)),
      password(std::move(password)),
      authBase(std::move(authBase)),
      domain(std::move(domain)),
      remoteDomain(std::move(remoteDomain)),
      iceServers(std::move(iceServers)) {}

const Url& FirebaseConfig::defaultAuthBase() {
  // Built on first use and shared by every later call.
  static const Url base = *Url::parse("https://identitytoolkit.googleapis.com");
  return base;
}

std::string FirebaseConfig::tokenURL() const {
  constexpr std::string_view identityToolkit = "/identitytoolkit.googleapis.com";
  constexpr std::string_view secureToken = "/securetoken.googleapis.com";
  Url url = *Url::parse(std::string("https:/") + std::string(secureToken));
  std::string base = authBase.text();
  bool named = false;
  for (size_t at = base.find(identityToolkit); at != std::string::npos; at = base.find(identityToolkit, at)) {
    base.replace(at, identityToolkit.size(), secureToken);
    at += secureToken.size();
    named = true;
  }
  if (named) {
    // If the rewritten text does not parse, the public endpoint is kept.
    if (auto parsed = Url::parse(base)) url = *parsed;
  }
  while (!url.path.empty() && url.path.back() == '/') url.path.pop_back();
  // Trailing slashes were dropped first, so a base path "/proxy/" gives "/proxy/v1/token" rather
  // than "/proxy//v1/token".
  url.path += "/v1/token";
  // Any query on the base is replaced by the single key item, and the fragment is then dropped.
  url.setQueryItems({{"key", apiKey}});
  url.fragment.reset();
  return url.text();
}

const std::vector<IceServerConfig>& FirebaseConfig::defaultIceServers() {
  static const std::vector<IceServerConfig> servers{
      IceServerConfig{{"stun:stun.l.google.com:19302", "stun:stun1.l.google.com:19302"}, std::nullopt, std::nullopt}};
  return servers;
}

std::optional<std::string> FirebaseConfig::pageDomain() const { return remoteDomain ? remoteDomain : domain; }

std::optional<FirebaseConfig> FirebaseConfig::parseSetupCode(std::string_view setupCode) {
  // Surrounding whitespace is trimmed, and more than 4096 characters after trimming is refused
  // before any decoding.
  if (!UnicodeText::isValidUTF8(setupCode)) return std::nullopt;
  auto trimmed = UnicodeText::trimmingWhitespace(setupCode);
  if (trimmed.empty() || UnicodeText::characterCount(trimmed) > 4096) return std::nullopt;
  auto bytes = Base64URL::decode(trimmed);
  if (!bytes) return std::nullopt;
  auto wire = json::decode<Wire>(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  // Any version other than 1 is refused.
  if (!wire || wire->v != 1) return std::nullopt;
  if (!validApiKey(wire->apiKey)) return std::nullopt;
  auto database = secureURL(wire->databaseURL);
  if (!database) return std::nullopt;
  if (!validEmail(wire->email) || !validPassword(wire->password)) return std::nullopt;
  // A missing authBase falls back to the default. A present but insecure one refuses the whole
  // code instead of falling back.
  Url authBase = defaultAuthBase();
  if (wire->authBase) {
    auto base = secureURL(*wire->authBase);
    if (!base) return std::nullopt;
    authBase = *base;
  }
  if (wire->namespace_ && !validNamespace(*wire->namespace_)) return std::nullopt;
  if (wire->domain && !validDomain(*wire->domain)) return std::nullopt;
  // A setup code never yields a remote domain, and always gets the default ICE servers.
  return FirebaseConfig(wire->apiKey, *database, wire->namespace_, wire->email, wire->password, authBase, wire->domain,
                        std::nullopt, defaultIceServers());
}

std::optional<FirebaseConfig> FirebaseConfig::parsePublicSettings(std::string_view bytes) {
  // Unlike setup codes, there is no version field, size limit or trimming here, and the e-mail and
  // password stay empty.
  auto wire = json::decode<PublicWire>(bytes);
  if (!wire) return std::nullopt;
  if (!validApiKey(wire->apiKey)) return std::nullopt;
  auto database = secureURL(wire->databaseURL);
  if (!database) return std::nullopt;
  Url authBase = defaultAuthBase();
  if (wire->authBase) {
    auto base = secureURL(*wire->authBase);
    if (!base) return std::nullopt;
    authBase = *base;
  }
  if (wire->namespace_ && !validNamespace(*wire->namespace_)) return std::nullopt;
  if (wire->domain && !validDomain(*wire->domain)) return std::nullopt;
  if (wire->remoteDomain && !validDomain(*wire->remoteDomain)) return std::nullopt;
  FirebaseConfig config(wire->apiKey, *database, wire->namespace_, "", "", authBase, wire->domain, wire->remoteDomain,
                        defaultIceServers());
  // Absent client fields are passed to make as empty text. The result is whatever make returns for
  // the pair.
  config.googleClient =
      GoogleDesktopClient::make(wire->googleClientId.value_or(""), wire->googleClientSecret.value_or(""));
  return config;
}

std::optional<FirebaseConfig> FirebaseConfig::builtIn(const std::optional<std::filesystem::path>& file,
                                                      const std::filesystem::path& resources) {
  // Without an explicit file, "firebase-app-settings.json" in the resource folder is read.
  auto path = file ? *file : resources / (std::string(builtInResource) + ".json");
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Only a read error (badbit) refuses here; reaching the end of the file is normal.
  if (in.bad()) return std::nullopt;
  return parsePublicSettings(bytes);
}

std::string FirebaseConfig::setupCode() const {
  Wire wire;
  wire.apiKey = apiKey;
  wire.databaseURL = databaseURL.text();
  wire.namespace_ = namespace_;
  wire.email = email;
  wire.password = password;
  // The base is written only when it differs from the default, so parsing the code restores the
  // default when the key is absent.
  if (!(authBase == defaultAuthBase())) wire.authBase = authBase.text();
  wire.domain = domain;
  auto text = json::encode(wire);
  // If encoding fails, empty text is encoded in its place.
  return Base64URL::encode(text.value_or(""));
}

std::string FirebaseConfig::databaseRequestURL(std::string_view path, const std::optional<std::string>& token,
                                               const std::vector<std::pair<std::string, std::string>>& extra) const {
  Url url = databaseURL;
  std::string base = url.path;
  // Only one trailing slash is removed: root path "/db/" with path "rooms" gives "/db/rooms.json".
  if (!base.empty() && base.back() == '/') base.pop_back();
  url.path = base + "/" + Url::encodePath(path) + ".json";
  std::vector<std::pair<std::string, std::string>> items;
  // The order is ns, then auth, then extra. setQueryItems replaces any query the root had.
  if (namespace_) items.emplace_back("ns", *namespace_);
  if (token) items.emplace_back("auth", *token);
  items.insert(items.end(), extra.begin(), extra.end());
  url.setQueryItems(items);
  url.fragment.reset();
  return url.text();
}

}  // namespace tessaly
