#include "TessalyLinux/ScreenStreamX11.h"

#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <libyuv/scale_argb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "TessalyLinux/ConnectionX11.h"
#include "TessalyLinux/WindowComposerX11.h"
#include "TessalyCore/Support/Log.h"
#include "TessalyCore/Support/PictureSize.h"
#include "TessalyCore/Support/PixelDrawing.h"

namespace tessaly {

namespace {
using Clock = std::chrono::steady_clock;

// Pictures in a row that could not be taken before the stream gives up
// (about a second at 30 pictures a second).
constexpr int maxFailedAttempts = 30;

enum class Attempt { delivered, busy, failed };

// One buffer the stream may have out at once: a shared-memory image the
// server fills directly, or (when the picture is scaled) plain memory.
struct Slot {
  std::shared_ptr<x11::ShmImage> shm;
  std::shared_ptr<uint8_t[]> memory;
  uint8_t* data = nullptr;
  int stride = 0;
  std::shared_ptr<std::atomic<bool>> busy = std::make_shared<std::atomic<bool>>(false);
};
}  // namespace

// The state of one running stream, shared by the stream and its thread.
struct ScreenStreamX11::Worker {
  std::unique_ptr<x11::Connection> connection;
  int wakeFd = -1;
  std::atomic<bool> stop{false};
  std::atomic<bool> showsCursor{true};
  std::atomic<bool> redraw{false};
  // The content filter's windows, when they changed since the worker took
  // them.
  std::mutex excludedLock;
  std::optional<std::vector<uint32_t>> newExcluded;

  std::weak_ptr<ScreenStreamOutput> output;
  std::shared_ptr<Executor> pictureQueue;

  uint32_t displayID = 0;
  Rect monitor;  // root-window pixels
  int width = 0, height = 0;
  int depth = 1;     // buffers
  int longEdge = 0;  // the cap of the picture's long edge when the display changes size
  // The display's geometry may have changed: read it again before the next
  // picture.
  bool geometryStale = false;
  std::string failure;  // why the last attempt made no picture
  Duration interval{};
  bool sends = false;  // false without DAMAGE: changes cannot be seen
  Damage damage = 0;
  XserverRegion region = 0;
  std::vector<Slot> slots;
  // Leaves the excluded windows out; null without Composite and RENDER.
  std::unique_ptr<x11::WindowComposer> composer;
  std::unique_ptr<x11::ShmImage> staging;  // full-size grab when the picture is scaled
  std::optional<CursorImage> cursor;
  std::optional<Point> pointer;
  // Shared-memory slots not yet written by the server. The first grab into
  // a fresh segment pays for mapping its pages in the server (tens of
  // milliseconds on a busy machine), so idle time does it ahead.
  size_t coldSlots = 0;

  ~Worker() {
    if (wakeFd >= 0) close(wakeFd);
  }

  // Makes the buffers for the monitor's area and the picture size. Buffers
  // still out keep their memory until they are let go.
  std::optional<std::string> makeBuffers() {
    auto& c = *connection;
    for (auto& slot : slots)
      if (slot.shm) slot.shm->detach(c);
    if (staging) staging->detach(c);
    slots.clear();
    staging.reset();
    coldSlots = 0;

    std::string error;
    const int mw = static_cast<int>(monitor.width), mh = static_cast<int>(monitor.height);
    const bool direct = width == mw && height == mh;
    if (!direct) {
      staging = x11::ShmImage::create(c, mw, mh, &error);
      if (!staging) return error;
    }
    for (int i = 0; i < depth; ++i) {
      Slot slot;
      if (direct) {
        auto image = x11::ShmImage::create(c, mw, mh, &error);
        if (!image) return error;
        slot.shm = std::move(image);
        slot.data = slot.shm->data();
        slot.stride = slot.shm->stride();
      } else {
        const size_t bytes = static_cast<size_t>(width) * 4 * static_cast<size_t>(height);
        slot.memory = std::shared_ptr<uint8_t[]>(new (std::nothrow) uint8_t[bytes]());
        if (!slot.memory) return "out of memory for the picture buffers";
        slot.data = slot.memory.get();
        slot.stride = width * 4;
      }
      slots.push_back(std::move(slot));
    }
    return std::nullopt;
  }

  // Reads the display's geometry again and, when it changed, sizes the
  // pictures for it: scaled as at the start, never with a longer edge than
  // the stream was configured with. False when the display is not there
  // or cannot be captured (`failure` says why).
  bool follow() {
    auto monitors = x11::listMonitors(*connection);
    const auto* m = x11::findMonitor(monitors, displayID);
    if (!m) {
      failure = connection->lost() ? "the X server connection was lost" : "the display is not there";
      return false;
    }
    if (m->bounds == monitor && !slots.empty()) return true;
    auto [w, h] = PictureSize::fit(static_cast<int>(m->bounds.width), static_cast<int>(m->bounds.height),
                                              longEdge);
    if (m->bounds.width != monitor.width || m->bounds.height != monitor.height)
      Log::info("the captured display is now " + std::to_string(static_cast<int>(m->bounds.width)) + "x" +
                std::to_string(static_cast<int>(m->bounds.height)) + ": pictures of " + std::to_string(w) + "x" +
                std::to_string(h));
    monitor = m->bounds;
    width = w;
    height = h;
    if (auto error = makeBuffers()) {
      failure = *error;
      slots.clear();
      return false;
    }
    return true;
  }

  void refreshCursor() {
    if (!connection->hasFixes()) return;
    XFixesCursorImage* img = XFixesGetCursorImage(connection->display());
    if (!img) return;
    CursorImage c;
    c.width = img->width;
    c.height = img->height;
    c.hotX = img->xhot;
    c.hotY = img->yhot;
    c.argb.resize(static_cast<size_t>(img->width) * img->height);
    for (size_t i = 0; i < c.argb.size(); ++i) c.argb[i] = static_cast<uint32_t>(img->pixels[i]);
    XFree(img);
    cursor = std::move(c);
  }

  // The area the pointer's image covers, in root pixels.
  std::optional<Rect> cursorArea(std::optional<Point> at) const {
    if (!at) return std::nullopt;
    if (!cursor) return Rect{at->x, at->y, 1, 1};
    return Rect{at->x - cursor->hotX, at->y - cursor->hotY, std::max(1.0, double(cursor->width)),
                std::max(1.0, double(cursor->height))};
  }
  bool cursorTouchesMonitor(std::optional<Point> at) const {
    auto area = cursorArea(at);
    return area && area->intersects(monitor);
  }

  // Polls the pointer; true when its move shows on this monitor.
  bool pointerMoved() {
    Display* dpy = connection->display();
    Window root = DefaultRootWindow(dpy), rootReturn = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    if (!XQueryPointer(dpy, root, &rootReturn, &child, &rx, &ry, &wx, &wy, &mask)) return false;
    Point now{double(rx), double(ry)};
    if (pointer && *pointer == now) return false;
    auto before = pointer;
    pointer = now;
    return cursorTouchesMonitor(before) || cursorTouchesMonitor(now);
  }

  // Takes and hands on one picture, after following a change of the
  // display's geometry. A failed grab has the geometry read again before
  // the next attempt.
  Attempt attempt(const std::weak_ptr<ScreenStreamX11>& self) {
    if (geometryStale) {
      if (!follow()) return Attempt::failed;
      geometryStale = false;
    }
    auto result = grabAndDeliver(self);
    if (result == Attempt::failed) {
      auto error = connection->takeError();
      failure = "the screen could not be grabbed" + (error ? ": " + *error : std::string());
      geometryStale = true;
    }
    return result;
  }

  // The monitor's area into `image`: a plain grab, or composed without the
  // excluded windows while one of them is over it.
  bool take(x11::ShmImage& image) {
    if (composer && composer->needed(monitor)) return composer->compose(image, monitor);
    return image.grab(*connection, static_cast<int>(monitor.x), static_cast<int>(monitor.y));
  }

  Attempt grabAndDeliver(const std::weak_ptr<ScreenStreamX11>& self) {
    auto slot = std::find_if(slots.begin(), slots.end(), [](const Slot& s) { return !s.busy->load(); });
    if (slot == slots.end()) return Attempt::busy;  // every buffer is still out
    if (slot->shm) {
      if (!take(*slot->shm)) return Attempt::failed;
    } else {
      if (!take(*staging)) return Attempt::failed;
      if (staging->width() == 2 * width && staging->height() == 2 * height) {
        // Halving with libyuv's SIMD scaler, exact on solid colours.
        libyuv::ARGBScale(staging->data(), staging->stride(), staging->width(), staging->height(), slot->data,
                          slot->stride, width, height, libyuv::kFilterBilinear);
      } else {
        // At other sizes libyuv darkens solid colours by a step or two: the
        // exact bilinear of our own.
        auto src = PixelBuffer::wrap(staging->data(), staging->width(), staging->height(), staging->stride(),
                                     PixelFormat::BGRx, nullptr);
        auto dst = PixelBuffer::wrap(slot->data, width, height, slot->stride, PixelFormat::BGRx, nullptr);
        PixelDrawing::drawScaled(*src, *dst, Rect{0, 0, double(width), double(height)}, true);
      }
    }
    auto shm = slot->shm;
    auto memory = slot->memory;
    auto busy = slot->busy;
    busy->store(true);
    auto buffer = PixelBuffer::wrap(slot->data, width, height, slot->stride, PixelFormat::BGRx,
                                    [shm, memory, busy] { busy->store(false); });
    if (showsCursor.load() && cursor) {
      if (!pointer) pointerMoved();
      if (pointer) {
        const double sx = width / monitor.width, sy = height / monitor.height;
        Rect to{(pointer->x - monitor.x - cursor->hotX) * sx, (pointer->y - monitor.y - cursor->hotY) * sy,
                cursor->width * sx, cursor->height * sy};
        PixelDrawing::drawCursor(*cursor, *buffer, to);
      }
    }
    PictureSample sample;
    sample.status = static_cast<int>(FrameStatus::complete);
    sample.buffer = std::move(buffer);
    const auto taken = Clock::now();
    sample.buffer->setCaptureTime(taken);
    sample.presentationNs = std::chrono::duration_cast<std::chrono::nanoseconds>(taken.time_since_epoch()).count();
    auto stream = self.lock();
    if (!stream) return Attempt::delivered;
    pictureQueue->post([output = this->output, stream, sample = std::move(sample)] {
      if (auto o = output.lock()) o->streamDidOutputPicture(*stream, sample);
    });
    return Attempt::delivered;
  }

  // Lets the server write one not yet used slot once; false when none is left.
  bool warmOne() {
    while (coldSlots < slots.size()) {
      auto& slot = slots[coldSlots++];
      if (slot.shm && !slot.busy->load()) {
        slot.shm->grab(*connection, static_cast<int>(monitor.x), static_cast<int>(monitor.y));
        return true;
      }
    }
    return false;
  }

  // Takes the damage reported so far; true when some of it is on this monitor.
  bool takeDamage() {
    Display* dpy = connection->display();
    XDamageSubtract(dpy, damage, None, region);
    int n = 0;
    XRectangle* rects = XFixesFetchRegion(dpy, region, &n);
    bool mine = false;
    for (int i = 0; rects && i < n; ++i)
      mine |= Rect{double(rects[i].x), double(rects[i].y), double(rects[i].width), double(rects[i].height)}.intersects(
          monitor);
    if (rects) XFree(rects);
    return mine;
  }
};

ScreenStreamX11::ScreenStreamX11(std::optional<std::string> displayName, ContentFilter filter,
                                 StreamConfiguration configuration, std::weak_ptr<ScreenStreamOutput> output,
                                 std::unique_ptr<SystemAudioSource> audio)
    : displayName_(std::move(displayName)),
      output_(std::move(output)),
      filter_(std::move(filter)),
      configuration_(configuration),
      audio_(std::move(audio)) {}

ScreenStreamX11::~ScreenStreamX11() { (void)stopCapture(); }  // a stop cannot fail

Expected<void> ScreenStreamX11::addPictureOutput(std::shared_ptr<Executor> queue) {
  std::lock_guard lock(lock_);
  pictureQueue_ = std::move(queue);
  return {};
}

Expected<void> ScreenStreamX11::addAudioOutput(std::shared_ptr<Executor> queue) {
  std::lock_guard lock(lock_);
  if (!audio_) return unexpected("system sound cannot be captured here");
  audioQueue_ = std::move(queue);
  return {};
}

Expected<void> ScreenStreamX11::startCapture() {
  std::lock_guard lock(lock_);
  if (started_) return unexpected("the stream runs already");
  if (!pictureQueue_) return unexpected("the stream has no picture output");
  if (configuration_.width <= 0 || configuration_.height <= 0 || configuration_.width > 32768 ||
      configuration_.height > 32768)
    return unexpected("bad picture size");

  auto worker = std::make_shared<Worker>();
  std::string error;
  worker->connection = x11::Connection::open(displayName_, &error);
  if (!worker->connection) return unexpected(error);
  auto& c = *worker->connection;
  if (!c.hasShm()) return unexpected("the X server has no MIT-SHM");
  auto monitors = x11::listMonitors(c);
  const auto* m = x11::findMonitor(monitors, filter_.displayID);
  if (!m) return unexpected("the display is not there");
  worker->displayID = filter_.displayID;
  worker->monitor = m->bounds;
  worker->width = configuration_.width;
  worker->height = configuration_.height;
  worker->depth = std::max(1, configuration_.queueDepth);
  worker->longEdge = std::max(configuration_.width, configuration_.height);
  worker->interval = configuration_.minimumFrameInterval;
  worker->showsCursor = configuration_.showsCursor;
  worker->output = output_;
  worker->pictureQueue = pictureQueue_;
  if (auto bufferError = worker->makeBuffers()) return unexpected(*bufferError);

  Display* dpy = c.display();
  if (c.hasDamage() && c.hasFixes()) {
    worker->damage = XDamageCreate(dpy, c.root(), XDamageReportNonEmpty);
    worker->region = XFixesCreateRegion(dpy, nullptr, 0);
    worker->sends = true;
  }
  if (c.hasFixes()) {
    XFixesSelectCursorInput(dpy, c.root(), XFixesDisplayCursorNotifyMask);
    worker->refreshCursor();
  }
  // A change of the screen's size or of a monitor's mode or place; RandR
  // tells of monitors defined or removed by a ConfigureNotify of the root.
  if (c.hasRandr()) {
    XRRSelectInput(dpy, c.root(), RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask);
    XSelectInput(dpy, c.root(), StructureNotifyMask);
  }
  worker->composer = x11::WindowComposer::make(c);
  if (worker->composer) {
    worker->composer->setExcluded(filter_.excludedWindowIDs);
    worker->composer->watch();
  }
  XSync(dpy, False);
  if (c.lost()) return unexpected("the X server connection was lost");

  worker->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (worker->wakeFd < 0) return unexpected("eventfd failed");

  worker_ = worker;
  std::weak_ptr<ScreenStreamX11> weak = weak_from_this();
  thread_ = std::thread([worker, weak] { run(worker, weak); });
  started_ = true;

  if (audioQueue_ && audio_ && configuration_.capturesAudio) {
    std::weak_ptr<ScreenStreamOutput> output = output_;
    auto soundError = audio_->start(audioQueue_, [output, weak](const AudioSample& sample) {
      auto o = output.lock();
      auto s = weak.lock();
      if (o && s) o->streamDidOutputAudio(*s, sample);
    });
    if (soundError) Log::warn("system sound is not captured: " + *soundError);
  }
  return {};
}

Expected<void> ScreenStreamX11::stopCapture() {
  std::shared_ptr<Worker> worker;
  std::thread thread;
  {
    std::lock_guard lock(lock_);
    if (!started_) return {};
    started_ = false;
    worker = std::move(worker_);
    thread = std::move(thread_);
    if (audio_) audio_->stop();
  }
  worker->stop = true;
  uint64_t one = 1;
  [[maybe_unused]] auto n = write(worker->wakeFd, &one, sizeof one);
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();  // the stream's last owner let go on its own thread
  } else if (thread.joinable()) {
    thread.join();
  }
  return {};
}

Expected<void> ScreenStreamX11::updateConfiguration(const StreamConfiguration& configuration) {
  std::lock_guard lock(lock_);
  configuration_.showsCursor = configuration.showsCursor;
  if (worker_) {
    worker_->showsCursor = configuration.showsCursor;
    worker_->redraw = true;
    uint64_t one = 1;
    [[maybe_unused]] auto n = write(worker_->wakeFd, &one, sizeof one);
  }
  return {};
}

Expected<void> ScreenStreamX11::updateContentFilter(const ContentFilter& filter) {
  std::lock_guard lock(lock_);
  filter_.excludedWindowIDs = filter.excludedWindowIDs;
  if (worker_) {
    {
      std::lock_guard excludedLock(worker_->excludedLock);
      worker_->newExcluded = filter.excludedWindowIDs;
    }
    uint64_t one = 1;
    [[maybe_unused]] auto n = write(worker_->wakeFd, &one, sizeof one);
  }
  return {};
}

void ScreenStreamX11::run(std::shared_ptr<Worker> worker, std::weak_ptr<ScreenStreamX11> self) {
  auto& c = *worker->connection;
  Display* dpy = c.display();
  const int damageNotify = c.damageEventBase() + XDamageNotify;
  const int cursorNotify = c.fixesEventBase() + XFixesCursorNotify;
  const int screenChangeNotify = c.randrEventBase() + RRScreenChangeNotify;
  const int randrNotify = c.randrEventBase() + RRNotify;
  const int xfd = ConnectionNumber(dpy);

  // The first picture goes out at once.
  bool dirty = worker->sends;
  Clock::time_point lastFrame = Clock::now() - worker->interval;
  Clock::time_point nextPointerPoll = Clock::now();
  int failedAttempts = 0;
  std::optional<std::string> ended;  // why the stream stopped by itself

  while (!worker->stop.load()) {
    while (!c.lost() && XPending(dpy) > 0) {
      XEvent event;
      XNextEvent(dpy, &event);
      bool changed = false;
      if (worker->composer && worker->composer->handle(event, worker->monitor, changed)) {
        if (changed) dirty = worker->sends;
      } else if (worker->sends && event.type == damageNotify) {
        dirty |= worker->takeDamage();
      } else if (event.type == cursorNotify) {
        worker->refreshCursor();
        if (worker->sends && worker->showsCursor.load() && worker->cursorTouchesMonitor(worker->pointer)) dirty = true;
      } else if (c.hasRandr() && (event.type == screenChangeNotify || event.type == randrNotify ||
                                  (event.type == ConfigureNotify && event.xconfigure.window == c.root()))) {
        if (event.type != randrNotify) XRRUpdateConfiguration(&event);
        worker->geometryStale = true;
        dirty = worker->sends;
      }
    }
    if (c.lost()) {
      ended = "the X server connection was lost";
      break;
    }
    if (worker->redraw.exchange(false)) dirty = worker->sends;
    if (worker->composer) {
      std::optional<std::vector<uint32_t>> excluded;
      {
        std::lock_guard excludedLock(worker->excludedLock);
        excluded.swap(worker->newExcluded);
      }
      if (excluded) {
        worker->composer->setExcluded(std::move(*excluded));
        dirty = worker->sends;
      }
    }

    auto now = Clock::now();
    const bool pointerWanted = worker->sends && worker->showsCursor.load();
    if (pointerWanted && now >= nextPointerPoll) {
      if (worker->pointerMoved()) dirty = true;
      nextPointerPoll = now + worker->interval;
    }
    if (dirty && now >= lastFrame + worker->interval) {
      lastFrame = now;
      const auto result = worker->attempt(self);
      if (c.lost()) {
        ended = "the X server connection was lost";
        break;
      }
      if (result == Attempt::delivered) {
        dirty = false;
        failedAttempts = 0;
      } else if (result == Attempt::failed && ++failedAttempts >= maxFailedAttempts) {
        // A picture that cannot be taken would leave the viewer looking at
        // a still one: stop, so that the owner hears of it.
        ended = worker->failure;
        break;
      }
    }
    // Nothing due: prepare one more buffer, then look again.
    if (!dirty && worker->warmOne()) continue;

    // Sleep until the next picture is due, the next pointer poll, an X
    // event or a wake-up.
    int timeoutMs = -1;
    auto until = [&](Clock::time_point t) {
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
      int v = static_cast<int>(std::clamp<long long>(ms, 0, 60'000));
      timeoutMs = timeoutMs < 0 ? v : std::min(timeoutMs, v);
    };
    if (dirty) until(lastFrame + worker->interval);
    if (pointerWanted) until(nextPointerPoll);
    XFlush(dpy);
    if (XPending(dpy) > 0) continue;
    pollfd fds[2] = {{xfd, POLLIN, 0}, {worker->wakeFd, POLLIN, 0}};
    int r = poll(fds, 2, timeoutMs);
    if (r > 0 && (fds[1].revents & POLLIN)) {
      uint64_t count;
      [[maybe_unused]] auto n = read(worker->wakeFd, &count, sizeof count);
    }
    if (r > 0 && (fds[0].revents & (POLLHUP | POLLERR))) {
      c.markLost();
      ended = "the X server connection was lost";
      break;
    }
  }

  if (ended && !worker->stop.load()) {
    Log::warn("screen capture stopped: " + *ended);
    auto stream = self.lock();
    auto output = worker->output.lock();
    if (stream && output) output->streamDidStop(*stream, *ended);
  }
}

ScreenStreamFactoryX11::ScreenStreamFactoryX11(std::optional<std::string> displayName,
                                               std::shared_ptr<SystemAudioSourceFactory> audio)
    : displayName_(std::move(displayName)), audio_(std::move(audio)) {}

std::shared_ptr<ScreenStream> ScreenStreamFactoryX11::makeStream(const ContentFilter& filter,
                                                                 const StreamConfiguration& configuration,
                                                                 std::weak_ptr<ScreenStreamOutput> output) {
  return std::make_shared<ScreenStreamX11>(displayName_, filter, configuration, std::move(output),
                                           audio_ ? audio_->makeSource() : nullptr);
}

}  // namespace tessaly
