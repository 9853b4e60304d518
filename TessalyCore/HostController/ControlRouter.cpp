#include "TessalyCore/HostController/ControlRouter.h"

#include <atomic>
#include <optional>

#include "TessalyCore/HostController/ViewerSession.h"
#include "TessalyCore/WebRTC/LinkLog.h"

namespace tessaly {

namespace {

// Calls `f` with the road `weak` points at, while its provider is there.
template <class T, class F>
void through(const std::weak_ptr<T>& weak, F&& f) {
  if (auto road = weak.lock()) f(*road);
}

}  // namespace

// Whether the primary viewer of one session may act on the desktop. Read
// where the frames arrive, to drop what cannot pass before the decode, and
// again on the injector's queue just before each event runs, in order with
// the release of what is held: an event checked just before a hand-over or
// the end of its session then never lands after that release.
struct ControlRouter::Admission final : InputInjector::Admission {
  std::shared_ptr<InputGate> gate;
  // This session's own: the gate passes on to the next session, while the
  // ended viewer's peer may still deliver frames for a while.
  std::shared_ptr<const std::atomic<bool>> ended;
  std::function<bool()> inputTrusted;

  // Signed in, not ended, holding control.
  bool open() const {
    return !ended->load() && gate->signedIn.value() && gate->controllerToken.is(ControlHolder::primary());
  }
  // And the desktop allows synthetic input (asked every time).
  bool admits() const override { return open() && inputTrusted && inputTrusted(); }
};

// What one session's handlers hold. They run where the frames arrive, so
// they hold nothing there that could end a session or the host: the
// viewer's input gate and its session's ended flag, the injector and the
// permission question, and weak references that are only taken on the main
// queue.
struct ControlRouter::Lane {
  std::weak_ptr<Input> host;  // expired once the host is gone
  std::weak_ptr<ControlRouter> router;
  std::shared_ptr<InputGate> gate;
  std::shared_ptr<const Admission> admission;
  std::shared_ptr<InputInjector> injector;
  Executor* main = nullptr;  // the dispatcher outlives every host
  std::weak_ptr<ViewerSession> viewerSession;

  // Frames of a host that is gone, or of a session that ended, reach nothing.
  bool closed() const { return host.expired() || admission->ended->load(); }
  // Hands `work` to the main queue, in arrival order; it runs there while
  // the session is live.
  void toMain(std::function<void(ControlRouter&)> work) const {
    main->post([router = router, viewerSession = viewerSession, work = std::move(work)] {
      if (!ViewerSession::live(viewerSession)) return;
      if (auto r = router.lock()) work(*r);
    });
  }
  // Hands input to the injector's queue, where it runs while the viewer may
  // still act.
  void inject(const ControlMessage& message) const {
    if (admission->open()) injector->handle(message, admission);
  }
};

std::shared_ptr<ControlRouter> ControlRouter::make(Executor& main, std::shared_ptr<InputGate> gate, Roads roads) {
  return std::make_shared<ControlRouter>(main, std::move(gate), std::move(roads));
}

std::shared_ptr<ControlRouter::Lane> ControlRouter::lane(const std::weak_ptr<ViewerSession>& viewerSession) {
  auto input = roads_.input.lock();
  if (!input) return nullptr;
  auto admission = std::make_shared<Admission>();
  admission->gate = gate_;
  // A session that is gone already has ended.
  if (auto session = viewerSession.lock())
    admission->ended = session->endedFlag();
  else
    admission->ended = std::make_shared<std::atomic<bool>>(true);
  admission->inputTrusted = input->inputTrusted();
  auto l = std::make_shared<Lane>();
  l->host = input;
  l->router = weak_from_this();
  l->gate = gate_;
  l->admission = std::move(admission);
  l->main = &main_;
  l->injector = input->inputInjector();
  l->viewerSession = viewerSession;
  return l;
}

ControlRouter::FrameHandler ControlRouter::controlHandler(const std::weak_ptr<ViewerSession>& viewerSession) {
  auto l = lane(viewerSession);
  if (!l) return nullptr;
  return [l](const std::string& bytes) {
    if (l->closed()) return;
    auto message = ControlMessage::decode(bytes);
    if (!message) return;
    if (!l->gate->signedIn.value()) {
      if (!message->isAcceptedBeforeSignIn()) return;
      // Both check the session themselves as well.
      if (message->kind() == ControlMessage::Kind::login) {
        l->toMain([password = *message->password, viewerSession = l->viewerSession](ControlRouter& router) {
          through(router.roads_.signIn, [&](SignIn& s) { s.handleLogin(password, viewerSession); });
        });
      } else {
        l->toMain([name = message->pairName(), viewerSession = l->viewerSession](ControlRouter& router) {
          through(router.roads_.signIn, [&](SignIn& s) { s.handlePair(name, viewerSession); });
        });
      }
      return;
    }
    if (l->gate->restricted.value() && !message->isAllowedForGuest()) return;

    using Kind = ControlMessage::Kind;
    switch (message->kind()) {
      case Kind::audio:
        l->gate->soundOn.setValue(message->down.value_or(false));
        return;
      case Kind::display: case Kind::screens: case Kind::focus:
      case Kind::draw: case Kind::drawUndo: case Kind::drawClear:
      case Kind::power: case Kind::unlock: case Kind::quality:
      case Kind::pointerLocal: case Kind::recvStats: case Kind::blackscreen:
      case Kind::ctlGrant: case Kind::ctlRevoke: case Kind::ctlDeny: case Kind::ctlKick: case Kind::ctlInvite:
        break;
      default:
        if (message->isSessionFeature()) break;
        // Input, and every kind nobody knows (the injector ignores those):
        // straight to the injector's queue, never through the main queue.
        l->inject(*message);
        return;
    }
    l->toMain([message = std::move(*message), viewerSession = l->viewerSession](ControlRouter& router) {
      router.command(message, viewerSession);
    });
  };
}

ControlRouter::FrameHandler ControlRouter::pointerHandler(const std::weak_ptr<ViewerSession>& viewerSession) {
  auto l = lane(viewerSession);
  if (!l) return nullptr;
  // Pointer rate: the cheap checks come before the decode.
  return [l](const std::string& bytes) {
    if (l->closed() || !l->admission->open()) return;
    if (auto message = ControlMessage::decode(bytes)) l->inject(*message);
  };
}

ControlRouter::FrameHandler ControlRouter::fileHandler(const std::weak_ptr<ViewerSession>& viewerSession) {
  auto l = lane(viewerSession);
  if (!l) return nullptr;
  return [l](const std::string& bytes) {
    if (l->closed() || !l->gate->signedIn.value() || l->gate->restricted.value()) return;
    l->toMain([bytes](ControlRouter& router) {
      through(router.roads_.features, [&](Features& f) { f.handleFileData(bytes); });
    });
  };
}

void ControlRouter::command(const ControlMessage& m, const std::weak_ptr<ViewerSession>& viewerSession) {
  auto v = ViewerSession::live(viewerSession);
  if (!v) return;
  const Roads& r = roads_;
  using Kind = ControlMessage::Kind;
  switch (m.kind()) {
    case Kind::display: through(r.screens, [&](Screens& s) { s.switchDisplay(m.id, viewerSession); }); break;
    case Kind::screens: through(r.screens, [&](Screens& s) { s.setExtraScreens(m.screenIds(), viewerSession); }); break;
    case Kind::focus: through(r.screens, [&](Screens& s) { s.focusScreen(m.id); }); break;
    case Kind::draw:
      through(r.overlays, [&](Overlays& o) {
        // Strokes belong to one display; none is drawn over all screens.
        if (const uint32_t display = o.shownDisplay(); display != 0)
          o.drawStroke(m.sid.value_or(0), m.strokePoints(), m.strokeColor(), m.strokeWidth(), m.keep.value_or(false),
                       m.hold, display);
      });
      break;
    case Kind::drawUndo: through(r.overlays, [](Overlays& o) { o.drawUndo(); }); break;
    case Kind::drawClear: through(r.overlays, [](Overlays& o) { o.drawClear(); }); break;
    case Kind::power: through(r.computer, [&](Computer& c) { c.handlePower(m.text.value_or(std::string())); }); break;
    case Kind::unlock: through(r.computer, [&](Computer& c) { c.handleUnlock(m.text.value_or(std::string())); }); break;
    case Kind::quality: through(r.screens, [&](Screens& s) { s.setQualityMode(QualityMode::named(m.text)); }); break;
    case Kind::pointerLocal:
      v->adminDrawsPointer = m.on.value_or(false);
      through(r.screens, [](Screens& s) { s.updatePointerInVideo(); });
      break;
    case Kind::recvStats: v->viewerStats = LinkLog::ViewerStats(m.buf, m.dec); break;
    case Kind::blackscreen:
      through(r.overlays, [&](Overlays& o) { o.setBlackScreen(m.down.value_or(false), m.text.value_or(std::string())); });
      break;
    case Kind::ctlGrant: through(r.watchers, [&](Watchers& w) { w.grant(m.to); }); break;
    case Kind::ctlRevoke: through(r.watchers, [](Watchers& w) { w.revoke(); }); break;
    case Kind::ctlDeny: through(r.watchers, [&](Watchers& w) { w.deny(m.to); }); break;
    case Kind::ctlKick: through(r.watchers, [&](Watchers& w) { w.kick(m.who); }); break;
    case Kind::ctlInvite: through(r.watchers, [&](Watchers& w) { w.invite(m.on.value_or(false)); }); break;
    default:
      if (m.isSessionFeature()) through(r.features, [&](Features& f) { f.handleFeature(m); });
      break;
  }
}

}  // namespace tessaly
