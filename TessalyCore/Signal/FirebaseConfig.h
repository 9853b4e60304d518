#pragma once
// How the host reaches its signalling database and the sign-in services.
//
// A configuration comes from the public settings (a JSON document shipped
// with the application; never an account, so anonymous sign-in) or from a
// setup code (URL-safe Base64 of a small JSON object that carries a database
// and an e-mail/password account). Parsing never fails loudly and never
// logs: a document that breaks a rule yields nothing and the caller words
// the problem.
//
// The configuration holds the account password: never log it, its setup
// code or a request URL built from it with a token.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "TessalyCore/Protocol/IceServerConfig.h"
#include "TessalyCore/Signal/GoogleDesktopClient.h"
#include "TessalyCore/Support/Url.h"

namespace tessaly {

struct FirebaseConfig {
  std::string apiKey;
  Url databaseURL;                         // REST root of the database
  std::optional<std::string> namespace_;   // query item "ns" of every database request
  std::string email;                       // empty: anonymous sign-in
  std::string password;
  Url authBase;                            // Identity Toolkit base
  std::optional<std::string> domain;       // the viewer site
  std::optional<std::string> remoteDomain; // preferred over `domain` for the viewer pages
  std::vector<IceServerConfig> iceServers;
  std::optional<GoogleDesktopClient> googleClient;

  // Stores the values unchanged, without any check; the URLs must be
  // absolute. `googleClient` starts absent.
  FirebaseConfig(std::string apiKey, Url databaseURL, std::optional<std::string> namespace_, std::string email,
                 std::string password, Url authBase, std::optional<std::string> domain,
                 std::optional<std::string> remoteDomain, std::vector<IceServerConfig> iceServers);

  static constexpr size_t minimumPasswordLength = 16;
  static constexpr const char* builtInResource = "firebase-app-settings";
  static const Url& defaultAuthBase();
  static const std::vector<IceServerConfig>& defaultIceServers();

  // `remoteDomain` when present, else `domain`.
  std::optional<std::string> pageDomain() const;
  bool usesAnonymousSignIn() const { return email.empty(); }

  static std::optional<FirebaseConfig> parseSetupCode(std::string_view setupCode);
  static std::optional<FirebaseConfig> parsePublicSettings(std::string_view bytes);
  // The file, or else "firebase-app-settings.json" in the application's
  // resource folder, read as public settings.
  static std::optional<FirebaseConfig> builtIn(const std::optional<std::filesystem::path>& file,
                                               const std::filesystem::path& resources);

  // The setup code of this configuration (its `remoteDomain`, `iceServers`
  // and `googleClient` are not carried).
  std::string setupCode() const;

  // The request URL of a database path: the root's path without its final
  // "/", then "/" + path + ".json"; query items "ns" (when a namespace is
  // set, also an empty one), "auth" (when a token is given), then `extra`.
  // A query of the root itself is replaced. The result carries the token:
  // never log it.
  std::string databaseRequestURL(std::string_view path, const std::optional<std::string>& token,
                                 const std::vector<std::pair<std::string, std::string>>& extra = {}) const;

  // The Secure Token service's refresh endpoint with "key" = the API key as
  // its only query item: the text of `authBase` with every "/" + Identity
  // Toolkit host replaced by "/" + Secure Token host (scheme, host, port and
  // the other path segments unchanged) and "/v1/token" appended; the public
  // endpoint when the base names no Identity Toolkit host.
  std::string tokenURL() const;

  bool operator==(const FirebaseConfig&) const = default;
};

}  // namespace tessaly
