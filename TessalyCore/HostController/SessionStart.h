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

#include "TessalyCore/Platform/CaptureError.h"
#include "TessalyCore/Protocol/DisplayInfo.h"
#include "TessalyCore/Protocol/IceServerConfig.h"

namespace tessaly {

class ViewerSession;

class HostController;
struct SessionHooks;

class SessionStart : public std::enable_shared_from_this<SessionStart> {
 public:
  static std::shared_ptr<SessionStart> make(std::weak_ptr<HostController> host);
  explicit SessionStart(std::weak_ptr<HostController> host) : host_(std::move(host)) {}

  // Fills the startSession slot.
  void install(SessionHooks& hooks);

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
  std::shared_ptr<HostController> current(const std::weak_ptr<ViewerSession>& viewerSession) const;

  std::weak_ptr<HostController> host_;
};

}  // namespace tessaly
