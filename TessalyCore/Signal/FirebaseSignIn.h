#pragma once
// Signing in to the database's accounts, afresh at every connection cycle:
// a mac-mode host with a setup code's e-mail signs in with its password;
// every other host uses an anonymous account, kept as a refresh token
// (in the secret store when there is one) and renewed through the token
// service, or made with a sign-up when there is none or the service refused
// it for good.
//
// A password refused for good (EMAIL_NOT_FOUND, INVALID_PASSWORD,
// INVALID_LOGIN_CREDENTIALS, USER_DISABLED) fails with
// FirebaseError::credentialsRevoked; the refresh token is given up only on
// the token service's refusals of it (TOKEN_EXPIRED, USER_DISABLED,
// USER_NOT_FOUND, INVALID_REFRESH_TOKEN, INVALID_GRANT_TYPE). Every other
// failure is FirebaseError::signIn with the service's reason, or the
// transport's text, and the account stays for the next try.
//
// Main queue only, except the readers, which any thread may call. Build it
// with std::make_shared: a sign-in under way keeps it alive. No token,
// password or request URL reaches a log line.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "TessalyCore/Platform/HttpClient.h"
#include "TessalyCore/Security/SecretStoring.h"
#include "TessalyCore/Signal/AnonymousCredentialStore.h"
#include "TessalyCore/Signal/FirebaseConfig.h"
#include "TessalyCore/Signal/FirebaseFailure.h"
#include "TessalyCore/Signal/FirebaseMode.h"

namespace tessaly {

class FirebaseSignIn : public std::enable_shared_from_this<FirebaseSignIn> {
 public:
  // `secrets`: where the anonymous account is kept (none: memory only).
  FirebaseSignIn(Executor& main, FirebaseConfig config, FirebaseMode mode, std::shared_ptr<HttpClient> http,
                 std::shared_ptr<SecretStoring> secrets);

  // Signs in; `done` runs on the main queue, unless cancel() came first.
  void run(FirebaseDone done);
  // Forgets the sign-in under way (no `done`).
  void cancel() { request_.cancel(); }

  // The last sign-in: its ID token ("" before any), and the anonymous
  // account's refresh token and user ID ("" when there is none; a password
  // sign-in leaves them as they were).
  const std::string& idToken() const { return idToken_; }
  const std::string& refreshToken() const { return refreshToken_; }
  const std::string& uid() const { return uid_; }

  // Readers of the ID token and the user ID for any thread; they answer ""
  // once this sign-in is gone.
  std::function<std::string()> idTokenReader() const;
  std::function<std::string()> uidReader() const;

  static constexpr const char* defaultReason = "sign-in failed";

 private:
  void passwordSignIn(FirebaseDone done);
  void anonymous(bool refreshing, FirebaseDone done);
  void publish();
  std::string callURL(const std::string& call) const;

  struct View {
    std::mutex lock;
    std::string idToken;
    std::string uid;
  };

  Executor& main_;
  const FirebaseConfig config_;
  const FirebaseMode mode_;
  std::shared_ptr<HttpClient> http_;
  std::optional<AnonymousCredentialStore> credentials_;
  std::string idToken_;
  std::string refreshToken_;
  std::string uid_;
  TaskHandle request_;
  const std::shared_ptr<View> view_ = std::make_shared<View>();
};

}  // namespace tessaly
