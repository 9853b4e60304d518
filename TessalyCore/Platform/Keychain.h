#pragma once
// Generic-password items of the system's secret store, addressed by a service
// and an account name, holding arbitrary bytes. Each call answers with a
// status; nothing throws. Callable from any thread, one call at a time per
// object (callers serialise), except cancel(), which may come from any
// thread at any time.

#include <memory>
#include <string>

#include "TessalyCore/Support/Base64URL.h"

namespace tessaly {

// Status codes of keychain operations, as logged and as carried by errors.
enum class KeychainStatus : int {
  success = 0,
  itemNotFound = -25300,
  duplicateItem = -25299,
  notAvailable = -25291,  // no secret store can be reached
  locked = -25308,        // the item or its collection is locked
  failed = -26276,        // any other failure
};

class Keychain {
 public:
  virtual ~Keychain() = default;

  struct Lookup {
    KeychainStatus status = KeychainStatus::itemNotFound;
    Bytes data;  // the item's bytes when the status is success
  };

  // The first matching item's bytes; itemNotFound when there is none.
  virtual Lookup copy(const std::string& service, const std::string& account) = 0;
  // Replaces the bytes of the matching item; itemNotFound when there is none.
  virtual KeychainStatus update(const std::string& service, const std::string& account, const Bytes& data) = 0;
  // Creates the item.
  virtual KeychainStatus add(const std::string& service, const std::string& account, const Bytes& data) = 0;
  // Removes one matching item; itemNotFound when there is none.
  virtual KeychainStatus remove(const std::string& service, const std::string& account) = 0;

  // For a program on its way out: a call may wait on the store's prompt for
  // as long as nobody answers it. The call in flight ends as soon as the
  // store lets it, answering `notAvailable`, and every later call answers
  // the same at once without asking the store. For good: there is no way
  // back. A store whose calls never wait needs nothing here.
  virtual void cancel() {}
};

// The system's secret store (on Linux: the Secret Service, through libsecret).
std::shared_ptr<Keychain> makeSystemKeychain();

}  // namespace tessaly
