#pragma once
// A mac-mode host for end-to-end runs: the local database server (which
// also serves the viewer page), a mac-mode Firebase client over HTTP,
// webrtcbin, X11 capture, XTest input and the pointer of an X display, on a
// real-time dispatcher, with a pairing store the test can seed. Its home
// relay channel is an idle stand-in that never connects. The host lives on
// the dispatcher's main queue: the test reaches it through onMain().
// Header-only so that the benchmarks can use it too.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "TessalyCore/HostController/HostController.h"
#include "TessalyCore/Platform/HttpClient.h"
#include "TessalyCore/Platform/Linux/EventPosterX11.h"
#include "TessalyCore/Platform/Linux/PointerSourceX11.h"
#include "TessalyCore/Platform/SystemCapturePlatform.h"
#include "TessalyCore/Security/MemorySecretStore.h"
#include "TessalyCore/Signal/FirebaseSignalClient.h"
#include "TessalyCore/Support/AsioDispatcher.h"
#include "TestSupport/FakeSignalTransport.h"
#include "TestSupport/LocalDbServer.h"

namespace tessaly::test {

class MacHostRig {
 public:
  static constexpr const char* id = "123456789";
  static constexpr const char* apiKey = "test-key";

  // `display`: the X display to capture and drive (":5").
  explicit MacHostRig(const std::string& display) {
    if (!server.ok()) return;
    HostPlatform p;
    p.dispatcher = &dispatcher;
    p.capture = makeSystemCapturePlatform(display);
    p.peerConnections = peerConnections.get();
    p.screenCaptureAllowed = [displays = p.capture->displays] { return displays->screenCaptureAllowed(); };
    p.eventPoster = EventPosterX11::open(display);
    p.pointer = PointerSourceX11::open(display);
    p.inputTrusted = [poster = p.eventPoster] { return poster != nullptr; };
    p.hostName = "e2e-mac";
    p.transports.relay = [](const TransportFactory::RelaySettings&) { return std::make_shared<FakeSignalTransport>(); };
    p.transports.firebase = [this, http = http](const TransportFactory::FirebaseSettings& s) {
      // Tests never touch the user's device-ID files.
      auto refuse = [](const std::string&) -> std::string { throw std::runtime_error("no further device ID here"); };
      return std::make_shared<FirebaseSignalClient>(
          dispatcher, FirebaseSignalClient::Settings{s.config, s.deviceId, s.name, s.mode, s.platform, s.version},
          FirebaseSignalClient::Dependencies{.http = http, .secrets = s.secrets, .nextID = refuse});
    };
    FirebaseConfig config(apiKey, *Url::parse(server.baseURL()), std::nullopt, "", "", *Url::parse(server.authBase()),
                          std::nullopt, std::nullopt, {});
    host = onMain([&] { return HostController::make(p, id, "ws://127.0.0.1:9/", std::nullopt, config, pairing, nullptr); });
  }

  ~MacHostRig() {
    if (host) {
      onMain([&] {
        host->stop();
        host.reset();
      });
    }
    // The HTTP client's requests answer on the main queue: let what is still
    // under way come back there, then end the client here, before the queue.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (http.use_count() > 1 && std::chrono::steady_clock::now() < deadline) {
      onMain([] {});
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    http.reset();
  }

  MacHostRig(const MacHostRig&) = delete;
  MacHostRig& operator=(const MacHostRig&) = delete;

  // Runs `work` on the host's main queue and answers its result.
  template <class F>
  auto onMain(F work) -> decltype(work()) {
    std::packaged_task<decltype(work())()> task(std::move(work));
    auto result = task.get_future();
    dispatcher.main().post([&task] { task(); });
    return result.get();
  }

  // Polls `done` on the main queue until it holds or `limit` has passed.
  bool waitOnMain(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (onMain(done)) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Starts the host and waits until its Firebase channel is ready.
  bool start() {
    onMain([&] { host->start(); });
    return waitOnMain([&] {
      auto c = host->firebaseChannel();
      return c && c->ready;
    });
  }

  // The viewer page with this rig's API key.
  std::string pageUrl() const { return server.baseURL() + "/viewer/?key=" + apiKey; }

  LocalDbServer server;
  AsioDispatcher dispatcher{4};
  std::shared_ptr<HttpClient> http = makeSystemHttpClient();
  std::shared_ptr<PeerConnectionFactory> peerConnections = makeSystemPeerConnectionFactory();
  std::shared_ptr<PairingStore> pairing = std::make_shared<PairingStore>(std::make_shared<MemorySecretStore>(), 1000);
  std::shared_ptr<HostController> host;
};

}  // namespace tessaly::test
