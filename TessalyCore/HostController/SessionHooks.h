#pragma once
// The places where the host controller hands a step to a collaborator that
// owns it: the watchers, and the steps of a session's end that belong to
// session features, the lock watch, whiteboard and black screen, display
// power, bandwidth watch, usage, roster, capture and pointer drawing, and
// the pairing window. Each collaborator fills its slots when it is built;
// an empty slot does nothing (closeKeepingUsage closes the peer plainly).
// Main queue only, except the handlers the make...Handler slots answer,
// which run where the peer session delivers its channel frames.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TessalyCore/Capture/QualityProfile.h"
#include "TessalyCore/HostController/Channel.h"
#include "TessalyCore/HostController/Watcher.h"
#include "TessalyCore/Protocol/ControlMessage.h"
#include "TessalyCore/Protocol/IceServerConfig.h"
#include "TessalyCore/Protocol/SignalMessage.h"
#include "TessalyCore/WebRTC/RelayServers.h"

namespace tessaly {

class ViewerSession;

class CaptureStartTask;
class PeerSession;

struct SessionHooks {
  // ---- signalling ----
  // A viewer joining through the Firebase channel while the primary viewer
  // is signed in (mac mode).
  std::function<void(const SignalMessage& joined, const std::shared_ptr<Channel>& via)> startWatcher;
  std::function<void(const std::shared_ptr<Watcher>& watcher, const SignalMessage& answer)> handleWatcherAnswer;

  // ---- sign-in, once the control channel opened for an accepted answer ----
  // Support mode: asks the person at the computer; the viewer waits.
  std::function<void(const std::weak_ptr<ViewerSession>& viewerSession)> askConsent;
  // Lets the viewer in.
  std::function<void(const std::weak_ptr<ViewerSession>& viewerSession)> becameAuthenticated;
  // Steps of letting the viewer in that belong to others: the session
  // features (clipboard exchange for a viewer that is no guest), the lock
  // watch, and last the capture start, which takes over the prewarm start
  // of this session when there is one (else starts capture of the shown
  // display) and then greets the viewer with "hello".
  std::function<void(const std::shared_ptr<PeerSession>& peer, bool clipboard)> beginFeatures;
  std::function<void()> startLockWatch;
  std::function<void(const std::weak_ptr<ViewerSession>& viewerSession, const std::shared_ptr<CaptureStartTask>& prewarm)> startCapture;

  // ---- the primary peer's channel frames: each slot answers the handler
  // to install on a new peer of `viewerSession` ----
  std::function<std::function<void(const std::string& bytes)>(const std::weak_ptr<ViewerSession>& viewerSession)> makeControlHandler;
  std::function<std::function<void(const std::string& bytes)>(const std::weak_ptr<ViewerSession>& viewerSession)> makeFileHandler;
  std::function<std::function<void(const std::string& bytes)>()> makePointerHandler;

  // ---- what the control router hands on (main queue) ----
  // Before sign-in: the access password, and the name of a device that
  // pairs. Each checks that `viewerSession` is still live itself.
  std::function<void(const std::string& password, const std::weak_ptr<ViewerSession>& viewerSession)> handleLogin;
  std::function<void(const std::string& name, const std::weak_ptr<ViewerSession>& viewerSession)> handlePair;

  // ---- once the primary viewer is signed in ----
  // The signed-in primary viewer's commands; the router has checked that
  // the session is live, except for the two that take it.
  std::function<void(std::optional<int64_t> id, const std::weak_ptr<ViewerSession>& viewerSession)> switchDisplay;
  std::function<void(const std::vector<uint32_t>& ids, const std::weak_ptr<ViewerSession>& viewerSession)> setExtraScreens;
  std::function<void(std::optional<int64_t> id)> focusScreen;
  // A stroke on the drawing overlay of display `display` (never 0).
  std::function<void(int64_t id, const std::vector<double>& flat, const std::string& color, double width, bool keep,
                     std::optional<double> hold, uint32_t display)>
      drawStroke;
  // Removes the newest stroke, or every stroke, and refreshes the overlay.
  std::function<void()> drawUndo;
  std::function<void()> drawClear;
  std::function<void(const std::string& action)> handlePower;
  std::function<void(const std::string& password)> handleUnlock;
  std::function<void(QualityMode mode)> setQualityMode;
  std::function<void(bool on, const std::string& scope)> setBlackScreen;
  // Control hand-over among the watchers.
  std::function<void(const std::optional<std::string>& to)> grant;
  std::function<void()> revoke;
  std::function<void(const std::optional<std::string>& to)> deny;
  std::function<void(const std::optional<std::string>& who)> kick;
  std::function<void(bool on)> invite;
  // The session features' commands ("clip", "chat", "file-...", "printers")
  // and the "file" channel's frames.
  std::function<void(const ControlMessage& message)> handleFeature;
  std::function<void(const std::string& bytes)> handleFileData;
  // The quality rule, the wallpaper rule and the quality report, and the
  // bandwidth watch that feeds them.
  std::function<void()> refreshQuality;
  std::function<void()> updateWallpaper;
  std::function<void()> sendQualityInfo;
  std::function<void()> startBandwidthWatch;

  // ---- end of the primary session, in the order they run (a watcher's end
  // also runs broadcastRoster, updatePointerInVideo and
  // stopCaptureIfNobodyWatches) ----
  std::function<void()> endFeatures;
  std::function<void()> stopWhiteboard;
  std::function<void()> endBlackScreen;
  // Gives the displays' power management back what "display-off" changed.
  std::function<void()> restoreDisplayPower;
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
