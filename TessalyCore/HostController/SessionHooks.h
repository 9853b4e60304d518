#pragma once
// The places where the host controller hands a step to a collaborator that
// owns it: the viewer session's start and answer, the relay note, the
// steps of a watcher's end that belong to the roster, capture and pointer
// drawing, and the pairing window.
// Each collaborator fills its slots when it is built; an empty slot does
// nothing (noteRelay answers the result's servers or else the base,
// logLinkFailure calls its `done` at once). Main queue only, except the handlers the make...Handler slots
// answer, which run where the peer session delivers its channel frames.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TessalyCore/Capture/QualityProfile.h"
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
  // A primary viewer joined: `active`, the provider, e-mail and source are
  // stored; starts its session with its session id.
  std::function<void(const std::optional<std::string>& session)> startSession;
  // The primary viewer's "answer".
  std::function<void(const SignalMessage& answer)> handleAnswer;
  // Records a relay list answer (logs its note when it changed); answers
  // the servers to use.
  std::function<std::vector<IceServerConfig>(const RelayServers::Result& result,
                                             const std::vector<IceServerConfig>& base)>
      noteRelay;

  // ---- sign-in, once the control channel opened for an accepted answer ----
  // Support mode: asks the person at the computer; the viewer waits.
  std::function<void(const std::weak_ptr<ViewerSession>& viewerSession)> askConsent;
  // Lets the viewer in.
  std::function<void(const std::weak_ptr<ViewerSession>& viewerSession)> becameAuthenticated;
  // Steps of letting the viewer in that belong to others: the lock watch,
  // and last the capture start, which takes over the prewarm start of this
  // session when there is one (else starts capture of the shown display)
  // and then greets the viewer with "hello".
  std::function<void()> startLockWatch;
  std::function<void(const std::weak_ptr<ViewerSession>& viewerSession, const std::shared_ptr<CaptureStartTask>& prewarm)> startCapture;

  // ---- the primary peer's channel frames: each slot answers the handler
  // to install on a new peer of `viewerSession` ----
  std::function<std::function<void(const std::string& bytes)>(const std::weak_ptr<ViewerSession>& viewerSession)> makeControlHandler;
  std::function<std::function<void(const std::string& bytes)>(const std::weak_ptr<ViewerSession>& viewerSession)> makeFileHandler;
  std::function<std::function<void(const std::string& bytes)>()> makePointerHandler;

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

  // ---- link diagnostics of the primary session ----
  // The route line, once ICE connected (attempt 0 first).
  std::function<void(const std::weak_ptr<ViewerSession>& viewerSession, int attempt)> logLinkRoute;
  // The failure line of a connection that failed before sign-in; calls
  // `done` on the main queue once it is written.
  std::function<void(std::function<void()> done)> logLinkFailure;
  // One tick of the 60-second statistics line.
  std::function<void(const std::weak_ptr<ViewerSession>& viewerSession)> linkStatsTick;

  // ---- steps of a session's end (a watcher's end runs broadcastRoster,
  // updatePointerInVideo and stopCaptureIfNobodyWatches; the display
  // choice runs stopWhiteboard) ----
  std::function<void()> logLinkAddresses;
  std::function<void()> stopLinkWatch;
  std::function<void()> stopWhiteboard;
  std::function<void()> updatePointerInVideo;

  // ---- stop ----
  std::function<void()> closePairing;
};

}  // namespace tessaly
