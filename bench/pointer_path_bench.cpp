// Prints how long a viewer's pointer move takes from leaving the page to
// the X pointer moving: the support host (webrtcbin, the control-message
// router, the input injector, XTest on a private Xvfb) with the viewer page
// in headless Chromium sending "move" frames on its "pointer" channel. The
// page notes the time each frame leaves (its wall clock); a separate X
// client polls the pointer and notes when it reaches the frame's point.
// p50 and p95 over the moves, side by side: with the host's main queue idle,
// and with it busy (a 50 ms task every 100 ms), in one run. A program that
// prints figures; it decides nothing.
//
//   bench_pointer_path_bench [moves=200]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "TestSupport/HostInside.h"
#include "TestSupport/XvfbServer.h"
#include "e2e/SupportHostRig.h"
#include "e2e/ViewerHarness.h"

// After the host's headers: Xlib defines Status as a macro.
#include <X11/Xlib.h>
#include "TessalyLinux/XlibThreads.h"

using namespace tessaly;
using namespace tessaly::test;
using namespace std::chrono_literals;

namespace {

const std::filesystem::path e2eDir = std::filesystem::path(TESSALY_SOURCE_DIR) / "tests" / "e2e";
constexpr int width = 1280;
constexpr int height = 720;

double wallMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Polls the pointer of the X display on its own connection and notes the
// wall time of each new position.
class PointerWatch {
 public:
  explicit PointerWatch(const std::string& display) : x_(XOpenDisplay(display.c_str())) {
    if (x_) thread_ = std::thread([this] { run(); });
  }
  ~PointerWatch() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (x_) XCloseDisplay(x_);
  }
  bool ok() const { return x_ != nullptr; }

  // The wall time at which the pointer was first seen at `x` (within a
  // pixel), waiting up to a second for it.
  std::optional<double> arrivalAt(int x) {
    const auto deadline = std::chrono::steady_clock::now() + 1s;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(mutex_);
        if (seenX_ >= 0 && std::abs(seenX_ - x) <= 1) return seenAt_;
      }
      std::this_thread::sleep_for(100us);
    }
    return std::nullopt;
  }

 private:
  void run() {
    const Window root = DefaultRootWindow(x_);
    while (!stop_) {
      Window r, c;
      int rx = 0, ry = 0, wx = 0, wy = 0;
      unsigned mask = 0;
      if (XQueryPointer(x_, root, &r, &c, &rx, &ry, &wx, &wy, &mask)) {
        const double now = wallMs();
        std::lock_guard lock(mutex_);
        if (rx != seenX_) {
          seenX_ = rx;
          seenAt_ = now;
        }
      }
      std::this_thread::sleep_for(100us);
    }
  }

  Display* x_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  int seenX_ = -1;
  double seenAt_ = 0;
};

// Sends `moves` moves from the page, each to a new point, one at a time,
// and answers the milliseconds each took to reach the X pointer.
std::vector<double> measure(ViewerHarness& page, PointerWatch& watch, int moves) {
  std::vector<double> out;
  for (int i = 0; i < moves; ++i) {
    // Points 5 pixels apart across the screen, back and forth.
    const int step = i % 200;
    const int px = 40 + 5 * (step < 100 ? step : 199 - step) + (i / 200) % 2 * 2;
    const double fx = (px + 0.5) / width;
    char script[320];
    std::snprintf(script, sizeof script,
                  "(() => { const t = performance.timeOrigin + performance.now();"
                  " return window.viewer.raw('pointer', JSON.stringify({t: 'move', x: %.6f, y: 0.5})) ? t : null; })()",
                  fx);
    auto sent = page.evaluate(script);
    if (!sent || !sent->is_number()) {
      std::printf("the page could not send a move\n");
      break;
    }
    auto arrived = watch.arrivalAt(px);
    if (!arrived) {
      std::printf("move %d never reached the pointer\n", i);
      continue;
    }
    out.push_back(*arrived - sent->get<double>());
    // An uneven pause, so that the moves fall on every phase of the busy task.
    std::this_thread::sleep_for(std::chrono::milliseconds(3 + (i * 7) % 17));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  tessaly::x11::initThreads();  // before any Xlib call: the backends open connections on threads of their own
  const int moves = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  if (auto why = ViewerHarness::unavailableReason(e2eDir)) {
    std::printf("pointer_path_bench: %s\n", why->c_str());
    return 0;
  }
  XvfbServer x(width, height);
  if (!x.ok()) {
    std::printf("pointer_path_bench: %s\n", x.error().c_str());
    return 0;
  }
  setenv("DISPLAY", x.display().c_str(), 1);
  PointerWatch watch(x.display());
  auto rig = std::make_unique<SupportHostRig>();
  if (!watch.ok() || !rig->server.ok() || !rig->start()) {
    std::printf("pointer_path_bench: the support host did not come up\n");
    return 1;
  }
  rig->onMain([&] { rig->host->setOnConsent([](std::function<void(bool)> reply) { reply(true); }); });
  auto page = std::make_unique<ViewerHarness>(e2eDir, rig->pageUrl());
  if (!page->ok()) {
    std::printf("pointer_path_bench: %s\n", page->error().c_str());
    return 1;
  }
  page->fill("#code", SupportHostRig::code);
  page->fill("#password", SupportHostRig::password);
  page->click("#connect");
  page->waitFor([](const json::Value& r) { return r.value("videoWidth", 0) > 0; });
  if (!rig->waitOnMain([&] { return inside(*rig->host).viewer().gate.value(); })) {
    std::printf("pointer_path_bench: the viewer was not let in: %s\n", page->report().dump().c_str());
    return 1;
  }

  std::fprintf(stderr, "pointer_path_bench: main queue idle\n");
  measure(*page, watch, 20);  // warm-up
  const auto idle = measure(*page, watch, moves);

  std::fprintf(stderr, "pointer_path_bench: main queue busy 50 ms of every 100 ms\n");
  TaskHandle busy = rig->onMain([&] {
    return rig->dispatcher.main().every(100ms, [] {
      const auto until = std::chrono::steady_clock::now() + 50ms;
      while (std::chrono::steady_clock::now() < until) {
      }
    });
  });
  const auto loaded = measure(*page, watch, moves);
  busy.cancel();

  page->click("#leave");
  rig->waitOnMain([&] { return !inside(*rig->host).viewer().primarySession; });
  page.reset();
  rig.reset();

  std::printf("\npage -> X pointer, one \"move\" on \"pointer\" at a time (Xvfb %dx%d, %s)\n", width, height,
              x.display().c_str());
  std::printf("%-44s %8s %8s %8s %7s\n", "", "p50 ms", "p95 ms", "max ms", "moves");
  std::printf("%-44s %8.2f %8.2f %8.2f %7zu\n", "main queue idle", percentile(idle, 0.5), percentile(idle, 0.95),
              percentile(idle, 1.0), idle.size());
  std::printf("%-44s %8.2f %8.2f %8.2f %7zu\n", "main queue busy (50 ms task every 100 ms)", percentile(loaded, 0.5),
              percentile(loaded, 0.95), percentile(loaded, 1.0), loaded.size());
  std::printf("busy minus idle at p95: %.2f ms\n", percentile(loaded, 0.95) - percentile(idle, 0.95));
  return 0;
}
