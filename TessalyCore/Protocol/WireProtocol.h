#pragma once

#include <cstdint>

namespace tessaly {

// The generation of the signalling and data-channel protocol.
struct WireProtocol {
  static constexpr int64_t version = 1;
};

}  // namespace tessaly
