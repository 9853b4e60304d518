#include "TessalyCore/Capture/ExtraScreens.h"

#include "TessalyCore/Capture/ScreenCapturer.h"
#include "TessalyCore/Support/Log.h"
#include "TessalyCore/Peer/ViewerPeer.h"

namespace tessaly {

namespace {

// Stops a capture that no longer serves a slot; pictures or a stop report
// it still produces go nowhere.
void release(ScreenCapturer& capturer) {
  capturer.setFrameHandler(nullptr);
  capturer.setOnStopped(nullptr);
  capturer.stopNow();
}

}  // namespace

std::shared_ptr<ExtraScreens> ExtraScreens::make(Dispatcher& dispatcher, std::shared_ptr<CapturePlatform> platform,
                                                 std::shared_ptr<Executor> control) {
  if (!control) control = dispatcher.makeSerial("tessaly.extra-screens");
  return std::make_shared<ExtraScreens>(Token{}, dispatcher, std::move(platform), std::move(control));
}

ExtraScreens::ExtraScreens(Token, Dispatcher& dispatcher, std::shared_ptr<CapturePlatform> platform,
                           std::shared_ptr<Executor> control)
    : dispatcher_(dispatcher), platform_(std::move(platform)), chain_(std::move(control)) {}

ExtraScreens::~ExtraScreens() {
  // Owners stop before they let go; this only makes sure no capture keeps
  // running without its owner.
  for (auto& c : captures_)
    if (c) release(*c);
}

void ExtraScreens::enqueue(std::function<void(ExtraScreens&)> body) {
  std::weak_ptr<ExtraScreens> weak = weak_from_this();
  chain_->post([weak, body = std::move(body)] {
    if (auto self = weak.lock()) body(*self);
  });
}

// ---- entry points ----

void ExtraScreens::apply(std::vector<DisplayID> wanted, DisplayID primary, std::set<DisplayID> available,
                         std::shared_ptr<ViewerPeer> peer, Done done) {
  enqueue([wanted = std::move(wanted), primary, available = std::move(available), peer = std::move(peer),
           done = std::move(done)](ExtraScreens& self) { self.assignStep(wanted, primary, available, peer, done); });
}

void ExtraScreens::setShowsCursor(bool shows) {
  enqueue([shows](ExtraScreens& self) {
    self.settings_.showsCursor = shows;
    for (auto& c : self.captures_)
      if (c) c->applyNow(self.handedDown(), false);
  });
}

void ExtraScreens::setHidesWallpaper(bool hides) {
  enqueue([hides](ExtraScreens& self) {
    self.settings_.hidesWallpaper = hides;
    for (auto& c : self.captures_)
      if (c) c->applyNow(self.handedDown(), false);
  });
}

void ExtraScreens::refreshExclusions(std::function<void()> done) {
  enqueue([done = std::move(done)](ExtraScreens& self) {
    for (auto& c : self.captures_)
      if (c) c->applyNow(self.handedDown(), true);
    if (done) self.dispatcher_.main().post(done);
  });
}

CaptureSettings ExtraScreens::handedDown() const {
  CaptureSettings settings = settings_;
  settings.excludedWindowIDs = excluded();
  return settings;
}

void ExtraScreens::stop(std::shared_ptr<ViewerPeer> peer) {
  enqueue([peer = std::move(peer)](ExtraScreens& self) {
    for (size_t i = 0; i < self.captures_.size(); ++i) {
      if (auto& c = self.captures_[i]) release(*c);
      if (peer && static_cast<int>(i) < peer->extraCount()) peer->setExtra(static_cast<int>(i), false);
    }
    self.shown_.clear();
    self.captures_.clear();
    self.peer_.reset();
    std::lock_guard lock(self.lock_);
    self.shownCopy_.clear();
  });
}

// ---- locked fields ----

std::vector<uint32_t> ExtraScreens::excluded() const {
  std::lock_guard lock(lock_);
  return excluded_;
}

void ExtraScreens::setExcluded(std::vector<uint32_t> windowIDs) {
  std::lock_guard lock(lock_);
  excluded_ = std::move(windowIDs);
}

ExtraScreens::Slots ExtraScreens::shownCopy() const {
  std::lock_guard lock(lock_);
  return shownCopy_;
}

void ExtraScreens::setOnSlotsChanged(Done handler) {
  std::lock_guard lock(lock_);
  onSlotsChanged_ = std::move(handler);
}

// ---- steps ----

void ExtraScreens::stopAllCaptures() {
  for (auto& c : captures_) {
    if (c) release(*c);
    c.reset();
  }
}

void ExtraScreens::assignStep(const std::vector<DisplayID>& wanted, DisplayID primary,
                              const std::set<DisplayID>& available, const std::shared_ptr<ViewerPeer>& peer,
                              const Done& done) {
  const int n = peer ? peer->extraCount() : 0;
  // The running captures feed the session they were started for; another
  // session, even with as many tracks, starts from empty slots.
  if (static_cast<size_t>(n) != shown_.size() || peer_.lock() != peer) {
    stopAllCaptures();
    shown_.assign(static_cast<size_t>(n), std::nullopt);
    captures_.assign(static_cast<size_t>(n), nullptr);
  }
  peer_ = peer;

  const Slots target = ScreenSlots::assign(shown_, wanted, primary, available, n);
  for (int i = 0; i < n; ++i) {
    const size_t slot = static_cast<size_t>(i);
    if (target[slot] == shown_[slot]) continue;
    if (auto& c = captures_[slot]) release(*c);
    captures_[slot].reset();
    peer->setExtra(i, false);
    shown_[slot].reset();
    if (!target[slot]) continue;
    if (auto capturer = startCapture(i, *target[slot], peer)) {
      captures_[slot] = std::move(capturer);
      shown_[slot] = target[slot];
      peer->setExtra(i, true);
    }
  }
  publish();
  if (done) dispatcher_.main().post([done, shown = shown_] { done(shown); });
}

std::shared_ptr<ScreenCapturer> ExtraScreens::startCapture(int slot, DisplayID display,
                                                           const std::shared_ptr<ViewerPeer>& peer) {
  // The capture is driven on the chain.
  auto capturer = ScreenCapturer::make(dispatcher_, platform_, chain_, chain_.get());
  capturer->setCapturesAudio(false);
  capturer->setLongEdgeLimit(longEdgeLimit);
  capturer->applyNow(handedDown(), false);

  std::weak_ptr<ViewerPeer> weakPeer = peer;
  capturer->setFrameHandler([weakPeer, slot](const PixelBufferRef& picture, int64_t ns) {
    if (auto p = weakPeer.lock()) p->pushExtra(slot, picture, ns);
  });
  std::weak_ptr<ExtraScreens> weakSelf = weak_from_this();
  std::weak_ptr<ScreenCapturer> weakCapturer = capturer;
  capturer->setOnStopped([weakSelf, weakCapturer, slot](const std::optional<std::string>& error) {
    Log::error("extra screen capture stopped: " + error.value_or("no reason given"));
    auto self = weakSelf.lock();
    if (!self) return;
    // The capture's own thread must not stop it: the chain does.
    self->enqueue([weakCapturer, slot](ExtraScreens& s) {
      if (auto c = weakCapturer.lock()) s.slotLost(slot, c);
    });
  });

  if (auto started = capturer->startNow(display); !started) {
    Log::error("could not capture an extra screen: " + started.error().text());
    release(*capturer);
    return nullptr;
  }
  return capturer;
}

void ExtraScreens::slotLost(int slot, const std::shared_ptr<ScreenCapturer>& capturer) {
  const size_t i = static_cast<size_t>(slot);
  // Only the capture that still serves the slot counts; one replaced or
  // stopped meanwhile has nothing left to free.
  if (i >= captures_.size() || captures_[i] != capturer) return;
  release(*capturer);
  captures_[i].reset();
  shown_[i].reset();
  if (auto peer = peer_.lock()) peer->setExtra(slot, false);
  publish();
  Done handler;
  {
    std::lock_guard lock(lock_);
    handler = onSlotsChanged_;
  }
  if (handler) dispatcher_.main().post([handler, shown = shown_] { handler(shown); });
}

void ExtraScreens::publish() {
  std::lock_guard lock(lock_);
  shownCopy_ = shown_;
}

}  // namespace tessaly
