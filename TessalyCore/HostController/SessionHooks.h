#pragma once
// The places where the host controller hands a step to a collaborator that
// owns it: the viewer session's start and answer, the watchers, the relay
// note, and the steps of a session's end that belong to link diagnostics,
// session features, the lock watch, whiteboard and black screen, bandwidth
// watch, usage, roster, capture and pointer drawing, and the pairing window.
// Each collaborator fills its slots when it is built; an empty slot does
// nothing (closeKeepingUsage closes the peer plainly, noteRelay answers the
// result's servers or else the base). Main queue only.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TessalyCore/HostController/Channel.h"
#include "TessalyCore/HostController/Watcher.h"
#include "TessalyCore/Protocol/IceServerConfig.h"
#include "TessalyCore/Protocol/SignalMessage.h"
#include "TessalyCore/Support/RelayServers.h"

namespace tessaly {

class PeerSession;

struct SessionHooks {
  // ---- signalling ----
  // A primary viewer joined: `active`, the provider, e-mail and source are
  // stored; starts its session with its session id.
  std::function<void(const std::optional<std::string>& session)> startSession;
  // The primary viewer's "answer".
  std::function<void(const SignalMessage& answer)> handleAnswer;
  // A viewer joining through the Firebase channel while the primary viewer
  // is signed in (mac mode).
  std::function<void(const SignalMessage& joined, const std::shared_ptr<Channel>& via)> startWatcher;
  std::function<void(const std::shared_ptr<Watcher>& watcher, const SignalMessage& answer)> handleWatcherAnswer;
  // Records a relay list answer (logs its note when it changed); answers
  // the servers to use.
  std::function<std::vector<IceServerConfig>(const RelayServers::Result& result,
                                             const std::vector<IceServerConfig>& base)>
      noteRelay;

  // ---- end of the primary session, in the order they run (a watcher's end
  // also runs broadcastRoster, updatePointerInVideo and
  // stopCaptureIfNobodyWatches) ----
  std::function<void()> logLinkAddresses;
  std::function<void()> stopLinkWatch;
  std::function<void()> endFeatures;
  std::function<void()> stopWhiteboard;
  std::function<void()> endBlackScreen;
  std::function<void()> stopBandwidthWatch;
  // Closes the peer of a session that was active, keeping its usage totals.
  std::function<void(const std::shared_ptr<PeerSession>& peer)> closeKeepingUsage;
  std::function<void()> broadcastRoster;
  std::function<void()> stopCaptureIfNobodyWatches;
  std::function<void()> updatePointerInVideo;

  // ---- stop ----
  std::function<void()> closePairing;
};

}  // namespace tessaly
