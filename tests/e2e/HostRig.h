#pragma once
// What the end-to-end host rigs share: the local database server (which also
// serves the viewer page), a real-time dispatcher whose main queue the host
// lives on, the real HTTP client, webrtcbin and a pairing store the test can
// seed. The test reaches the host through onMain(). Header-only so that the
// benchmarks can use it too.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "TessalyCore/HostController/HostController.h"
#include "TessalyCore/Platform/HttpClient.h"
#include "TessalyLinux/PeerConnectionGStreamer.h"
#include "TessalyCore/Security/MemorySecretStore.h"
#include "TessalyCore/Support/AsioDispatcher.h"
#include "TestSupport/LocalDbServer.h"

namespace tessaly::test {

class HostRig {
 public:
  static constexpr const char* apiKey = "test-key";

  HostRig() = default;
  ~HostRig() {
    if (host) {
      onMain([&] {
        host->stop();
        host.reset();
      });
    }
    // The HTTP client's requests answer on the main queue: let what is still
    // under way come back there, then end the client here, before the queue.
    // The same for a peer connection that delayed work still closes (an
    // ended session waits for its last statistics): its replies are handed
    // to the queues, which must still be there.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((http.use_count() > 1 || PeerConnectionFactoryGStreamer::livePipelines() > 0) &&
           std::chrono::steady_clock::now() < deadline) {
      onMain([] {});
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    http.reset();
  }

  HostRig(const HostRig&) = delete;
  HostRig& operator=(const HostRig&) = delete;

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

  // The viewer page with this rig's API key.
  std::string pageUrl() const { return server.baseURL() + "/viewer/?key=" + apiKey; }

  LocalDbServer server;
  AsioDispatcher dispatcher{4};
  std::shared_ptr<HttpClient> http = makeSystemHttpClient();
  std::shared_ptr<PeerConnectionFactory> peerConnections = makeSystemPeerConnectionFactory();
  // The host's paired devices.
  std::shared_ptr<PairingStore> pairing = std::make_shared<PairingStore>(std::make_shared<MemorySecretStore>(), 1000);
  std::shared_ptr<HostController> host;
};

}  // namespace tessaly::test
