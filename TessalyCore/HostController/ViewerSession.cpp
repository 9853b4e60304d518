#include "TessalyCore/HostController/ViewerSession.h"

namespace tessaly {

std::shared_ptr<ViewerSession> ViewerSession::make(Executor& main) { return std::make_shared<ViewerSession>(main); }

ViewerSession::ViewerSession(Executor& main) : linkStart(main.now()), main_(main) {}

void ViewerSession::mark(const std::string& step, MonoTime now) {
  linkMarks.try_emplace(step, std::chrono::duration<double>(now - linkStart).count());
}

TaskHandle ViewerSession::schedule(Duration delay, uint64_t generation, std::function<void()> work) {
  std::weak_ptr<ViewerSession> weak = weak_from_this();
  return main_.postAfter(delay, [weak, generation, work = std::move(work)] {
    auto self = weak.lock();
    if (!self || !self->isCurrent(generation)) return;
    work();
  });
}

void ViewerSession::post(uint64_t generation, std::function<void()> work) {
  std::weak_ptr<ViewerSession> weak = weak_from_this();
  main_.post([weak, generation, work = std::move(work)] {
    auto self = weak.lock();
    if (!self || !self->isCurrent(generation)) return;
    work();
  });
}

bool ViewerSession::owns(const SignalMessage& message, const Channel& channel) const {
  if (active.get() != &channel) return false;
  return message.session == primarySession;
}

}  // namespace tessaly
