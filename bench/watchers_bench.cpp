// Prints what watchers cost a mac-mode host on a changing 1920 x 1080 screen
// at 30 pictures a second (a private Xvfb that a child process repaints):
// host CPU seconds per second with the person in charge alone (a paired
// device's page in headless Chromium), then with 1 and with 3 watchers of
// the same quality mode joined through the watch code, each figure also as
// a ratio to the viewer alone, and how many encoders ran. The same steps
// run twice in one run: with the viewers sharing encoders, and with every
// viewer encoding on its own. A program that prints figures; it decides
// nothing.
//
//   bench_watchers_bench [seconds=10]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TessalyLinux/H264EncoderGroup.h"
#include "TessalyCore/Support/Base64URL.h"
#include "TestSupport/XvfbServer.h"
#include "e2e/MacHostRig.h"
#include "e2e/ViewerHarness.h"

// After the host's headers: Xlib defines Status as a macro.
#include "MovingScreen.h"
#include "TessalyLinux/XlibThreads.h"

using namespace tessaly;
using namespace tessaly::test;
using namespace std::chrono_literals;

namespace {

const std::filesystem::path e2eDir = std::filesystem::path(TESSALY_SOURCE_DIR) / "tests" / "e2e";

bool command(ViewerHarness& page, const json::Value& message) {
  return page.evaluate("window.viewer.session().command(" + json::dump(message) + ")") == json::Value(true);
}

std::unique_ptr<ViewerHarness> joinWith(const std::string& url, const std::string& password) {
  auto page = std::make_unique<ViewerHarness>(e2eDir, url);
  if (!page->ok()) {
    std::fprintf(stderr, "the viewer page does not start: %s\n", page->error().c_str());
    return nullptr;
  }
  page->fill("#code", "123 456 789");
  page->fill("#password", password);
  page->click("#connect");
  return page;
}

bool decoding(ViewerHarness& page) {
  const int64_t before = page.report().value("decodedFrames", int64_t{0});
  const auto r = page.waitFor(
      [&](const json::Value& r) {
        return r.value("state", "") == "connected" && r.value("decodedFrames", int64_t{0}) > before + 30;
      },
      60s);
  return r.value("decodedFrames", int64_t{0}) > before + 30;
}

struct Figure {
  double cpuPerSecond = 0;
  int encoders = 0;
  int64_t decoded = 0;  // pictures the pages decoded while measured, in all
};

// Host CPU per second over `seconds`, the pages decoding meanwhile.
Figure measure(const std::vector<ViewerHarness*>& pages, int seconds) {
  auto decodedNow = [&] {
    int64_t n = 0;
    for (auto* p : pages) n += p->report().value("decodedFrames", int64_t{0});
    return n;
  };
  std::this_thread::sleep_for(2s);  // settle after a join
  const int64_t decoded0 = decodedNow();
  const double cpu0 = selfCpu();
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double cpu = selfCpu() - cpu0;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return {cpu / wall, H264EncoderGroup::running(), decodedNow() - decoded0};
}

// One pass: the person in charge, then 1 and 3 watchers. Empty when a step
// failed.
std::vector<Figure> pass(const std::string& display, int seconds, bool shareEncoders) {
  MacHostRig rig(display, shareEncoders);
  if (!rig.server.ok() || !rig.host || !rig.start()) {
    std::fprintf(stderr, "the mac-mode host does not start\n");
    return {};
  }
  const auto device = rig.pairing->addDevice("Bench page", Date::now(rig.dispatcher.wallClock()));
  auto first = joinWith(rig.pageUrl() + "&device=" + device.id + "&devkey=" + Base64URL::encode(device.key), "000000");
  if (!first || !decoding(*first)) {
    std::fprintf(stderr, "the first page does not decode\n");
    return {};
  }
  std::vector<ViewerHarness*> pages{first.get()};
  std::vector<Figure> figures{measure(pages, seconds)};

  if (!command(*first, {{"t", "ctl-invite"}, {"on", true}})) return {};
  auto report = first->waitFor([](const json::Value& r) { return r["roster"].contains("invite"); });
  std::string code = report["roster"]["invite"].value("code", "");
  code.erase(std::remove(code.begin(), code.end(), ' '), code.end());
  if (code.empty()) {
    std::fprintf(stderr, "no watch code\n");
    return {};
  }
  std::vector<std::unique_ptr<ViewerHarness>> watchers;
  for (int wanted : {1, 3}) {
    while (static_cast<int>(watchers.size()) < wanted) {
      auto page = joinWith(rig.pageUrl(), code);
      if (!page || !decoding(*page)) {
        std::fprintf(stderr, "watcher %zu does not decode\n", watchers.size() + 1);
        return {};
      }
      pages.push_back(page.get());
      watchers.push_back(std::move(page));
    }
    figures.push_back(measure(pages, seconds));
  }
  watchers.clear();
  first.reset();
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  tessaly::x11::initThreads();  // before any Xlib call: the backends open connections on threads of their own
  const int seconds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 10;
  if (auto why = ViewerHarness::unavailableReason(e2eDir)) {
    std::fprintf(stderr, "no viewer here: %s\n", why->c_str());
    return 1;
  }
  XvfbServer x(1920, 1080);
  if (!x.ok()) {
    std::fprintf(stderr, "no X server: %s\n", x.error().c_str());
    return 1;
  }
  const pid_t painter = startPainter(x.display());
  const auto shared = pass(x.display(), seconds, true);
  const auto own = pass(x.display(), seconds, false);
  stopChild(painter);
  if (shared.size() != 3 || own.size() != 3) return 1;

  std::printf("\nmac-mode host, screen 1920x1080 changing at 30 pictures/s, %d s per figure\n", seconds);
  std::printf("%-28s %26s %26s\n", "", "encoders shared", "one encoder per viewer");
  const char* names[] = {"viewer alone", "viewer + 1 watcher", "viewer + 3 watchers"};
  for (int i = 0; i < 3; ++i) {
    std::printf("%-28s %8.3f s/s %5.2fx %2d enc %8.3f s/s %5.2fx %2d enc\n", names[i], shared[i].cpuPerSecond,
                shared[i].cpuPerSecond / shared[0].cpuPerSecond, shared[i].encoders, own[i].cpuPerSecond,
                own[i].cpuPerSecond / own[0].cpuPerSecond, own[i].encoders);
  }
  std::printf("%-28s", "pictures decoded per second");
  for (const auto* figures : {&shared, &own}) {
    std::printf("  ");
    for (const auto& f : *figures) std::printf(" %6.1f", static_cast<double>(f.decoded) / seconds);
    std::printf("  ");
  }
  std::printf("\n");
  return 0;
}
