// A hostile viewer: the viewer page, signed in as the support host's guest,
// sends what no honest page sends, raw on the data channels: commands before
// the person at the computer let it in, commands a guest may not use,
// display ids that do not exist, frames that do not decode on every channel,
// and a flood of 64 KiB control frames as fast as the channel takes them.
// The host stays up, answers only what it answers an honest viewer, injects
// nothing it should not, and the next viewer still joins and sees the screen.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "RecordingPeerConnection.h"
#include "E2EChecks.h"
#include "SupportHostRig.h"
#include "TessalyCore/Features/FileFrame.h"
#include "TessalyCore/Protocol/ChatMessage.h"
#include "TestSupport/LogAudit.h"
#include "TestSupport/LogCapture.h"
#include "TestSupport/RequiredEnvironment.h"
#include "TestSupport/ScopedVariable.h"
#include "TestSupport/TempFolder.h"
#include "TestSupport/XvfbServer.h"
#include "ViewerHarness.h"
#include "XEvents.h"

using namespace tessaly;
using namespace tessaly::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Bytes as a string of the characters U+0000..U+00FF, which the page's raw
// sender turns back into the same bytes.
std::string latin1(const std::string& bytes) {
  std::string out;
  for (unsigned char b : bytes) {
    if (b < 0x80) {
      out += static_cast<char>(b);
    } else {
      out += static_cast<char>(0xC0 | (b >> 6));
      out += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  return out;
}

std::string garbage(size_t size, unsigned seed) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 3)) & 255);
  return s;
}

// A control frame of kind `t` padded to about `size` bytes with a key no
// kind reads.
std::string padded(const std::string& head, size_t size) {
  const std::string open = "{" + head + ",\"pad\":\"";
  return open + std::string(size - open.size() - 2, 'p') + "\"}";
}

class HostileViewerE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = ViewerHarness::unavailableReason(e2eDir)) TESSALY_SKIP_WITHOUT(*why);
    // The host's files go to a home of the test's own.
    homeVariable = std::make_unique<ScopedVariable>("HOME", home.path().string());
    // Two monitors: the host offers the choice of displays and extra screens.
    xvfb = std::make_unique<XvfbServer>(3840, 1080, true);
    if (!xvfb->ok()) TESSALY_SKIP_WITHOUT(xvfb->error());
    client = std::make_unique<XEventClient>(xvfb->display());
    ASSERT_TRUE(client->ok());
    recording = std::make_unique<RecordingFactory>(*systemPeers);
    rig = std::make_unique<SupportHostRig>(nullptr, xvfb->display(), nullptr, recording.get());
    if (!rig->server.ok()) TESSALY_SKIP_WITHOUT(rig->server.error());
    usedSecret(SupportHostRig::password);
    rig->onMain([&] {
      rig->host->setOnConsent([this](std::function<void(bool)> reply) {
        std::lock_guard<std::mutex> lock(mutex);
        ++consentAsked;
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
    homeVariable.reset();
    if (HasFailure())
      for (const auto& e : log.entries()) std::fprintf(stderr, "host: %s\n", e.line.c_str());
  }

  void join(ViewerHarness& page) {
    page.fill("#code", SupportHostRig::code);
    page.fill("#password", SupportHostRig::password);
    page.click("#connect");
  }

  std::function<void(bool)> takeConsent() {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (consentReply) return std::exchange(consentReply, nullptr);
      }
      if (std::chrono::steady_clock::now() >= deadline) return nullptr;
      std::this_thread::sleep_for(20ms);
    }
  }

  // Sends one raw frame from the page; answers whether it went out.
  bool raw(const std::string& label, const std::string& data, bool binary = false) {
    return viewer->call("raw", json::Value::array({label, binary ? latin1(data) : data, binary})) == json::Value(true);
  }

  size_t framesAtHost(const std::string& label) {
    auto channel = recording->channel(label);
    return channel ? channel->frames().size() : 0;
  }

  // Waits until the host's channels hold `want` frames each, then until the
  // host's main queue, where they go next, has passed them.
  bool hostHas(const std::map<std::string, size_t>& want) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (const auto& [label, count] : want) {
      while (framesAtHost(label) < count) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
      }
    }
    rig->onMain([] {});
    return true;
  }

  std::vector<std::string> chatsSoFar() {
    std::lock_guard<std::mutex> lock(mutex);
    return chats;
  }

  static int kind(json::Value report, const std::string& t) { return report["kinds"].value(t, 0); }

  LogCapture log;
  TempFolder home;
  std::unique_ptr<ScopedVariable> homeVariable;
  std::unique_ptr<XvfbServer> xvfb;
  std::unique_ptr<XEventClient> client;
  std::shared_ptr<PeerConnectionFactory> systemPeers = makeSystemPeerConnectionFactory();
  std::unique_ptr<RecordingFactory> recording;
  std::unique_ptr<SupportHostRig> rig;
  std::unique_ptr<ViewerHarness> viewer;
  std::mutex mutex;
  int consentAsked = 0;
  std::function<void(bool)> consentReply;
  std::vector<std::string> chats;
};

TEST_F(HostileViewerE2E, AGuestsForbiddenMalformedAndFloodedFramesChangeNothingAndTheNextViewerStillJoins) {
  viewer = std::make_unique<ViewerHarness>(e2eDir, rig->pageUrl());
  ASSERT_TRUE(viewer->ok()) << viewer->error();
  join(*viewer);
  auto report = viewer->waitFor([](json::Value& r) {
    return r.value("state", "") == "approval" && r["channels"].value("control", "") == "open" &&
           r["channels"].value("pointer", "") == "open" && r["channels"].value("file", "") == "open";
  });
  ASSERT_EQ(report.value("state", ""), "approval") << report.dump();
  auto reply = takeConsent();
  ASSERT_TRUE(reply) << "the person at the computer was not asked";

  // While the person at the computer decides: input, commands, a login with
  // the right password and a pairing are all dropped, and nobody is let in.
  const std::vector<std::string> early = {
      R"({"t":"key","code":"KeyB","down":true})",
      R"({"t":"key","code":"KeyB","down":false})",
      R"({"t":"chat","text":"before"})",
      R"({"t":"display","id":0})",
      R"({"t":"login","password":"731946"})",
      R"({"t":"pair","name":"intruder"})",
      R"({"t":"blackscreen","down":true})",
  };
  const size_t controlBefore = framesAtHost("control");
  for (const auto& m : early) ASSERT_TRUE(raw("control", m)) << m;
  ASSERT_TRUE(raw("pointer", R"({"t":"move","x":0.01,"y":0.01})"));
  ASSERT_TRUE(raw("file", FileFrame::make(1, FileFrame::Kind::data, "early"), true));
  ASSERT_TRUE(hostHas({{"control", controlBefore + early.size()}, {"pointer", 1}, {"file", 1}}));
  EXPECT_NE(rig->onMain([&] { return rig->host->status(); }), HostStatus::active());
  EXPECT_FALSE(log.contains("signed in"));
  report = viewer->report();
  EXPECT_EQ(report["hello"], json::Value()) << report.dump();

  reply(true);
  report = viewer->waitFor([](json::Value& r) {
    return r.value("state", "") == "connected" && r.value("decodedFrames", 0) > 0 && !r["roster"].is_null();
  });
  ASSERT_EQ(report.value("state", ""), "connected") << report.dump();
  const int64_t shown = report["hello"].value("display", int64_t(-1));
  // The first input the computer sees is the page's own, after the consent.
  std::vector<std::string> seen;
  viewer->mouse("#screen", "down", 0.5, 0.5);
  viewer->mouse("#screen", "up", 0.5, 0.5);
  viewer->key("press", "KeyA");
  auto key = nextEvent(*client, "key-down ", seen);
  ASSERT_TRUE(key) << joined(seen);
  EXPECT_EQ(*key, "key-down a") << joined(seen);
  for (const auto& e : seen) {
    auto [x, y] = pointOf(e);
    EXPECT_FALSE(std::abs(x - 19) <= 4 && std::abs(y - 11) <= 4) << "the early move arrived: " << e;
  }

  // Signed in as a guest: what a guest may not use, displays that do not
  // exist, and frames that do not decode, on every channel.
  const json::Value before = viewer->report();
  const std::vector<std::string> hostile = {
      // A guest's forbidden commands.
      R"({"t":"power","text":"restart"})",
      R"({"t":"unlock","text":"hunter2"})",
      R"({"t":"blackscreen","down":true,"text":"all"})",
      R"({"t":"ctl-invite","on":true})",
      R"({"t":"clip","text":"taken"})",
      R"({"t":"printers"})",
      R"({"t":"file-list","path":"/"})",
      R"({"t":"file-list","path":"../../etc"})",
      R"({"t":"file-get","path":"/etc/passwd","tid":7})",
      R"({"t":"file-op","op":"delete","path":"../outside"})",
      R"({"t":"file-start","tid":9,"name":"../../evil.txt","size":3})",
      // Displays that do not exist.
      R"({"t":"display","id":99999})",
      R"({"t":"display","id":-1})",
      R"({"t":"display","id":4294967296})",
      R"({"t":"display","id":9223372036854775807})",
      R"({"t":"focus","id":99999})",
      R"({"t":"screens","ids":[99999,-1,4294967296,4294967295]})",
      // Frames that do not decode, or decode to nothing anybody does.
      "", "{", "null", "[]", "42", "\"t\"", R"({"t":5})", R"({"t":null})",
      R"({"t":"display","id":"1"})", R"({"t":"display","id":1.5})", R"({"t":"screens","ids":"all"})",
      R"({"t":"screens","ids":[1e30]})", R"({"t":"chat","text":null})", R"({"t":"key","code":"KeyC","down":"yes"})",
      R"({"t":"move","x":1e400,"y":0})", R"({"t":"btn","x":0.5,"y":0.5,"b":9,"down":true})",
      R"({"t":"login","password":"731946"})", R"({"t":"pair","name":"after"})",
      R"({"t":"chat","text":"\ud800"})", R"({"t":"draw","pts":[1,2,3],"w":-1e308})",
      std::string(65000, '['),
      "{\"t\":\"chat\",\"text\":\"" + std::string(ChatMessage::maxBytes + 1, 'x') + "\"}",
      std::string(65536, 'x'),
  };
  for (const auto& m : hostile) EXPECT_TRUE(raw("control", m)) << m.substr(0, 80);
  EXPECT_TRUE(raw("control", R"({"t":"chat","text":"binary"})", true));
  EXPECT_TRUE(raw("control", garbage(3000, 1), true));
  for (const auto& m : {std::string("{"), std::string(R"({"t":"move","x":"a","y":0})"), std::string(40000, 'x')})
    EXPECT_TRUE(raw("pointer", m));
  EXPECT_TRUE(raw("pointer", garbage(500, 2), true));
  EXPECT_TRUE(raw("audio", R"({"t":"audio","down":true})"));
  EXPECT_TRUE(raw("audio", garbage(3840, 3), true));
  EXPECT_TRUE(raw("file", R"({"t":"file-start","tid":9,"name":"x","size":1})"));
  EXPECT_TRUE(raw("file", FileFrame::make(9, FileFrame::Kind::data, "abc"), true));
  EXPECT_TRUE(raw("file", FileFrame::make(9, FileFrame::Kind::end, ""), true));
  EXPECT_TRUE(raw("file", garbage(65536, 4), true));
  // Then a chat, which a guest may send, and an empty "screens": the host
  // handles control frames in order, so once both are answered everything
  // above has been through.
  EXPECT_TRUE(raw("control", R"({"t":"chat","text":"probe"})"));
  EXPECT_TRUE(raw("control", R"({"t":"screens","ids":[]})"));
  report = viewer->waitFor([&](json::Value& r) { return kind(r, "screens") >= kind(before, "screens") + 2; });
  EXPECT_GE(kind(report, "screens"), kind(before, "screens") + 2) << report.dump();
  EXPECT_TRUE(rig->waitOnMain([&] { return !chatsSoFar().empty(); }));
  EXPECT_EQ(chatsSoFar(), std::vector<std::string>{"probe"});
  // Nothing but the answers to "screens" and the host's own reports came back.
  const std::set<std::string> benign{"screens", "pointer-shape", "pointer-video", "quality-info", "capture", "lock"};
  for (const auto& item : report["kinds"].items()) {
    if (benign.count(item.key())) continue;
    EXPECT_EQ(item.value(), before["kinds"].value(item.key(), 0)) << "the host answered " << item.key();
  }
  EXPECT_EQ(report["slots"], json::Value::array()) << report.dump();
  EXPECT_EQ(report["hello"].value("display", int64_t(-1)), shown);
  EXPECT_EQ(report.value("state", ""), "connected") << report.dump();
  EXPECT_FALSE(fs::exists(home.path() / "Downloads")) << "a guest's upload was stored";
  EXPECT_FALSE(log.contains("a new device was paired"));

  // A flood: 64 KiB control frames as fast as the channel takes them, of
  // kinds that cost the host work (chat too long to show, kinds nobody
  // knows, screens, nesting, pointer moves, strokes), then the same probes.
  const size_t big = 65000;
  std::string points = "[";
  while (points.size() < big - 80) points += "0.25,0.5,";
  points += "0.5]";
  const json::Value frames = json::Value::array({
      "{\"t\":\"chat\",\"text\":\"" + std::string(big - 22, 'c') + "\"}",
      padded(R"("t":"zz-unknown")", big),
      padded(R"("t":"screens","ids":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17])", big),
      std::string(big, '['),
      padded(R"("t":"move","x":0.5,"y":0.5)", big),
      R"({"t":"draw","sid":1,"color":"#ff0000","w":4,"pts":)" + points + "}",
  });
  const int floodCount = 240;
  const size_t controlAtFlood = framesAtHost("control");
  const int64_t decodedAtFlood = viewer->report().value("decodedFrames", int64_t(0));
  const auto floodStart = std::chrono::steady_clock::now();
  const json::Value flood = viewer->call("flood", json::Value::array({"control", frames, floodCount, false}));
  ASSERT_EQ(flood.value("sent", 0), floodCount) << flood.dump();
  ASSERT_TRUE(hostHas({{"control", controlAtFlood + floodCount}}));
  const double floodSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - floodStart).count();
  std::printf("flood: %d frames, %.1f MB in %.2f s at the host (the page sent them in %lld ms)\n", floodCount,
              flood.value("bytes", 0.0) / 1e6, floodSeconds, static_cast<long long>(flood.value("ms", 0)));
  const json::Value afterFlood = viewer->report();
  EXPECT_TRUE(raw("control", R"({"t":"draw-clear"})"));
  EXPECT_TRUE(raw("control", R"({"t":"chat","text":"after the flood"})"));
  EXPECT_TRUE(raw("control", R"({"t":"screens","ids":[]})"));
  report = viewer->waitFor([&](json::Value& r) {
    return kind(r, "screens") > kind(afterFlood, "screens") && r.value("decodedFrames", int64_t(0)) > decodedAtFlood + 10;
  });
  EXPECT_GT(kind(report, "screens"), kind(afterFlood, "screens")) << report.dump();
  EXPECT_GT(report.value("decodedFrames", int64_t(0)), decodedAtFlood + 10) << "the picture stopped";
  EXPECT_TRUE(rig->waitOnMain([&] { return chatsSoFar().size() == 2; }));
  EXPECT_EQ(chatsSoFar(), (std::vector<std::string>{"probe", "after the flood"}));
  EXPECT_EQ(rig->onMain([&] { return rig->host->status(); }), HostStatus::active());
  EXPECT_EQ(report.value("state", ""), "connected") << report.dump();

  // The hostile page leaves; an honest one joins and sees the screen.
  viewer->click("#leave");
  ASSERT_TRUE(rig->waitOnMain([&] { return rig->host->status() == HostStatus::waiting(); }));
  viewer = std::make_unique<ViewerHarness>(e2eDir, rig->pageUrl());
  ASSERT_TRUE(viewer->ok()) << viewer->error();
  join(*viewer);
  reply = takeConsent();
  ASSERT_TRUE(reply) << "the person at the computer was not asked about the second viewer";
  reply(true);
  report = viewer->waitFor([](json::Value& r) {
    return r.value("state", "") == "connected" && r.value("decodedFrames", 0) > 2;
  });
  EXPECT_EQ(report.value("state", ""), "connected") << report.dump();
  EXPECT_GT(report.value("decodedFrames", 0), 2) << report.dump();
  EXPECT_EQ(report.value("videoWidth", 0), 1920);
  // Nothing typed but the page's own "a".
  for (auto e = client->next(0ms); e; e = client->next(0ms)) EXPECT_EQ(e->rfind("key-down", 0), std::string::npos) << *e;
  EXPECT_EQ(consentAsked, 2);
}

}  // namespace
