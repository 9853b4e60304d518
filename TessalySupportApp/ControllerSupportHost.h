#pragma once
// The support application's host: the host controller in support mode.

#include <memory>

#include "TessalyCore/HostController/HostController.h"
#include "TessalySupportApp/SupportHost.h"

namespace tessaly::support {

class ControllerSupportHost final : public SupportHost {
 public:
  explicit ControllerSupportHost(std::shared_ptr<HostController> host) : host_(std::move(host)) {}

  static HostState state(const HostStatus& status);

  void setOnStatus(std::function<void(HostState)> handler) override;
  void setOnTempPasswordChanged(std::function<void()> handler) override;
  void setOnConsent(std::function<void(std::function<void(bool)> reply)> handler) override;
  void start() override { host_->start(); }
  void shutdownSupport(std::function<void()> done) override { host_->shutdownSupport(std::move(done)); }
  void refreshTempPassword() override { host_->refreshTempPassword(); }
  void disconnectViewer() override { host_->disconnectViewer(); }
  TempPassword tempPassword() const override { return host_->tempPassword(); }
  int64_t captureFrames() const override { return host_->captureFrames(); }
  std::optional<std::string> captureError() const override { return host_->captureError(); }
  std::string captureDetail() const override { return host_->captureDetail(); }
  int64_t watcherCount() const override { return host_->watcherCount(); }
  void sendProgress(std::function<void(int64_t, std::optional<PeerStats::VideoSendStats>)> done) override {
    host_->sendProgress(std::move(done));
  }

  const std::shared_ptr<HostController>& controller() const { return host_; }

 private:
  std::shared_ptr<HostController> host_;
};

}  // namespace tessaly::support
