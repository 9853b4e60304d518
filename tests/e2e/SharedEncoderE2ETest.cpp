// Two viewers of one screen in two headless Chromiums: their sessions share
// one encoder, a viewer that changes its quality mode leaves it and both
// keep decoding, and the end of one session leaves the other's stream going.
// A still screen's repeats, written without encoding, decode in the page.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "E2EChecks.h"
#include "TessalyLinux/H264EncoderGroup.h"
#include "TessalyCore/Support/AsioDispatcher.h"
#include "TessalyCore/WebRTC/FrameSinks.h"
#include "TessalyCore/WebRTC/PeerSession.h"
#include "TestSupport/RequiredEnvironment.h"
#include "ViewerHarness.h"

using namespace tessaly;
using namespace tessaly::test;
using namespace std::chrono_literals;

namespace {

// A solid picture of one colour (BGRx), so that what the page shows can be
// compared with what was sent.
PixelBufferRef solid(int width, int height, uint32_t rgb) {
  auto b = PixelBuffer::allocate(width, height);
  for (int y = 0; y < height; ++y) {
    uint8_t* row = b->row(y);
    for (int x = 0; x < width; ++x) {
      row[4 * x + 0] = rgb & 0xFF;
      row[4 * x + 1] = (rgb >> 8) & 0xFF;
      row[4 * x + 2] = (rgb >> 16) & 0xFF;
    }
  }
  return b;
}

// One viewer: its page and its session, signalling relayed until it goes.
class Viewer {
 public:
  Viewer(Dispatcher& dispatcher, PeerConnectionFactory& factory, Executor& owner) : harness_(e2eDir) {
    if (!harness_.ok()) return;
    PeerSession::Handlers handlers;
    handlers.iceCandidate = [this](const SignalMessage& m) { harness_.sendToPage(json::toValue(m)); };
    session = PeerSession::create(dispatcher, factory, {}, owner, std::move(handlers));
    if (!session) return;
    std::promise<Expected<std::string>> offered;
    session->createOffer([&](Expected<std::string> offer) { offered.set_value(std::move(offer)); });
    auto sdp = offered.get_future().get();
    if (!sdp) return;
    harness_.sendToPage({{"t", "offer"}, {"sdp", *sdp}});
    pump_ = std::thread([this] {
      while (!stop_) {
        for (const auto& m : harness_.receiveForHost(300)) {
          auto message = json::fromValue<SignalMessage>(m);
          if (message.t == "answer" && message.sdp) {
            session->setRemoteAnswer(*message.sdp, [](Expected<void>) {});
          } else if (message.t == "ice") {
            session->addRemoteCandidate(message);
          }
        }
      }
    });
    session->setVideoEnabled(true);
  }
  ~Viewer() {
    stop_ = true;
    if (pump_.joinable()) pump_.join();
    if (session) session->close();
  }
  bool ok() const { return harness_.ok() && session && pump_.joinable(); }

  // The page's only video track.
  json::Value track() {
    const json::Value report = harness_.report();
    const auto& tracks = report["tracks"];
    if (!tracks.is_object() || tracks.empty()) return json::Value::object();
    return tracks.begin().value();
  }
  int64_t decoded() { return figure("framesDecoded"); }
  // Key frames the page asked for.
  int64_t keyFrameRequests() { return figure("pliCount"); }
  int64_t figure(const char* name) {
    const auto t = track();
    return t.contains(name) ? t[name].get<int64_t>() : 0;
  }
  // Whether the page decodes more pictures from now on and shows `rgb`.
  bool shows(uint32_t rgb) {
    const int64_t before = decoded();
    return eventually([&] {
      const auto t = track();
      return t.contains("framesDecoded") && t["framesDecoded"].get<int64_t>() > before + 5 && near(t["centre"], rgb);
    });
  }

  std::shared_ptr<PeerSession> session;

 private:
  ViewerHarness harness_;
  std::thread pump_;
  std::atomic<bool> stop_{false};
};

// Captured pictures at about 30 a second to every registered session.
class Screen {
 public:
  explicit Screen(FrameSinks& sinks) : sinks_(sinks) {
    thread_ = std::thread([this] {
      auto next = std::chrono::steady_clock::now();
      for (int frame = 0; !stop_; ++frame) {
        // Each a new picture: a shade that moves a little.
        const uint32_t rgb = colour_.load() + static_cast<uint32_t>(frame % 2);
        if (!still_) sinks_.push(solid(640, 360, rgb), std::chrono::steady_clock::now().time_since_epoch().count());
        next += 33ms;
        std::this_thread::sleep_until(next);
      }
    });
  }
  ~Screen() {
    stop_ = true;
    thread_.join();
  }
  void paint(uint32_t rgb) {
    colour_ = rgb;
    still_ = false;
  }
  // No new picture until the next paint: the sessions repeat the last.
  void holdStill() { still_ = true; }

 private:
  FrameSinks& sinks_;
  std::atomic<uint32_t> colour_{0x2060C0};
  std::atomic<bool> stop_{false};
  std::atomic<bool> still_{false};
  std::thread thread_;
};

// The pages' sessions on one dispatcher and peer-connection factory, fed
// through one set of frame sinks.
class SharedEncoderE2E : public testing::Test {
 protected:
  void SetUp() override {
    if (auto why = ViewerHarness::unavailableReason(e2eDir)) TESSALY_SKIP_WITHOUT(*why);
    factory = makeSystemPeerConnectionFactory();
    factory->warmUp();
  }
  AsioDispatcher dispatcher{4};
  std::shared_ptr<PeerConnectionFactory> factory;
  FrameSinks sinks;
};

TEST_F(SharedEncoderE2E, TwoViewersShareOneEncoderUntilOneChangesItsModeAndEitherOutlivesTheOther) {
  auto first = std::make_unique<Viewer>(dispatcher, *factory, dispatcher.main());
  auto second = std::make_unique<Viewer>(dispatcher, *factory, dispatcher.main());
  ASSERT_TRUE(first->ok() && second->ok());
  sinks.add(first->session);
  sinks.add(second->session);
  Screen screen(sinks);

  // Both pages decode the screen; one encoder makes their stream.
  EXPECT_TRUE(first->shows(0x2060C0));
  EXPECT_TRUE(second->shows(0x2060C0));
  EXPECT_EQ(H264EncoderGroup::running(), 1);

  // The second viewer asks for the fast mode: 20 pictures a second and a
  // lower ceiling are its own, so it gets an encoder of its own, and both
  // go on decoding what the screen shows.
  second->session->setQuality(QualityMode::fast, 360);
  EXPECT_TRUE(eventually([] { return H264EncoderGroup::running() == 2; }));
  screen.paint(0xC04020);
  EXPECT_TRUE(first->shows(0xC04020));
  EXPECT_TRUE(second->shows(0xC04020));

  // Back in the first viewer's mode it shares again.
  second->session->setQuality(QualityMode::automatic, 360);
  EXPECT_TRUE(eventually([] { return H264EncoderGroup::running() == 1; }));
  screen.paint(0x30A040);
  EXPECT_TRUE(first->shows(0x30A040));
  EXPECT_TRUE(second->shows(0x30A040));

  // The first viewer, whose pictures fed the encoder, goes: the second
  // keeps its stream.
  sinks.remove(first->session);
  first.reset();
  screen.paint(0xE0E040);
  EXPECT_TRUE(second->shows(0xE0E040));
  EXPECT_EQ(H264EncoderGroup::running(), 1);
  sinks.removeAll();
}

TEST_F(SharedEncoderE2E, AStillScreensRepeatsAreWrittenWithoutEncodingAndThePageDecodesEachAndTheNextChange) {
  Viewer viewer(dispatcher, *factory, dispatcher.main());
  ASSERT_TRUE(viewer.ok());
  sinks.add(viewer.session);
  Screen screen(sinks);
  ASSERT_TRUE(viewer.shows(0x2060C0));

  // The screen stands still: once the encoder has nothing left to improve,
  // the half-second repeats are written without it, and the page decodes
  // every one without asking for a key frame.
  for (uint32_t colour : {0xC04020u, 0x30A040u}) {
    screen.holdStill();
    const uint64_t before = H264EncoderGroup::repeatsWithoutEncoding();
    const int64_t decodedBefore = viewer.decoded();
    const int64_t requests = viewer.keyFrameRequests();
    ASSERT_TRUE(eventually([&] { return H264EncoderGroup::repeatsWithoutEncoding() >= before + 4; }));
    const auto repeated = static_cast<int64_t>(H264EncoderGroup::repeatsWithoutEncoding() - before);
    EXPECT_TRUE(eventually([&] { return viewer.decoded() >= decodedBefore + repeated; }));
    // The next change shows at once, predicted from the repeated picture.
    screen.paint(colour);
    EXPECT_TRUE(viewer.shows(colour));
    EXPECT_EQ(viewer.keyFrameRequests(), requests);
  }
  sinks.removeAll();
}

}  // namespace
