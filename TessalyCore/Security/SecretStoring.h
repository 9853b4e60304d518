#pragma once
// A store of named secret items (credentials kept between runs). Held by
// reference and shared.

#include <optional>
#include <string>

#include "TessalyCore/Support/Base64URL.h"

namespace tessaly {

class SecretStoring {
 public:
  virtual ~SecretStoring() = default;
  // The item's bytes, or nothing when there is none.
  virtual std::optional<Bytes> read(const std::string& account) = 0;
  // Creates or replaces the item; throws std::runtime_error (or a subclass)
  // when the store refuses.
  virtual void write(const std::string& account, const Bytes& bytes) = 0;
  // Removes the item if there is one; never throws.
  virtual void remove(const std::string& account) = 0;
};

}  // namespace tessaly
