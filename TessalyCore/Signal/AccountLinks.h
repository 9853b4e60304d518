#pragma once
// The host's part in linking this computer to an account, through two
// records under its device ID: the link request it publishes
// ("linkRequests/" + ID: a fresh random token and the end of its five-minute
// life on the server clock), and the link record the account side writes
// once the user has signed in ("links/" + ID).
//
// Nothing of a link is kept here: the token and its end live only in the
// database and in the caller's hands. Each request is awaited in turn; none
// goes through the write chain. Without an ID token every operation fails
// with FirebaseError::signIn "this computer is not connected yet" and sends
// nothing (close without unlinking just returns).
//
// Main queue only; completions run there. Build it with std::make_shared: a
// call under way keeps it alive.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "TessalyCore/Signal/FirebaseDatabase.h"
#include "TessalyCore/Signal/LinkRecord.h"
#include "TessalyCore/Signal/ServerClock.h"
#include "TessalyCore/Support/Expected.h"

namespace tessaly {

class AccountLinks : public std::enable_shared_from_this<AccountLinks> {
 public:
  // A published link request.
  struct Request {
    std::string token;  // 32 URL-safe characters
    double until = 0;   // milliseconds since 1970, server clock
    bool operator==(const Request&) const = default;
  };
  using Opened = std::function<void(Expected<Request, FirebaseFailure>)>;
  using Read = std::function<void(Expected<std::optional<LinkRecord>, FirebaseFailure>)>;

  static constexpr double requestLifetimeMs = 300000;
  static constexpr size_t tokenBytes = 24;
  static constexpr const char* notConnected = "this computer is not connected yet";

  AccountLinks(std::shared_ptr<FirebaseDatabase> database, std::shared_ptr<ServerClock> clock,
               std::function<std::string()> deviceId);

  // Removes any link record, then publishes a new request with a fresh
  // token (replacing the earlier one). When the removal fails, nothing is
  // published.
  void open(Opened done);
  // The link record; none when there is none or it is not an object with
  // a string "email" and a string "token".
  void read(Read done);
  // Withdraws the request and, with `unlink`, the link record.
  void close(bool unlink, FirebaseDone done);

 private:
  static FirebaseFailure notSignedIn();

  const std::shared_ptr<FirebaseDatabase> database_;
  const std::shared_ptr<ServerClock> clock_;
  const std::function<std::string()> deviceId_;
};

}  // namespace tessaly
