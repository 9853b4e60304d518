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

#include "HostRig.h"
#include "TessalyCore/HostController/HostController.h"
#include "TessalyCore/Platform/HttpClient.h"
#include "TessalyLinux/EventPosterX11.h"
#include "TessalyLinux/PointerSourceX11.h"
#include "TessalyCore/Capture/CapturePlatform.h"
#include "TessalyCore/Platform/SystemCaptureBackends.h"
#include "TessalyCore/Security/MemorySecretStore.h"
#include "TessalyCore/Signal/FirebaseSignalClient.h"
#include "TessalyCore/Support/AsioDispatcher.h"
#include "TestSupport/FakeSignalTransport.h"
#include "TestSupport/HostInside.h"
#include "TestSupport/LocalDbServer.h"

namespace tessaly::test {

class MacHostRig : public HostRig {
 public:
  static constexpr const char* id = "123456789";

  // `display`: the X display to capture and drive (":5"); `shareEncoders`:
  // the peer-connection factory's setting.
  explicit MacHostRig(const std::string& display, bool shareEncoders = true) {
    if (!server.ok()) return;
    peerConnections = makeSystemPeerConnectionFactory(shareEncoders);
    HostPlatform p;
    p.dispatcher = &dispatcher;
    p.capture = CapturePlatform::make(makeSystemCaptureBackends(display));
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

  // Starts the host and waits until its Firebase channel is ready.
  bool start() {
    onMain([&] { host->start(); });
    return waitOnMain([&] {
      auto c = inside(*host).firebaseChannel();
      return c && c->ready;
    });
  }
};

}  // namespace tessaly::test
