#include "TessalyCore/HostController/ControlRouter.h"

#include <optional>

#include "TessalyCore/HostController/HostController.h"

namespace tessaly {

namespace {

constexpr const char* kAdmin = "admin";

template <class F, class... Args>
void call(const F& slot, Args&&... args) {
  if (slot) slot(std::forward<Args>(args)...);
}

}  // namespace

// What one session's handlers hold. They run where the frames arrive, so
// they hold nothing there that could end a session or the controller: the
// viewer's input gate, the injector and the permission question, and weak
// references that are only taken on the main queue.
struct ControlRouter::Road {
  std::weak_ptr<HostController> host;
  std::weak_ptr<ControlRouter> router;
  std::shared_ptr<InputGate> gate;
  std::shared_ptr<InputInjector> injector;
  std::function<bool()> inputTrusted;
  Executor* main = nullptr;  // the dispatcher outlives every controller
  std::weak_ptr<ViewerSession> viewerSession;

  bool mayInject() const { return gate->mayInject(kAdmin, inputTrusted); }
  // Hands `work` to the main queue, in arrival order; it runs there while
  // the session is live.
  void toMain(std::function<void(HostController&, ControlRouter&)> work) const {
    main->post([host = host, router = router, viewerSession = viewerSession, work = std::move(work)] {
      if (!ViewerSession::live(viewerSession)) return;
      auto h = host.lock();
      auto r = router.lock();
      if (h && r) work(*h, *r);
    });
  }
};

std::shared_ptr<ControlRouter> ControlRouter::make(std::weak_ptr<HostController> host) {
  return std::make_shared<ControlRouter>(std::move(host));
}

void ControlRouter::install(SessionHooks& hooks) {
  std::weak_ptr<ControlRouter> weak = weak_from_this();
  hooks.makeControlHandler = [weak](const std::weak_ptr<ViewerSession>& viewerSession) -> FrameHandler {
    auto self = weak.lock();
    return self ? self->controlHandler(viewerSession) : nullptr;
  };
  hooks.makeFileHandler = [weak](const std::weak_ptr<ViewerSession>& viewerSession) -> FrameHandler {
    auto self = weak.lock();
    return self ? self->fileHandler(viewerSession) : nullptr;
  };
  hooks.makePointerHandler = [weak]() -> FrameHandler {
    auto self = weak.lock();
    return self ? self->pointerHandler() : nullptr;
  };
}

std::shared_ptr<ControlRouter::Road> ControlRouter::road(const std::weak_ptr<ViewerSession>& viewerSession) {
  auto host = host_.lock();
  if (!host) return nullptr;
  auto r = std::make_shared<Road>();
  r->host = host;
  r->router = weak_from_this();
  r->gate = host->viewer().inputGate;
  r->main = &host->main();
  r->injector = host->injectorHandle();
  r->inputTrusted = host->platform().inputTrusted;
  r->viewerSession = viewerSession;
  return r;
}

ControlRouter::FrameHandler ControlRouter::controlHandler(const std::weak_ptr<ViewerSession>& viewerSession) {
  auto r = road(viewerSession);
  if (!r) return nullptr;
  return [r](const std::string& bytes) {
    if (r->host.expired()) return;
    auto message = ControlMessage::decode(bytes);
    if (!message) return;
    if (!r->gate->signedIn.value()) {
      if (!message->isAcceptedBeforeSignIn()) return;
      // Both check the session themselves as well.
      if (message->kind() == ControlMessage::Kind::login) {
        r->toMain([password = *message->password, viewerSession = r->viewerSession](HostController& host, ControlRouter&) {
          call(host.hooks().handleLogin, password, viewerSession);
        });
      } else {
        r->toMain([name = message->pairName(), viewerSession = r->viewerSession](HostController& host, ControlRouter&) {
          call(host.hooks().handlePair, name, viewerSession);
        });
      }
      return;
    }
    if (r->gate->restricted.value() && !message->isAllowedForGuest()) return;

    using Kind = ControlMessage::Kind;
    switch (message->kind()) {
      case Kind::audio:
        r->gate->soundOn.setValue(message->down.value_or(false));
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
        if (r->mayInject()) r->injector->handle(*message);
        return;
    }
    r->toMain([message = std::move(*message), viewerSession = r->viewerSession](HostController&, ControlRouter& router) {
      router.command(message, viewerSession);
    });
  };
}

ControlRouter::FrameHandler ControlRouter::pointerHandler() {
  auto r = road({});
  if (!r) return nullptr;
  // Pointer rate: the cheap checks come before the decode.
  return [r](const std::string& bytes) {
    if (r->host.expired() || !r->gate->signedIn.value() || !r->mayInject()) return;
    if (auto message = ControlMessage::decode(bytes)) r->injector->handle(*message);
  };
}

ControlRouter::FrameHandler ControlRouter::fileHandler(const std::weak_ptr<ViewerSession>& viewerSession) {
  auto r = road(viewerSession);
  if (!r) return nullptr;
  return [r](const std::string& bytes) {
    if (r->host.expired() || !r->gate->signedIn.value() || r->gate->restricted.value()) return;
    r->toMain([bytes](HostController& host, ControlRouter&) { call(host.hooks().handleFileData, bytes); });
  };
}

void ControlRouter::command(const ControlMessage& m, const std::weak_ptr<ViewerSession>& viewerSession) {
  auto host = host_.lock();
  if (!host) return;
  const SessionHooks& hooks = host->hooks();
  ViewerSession& v = host->viewer();
  using Kind = ControlMessage::Kind;
  switch (m.kind()) {
    case Kind::display: call(hooks.switchDisplay, m.id, viewerSession); break;
    case Kind::screens: call(hooks.setExtraScreens, m.screenIds(), viewerSession); break;
    case Kind::focus: call(hooks.focusScreen, m.id); break;
    case Kind::draw:
      // Strokes belong to one display; none is drawn over all screens.
      if (const uint32_t display = host->displayID(); display != 0)
        call(hooks.drawStroke, m.sid.value_or(0), m.strokePoints(), m.strokeColor(), m.strokeWidth(),
             m.keep.value_or(false), m.hold, display);
      break;
    case Kind::drawUndo: call(hooks.drawUndo); break;
    case Kind::drawClear: call(hooks.drawClear); break;
    case Kind::power: call(hooks.handlePower, m.text.value_or(std::string())); break;
    case Kind::unlock: call(hooks.handleUnlock, m.text.value_or(std::string())); break;
    case Kind::quality: call(hooks.setQualityMode, QualityMode::named(m.text)); break;
    case Kind::pointerLocal:
      v.adminDrawsPointer = m.on.value_or(false);
      call(hooks.updatePointerInVideo);
      break;
    case Kind::recvStats: v.viewerStats = LinkLog::ViewerStats(m.buf, m.dec); break;
    case Kind::blackscreen: call(hooks.setBlackScreen, m.down.value_or(false), m.text.value_or(std::string())); break;
    case Kind::ctlGrant: call(hooks.grant, m.to); break;
    case Kind::ctlRevoke: call(hooks.revoke); break;
    case Kind::ctlDeny: call(hooks.deny, m.to); break;
    case Kind::ctlKick: call(hooks.kick, m.who); break;
    case Kind::ctlInvite: call(hooks.invite, m.on.value_or(false)); break;
    default:
      if (m.isSessionFeature()) call(hooks.handleFeature, m);
      break;
  }
}

}  // namespace tessaly
