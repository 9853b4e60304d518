#pragma once
// The start of a primary viewer's session, from "viewer-joined" to the
// host's "offer" with the answer and sign-in deadlines running.
//
// A start first ends what is left of the previous session ("new viewer"),
// makes the viewer's own session object (S) and refuses at once when a password is required
// but none is set, or when the screen may not be captured. Otherwise it
// lists the displays and chooses one, asks the joining channel for its relay
// servers, makes the peer session (one extra screen track per further
// display, at most three), wires it, prewarms capture, makes the host nonce
// and the offer, and starts the 8-second answer and 40-second sign-in
// deadlines from the moment the offer goes out.
//
// Threads: main queue. The display list (it waits for the display server)
// runs on the dispatcher's global queue and reports back to the main queue;
// the prewarm capture start runs on the capturer's control queue and
// completes on the main queue, as do the peer session's events (its owner
// queue is the main queue). Every continuation holds S weakly and does
// nothing once S is gone or ended (the viewer left, timed out or was
// replaced).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TessalyCore/Capture/ScreenCapturer.h"
#include "TessalyCore/HostController/CaptureStartTask.h"
#include "TessalyCore/HostController/HostPlatform.h"
#include "TessalyCore/HostController/HostStatus.h"
#include "TessalyCore/HostController/TempPasswordKeeper.h"
#include "TessalyCore/Platform/CaptureError.h"
#include "TessalyCore/Protocol/DisplayInfo.h"
#include "TessalyCore/Protocol/IceServerConfig.h"
#include "TessalyCore/Protocol/SignalMessage.h"
#include "TessalyCore/Security/PairingStore.h"
#include "TessalyCore/Security/PairingWindow.h"
#include "TessalyCore/WebRTC/HeldFrame.h"
#include "TessalyCore/WebRTC/PeerSession.h"
#include "TessalyCore/WebRTC/RelayServers.h"

namespace tessaly {

class ViewerSession;

class SessionStart : public std::enable_shared_from_this<SessionStart> {
 public:
  static constexpr Duration answerTimeout = std::chrono::seconds(8);
  static constexpr Duration signInTimeout = std::chrono::seconds(40);

  // What a start asks of the host (main queue).
  class Road {
   public:
    virtual ~Road() = default;
    // The primary viewer's current session: the one joined into, and once
    // that ended, the one made in its place.
    virtual ViewerSession& current() = 0;
    // To the primary viewer, with its session id.
    virtual void send(SignalMessage message) = 0;
    virtual void endSession(const std::string& reason) = 0;
    virtual void setStatus(const HostStatus& status) = 0;
    // Notes a relay list answer; answers the servers to use.
    virtual std::vector<IceServerConfig> noteRelay(const RelayServers::Result& result,
                                                   const std::vector<IceServerConfig>& base) = 0;
    // The handlers of the peer session of `viewerSession`.
    virtual PeerSession::Handlers peerHandlers(const std::weak_ptr<ViewerSession>& viewerSession) = 0;
    // The session's gathering line, once.
    virtual void logLinkGathering() = 0;
    // The displays last listed, which the other steps read.
    virtual std::vector<DisplayInfo>& displays() = 0;
    // The display shown to the primary viewer (0: all screens).
    virtual uint32_t displayID() const = 0;
    virtual void setDisplayID(uint32_t id) = 0;
    virtual const std::optional<PairingWindow>& pairingWindow() const = 0;
    // Whether a watcher is signed in (capture runs for it already).
    virtual bool watcherSignedIn() const = 0;
    // Keeps the prewarm capture start for the sign-in of its session.
    virtual void keepPrewarm(CapturePrewarm prewarm) = 0;
  };

  // `platform`, `temp` and `capturer` outlive the start.
  SessionStart(const HostPlatform& platform, std::shared_ptr<PairingStore> pairing, TempPasswordKeeper& temp,
               std::string deviceId, ScreenCapturer& capturer, std::shared_ptr<HeldFrame> heldFrame,
               std::weak_ptr<Road> road);

  // A primary viewer joined: the channel, provider, e-mail and source are
  // stored in the session already.
  void start(const std::optional<std::string>& session);

  // Keeps the newest picture of the chosen display in the held frame from
  // now on and starts capture of it in the background, as the prewarm of
  // `viewerSession`; nothing while a watcher is signed in (capture runs
  // for it already).
  void prewarmCapture(const std::weak_ptr<ViewerSession>& viewerSession);

  // The number of extra screen tracks for a display list: one per listed
  // display beyond the first (the all-screens entry not counted), at most 3.
  static int extraScreenCount(const std::vector<DisplayInfo>& displays);
  // The display to show: `current` when listed, else the first main entry,
  // else the first entry, else `systemMain`.
  static uint32_t chooseDisplay(const std::vector<DisplayInfo>& displays, uint32_t current, uint32_t systemMain);

 private:
  void displaysListed(const std::weak_ptr<ViewerSession>& viewerSession, const std::vector<DisplayInfo>& displays);
  void relayListed(const std::weak_ptr<ViewerSession>& viewerSession, std::vector<IceServerConfig> servers);
  void offerMade(const std::weak_ptr<ViewerSession>& viewerSession, const std::string& nonce, const std::optional<std::string>& sdp);
  void failed(const std::weak_ptr<ViewerSession>& viewerSession, const std::string& description);
  // The road while `viewerSession` is live; else null.
  std::shared_ptr<Road> road(const std::weak_ptr<ViewerSession>& viewerSession) const;

  const HostPlatform& platform_;
  Dispatcher& dispatcher_;
  const std::shared_ptr<PairingStore> pairing_;
  TempPasswordKeeper& temp_;
  const std::string deviceId_;
  ScreenCapturer& capturer_;
  const std::shared_ptr<HeldFrame> heldFrame_;
  const std::weak_ptr<Road> road_;
};

}  // namespace tessaly
