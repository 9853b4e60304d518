#include "TessalyCore/HostController/ControlRouter.h"

#include <optional>

#include "TessalyCore/HostController/ViewerSession.h"
#include "TessalyCore/WebRTC/LinkLog.h"

namespace tessaly {

namespace {

constexpr const char* kAdmin = "admin";

// Calls `f` with the road `weak` points at, while its provider is there.
template <class T, class F>
void through(const std::weak_ptr<T>& weak, F&& f) {
  if (auto road = weak.lock()) f(*road);
}

}  // namespace

// What one session's handlers hold. They run where the frames arrive, so
// they hold nothing there that could end a session or the host: the
// viewer's input gate, the injector and the permission question, and weak
// references that are only taken on the main queue.
struct ControlRouter::Lane {
  std::weak_ptr<Input> host;  // expired once the host is gone
  std::weak_ptr<ControlRouter> router;
  std::shared_ptr<InputGate> gate;
  std::shared_ptr<InputInjector> injector;
  std::function<bool()> inputTrusted;
  Executor* main = nullptr;  // the dispatcher outlives every host
  std::weak_ptr<ViewerSession> viewerSession;

  bool mayInject() const { return gate->mayInject(kAdmin, inputTrusted); }
  // Hands `work` to the main queue, in arrival order; it runs there while
  // the session is live.
  void toMain(std::function<void(ControlRouter&)> work) const {
    main->post([router = router, viewerSession = viewerSession, work = std::move(work)] {
      if (!ViewerSession::live(viewerSession)) return;
      if (auto r = router.lock()) work(*r);
    });
  }
};

std::shared_ptr<ControlRouter> ControlRouter::make(Executor& main, std::shared_ptr<InputGate> gate, Roads roads) {
  return std::make_shared<ControlRouter>(main, std::move(gate), std::move(roads));
}

std::shared_ptr<ControlRouter::Lane> ControlRouter::lane(const std::weak_ptr<ViewerSession>& viewerSession) {
  auto input = roads_.input.lock();
  if (!input) return nullptr;
  auto l = std::make_shared<Lane>();
  l->host = input;
  l->router = weak_from_this();
  l->gate = gate_;
  l->main = &main_;
  l->injector = input->inputInjector();
  l->inputTrusted = input->inputTrusted();
  l->viewerSession = viewerSession;
  return l;
}

ControlRouter::FrameHandler ControlRouter::controlHandler(const std::weak_ptr<ViewerSession>& viewerSession) {
  auto l = lane(viewerSession);
  if (!l) return nullptr;
  return [l](const std::string& bytes) {
    if (l->host.expired()) return;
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
        if (l->mayInject()) l->injector->handle(*message);
        return;
    }
    l->toMain([message = std::move(*message), viewerSession = l->viewerSession](ControlRouter& router) {
      router.command(message, viewerSession);
    });
  };
}

ControlRouter::FrameHandler ControlRouter::pointerHandler() {
  auto l = lane({});
  if (!l) return nullptr;
  // Pointer rate: the cheap checks come before the decode.
  return [l](const std::string& bytes) {
    if (l->host.expired() || !l->gate->signedIn.value() || !l->mayInject()) return;
    if (auto message = ControlMessage::decode(bytes)) l->injector->handle(*message);
  };
}

ControlRouter::FrameHandler ControlRouter::fileHandler(const std::weak_ptr<ViewerSession>& viewerSession) {
  auto l = lane(viewerSession);
  if (!l) return nullptr;
  return [l](const std::string& bytes) {
    if (l->host.expired() || !l->gate->signedIn.value() || l->gate->restricted.value()) return;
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
