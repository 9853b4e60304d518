#include "TessalySupportApp/ControllerSupportHost.h"

namespace tessaly::support {

HostState ControllerSupportHost::state(const HostStatus& status) {
  switch (status.kind()) {
    case HostStatus::Kind::problem: return HostState::failed(status.problemText());
    case HostStatus::Kind::stopped: return HostState::of(HostState::Kind::stopped);
    case HostStatus::Kind::connecting: return HostState::of(HostState::Kind::connecting);
    case HostStatus::Kind::waiting: return HostState::of(HostState::Kind::waiting);
    case HostStatus::Kind::authenticating: return HostState::of(HostState::Kind::authenticating);
    case HostStatus::Kind::active: return HostState::of(HostState::Kind::active);
  }
  return HostState::of(HostState::Kind::stopped);
}

void ControllerSupportHost::setOnStatus(std::function<void(HostState)> handler) {
  host_->setOnStatus([handler = std::move(handler)](const HostStatus& status) { handler(state(status)); });
}

void ControllerSupportHost::setOnTempPasswordChanged(std::function<void()> handler) {
  host_->setOnTempPasswordChanged(std::move(handler));
}

void ControllerSupportHost::setOnConsent(std::function<void(std::function<void(bool)>)> handler) {
  host_->setOnConsent(std::move(handler));
}

}  // namespace tessaly::support
