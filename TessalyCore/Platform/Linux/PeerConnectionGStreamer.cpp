#include "TessalyCore/Platform/Linux/PeerConnectionGStreamer.h"

namespace tessaly {

std::unique_ptr<PeerConnection> PeerConnectionFactoryGStreamer::make(const PeerConnectionConfig&) { return nullptr; }

void PeerConnectionFactoryGStreamer::warmUp() {}

PeerConnectionFactoryGStreamer& PeerConnectionFactoryGStreamer::shared() {
  static PeerConnectionFactoryGStreamer factory;
  return factory;
}

PeerConnectionFactory& PeerConnectionFactory::platform() { return PeerConnectionFactoryGStreamer::shared(); }

}  // namespace tessaly
