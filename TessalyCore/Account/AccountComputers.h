#pragma once
// The computers linked to the Google account of a stored web sign-in: for
// each its device ID, name, whether it is online and its last heartbeat.
//
// Reads, as the signed-in user, the account's link list
// ("userLinks/" + e-mail key) and each linked computer's "hosts/<id>/name"
// and "hosts/<id>/online" over the database's REST interface, after making
// sure of a usable ID token (refreshed through the Secure Token service
// when the stored one is about to expire; the new one is not kept). One
// refresh at most, one link-list read, then two reads per computer, all
// computers at once.
//
// Completions and every reply run on the executor passed in, which must be
// serial (the main queue or a serial queue). Nothing is logged here: the
// caller words the two failures. The ID token travels in request URLs;
// neither it nor the session is ever logged.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TessalyCore/Account/AccountComputer.h"
#include "TessalyCore/Account/AccountSession.h"
#include "TessalyCore/Platform/HttpClient.h"
#include "TessalyCore/Signal/FirebaseConfig.h"
#include "TessalyCore/Support/Executor.h"
#include "TessalyCore/Support/Expected.h"

namespace tessaly {

class AccountComputers {
 public:
  enum class Failure {
    signInAgain,  // the stored sign-in can no longer be used
    unreachable,  // the service was not reachable or answered something unusable
  };

  static constexpr double onlineWindow = 90000;      // ms
  static constexpr double clockSkewAllowance = 5000; // ms a heartbeat may lie ahead of the server
  static constexpr double tokenReuseMargin = 60000;  // ms before expiry a stored token is still used
  static constexpr size_t nameCharacters = 60;

  using Listed = std::function<void(Expected<std::vector<AccountComputer>, Failure>)>;
  using Token = std::function<void(Expected<std::string, Failure>)>;

  // The account's computers, deduplicated and sorted (tidy). `now`: the
  // local time in ms since 1970. An e-mail that cannot be a database key
  // (it holds "/", "#", "$", "[", "]" or a control character) gives
  // signInAgain before any request.
  static void list(const AccountSession& session, const FirebaseConfig& config, std::shared_ptr<HttpClient> http,
                   Executor& executor, std::function<double()> now, Listed done);

  // A Firebase ID token for the session: the stored one while it is good
  // for another minute after `now`, else a refreshed one.
  static void idToken(const AccountSession& session, const FirebaseConfig& config, std::shared_ptr<HttpClient> http,
                      Executor& executor, double now, Token done);

  // Whether a heartbeat is recent at `serverNow`: less than onlineWindow
  // ago and at most clockSkewAllowance ahead.
  static bool isOnline(std::optional<double> heartbeat, double serverNow);

  // The database key of an e-mail address: every "." turned into ",".
  static std::string emailKey(std::string_view email);
  // Whether emailKey(email) names exactly one key the database allows.
  static bool isUsableKey(std::string_view email);

  // One entry per name among the offline ones (the most recently seen;
  // online entries all stay), online before offline, each group by name in
  // the user's locale; a stable order otherwise.
  static std::vector<AccountComputer> tidy(std::vector<AccountComputer> computers);

  // The HTTP client to use in production.
  static std::shared_ptr<HttpClient> defaultFetch() { return makeSystemHttpClient(); }
};

}  // namespace tessaly
