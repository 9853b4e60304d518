#include "TessalyCore/Features/ClipboardSync.h"

#include <utility>

namespace tessaly {

std::shared_ptr<ClipboardSync> ClipboardSync::make(std::shared_ptr<Pasteboard> pasteboard, Executor& main) {
  return std::make_shared<ClipboardSync>(std::move(pasteboard), main);
}

ClipboardSync::ClipboardSync(std::shared_ptr<Pasteboard> pasteboard, Executor& main)
    : pasteboard_(std::move(pasteboard)), main_(main) {
  if (pasteboard_) lastCount_ = pasteboard_->changeCount();
}

ClipboardSync::~ClipboardSync() { timer_.cancel(); }

bool ClipboardSync::acceptable(std::string_view text) {
  return !text.empty() && text.size() <= maxBytes && text.find('\0') == std::string_view::npos;
}

void ClipboardSync::start(std::function<void(const std::string& text)> onLocalChange) {
  stop();
  onLocalChange_ = std::move(onLocalChange);
  if (pasteboard_) lastCount_ = pasteboard_->changeCount();
  std::weak_ptr<ClipboardSync> weak = weak_from_this();
  timer_ = main_.every(pollInterval, [weak] {
    if (auto self = weak.lock()) self->poll();
  });
}

void ClipboardSync::stop() {
  ++epoch_;
  timer_.cancel();
  timer_ = TaskHandle();
  onLocalChange_ = nullptr;
}

void ClipboardSync::poll() {
  if (!pasteboard_) return;
  const int64_t count = pasteboard_->changeCount();
  if (count == lastCount_) return;
  lastCount_ = count;
  std::weak_ptr<ClipboardSync> weak = weak_from_this();
  Executor* main = &main_;
  pasteboard_->readText(maxBytes, [weak, main, epoch = epoch_](std::optional<std::string> text) {
    main->post([weak, epoch, text = std::move(text)] {
      if (auto self = weak.lock()) self->delivered(epoch, text);
    });
  });
}

void ClipboardSync::delivered(uint64_t epoch, const std::optional<std::string>& text) {
  if (epoch != epoch_ || !text || !onLocalChange_) return;
  if (acceptable(*text)) onLocalChange_(*text);
}

void ClipboardSync::setFromRemote(const std::string& text) {
  if (!acceptable(text) || !pasteboard_) return;
  ++epoch_;
  lastCount_ = pasteboard_->writeText(text);
}

}  // namespace tessaly
