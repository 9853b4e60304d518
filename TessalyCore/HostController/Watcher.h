#pragma once
// One further viewer watching the primary viewer's session (mac mode),
// admitted through the Firebase channel. Main queue only, except `gate`,
// which the frame handlers of its peer session read where the frames arrive
// (see ThreadMap.h); a watcher ends once, when WatcherKeeper::endWatcher
// removes it from the watchers' table. Its delayed work holds it weakly and
// does nothing once it is no longer the one stored under its session id.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "TessalyCore/Protocol/SignalMessage.h"
#include "TessalyCore/Security/Handshake.h"
#include "TessalyCore/Signal/SessionSource.h"
#include "TessalyCore/Support/Executor.h"
#include "TessalyCore/WebRTC/LinkLog.h"

namespace tessaly {

class PeerSession;

struct Watcher {
  Watcher(std::string session, uint64_t gen, std::optional<std::string> provider, std::optional<std::string> email,
          std::string name, SessionSource source, MonoTime since)
      : session(std::move(session)),
        gen(gen),
        provider(std::move(provider)),
        email(std::move(email)),
        name(std::move(name)),
        source(std::move(source)),
        since(since) {}

  const std::string session;  // its session id
  const uint64_t gen;
  const std::optional<std::string> provider;
  const std::optional<std::string> email;
  const std::string name;  // shown in the roster
  const SessionSource source;
  std::shared_ptr<PeerSession> peer;
  std::optional<std::string> hostNonce;
  std::optional<std::string> offerSDP;
  // Its candidates found before its offer went out, sent right after it.
  std::vector<SignalMessage> heldCandidates;
  std::optional<Handshake::Accepted> accepted;
  bool verifying = false;
  // Signed in; shared with the frame handlers, which read it where the
  // frames arrive. `gate` is its holder.
  const std::shared_ptr<std::atomic<bool>> signedIn = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool>& gate = *signedIn;
  std::vector<TaskHandle> deadlines;  // all cancelled when the watcher ends
  std::optional<MonoTime> lastAsk;    // its last request for control handed on
  std::optional<bool> fullQuality;
  LinkLog::Addresses addrRemote;
  bool addrLogged = false;
  std::optional<bool> drawsPointer;
  MonoTime since;  // set at admission and again at sign-in
};

}  // namespace tessaly
