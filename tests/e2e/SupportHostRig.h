#pragma once
// A support host as the support application builds it, for end-to-end runs:
// the local database server (which also serves the viewer page), the real
// Firebase client over HTTP, webrtcbin, X11 capture, XTest input and the
// pointer of an X display (the process's own, or one given), all on a
// real-time dispatcher. The host lives on the
// dispatcher's main queue: the test reaches it through onMain().
// Header-only so that the benchmarks can use it too.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "HostRig.h"
#include "TessalyCore/HostController/HostController.h"
#include "TessalyLinux/EventPosterX11.h"
#include "TessalyLinux/PointerSourceX11.h"
#include "TessalyCore/Platform/HttpClient.h"
#include "TessalyCore/Capture/CapturePlatform.h"
#include "TessalyCore/Platform/SystemCaptureBackends.h"
#include "TessalyCore/Security/MemorySecretStore.h"
#include "TessalyCore/Signal/FirebaseSignalClient.h"
#include "TessalyCore/Support/AsioDispatcher.h"
#include "TestSupport/LocalDbServer.h"

namespace tessaly::test {

class SupportHostRig : public HostRig {
 public:
  static constexpr const char* code = "012345678";
  static constexpr const char* password = "731946";

  using Wrap = std::function<std::shared_ptr<SignalTransport>(std::shared_ptr<SignalTransport>)>;
  using Adjust = std::function<void(HostPlatform&)>;

  // `wrap`: lets the caller stand between the host and its channel.
  // `display`: the X display to capture and drive (":5"); empty: $DISPLAY.
  // `adjust`: gives the host further parts (a clipboard, print tools).
  // `peers`: the peer connections to use instead of the system's own (the
  // caller keeps it alive).
  explicit SupportHostRig(Wrap wrap = nullptr, const std::string& display = "", Adjust adjust = nullptr,
                          PeerConnectionFactory* peers = nullptr) {
    if (!server.ok()) return;
    HostPlatform p;
    p.dispatcher = &dispatcher;
    p.capture = CapturePlatform::make(makeSystemCaptureBackends(display.empty() ? std::nullopt : std::optional<std::string>(display)));
    p.peerConnections = peers ? peers : peerConnections.get();
    p.screenCaptureAllowed = [displays = p.capture->displays] { return displays->screenCaptureAllowed(); };
    p.eventPoster = EventPosterX11::open(display);
    p.pointer = PointerSourceX11::open(display);
    p.inputTrusted = [poster = p.eventPoster] { return poster != nullptr; };
    p.hostName = "e2e-host";
    p.transports.firebase = [this, http = http, wrap](const TransportFactory::FirebaseSettings& s) {
      // Tests never touch the user's device-ID files.
      auto refuse = [](const std::string&) -> std::string { throw std::runtime_error("no further device ID here"); };
      std::shared_ptr<SignalTransport> client = std::make_shared<FirebaseSignalClient>(
          dispatcher, FirebaseSignalClient::Settings{s.config, s.deviceId, s.name, s.mode, s.platform, s.version},
          FirebaseSignalClient::Dependencies{.http = http, .secrets = s.secrets, .nextID = refuse});
      return wrap ? wrap(client) : client;
    };
    FirebaseConfig config(apiKey, *Url::parse(server.baseURL()), std::nullopt, "", "", *Url::parse(server.authBase()),
                          std::nullopt, std::nullopt, {});
    if (adjust) adjust(p);
    host = onMain([&] { return HostController::makeSupport(p, code, config, pairing, std::string(password)); });
  }

  // Starts the host and waits until its share is open for viewers.
  bool start() {
    onMain([&] { host->start(); });
    if (!waitOnMain([&] { return host->status() == HostStatus::waiting(); })) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (server.tree(std::string("shares/") + code + "/until").is_null()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
};

}  // namespace tessaly::test
