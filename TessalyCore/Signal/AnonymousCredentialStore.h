#pragma once
// The anonymous Firebase account of a host, kept in the secret item
// "firebase-anonymous" as the JSON of one AnonymousCredentials value.

#include <memory>
#include <optional>
#include <string>

#include "TessalyCore/Security/SecretStoring.h"

namespace tessaly {

struct AnonymousCredentials {
  std::string refreshToken;
  std::string uid;
  std::string database;  // the database URL the account was used with

  template <class V>
  void fields(V& f) {
    f("refreshToken", refreshToken);
    f("uid", uid);
    f("database", database);
  }
  bool operator==(const AnonymousCredentials&) const = default;
};

class AnonymousCredentialStore {
 public:
  static constexpr const char* item = "firebase-anonymous";

  explicit AnonymousCredentialStore(std::shared_ptr<SecretStoring> secrets) : secrets_(std::move(secrets)) {}

  // The stored account, only when it was made for exactly this database URL
  // text and both its token and user ID are set.
  std::optional<AnonymousCredentials> load(const std::string& database) const;
  // Never fails to its caller: a refused write is logged.
  void save(const AnonymousCredentials& credentials) const;
  void clear() const;

  SecretStoring& secrets() const { return *secrets_; }

 private:
  std::shared_ptr<SecretStoring> secrets_;
};

}  // namespace tessaly
