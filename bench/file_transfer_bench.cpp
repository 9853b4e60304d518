// Prints how fast a file travels between the viewer page (headless
// Chromium, signed in as a paired device through the local database server)
// and the support host over loopback: uploads with 16384 data bytes per
// frame (what the page sends) beside uploads with the largest frame the
// host takes (65531 data bytes), and downloads (the host's 16384-byte
// chunks paced at 1,000,000 queued bytes). For each: MB/s and the host
// process's CPU seconds per MB (the host runs in this process; the browser
// and the X server do not count). A program that prints figures; it decides
// nothing.
//
//   bench_file_transfer_bench [megabytes=16] [rounds=3]

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "ProcessCpu.h"
#include "TessalyCore/Support/Base64URL.h"
#include "TestSupport/TempFolder.h"
#include "TestSupport/XvfbServer.h"
#include "e2e/SupportHostRig.h"
#include "e2e/ViewerHarness.h"
#include "TessalyLinux/XlibThreads.h"

using namespace tessaly;
using namespace tessaly::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const std::filesystem::path e2eDir = std::filesystem::path(TESSALY_SOURCE_DIR) / "tests" / "e2e";

bool eventually(const std::function<bool()>& check, std::chrono::seconds limit = 120s) {
  const auto deadline = Clock::now() + limit;
  while (!check()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Runs `call` on the page's session `s`; its value once the promise settled.
json::Value run(ViewerHarness& page, const std::string& call) {
  page.evaluate("(() => { window.__result = undefined; const s = window.viewer.session(); (" + call +
                ").then((v) => { window.__result = v; }, (e) => { window.__result = { error: String(e) }; }); "
                "return true; })()");
  std::optional<json::Value> result;
  eventually([&] {
    result = page.evaluate("window.__result === undefined ? null : window.__result");
    return result && !result->is_null();
  });
  return result ? *result : json::Value();
}

struct Figure {
  double seconds = 0;
  double cpu = 0;
  bool ok = true;
};

}  // namespace

int main(int argc, char** argv) {
  tessaly::x11::initThreads();  // before any Xlib call: the backends open connections on threads of their own
  const int megabytes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 16;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  if (auto why = ViewerHarness::unavailableReason(e2eDir)) {
    std::fprintf(stderr, "cannot run: %s\n", why->c_str());
    return 1;
  }
  XvfbServer xvfb(320, 240);
  if (!xvfb.ok()) {
    std::fprintf(stderr, "cannot run: %s\n", xvfb.error().c_str());
    return 1;
  }
  TempFolder home;
  setenv("HOME", home.path().c_str(), 1);
  std::filesystem::create_directories(home / "run");
  std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
  setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);

  SupportHostRig rig(nullptr, xvfb.display());
  std::mutex mutex;
  std::function<void(bool)> consent;
  rig.onMain([&] {
    rig.host->setOnConsent([&](std::function<void(bool)> reply) {
      std::lock_guard<std::mutex> lock(mutex);
      consent = std::move(reply);
    });
  });
  if (!rig.start()) {
    std::fprintf(stderr, "the host did not open its share\n");
    return 1;
  }
  const PairedDevice device =
      rig.onMain([&] { return rig.pairing->addDevice("Bench viewer", Date::now(rig.dispatcher.wallClock())); });
  ViewerHarness page(e2eDir, rig.pageUrl() + "&device=" + device.id + "&devkey=" + Base64URL::encode(device.key));
  if (!page.ok()) {
    std::fprintf(stderr, "no page: %s\n", page.error().c_str());
    return 1;
  }
  page.fill("#code", SupportHostRig::code);
  page.fill("#password", "000000");
  page.click("#connect");
  std::function<void(bool)> reply;
  eventually([&] {
    std::lock_guard<std::mutex> lock(mutex);
    reply = std::exchange(consent, nullptr);
    return reply != nullptr;
  });
  if (!reply) {
    std::fprintf(stderr, "the host never asked to let the page in\n");
    return 1;
  }
  reply(true);
  if (page.waitFor([](const json::Value& r) { return r.value("state", "") == "connected"; }).value("state", "") !=
      "connected") {
    std::fprintf(stderr, "the page was not let in\n");
    return 1;
  }
  page.evaluate("window.__bytes = Uint8Array.from({ length: " + std::to_string(megabytes) +
                " * 1024 * 1024 }, (_, i) => (i * 7 + (i >> 12)) & 255), true");

  Figure small, large, down;
  int64_t tid = 100;
  auto timed = [&](Figure& f, const std::string& call, const std::string& want) {
    const double cpu0 = cpuOf(getpid());
    const auto t0 = Clock::now();
    auto result = run(page, call);
    f.seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    f.cpu += cpuOf(getpid()) - cpu0;
    if (result["reply"].value("t", "") != want) {
      f.ok = false;
      std::fprintf(stderr, "%s: %s\n", call.c_str(), result.dump().c_str());
    }
  };
  for (int r = 0; r < rounds; ++r) {
    timed(small, "s.upload(window.__bytes, 'small-" + std::to_string(r) + ".bin', { tid: " + std::to_string(++tid) +
                     " })", "file-ok");
    timed(large, "s.upload(window.__bytes, 'large-" + std::to_string(r) + ".bin', { tid: " + std::to_string(++tid) +
                     ", chunk: 65531 })", "file-ok");
    timed(down, "s.download('Downloads/Pellora/small-" + std::to_string(r) + ".bin')", "file-start");
  }

  const double mb = static_cast<double>(megabytes) * rounds * 1.048576;
  std::printf("file transfer over loopback, %d MiB x %d rounds\n", megabytes, rounds);
  std::printf("%-34s %10s %16s\n", "", "MB/s", "host CPU s/MB");
  auto line = [&](const char* what, const Figure& f) {
    std::printf("%-34s %10.1f %16.4f%s\n", what, mb / f.seconds, f.cpu / mb, f.ok ? "" : "  (failed)");
  };
  line("upload, 16384-byte frames", small);
  line("upload, 65531-byte frames", large);
  line("download, 16384-byte chunks", down);
  return small.ok && large.ok && down.ok ? 0 : 1;
}
