// Arbitrary bytes as one signalling message from a transport.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "TessalyCore/Protocol/Json.h"
#include "TessalyCore/Protocol/SignalMessage.h"

using namespace tessaly;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto message = json::decode<SignalMessage>(text);
  if (!message) return 0;

  // Whatever decodes encodes again, and decodes back to the same message.
  const auto encoded = json::encode(*message);
  if (!encoded) std::abort();
  const auto again = json::decode<SignalMessage>(*encoded);
  if (!again || !(*again == *message)) std::abort();
  return 0;
}
