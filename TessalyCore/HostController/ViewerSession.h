#pragma once
// The primary viewer's session: everything the host keeps about the one
// viewer it serves, from "viewer-joined" to the end of the session.
//
// One object per session: the controller makes it when it takes a viewer
// on, marks it ended and lets it go when the session ends, putting a blank
// one in its place (next()) that carries what outlives a session: the input
// gate, the facts of the last "viewer-joined" and the running usage figure.
// Delayed and asynchronous work of a session holds it weakly and does
// nothing once it is gone or ended (live()).
//
// Threads (see ThreadMap.h): every field belongs to the main queue, except
// the lock-guarded holders of the input gate, which capture, input and
// receiving threads read, and whether it ended, which any thread may read.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "TessalyCore/Capture/QualityProfile.h"
#include "TessalyCore/HostController/Channel.h"
#include "TessalyCore/HostController/InputGate.h"
#include "TessalyCore/HostController/SessionUsage.h"
#include "TessalyCore/Protocol/SignalMessage.h"
#include "TessalyCore/Security/Handshake.h"
#include "TessalyCore/Signal/SessionSource.h"
#include "TessalyCore/Support/AtomicDisplay.h"
#include "TessalyCore/Support/AtomicFlag.h"
#include "TessalyCore/Support/Executor.h"
#include "TessalyCore/WebRTC/LinkLog.h"

namespace tessaly {

class PeerSession;

class ViewerSession : public std::enable_shared_from_this<ViewerSession> {
 public:
  static std::shared_ptr<ViewerSession> make(Executor& main,
                                             std::shared_ptr<InputGate> gate = std::make_shared<InputGate>());
  ViewerSession(Executor& main, std::shared_ptr<InputGate> gate);
  // The blank session that follows `ended`: the same main queue and input
  // gate, the facts of the last "viewer-joined" and the running usage figure.
  static std::shared_ptr<ViewerSession> next(const ViewerSession& ended);

  // ---- its life ----
  // `session` while it is the current one: not gone, not ended; else null.
  static std::shared_ptr<ViewerSession> live(const std::weak_ptr<ViewerSession>& session);
  bool ended() const { return ended_->load(); }
  // Called once by the controller when the session ends.
  void markEnded() { ended_->store(true); }
  // Whether it ended, for the work of this session that runs off the main
  // queue (its frame handlers, its sound): they hold this instead of the
  // session, so that they never keep it alive or let it go there.
  std::shared_ptr<const std::atomic<bool>> endedFlag() const { return ended_; }
  // Runs `work` on the main queue after `delay`, only while this session is
  // live. Keep the handle to cancel it.
  TaskHandle schedule(Duration delay, std::function<void()> work);
  // Hands `work` to the main queue, with the same guard.
  void post(std::function<void()> work);
  // The same from any thread, without taking the session there: it is
  // only taken on `main`, so it is never let go on another thread.
  static void post(Executor& main, std::weak_ptr<ViewerSession> session, std::function<void()> work);

  // ---- the session (main queue) ----
  // The channel the viewer joined through; none between sessions.
  std::shared_ptr<Channel> active;
  // The viewer's session id, written into every message sent to it.
  std::optional<std::string> primarySession;
  std::shared_ptr<PeerSession> peer;
  std::optional<std::string> hostNonce;
  // The temporary password's key for this offer, derived ahead.
  std::shared_ptr<TempKey> tempKey;
  std::optional<std::string> offerSDP;
  std::optional<Handshake::Accepted> accepted;
  bool verifying = false;
  int loginAttempts = 0;
  TaskHandle answerDeadline;
  TaskHandle signInDeadline;
  TaskHandle lockTimer;
  // The screen-lock state last told to the viewer ("hello" or "lock").
  bool lastLocked = false;
  bool consentPending = false;
  bool switchingDisplay = false;
  std::optional<uint32_t> pendingDisplay;
  std::optional<bool> adminDrawsPointer;
  // When the viewer signed in: the start of its time to say how it wants
  // the pointer drawn.
  MonoTime adminSince{};
  // The buffer and decode times the viewer last reported.
  std::optional<LinkLog::ViewerStats> viewerStats;
  // The viewer's quality choice.
  QualityMode qualityMode;
  std::vector<uint32_t> wantedExtras;
  // The viewer's candidates: their kinds and public addresses.
  std::set<std::string> iceRemote;
  LinkLog::Addresses addrRemote;

  // ---- link diagnostics of this host's side (reset at each start) ----
  std::set<std::string> iceLocal;      // kinds of this host's candidates
  LinkLog::Addresses addrLocal;
  bool addrLogged = false;
  LinkLog::Counts linkCounts;          // this host's candidates by kind
  // Seconds from linkStart to the first candidate of each kind and server,
  // until the gathering line is written.
  std::map<std::string, double> linkFirstCandidate;
  // This host's candidates found before its offer went out, sent right
  // after it: a viewer makes its connection from the offer.
  std::vector<SignalMessage> heldCandidates;
  bool linkGatheringLogged = false;
  bool linkRouteLogged = false;
  TaskHandle linkGatherTimeout;        // the gathering line at the latest 8 s in
  TaskHandle linkStatsTimer;           // the 60-second statistics line
  std::optional<LinkLog::Rate> linkRate;
  std::optional<SessionUsage::Totals> usageFallback;

  // Step marks of the link diagnostics: seconds from linkStart to the first
  // time of each named step ("relay", "offer", "answer", ...).
  MonoTime linkStart;
  std::map<std::string, double> linkMarks;
  // Keeps the first time of `step`; later marks of it are ignored.
  void mark(const std::string& step, MonoTime now);
  double secondsSinceLinkStart(MonoTime now) const {
    return std::chrono::duration<double>(now - linkStart).count();
  }

  // Of the last "viewer-joined"; replaced by the next one.
  std::optional<std::string> viewerEmail;
  std::optional<std::string> viewerProvider;
  SessionSource viewerSource;

  // ---- read from other threads ----
  // What the frame handlers read where the frames arrive; the five names
  // below are its holders.
  const std::shared_ptr<InputGate> inputGate;
  AtomicFlag& gate = inputGate->signedIn;          // the viewer is signed in
  AtomicFlag& restricted = inputGate->restricted;  // the signed-in viewer is a guest
  AtomicFlag& soundOn = inputGate->soundOn;        // system sound goes to the viewer
  AtomicControlHolder& controllerToken = inputGate->controllerToken;  // the primary viewer, a watcher, or nobody
  AtomicDisplay& inputDisplay = inputGate->inputDisplay;  // where input maps while it differs from the shown display

  // Whether `message`, from `channel`, belongs to this session: it came
  // through the active channel, and its `session` and primarySession are
  // both absent or equal.
  bool owns(const SignalMessage& message, const Channel& channel) const;

 private:
  Executor& main_;
  const std::shared_ptr<std::atomic<bool>> ended_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace tessaly
