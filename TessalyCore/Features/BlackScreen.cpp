#include "TessalyCore/Features/BlackScreen.h"


namespace tessaly {

std::shared_ptr<BlackScreen> BlackScreen::make(Executor& main, std::shared_ptr<ScreenCover> cover) {
  return std::make_shared<BlackScreen>(main, std::move(cover));
}

BlackScreen::BlackScreen(Executor& main, std::shared_ptr<ScreenCover> cover) : main_(main), cover_(std::move(cover)) {}

BlackScreen::~BlackScreen() {
  if (on_ && !dryRun_ && cover_) cover_->stop();
}

void BlackScreen::listen() {
  if (listening_ || !cover_) return;
  listening_ = true;
  std::weak_ptr<BlackScreen> weak = weak_from_this();
  Executor* main = &main_;
  auto period = period_;
  // Posted with the period they were seen in.
  auto hop = [weak, main, period](bool escaped) {
    main->post([weak, seen = period->load(), escaped] {
      auto self = weak.lock();
      if (!self || !self->on_ || self->period_->load() != seen) return;
      if (escaped) {
        if (self->onEscape) self->onEscape();
      } else if (self->onWindowsChanged) {
        self->onWindowsChanged();
      }
    });
  };
  cover_->setEvents({[hop] { hop(true); }, [hop] { hop(false); }});
}

bool BlackScreen::start(bool dryRun, std::optional<uint32_t> onlyDisplay) {
  if (on_) return true;
  onlyDisplay_ = onlyDisplay;
  if (!dryRun) {
    if (!cover_) return false;
    listen();
    ++*period_;
    if (!cover_->start(onlyDisplay)) return false;
  }
  dryRun_ = dryRun;
  on_ = true;
  return true;
}

void BlackScreen::stop() {
  if (!on_) return;
  on_ = false;
  ++*period_;
  if (!dryRun_ && cover_) cover_->stop();
}

std::vector<uint32_t> BlackScreen::windowIDs() const {
  if (!on_ || dryRun_ || !cover_) return {};
  return cover_->windowIDs();
}

}  // namespace tessaly
