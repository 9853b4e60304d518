#include "TessalyCore/HostController/LockScreenControl.h"

#include "TessalyCore/Features/Unlock.h"
#include "TessalyCore/Host/SessionState.h"
#include "TessalyCore/HostController/KeepAwake.h"
#include "TessalyCore/HostController/ViewerSession.h"
#include "TessalyCore/Input/InputInjector.h"
#include "TessalyCore/Protocol/LockState.h"
#include "TessalyCore/Protocol/UnlockResultMessage.h"
#include "TessalyCore/WebRTC/PeerSession.h"

namespace tessaly {

namespace {

SessionState::Lock readLock(const std::shared_ptr<LoginSession>& session) {
  return session ? SessionState::screenLock(*session) : SessionState::Lock::unlocked;
}

}  // namespace

// One unlock command that passed the checks on the main queue.
struct LockScreenControl::Attempt {
  ~Attempt() { Unlock::wipe(text); }
  std::weak_ptr<ViewerSession> viewerSession;
  MonoTime allowedAt{};  // when the rate limit counted it
  std::string text;
  std::shared_ptr<LoginSession> session;
  std::shared_ptr<InputInjector> injector;
  int readingsDone = 0;
};

// The attempts, one at a time. Everything but its creation runs on the
// unlock queue; the work it posts holds it weakly.
struct LockScreenControl::Runner {
  std::shared_ptr<Executor> queue;
  Executor* main = nullptr;
  std::weak_ptr<LockScreenControl> owner;
  bool busy = false;
  std::deque<std::shared_ptr<Attempt>> waiting;

  // Starts the next waiting attempt unless one runs.
  static void next(const std::shared_ptr<Runner>& r) {
    if (r->busy || r->waiting.empty()) return;
    r->busy = true;
    auto a = r->waiting.front();
    r->waiting.pop_front();
    std::weak_ptr<Runner> weak = r;
    r->queue->postAfter(typingDelay, [weak, a] {
      if (auto self = weak.lock()) type(self, a);
    });
  }

  static void type(const std::shared_ptr<Runner>& r, const std::shared_ptr<Attempt>& a) {
    // Typed only while the screen is still locked: it may have been
    // unlocked meanwhile, and the password must not reach a desktop.
    if (readLock(a->session) != SessionState::Lock::locked) return finish(r, a, UnlockResult::notLocked);
    auto keys = Unlock::keystrokes(a->text);
    Unlock::wipe(a->text);
    auto injector = std::move(a->injector);
    if (!injector) return finish(r, a, UnlockResult::failed);
    std::weak_ptr<Runner> weak = r;
    injector->type(std::move(keys), Unlock::perCharacter, Unlock::beforeReturn, [weak, a](bool) {
      if (auto self = weak.lock()) watch(self, a);
    });
  }

  // Reads the lock state every readInterval until it reads unlocked or
  // `readings` readings were taken. May be called from the input queue.
  static void watch(const std::shared_ptr<Runner>& r, const std::shared_ptr<Attempt>& a) {
    std::weak_ptr<Runner> weak = r;
    r->queue->postAfter(readInterval, [weak, a] {
      auto self = weak.lock();
      if (!self) return;
      const auto state = readLock(a->session);
      ++a->readingsDone;
      if (state == SessionState::Lock::unlocked) return finish(self, a, UnlockResult::ok);
      if (a->readingsDone >= readings) return finish(self, a, UnlockResult::failed);
      watch(self, a);
    });
  }

  static void finish(const std::shared_ptr<Runner>& r, const std::shared_ptr<Attempt>& a, UnlockResult result) {
    r->main->post([owner = r->owner, a, result] {
      if (auto self = owner.lock()) self->finished(a, result);
    });
    r->busy = false;
    next(r);
  }
};

std::shared_ptr<LockScreenControl> LockScreenControl::make(Dispatcher& dispatcher,
                                                           std::shared_ptr<LoginSession> loginSession,
                                                           std::shared_ptr<PowerAssertions> power,
                                                           std::weak_ptr<Road> road) {
  return std::make_shared<LockScreenControl>(dispatcher, std::move(loginSession), std::move(power), std::move(road));
}

LockScreenControl::LockScreenControl(Dispatcher& dispatcher, std::shared_ptr<LoginSession> loginSession,
                                     std::shared_ptr<PowerAssertions> power, std::weak_ptr<Road> road)
    : dispatcher_(dispatcher),
      loginSession_(std::move(loginSession)),
      power_(std::move(power)),
      road_(std::move(road)) {}

void LockScreenControl::answer(UnlockResult result) {
  auto road = road_.lock();
  if (!road) return;
  if (auto peer = road->current().peer) peer->sendJSON(UnlockResultMessage::of(result));
}

void LockScreenControl::handleUnlock(const std::string& text) {
  auto road = road_.lock();
  if (!road) return;
  ViewerSession& v = road->current();
  if (!v.gate.value() || !v.peer) return;
  if (!road->unlockAllowed()) return answer(UnlockResult::disabled);

  auto attempt = std::make_shared<Attempt>();
  attempt->viewerSession = v.weak_from_this();
  attempt->text = text;
  attempt->session = loginSession_;
  // The lock state may wait for the bus: it is read off the main queue.
  std::weak_ptr<LockScreenControl> weak = weak_from_this();
  Executor* main = &dispatcher_.main();
  dispatcher_.global().post([weak, attempt, main] {
    const bool locked = readLock(attempt->session) == SessionState::Lock::locked;
    main->post([weak, attempt, locked] {
      if (auto self = weak.lock()) self->checked(attempt, locked);
    });
  });
}

void LockScreenControl::checked(const std::shared_ptr<Attempt>& attempt, bool locked) {
  auto road = road_.lock();
  if (!road) return;
  ViewerSession& v = road->current();
  if (!ViewerSession::live(attempt->viewerSession) || !v.gate.value() || !v.peer) return;
  if (!locked) return answer(UnlockResult::notLocked);
  if (!Unlock::valid(attempt->text)) return answer(UnlockResult::badText);
  attempt->allowedAt = dispatcher_.main().now();
  if (!limiter_.allow(attempt->allowedAt)) return answer(UnlockResult::tooMany);

  if (power_) KeepAwake(power_).wakeDisplay();
  attempt->injector = road->typingInjector();
  if (!runner_) {
    runner_ = std::make_shared<Runner>();
    runner_->queue = dispatcher_.makeSerial(queueLabel);
    runner_->main = &dispatcher_.main();
    runner_->owner = weak_from_this();
  }
  std::weak_ptr<Runner> weakRunner = runner_;
  runner_->queue->post([weakRunner, attempt] {
    auto r = weakRunner.lock();
    if (!r) return;
    r->waiting.push_back(attempt);
    Runner::next(r);
  });
}

void LockScreenControl::finished(const std::shared_ptr<Attempt>& attempt, UnlockResult result) {
  // Found unlocked when its turn came, nothing was typed: not an attempt.
  // The limit spans sessions, so this holds for an ended session too.
  if (result == UnlockResult::notLocked) limiter_.giveBack(attempt->allowedAt);
  auto road = road_.lock();
  if (!road) return;
  ViewerSession& v = road->current();
  if (!ViewerSession::live(attempt->viewerSession)) return;
  if (result == UnlockResult::ok) {
    v.lastLocked = false;
    if (v.peer) v.peer->sendJSON(LockState{"lock", false});
  }
  answer(result);
}

void LockScreenControl::startLockWatch() {
  auto road = road_.lock();
  if (!road) return;
  ViewerSession& v = road->current();
  const std::weak_ptr<ViewerSession> viewerSession = v.weak_from_this();
  v.lockTimer.cancel();
  std::weak_ptr<LockScreenControl> weak = weak_from_this();
  auto session = loginSession_;
  Executor* main = &dispatcher_.main();
  std::weak_ptr<Road> weakRoad = road_;
  dispatcher_.global().post([weakRoad, session, main, viewerSession] {
    const bool locked = readLock(session) == SessionState::Lock::locked;
    main->post([weakRoad, viewerSession, locked] {
      auto r = weakRoad.lock();
      if (r && ViewerSession::live(viewerSession)) r->current().lastLocked = locked;
    });
  });
  v.lockTimer = dispatcher_.main().every(watchInterval, [weak, viewerSession] {
    if (auto self = weak.lock()) self->watchTick(viewerSession);
  });
}

void LockScreenControl::watchTick(const std::weak_ptr<ViewerSession>& viewerSession) {
  auto road = road_.lock();
  if (!road) return;
  ViewerSession& v = road->current();
  if (!ViewerSession::live(viewerSession) || !v.gate.value()) return;
  auto session = loginSession_;
  Executor* main = &dispatcher_.main();
  std::weak_ptr<Road> weakRoad = road_;
  const bool before = v.lastLocked;
  dispatcher_.global().post([weakRoad, session, main, viewerSession, before] {
    const bool locked = readLock(session) == SessionState::Lock::locked;
    main->post([weakRoad, viewerSession, before, locked] {
      auto r = weakRoad.lock();
      if (!r) return;
      ViewerSession& viewer = r->current();
      // A change noted meanwhile (an unlock, a lock command) is newer than
      // this reading.
      if (!ViewerSession::live(viewerSession) || !viewer.gate.value() || viewer.lastLocked != before) return;
      if (locked == before) return;
      viewer.lastLocked = locked;
      if (viewer.peer) viewer.peer->sendJSON(LockState{"lock", locked});
    });
  });
}

}  // namespace tessaly
