#include "TessalyCore/Features/PanelModel.h"

#include <vector>

#include "TessalyCore/Support/UnicodeText.h"

namespace tessaly {

PanelModel::PanelModel(Executor& main) : main_(main), startedAt_(main.now()) {}

uint64_t PanelModel::observe(Observer observer) {
  uint64_t token = ++nextObserver_;
  observers_.emplace(token, std::move(observer));
  return token;
}

void PanelModel::stopObserving(uint64_t token) { observers_.erase(token); }

void PanelModel::announce(Field field) {
  std::vector<uint64_t> tokens;
  tokens.reserve(observers_.size());
  for (const auto& [token, observer] : observers_) tokens.push_back(token);
  for (uint64_t token : tokens) {
    auto it = observers_.find(token);
    if (it == observers_.end()) continue;
    Observer observer = it->second;  // may remove itself while it runs
    observer(field);
  }
}

void PanelModel::setState(std::optional<SessionPanelState> value) {
  state_ = std::move(value);
  announce(Field::state);
}

void PanelModel::setStartedAt(MonoTime value) {
  startedAt_ = value;
  announce(Field::startedAt);
}

void PanelModel::setHighlight(bool value) {
  highlight_ = value;
  announce(Field::highlight);
}

void PanelModel::setDraft(std::string value) {
  draft_ = std::move(value);
  announce(Field::draft);
}

void PanelModel::writeSized(bool& field, bool value, Field which) {
  bool changed = field != value;
  field = value;
  announce(which);
  if (changed) resizeSoon();
}

void PanelModel::resizeSoon() {
  main_.post([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    auto resized = self->actions_.resized;  // the action may replace the actions
    if (resized) resized();
  });
}

void PanelModel::flash() {
  uint64_t token = ++highlightToken_;
  setHighlight(true);
  main_.postAfter(flashTime, [weak = weak_from_this(), token] {
    auto self = weak.lock();
    if (self && self->highlightToken_ == token) self->setHighlight(false);
  });
}

void PanelModel::send() {
  std::string text = UnicodeText::trimmingWhitespace(draft_);
  if (text.empty() || !actions_.send) return;
  auto send = actions_.send;
  send(text);
  setDraft("");
  setComposing(false);
}

}  // namespace tessaly
