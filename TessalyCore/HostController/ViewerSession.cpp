#include "TessalyCore/HostController/ViewerSession.h"

namespace tessaly {

std::shared_ptr<ViewerSession> ViewerSession::make(Executor& main, std::shared_ptr<InputGate> gate) {
  return std::make_shared<ViewerSession>(main, std::move(gate));
}

ViewerSession::ViewerSession(Executor& main, std::shared_ptr<InputGate> gate)
    : linkStart(main.now()), inputGate(std::move(gate)), main_(main) {}

std::shared_ptr<ViewerSession> ViewerSession::next(const ViewerSession& ended) {
  auto fresh = make(ended.main_, ended.inputGate);
  fresh->viewerEmail = ended.viewerEmail;
  fresh->viewerProvider = ended.viewerProvider;
  fresh->viewerSource = ended.viewerSource;
  fresh->usageFallback = ended.usageFallback;
  return fresh;
}

void ViewerSession::mark(const std::string& step, MonoTime now) {
  linkMarks.try_emplace(step, std::chrono::duration<double>(now - linkStart).count());
}

std::shared_ptr<ViewerSession> ViewerSession::live(const std::weak_ptr<ViewerSession>& session) {
  auto s = session.lock();
  return s && !s->ended() ? s : nullptr;
}

TaskHandle ViewerSession::schedule(Duration delay, std::function<void()> work) {
  std::weak_ptr<ViewerSession> weak = weak_from_this();
  return main_.postAfter(delay, [weak, work = std::move(work)] {
    if (live(weak)) work();
  });
}

void ViewerSession::post(std::function<void()> work) { post(main_, weak_from_this(), std::move(work)); }

void ViewerSession::post(Executor& main, std::weak_ptr<ViewerSession> session, std::function<void()> work) {
  main.post([session = std::move(session), work = std::move(work)] {
    if (live(session)) work();
  });
}

bool ViewerSession::owns(const SignalMessage& message, const Channel& channel) const {
  if (active.get() != &channel) return false;
  return message.session == primarySession;
}

}  // namespace tessaly
