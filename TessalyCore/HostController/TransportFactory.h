#pragma once
// Makes the transport of each kind of signalling channel. The host asks for
// one whenever it builds a channel; tests hand out fakes.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "TessalyCore/Platform/HttpClient.h"
#include "TessalyCore/Platform/WebSocket.h"
#include "TessalyCore/Security/SecretStoring.h"
#include "TessalyCore/Signal/FirebaseConfig.h"
#include "TessalyCore/Signal/FirebaseSignalClient.h"
#include "TessalyCore/Signal/SignalClient.h"
#include "TessalyCore/Signal/SignalTransport.h"
#include "TessalyCore/Support/Base64URL.h"
#include "TessalyCore/Support/Executor.h"

namespace tessaly {

struct TransportFactory {
  // A WebSocket relay channel: the host's own relay (no secret) or a remote
  // relay with its shared secret.
  struct RelaySettings {
    std::string url;
    std::optional<Bytes> secret;
    std::string deviceId;
    std::string name;  // the computer's name, "" when it has none
  };
  struct FirebaseSettings {
    FirebaseConfig config;
    std::string deviceId;
    std::string name;
    FirebaseSignalClient::Mode mode = FirebaseSignalClient::Mode::mac;
    std::string platform;
    std::string version;
    std::shared_ptr<SecretStoring> secrets;  // where anonymous credentials are kept; none: memory only
    // Called on the main queue: the claim replaced the device ID; the saved
    // password sign-in was refused for good.
    std::function<void(const std::string&)> onIdentityChanged = nullptr;
    std::function<void()> onCredentialsRevoked = nullptr;
  };

  using MakeRelay = std::function<std::shared_ptr<SignalTransport>(const RelaySettings&)>;
  using MakeFirebase = std::function<std::shared_ptr<SignalTransport>(const FirebaseSettings&)>;

  // Home and relay channels. A host with a home channel needs it.
  MakeRelay relay;
  // The Firebase channel.
  MakeFirebase firebase;

  // Real Firebase clients on `dispatcher` over `http` (the system's is
  // makeSystemHttpClient()), whose further device IDs come from the files
  // and `hardwareUUID` (the system's is makeSystemHardwareUUIDSource()).
  static MakeFirebase firebaseClients(Dispatcher& dispatcher, std::shared_ptr<HttpClient> http,
                                      std::shared_ptr<HardwareUUIDSource> hardwareUUID) {
    return [&dispatcher, http, hardwareUUID](const FirebaseSettings& s) -> std::shared_ptr<SignalTransport> {
      return std::make_shared<FirebaseSignalClient>(
          dispatcher, FirebaseSignalClient::Settings{s.config, s.deviceId, s.name, s.mode, s.platform, s.version},
          FirebaseSignalClient::Dependencies{.http = http, .secrets = s.secrets, .hardwareUUID = hardwareUUID},
          FirebaseSignalClient::Handlers{s.onIdentityChanged, s.onCredentialsRevoked});
    };
  }

  // Real relay clients on `dispatcher`'s main queue over `sockets` (the
  // system's is makeSystemWebSocketClient()).
  static MakeRelay relayClients(Dispatcher& dispatcher, std::shared_ptr<WebSocketClient> sockets) {
    return [&dispatcher, sockets](const RelaySettings& s) -> std::shared_ptr<SignalTransport> {
      return std::make_shared<SignalClient>(dispatcher.main(), sockets, s.url, s.deviceId, s.name, s.secret);
    };
  }
};

}  // namespace tessaly
