#pragma once
// Named byte items that outlive the process (paired devices and the access
// password, sign-in credentials, setup codes, relay secrets). Implemented by
// MemorySecretStore and KeychainSecretStore; held by reference and shared.
//
// Every implementation is safe to call from several threads: each operation
// is atomic with respect to the others on the same store.

#include <functional>
#include <optional>
#include <string>

#include "TessalyCore/Support/Base64URL.h"

namespace tessaly {

class SecretStoring {
 public:
  virtual ~SecretStoring() = default;

  // The item's bytes; nothing when there is none (or it cannot be read).
  virtual std::optional<Bytes> read(const std::string& account) = 0;

  // Creates or replaces the item; throws std::runtime_error (or a subclass,
  // such as KeychainError) when the store refuses.
  virtual void write(const std::string& account, const Bytes& bytes) = 0;

  // Removes the item; never throws. True when the item is gone afterwards
  // (also when there was none), false when it could not be removed (the
  // keychain then hides what remains, see KeychainSecretStore). Callers that
  // rely on the item being gone must check the answer.
  virtual bool remove(const std::string& account) = 0;

  // Reads the item, hands its bytes (nothing when absent) to `change`, and
  // writes what `change` returns (nothing: writes nothing), with no other
  // operation of this store in between. Throws what write() throws, what
  // `change` throws, and, for the keychain, a KeychainError when the item
  // exists but cannot be read, so a change is never made over an unread item.
  using Change = std::function<std::optional<Bytes>(const std::optional<Bytes>& current)>;
  virtual void modify(const std::string& account, const Change& change) = 0;
};

}  // namespace tessaly
