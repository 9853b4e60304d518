#include "TessalyCore/HostController/PairingWindowKeeper.h"

#include <vector>

#include "TessalyCore/HostController/HostController.h"

namespace tessaly {

std::shared_ptr<PairingWindowKeeper> PairingWindowKeeper::make(std::weak_ptr<HostController> host) {
  return std::make_shared<PairingWindowKeeper>(std::move(host));
}

void PairingWindowKeeper::install(SessionHooks& hooks) {
  std::weak_ptr<PairingWindowKeeper> weak = weak_from_this();
  hooks.closePairing = [weak] {
    if (auto self = weak.lock()) self->closePairing();
  };
}

PairingWindow PairingWindowKeeper::beginPairing(std::string code, Date now) {
  auto host = host_.lock();
  PairingWindow window(std::move(code), now);
  if (!host) return window;
  expiry_.cancel();
  host->mutablePairingWindow() = window;
  announce("pairing-open", static_cast<int64_t>(PairingWindow::lifetime));
  std::weak_ptr<PairingWindowKeeper> weak = weak_from_this();
  expiry_ = host->main().postAfter(lifetime, [weak, code = window.code] {
    auto self = weak.lock();
    if (!self) return;
    auto h = self->host_.lock();
    // A newer window with another code is left alone.
    if (h && h->pairingWindow() && h->pairingWindow()->code == code) self->closePairing();
  });
  if (const auto& told = host->onPairingChanged()) told(window);
  return window;
}

void PairingWindowKeeper::closePairing() {
  expiry_.cancel();
  expiry_ = TaskHandle();
  auto host = host_.lock();
  if (!host || !host->pairingWindow()) return;
  host->mutablePairingWindow().reset();
  announce("pairing-closed", std::nullopt);
  if (const auto& told = host->onPairingChanged()) told(std::nullopt);
}

void PairingWindowKeeper::removeDevice(const std::string& id) {
  auto host = host_.lock();
  if (!host) return;
  if (auto device = host->pairing()->device(id); device && device->relayToken) revoke(*device->relayToken);
  host->pairing()->removeDevice(id);
  const auto& accepted = host->viewer().accepted;
  if (accepted && accepted->device && accepted->device->id == id) {
    host->send(SignalMessage("drop-viewer"));
    host->endSession("device removed");
  }
}

void PairingWindowKeeper::removeAllDevices() {
  auto host = host_.lock();
  if (!host) return;
  std::vector<std::string> tokens;
  for (const auto& device : host->pairing()->devices())
    if (device.relayToken) tokens.push_back(*device.relayToken);
  for (const auto& token : tokens) revoke(token);
  host->pairing()->removeAllDevices();
  host->disconnectViewer();
}

void PairingWindowKeeper::announce(const std::string& type, std::optional<int64_t> seconds) {
  auto host = host_.lock();
  if (!host) return;
  SignalMessage message(type);
  message.seconds = seconds;
  for (const auto& channel : ChannelSet::List(host->channels().all()))
    if (channel->kind != Channel::Kind::home && channel->ready) channel->client->send(message);
}

void PairingWindowKeeper::revoke(const std::string& token) {
  auto host = host_.lock();
  if (!host) return;
  for (const auto& channel : ChannelSet::List(host->channels().all())) channel->client->revokeViewerToken(token);
}

}  // namespace tessaly
