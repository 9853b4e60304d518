// A paired device's session features end to end: the viewer page, in
// headless Chromium, signs in with the device's key through the local
// database server, chats both ways, exchanges the clipboard with a desktop
// program of the test's own on a private X server, uploads a file into the
// home folder and downloads it again, each checked by its SHA-256. The
// host is the support host with its real Firebase client, webrtcbin and
// the X11 clipboard; a temporary folder is its home.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "SupportHostRig.h"
#include "TessalyLinux/PasteboardX11.h"
#include "TessalyCore/Support/Base64URL.h"
#include "TessalyCore/Support/SHA256Streaming.h"
#include "TestSupport/LogCapture.h"
#include "TestSupport/RequiredEnvironment.h"
#include "TestSupport/TempFolder.h"
#include "TestSupport/XvfbServer.h"
#include "E2EChecks.h"
#include "TestSupport/ScopedVariable.h"
#include "ViewerHarness.h"
// After gtest: Xlib's macros would clash with its names.
#include "TestSupport/ClipboardPeer.h"

using namespace tessaly;
using namespace tessaly::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string sha256(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  SHA256Streaming sha;
  char buffer[65536];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) sha.update(std::string_view(buffer, in.gcount()));
  return sha.finish();
}

class FeaturesE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = ViewerHarness::unavailableReason(e2eDir)) TESSALY_SKIP_WITHOUT(*why);
    xvfb = std::make_unique<XvfbServer>(640, 480);
    if (!xvfb->ok()) TESSALY_SKIP_WITHOUT(xvfb->error());
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);
    homeVariable = std::make_unique<ScopedVariable>("HOME", home.path().string());
    runtimeVariable = std::make_unique<ScopedVariable>("XDG_RUNTIME_DIR", (home / "run").string());
    rig = std::make_unique<SupportHostRig>(nullptr, xvfb->display(), [this](HostPlatform& p) {
      p.pasteboard = PasteboardX11::open(xvfb->display());
    });
    if (!rig->server.ok()) TESSALY_SKIP_WITHOUT(rig->server.error());
    rig->onMain([&] {
      rig->host->setOnConsent([this](std::function<void(bool)> reply) {
        std::lock_guard<std::mutex> lock(mutex);
        consentReply = std::move(reply);
      });
      rig->host->setOnChat([this](const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex);
        chats.push_back(text);
      });
    });
    ASSERT_TRUE(rig->start()) << "the host did not open its share";
  }

  void TearDown() override {
    viewer.reset();
    rig.reset();
  }

  // Opens the page as the paired device `device` (none: a guest with the
  // temporary password) and lets it in.
  void joinAs(const std::optional<PairedDevice>& device) {
    std::string url = rig->pageUrl();
    if (device) url += "&device=" + device->id + "&devkey=" + Base64URL::encode(device->key);
    viewer = std::make_unique<ViewerHarness>(e2eDir, url);
    ASSERT_TRUE(viewer->ok()) << viewer->error();
    viewer->fill("#code", "012 345 678");
    // The form asks for a password; a device's key is what counts for it.
    viewer->fill("#password", device ? "000000" : SupportHostRig::password);
    viewer->click("#connect");
    std::function<void(bool)> reply;
    ASSERT_TRUE(eventually([&] {
      std::lock_guard<std::mutex> lock(mutex);
      reply = std::exchange(consentReply, nullptr);
      return reply != nullptr;
    })) << viewer->report().dump();
    reply(true);
    auto report = viewer->waitFor([](json::Value& r) { return r.value("state", "") == "connected"; });
    ASSERT_EQ(report.value("state", ""), "connected") << report.dump();
  }

  // Runs `call` (an expression on the page's session `s` giving a promise)
  // and waits for its value.
  json::Value run(const std::string& call, std::chrono::seconds limit = 60s) {
    viewer->evaluate("(() => { window.__result = undefined; const s = window.viewer.session(); (" + call +
                     ").then((v) => { window.__result = v; }, (e) => { window.__result = { error: String(e) }; }); "
                     "return true; })()");
    std::optional<json::Value> result;
    eventually(
        [&] {
          result = viewer->evaluate("window.__result === undefined ? null : window.__result");
          return result && !result->is_null();
        },
        limit);
    return result ? *result : json::Value();
  }

  // The feature messages the page received of type `t`.
  std::vector<json::Value> received(const std::string& t) {
    std::vector<json::Value> out;
    const json::Value report = viewer->report();
    for (const auto& m : report["features"])
      if (m.value("t", "") == t) out.push_back(m);
    return out;
  }

  std::vector<std::string> chatsSoFar() {
    std::lock_guard<std::mutex> lock(mutex);
    return chats;
  }

  TempFolder home;
  std::unique_ptr<ScopedVariable> homeVariable, runtimeVariable;
  LogCapture log;
  std::unique_ptr<XvfbServer> xvfb;
  std::unique_ptr<SupportHostRig> rig;
  std::unique_ptr<ViewerHarness> viewer;
  std::mutex mutex;
  std::function<void(bool)> consentReply;
  std::vector<std::string> chats;
};

TEST_F(FeaturesE2E, APairedDeviceChatsSharesTheClipboardAndMovesAFileBothWays) {
  const PairedDevice device = rig->onMain([&] {
    return rig->pairing->addDevice("Test viewer", Date::now(rig->dispatcher.wallClock()));
  });
  ASSERT_NO_FATAL_FAILURE(joinAs(device));
  const json::Value hello = viewer->report()["hello"];
  for (const char* cap : {"clipboard", "chat", "files", "filemanage"})
    EXPECT_NE(std::find(hello["caps"].begin(), hello["caps"].end(), json::Value(cap)), hello["caps"].end())
        << cap << " in " << hello.dump();

  // Chat: a text over 4000 bytes is dropped, the next one arrives.
  viewer->evaluate("window.viewer.session().command({ t: 'chat', text: 'x'.repeat(4001) })");
  viewer->evaluate("window.viewer.session().command({ t: 'chat', text: 'Hello from the page' })");
  ASSERT_TRUE(eventually([&] { return !chatsSoFar().empty(); }));
  EXPECT_EQ(chatsSoFar(), std::vector<std::string>{"Hello from the page"});
  rig->onMain([&] { rig->host->sendChat("Hallo vom Rechner"); });
  ASSERT_TRUE(eventually([&] { return !received("chat").empty(); })) << viewer->report().dump();
  EXPECT_EQ(received("chat")[0].value("text", ""), "Hallo vom Rechner");

  // The clipboard, with a desktop program on the same X server.
  ClipboardPeer desktop(xvfb->display());
  ASSERT_TRUE(desktop.ok());
  const std::string copied = "Привет, 世界 🌍";
  desktop.own({{{"UTF8_STRING", copied}}});
  ASSERT_TRUE(eventually([&] { return !received("clip").empty(); })) << viewer->report().dump();
  EXPECT_EQ(received("clip")[0].value("text", ""), copied);
  const std::string pasted = "From the page — ✓";
  viewer->evaluate("window.viewer.session().command({ t: 'clip', text: " + json::Value(pasted).dump() + " })");
  ASSERT_TRUE(eventually([&] { return desktop.paste() == std::optional<std::string>(pasted); }));
  EXPECT_FALSE(desktop.owns());

  // A 3 MiB upload lands in Downloads/Pellora with the page's SHA-256 ...
  auto up = run(
      "s.upload(Uint8Array.from({ length: 3 * 1024 * 1024 }, (_, i) => (i * 7 + (i >> 12)) & 255), 'big.bin', { tid: 7 })");
  ASSERT_TRUE(up.is_object()) << up.dump();
  EXPECT_EQ(up["reply"], (json::Value{{"t", "file-ok"}, {"tid", 7}, {"name", "big.bin"}})) << up.dump();
  const fs::path landed = home / "Downloads" / "Pellora" / "big.bin";
  ASSERT_TRUE(fs::exists(landed));
  EXPECT_EQ(fs::file_size(landed), 3u * 1024 * 1024);
  EXPECT_EQ(sha256(landed), up.value("sha", "")) << up.dump();

  // ... and comes back whole.
  auto down = run("s.download('Downloads/Pellora/big.bin')");
  ASSERT_TRUE(down.is_object()) << down.dump();
  EXPECT_EQ(down["reply"].value("t", ""), "file-start") << down.dump();
  EXPECT_EQ(down["reply"].value("name", ""), "big.bin");
  EXPECT_EQ(down["reply"].value("size", 0), 3 * 1024 * 1024);
  EXPECT_EQ(down.value("size", 0), 3 * 1024 * 1024);
  EXPECT_EQ(down.value("sha", ""), up.value("sha", ""));
  EXPECT_EQ(down.value("endSha", ""), up.value("sha", ""));
  EXPECT_EQ(chatsSoFar().size(), 1u);
}

TEST_F(FeaturesE2E, AGuestChatsButItsFileCommandsFramesAndClipboardGetNoAnswer) {
  ASSERT_NO_FATAL_FAILURE(joinAs(std::nullopt));
  ClipboardPeer desktop(xvfb->display());
  ASSERT_TRUE(desktop.ok());
  desktop.own({{{"UTF8_STRING", "not for guests"}}});
  viewer->evaluate(R"((() => {
    const s = window.viewer.session();
    s.command({ t: 'file-list', path: '' });
    s.command({ t: 'file-start', tid: 1, name: 'x.txt', size: 1 });
    s.command({ t: 'file-get', path: 'Documents/a.txt' });
    s.command({ t: 'clip', text: 'from a guest' });
    if (s.file && s.file.readyState === 'open') s.file.send(new Uint8Array([0, 0, 0, 1, 0, 120]));
    s.command({ t: 'chat', text: 'after the rest' });
    return true;
  })())");
  // The chat comes after the rest on the same ordered channel.
  ASSERT_TRUE(eventually([&] { return !chatsSoFar().empty(); }));
  EXPECT_EQ(chatsSoFar(), std::vector<std::string>{"after the rest"});
  rig->onMain([&] { rig->host->sendChat("only chat"); });
  ASSERT_TRUE(eventually([&] { return !received("chat").empty(); }));
  const json::Value report = viewer->report();
  EXPECT_EQ(report["features"], (json::Value::array({{{"t", "chat"}, {"text", "only chat"}}}))) << report.dump();
  EXPECT_FALSE(fs::exists(home / "Downloads"));
  EXPECT_TRUE(desktop.owns()) << "the guest's text did not reach the clipboard";
}

}  // namespace
