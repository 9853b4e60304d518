// Milliseconds per picture of the fallback capturer at 1920 x 1080, on a
// private X server: the MIT-SHM grab alone, one whole picture as a tick makes
// it (grab, copy into a pooled buffer, pointer), a scaled 3840 x 2160 picture,
// and the running capturer's CPU time per delivered picture.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <memory>
#include <thread>

#include "TessalyCore/Capture/CapturePlatform.h"
#include "TessalyCore/Capture/LegacyDisplayCapturer.h"
#include "TessalyCore/Capture/PixelBufferPool.h"
#include "TessalyCore/Support/PixelDrawing.h"
#include "TessalyCore/Capture/ScreenCapturer.h"
#include "TessalyCore/Platform/SystemCaptureBackends.h"
#include "TessalyCore/Support/AsioDispatcher.h"
#include "TestSupport/XvfbServer.h"
#include "TessalyLinux/XlibThreads.h"

namespace {

using namespace tessaly;

struct Screen {
  explicit Screen(int w, int h) : x(w, h), platform(x.ok() ? CapturePlatform::make(makeSystemCaptureBackends(x.display())) : nullptr) {}
  test::XvfbServer x;
  std::shared_ptr<CapturePlatform> platform;
};

Screen& screen1080() {
  static Screen s(1920, 1080);
  return s;
}
Screen& screen2160() {
  static Screen s(3840, 2160);
  return s;
}

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void BM_ShmGrab1080p(benchmark::State& state) {
  auto& s = screen1080();
  if (!s.platform) return state.SkipWithError("no Xvfb");
  const uint32_t id = s.platform->displays->mainDisplayID();
  s.platform->images->createImage(id);  // see picture()
  for (auto _ : state) {
    auto image = s.platform->images->createImage(id);
    if (!image) return state.SkipWithError("grab failed");
    benchmark::DoNotOptimize(image->data());
  }
}
BENCHMARK(BM_ShmGrab1080p)->Unit(benchmark::kMillisecond);

// One picture as a tick makes it.
void picture(benchmark::State& state, Screen& s, int cap) {
  if (!s.platform) return state.SkipWithError("no Xvfb");
  const uint32_t id = s.platform->displays->mainDisplayID();
  auto cursor = s.platform->images->currentCursor();
  std::shared_ptr<PixelBufferPool> pool;
  // The first grab into a fresh shared-memory image pays for mapping its
  // pages in the server; the capturer pays it once, so it is left out.
  s.platform->images->createImage(id);
  for (auto _ : state) {
    auto image = s.platform->images->createImage(id);
    if (!image) return state.SkipWithError("grab failed");
    auto [w, h] = ScreenCapturer::captureSize(image->width(), image->height(), cap);
    if (!pool) pool = PixelBufferPool::make(w, h);
    auto out = pool->take();
    bool same = w == image->width() && h == image->height();
    PixelDrawing::drawScaled(*image, *out, Rect{0, 0, double(w), double(h)}, !same);
    auto at = s.platform->images->pointerLocation();
    if (cursor && at) PixelDrawing::drawCursor(*cursor, *out, Rect{at->x, at->y, double(cursor->width), double(cursor->height)});
    benchmark::DoNotOptimize(out->data());
  }
}
void BM_LegacyPicture1080p(benchmark::State& state) { picture(state, screen1080(), 2560); }
BENCHMARK(BM_LegacyPicture1080p)->Unit(benchmark::kMillisecond);
void BM_LegacyPicture2160pScaledTo2560(benchmark::State& state) { picture(state, screen2160(), 2560); }
BENCHMARK(BM_LegacyPicture2160pScaledTo2560)->Unit(benchmark::kMillisecond);

// The running capturer as fast as its timer goes (1 ms): CPU per picture.
void BM_LegacyCapturerCpuPerPicture1080p(benchmark::State& state) {
  auto& s = screen1080();
  if (!s.platform) return state.SkipWithError("no Xvfb");
  AsioDispatcher dispatcher(2);
  for (auto _ : state) {
    std::atomic<int> pictures{0};
    auto capturer = std::make_shared<LegacyDisplayCapturer>(dispatcher, s.platform);
    capturer->setFrameHandler([&](const PixelBufferRef&, int64_t) { ++pictures; });
    double cpu0 = cpuSeconds();
    capturer->start(s.platform->displays->mainDisplayID(), 2560, 1000);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    capturer->stop();
    double cpu = cpuSeconds() - cpu0;
    state.SetIterationTime(pictures > 0 ? cpu / pictures : 0);
    state.counters["pictures_per_s"] = pictures / 2.0;
  }
}
BENCHMARK(BM_LegacyCapturerCpuPerPicture1080p)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  tessaly::x11::initThreads();  // before any Xlib call: the capture opens its own connection
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
