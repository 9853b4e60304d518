#pragma once
// The peer connection on GStreamer's webrtcbin: one pipeline per connection,
// one appsrc -> convert -> scale -> x264 (constrained baseline) -> RTP branch
// per video track, data channels on webrtcbin's SCTP transport.

#include <memory>

#include "TessalyCore/Platform/PeerConnection.h"

namespace tessaly {

class PeerConnectionFactoryGStreamer final : public PeerConnectionFactory {
 public:
  std::unique_ptr<PeerConnection> make(const PeerConnectionConfig& config) override;
  void warmUp() override;
  // The process-wide instance; initialises GStreamer on first use.
  static PeerConnectionFactoryGStreamer& shared();
};

}  // namespace tessaly
