#pragma once
// What the support application uses of its host: start, stop, the temporary
// password, the viewer and the figures of the diagnostics report. The real
// one forwards to the host controller; tests use a recording fake.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "TessalyCore/Security/TempPassword.h"
#include "TessalyCore/WebRTC/PeerStats.h"

namespace tessaly::support {

// The host's state as the window shows it.
struct HostState {
  enum class Kind { stopped, connecting, waiting, authenticating, active, problem };
  Kind kind = Kind::stopped;
  std::string problem;  // the user-facing text of `problem`

  static HostState of(Kind kind) { return {kind, {}}; }
  static HostState failed(std::string text) { return {Kind::problem, std::move(text)}; }
  bool operator==(const HostState&) const = default;
};

class SupportHost {
 public:
  virtual ~SupportHost() = default;

  // The callbacks may come on any thread.
  virtual void setOnStatus(std::function<void(HostState)> handler) = 0;
  virtual void setOnTempPasswordChanged(std::function<void()> handler) = 0;
  virtual void setOnConsent(std::function<void(std::function<void(bool)> reply)> handler) = 0;

  virtual void start() = 0;
  // Stops at once, closes the signalling channels, then calls `done` once.
  virtual void shutdownSupport(std::function<void()> done) = 0;
  virtual void refreshTempPassword() = 0;
  virtual void disconnectViewer() = 0;

  virtual TempPassword tempPassword() const = 0;
  virtual int64_t captureFrames() const = 0;
  virtual std::optional<std::string> captureError() const = 0;
  virtual std::string captureDetail() const = 0;
  virtual int64_t watcherCount() const = 0;
  // The pictures handed to the viewer's video sender and its figures; at
  // once with 0 and none without a viewer, else later on any thread.
  virtual void sendProgress(std::function<void(int64_t, std::optional<PeerStats::VideoSendStats>)> done) = 0;
};

}  // namespace tessaly::support
