#include "TessalyCore/HostController/PairingWindowKeeper.h"

#include <vector>

#include "TessalyCore/HostController/ViewerSession.h"

namespace tessaly {

std::shared_ptr<PairingWindowKeeper> PairingWindowKeeper::make(Executor& main, const ChannelSet& channels,
                                                               std::shared_ptr<PairingStore> pairing,
                                                               std::weak_ptr<Road> road) {
  return std::make_shared<PairingWindowKeeper>(main, channels, std::move(pairing), std::move(road));
}

PairingWindow PairingWindowKeeper::beginPairing(std::string code, Date now) {
  auto road = road_.lock();
  PairingWindow window(std::move(code), now);
  if (!road) return window;
  expiry_.cancel();
  road->window() = window;
  announce("pairing-open", static_cast<int64_t>(PairingWindow::lifetime));
  std::weak_ptr<PairingWindowKeeper> weak = weak_from_this();
  expiry_ = main_.postAfter(lifetime, [weak, code = window.code] {
    auto self = weak.lock();
    if (!self) return;
    auto r = self->road_.lock();
    // A newer window with another code is left alone.
    if (r && r->window() && r->window()->code == code) self->closePairing();
  });
  road->pairingChanged(window);
  return window;
}

void PairingWindowKeeper::closePairing() {
  expiry_.cancel();
  expiry_ = TaskHandle();
  auto road = road_.lock();
  if (!road || !road->window()) return;
  road->window().reset();
  announce("pairing-closed", std::nullopt);
  road->pairingChanged(std::nullopt);
}

void PairingWindowKeeper::removeDevice(const std::string& id) {
  auto road = road_.lock();
  if (!road) return;
  if (auto device = pairing_->device(id); device && device->relayToken) revoke(*device->relayToken);
  pairing_->removeDevice(id);
  const auto& accepted = road->current().accepted;
  if (accepted && accepted->device && accepted->device->id == id) {
    road->send(SignalMessage("drop-viewer"));
    road->endSession("device removed");
  }
}

void PairingWindowKeeper::removeAllDevices() {
  auto road = road_.lock();
  if (!road) return;
  std::vector<std::string> tokens;
  for (const auto& device : pairing_->devices())
    if (device.relayToken) tokens.push_back(*device.relayToken);
  for (const auto& token : tokens) revoke(token);
  pairing_->removeAllDevices();
  road->disconnectViewer();
}

void PairingWindowKeeper::announce(const std::string& type, std::optional<int64_t> seconds) {
  if (road_.expired()) return;
  SignalMessage message(type);
  message.seconds = seconds;
  for (const auto& channel : ChannelSet::List(channels_.all()))
    if (channel->kind != Channel::Kind::home && channel->ready) channel->client->send(message);
}

void PairingWindowKeeper::revoke(const std::string& token) {
  if (road_.expired()) return;
  for (const auto& channel : ChannelSet::List(channels_.all())) channel->client->revokeViewerToken(token);
}

}  // namespace tessaly
