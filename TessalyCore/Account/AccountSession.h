#pragma once
// A web sign-in session: the user record that the web page's sign-in client
// keeps for a signed-in user (a JSON object), checked and kept exactly as
// received. The browser hands it to the host (HandoffServer), a Google
// sign-in makes one (GoogleSignIn::userJSON), the secret store keeps it
// (AccountSessionStore) and the account's computers read its tokens.
//
// The record holds the account's tokens: never log it, nor a script made
// from it.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "TessalyCore/Account/GoogleEndpoints.h"

namespace tessaly {

class AccountSession {
 public:
  // The secret item that holds the record.
  static constexpr const char* secretName = "account-session";
  // The web page's application name: the last part of its storage key.
  static constexpr const char* appName = "tessaly";
  // The longest record, in bytes of UTF-8.
  static constexpr size_t maxBytes = 65536;
  // The longest e-mail address, in characters.
  static constexpr size_t maxEmailCharacters = 254;

  // A session when the text is a JSON object of at most maxBytes with a
  // non-empty `uid`, an `email` holding "@" of at most 254 characters,
  // `emailVerified` true, a `providerData` list of objects one of which has
  // the Google `providerId`, and a `stsTokenManager` object with a non-empty
  // `refreshToken`; nothing otherwise.
  static std::optional<AccountSession> parse(std::string_view text,
                                             std::string_view googleProviderId = GoogleEndpoints::publishedProviderId);

  struct Tokens {
    std::string access;   // "" when the record has none
    double expires = 0;   // milliseconds since 1970; 0 when the record has none
    std::string refresh;
    bool operator==(const Tokens&) const = default;
  };
  // The tokens of the record; nothing without a `stsTokenManager` object
  // holding a string `refreshToken`.
  std::optional<Tokens> tokens() const;

  // A JavaScript statement that, run in the web page, stores the record
  // under the key the page's sign-in client reads
  // ("firebase:authUser:<apiKey>:tessaly"), so the page starts signed in.
  // Every error stays inside the statement.
  std::string injectionScript(std::string_view apiKey) const;

  const std::string& userJSON() const { return userJSON_; }
  const std::string& email() const { return email_; }

  bool operator==(const AccountSession&) const = default;

 private:
  AccountSession(std::string userJSON, std::string email) : userJSON_(std::move(userJSON)), email_(std::move(email)) {}
  std::string userJSON_;
  std::string email_;
};

}  // namespace tessaly
