#pragma once
// A panel desktop of fixed screens whose windows record what the panel
// controller asks of them. The content's fitting size follows the model:
// `tab` while folded, `card` otherwise. Moves are reported only when a test
// says so (moveByUser, reportLate); setFrame itself reports nothing, as a
// real window suppresses the reports of its own moves.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "TessalyCore/Features/PanelDesktop.h"
#include "TessalyCore/Features/PanelModel.h"
#include "TessalyCore/Features/PanelWindow.h"

namespace tessaly::test {

struct FakePanelRecord {
  std::vector<UpwardRect> frames;  // every setFrame, in order
  UpwardRect frame;
  bool visible = false;
  bool alive = true;
  int fronts = 0, keys = 0, outs = 0;
  std::function<void(const UpwardRect&)> onMoved;
};

class FakePanelWindow final : public PanelWindow {
 public:
  FakePanelWindow(std::shared_ptr<PanelModel> model, std::shared_ptr<FakePanelRecord> record, UpwardSize tab,
                  UpwardSize card, bool hasContent)
      : model_(std::move(model)), record_(std::move(record)), tab_(tab), card_(card), hasContent_(hasContent) {}
  ~FakePanelWindow() override { record_->alive = false; }

  std::optional<UpwardSize> fittingSize() override {
    if (!hasContent_) return std::nullopt;
    return model_->collapsed() ? tab_ : card_;
  }
  UpwardRect frame() const override { return record_->frame; }
  bool isVisible() const override { return record_->visible; }
  void setFrame(const UpwardRect& frame) override {
    record_->frames.push_back(frame);
    record_->frame = frame;
  }
  void orderFront() override {
    ++record_->fronts;
    record_->visible = true;
  }
  void orderOut() override {
    ++record_->outs;
    record_->visible = false;
  }
  void makeKey() override { ++record_->keys; }
  void setOnMoved(std::function<void(const UpwardRect&)> handler) override { record_->onMoved = std::move(handler); }

 private:
  std::shared_ptr<PanelModel> model_;
  std::shared_ptr<FakePanelRecord> record_;
  UpwardSize tab_, card_;
  bool hasContent_;
};

class FakePanelDesktop final : public PanelDesktop {
 public:
  std::unique_ptr<PanelWindow> makeWindow(std::shared_ptr<PanelModel> model) override {
    windows.push_back(std::make_shared<FakePanelRecord>());
    return std::make_unique<FakePanelWindow>(std::move(model), windows.back(), tab, card, hasContent);
  }
  std::vector<UpwardRect> visibleFrames() const override { return screens; }
  std::optional<UpwardRect> mainVisibleFrame() const override { return main; }

  // The window made last.
  FakePanelRecord& last() { return *windows.back(); }

  // The user drags the last window to `frame`: it moves, then reports.
  void moveByUser(const UpwardRect& frame) {
    last().frame = frame;
    if (last().onMoved) last().onMoved(frame);
  }
  // A report of an earlier move arrives now, without moving the window.
  void reportLate(const UpwardRect& frame) {
    if (last().onMoved) last().onMoved(frame);
  }

  std::vector<UpwardRect> screens;
  std::optional<UpwardRect> main;
  UpwardSize tab{28, 92};
  UpwardSize card{312, 212};
  bool hasContent = true;
  std::vector<std::shared_ptr<FakePanelRecord>> windows;
};

}  // namespace tessaly::test
