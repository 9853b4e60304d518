#include <gst/gst.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "TessalyLinux/PeerConnectionGStreamer.h"
#include "TestSupport/RequiredEnvironment.h"

using namespace tessaly;
using namespace std::chrono_literals;

namespace {

// A statistics report webrtcbin gave during a real call with Chromium on
// loopback: two video streams, SSRC 128773082 from sink_0 and 315903421 from
// sink_1, both naming sink_1's codec.
std::vector<StatsEntry> loopbackReport() {
  std::ifstream in(std::string(TESSALY_SOURCE_DIR) + "/tests/WebRTC/fixtures/webrtcbin-loopback-stats.json");
  std::stringstream text;
  text << in.rdbuf();
  std::vector<StatsEntry> out;
  for (const auto& e : json::Value::parse(text.str())) out.push_back({e["id"], e["type"], e["values"]});
  return out;
}

const json::Value& values(const std::vector<StatsEntry>& report, const std::string& id) {
  for (const auto& e : report) {
    if (e.id == id) return e.values;
  }
  static const json::Value none;
  return none;
}

// What `write` printed to standard error.
std::string standardErrorOf(const std::function<void()>& write) {
  std::fflush(stderr);
  FILE* file = std::tmpfile();
  const int saved = dup(STDERR_FILENO);
  dup2(fileno(file), STDERR_FILENO);
  write();
  std::fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::string text;
  std::rewind(file);
  for (int c; (c = std::fgetc(file)) != EOF;) text += static_cast<char>(c);
  std::fclose(file);
  return text;
}

// Keeps the local candidates and tells when gathering is complete.
struct GatheringObserver final : PeerConnectionObserver {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<IceCandidate> candidates;
  bool complete = false;
  void onIceCandidate(const IceCandidate& c) override {
    std::lock_guard lock(mutex);
    candidates.push_back(c);
  }
  void onIceGatheringComplete() override {
    std::lock_guard lock(mutex);
    complete = true;
    changed.notify_all();
  }
  void onIceConnectionState(IceConnectionState) override {}
  void onConnectionState(PeerConnectionState) override {}
};

// Entries of a /proc/self folder ("fd", "task").
long entriesOf(const char* folder) {
  long n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(std::string("/proc/self/") + folder)) ++n;
  return n;
}

}  // namespace

TEST(PeerConnectionGStreamer, IceServerUrlsInWebrtcbinForm) {
  const std::vector<IceServerConfig> servers = {
      {{"stun:stun.example.org:19302", "stun:second.example.org"}, std::nullopt, std::nullopt},
      {{"turn:turn.example.org:3478?transport=udp", "turns:turn.example.org:443?transport=tcp"},
       "user@x", "p:w/d+"},
      {{"turn:open.example.org"}, std::nullopt, std::nullopt},
      {{"https://not-ice", "stun:", "nonsense"}, std::nullopt, std::nullopt},
  };
  auto urls = PeerConnectionFactoryGStreamer::iceUrls(servers);
  EXPECT_EQ(urls.stun, "stun://stun.example.org:19302");
  EXPECT_EQ(urls.turn, (std::vector<std::string>{
                           "turn://user%40x:p%3Aw%2Fd%2B@turn.example.org:3478?transport=udp",
                           "turns://user%40x:p%3Aw%2Fd%2B@turn.example.org:443?transport=tcp",
                           "turn://open.example.org",
                       }));
  EXPECT_TRUE(PeerConnectionFactoryGStreamer::iceUrls({}).turn.empty());
}

TEST(PeerConnectionGStreamer, EncoderFiguresFillWhatWebrtcbinLeavesOutOfEachStream) {
  auto report = loopbackReport();
  const size_t entries = report.size();
  for (auto& e : report) {
    if (e.id == "rtp-outbound-stream-stats_315903421") e.values["framesEncoded"] = 5;  // given: kept
  }
  PeerConnectionFactoryGStreamer::addEncoderFigures(report, {
                                                                {128773082u, 42, 29, 1280, 720, 0.5},
                                                                {315903421u, 7, 3, 0, 0, 0.25},  // not sized yet
                                                                {std::nullopt, 99, 30, 640, 480, 1},  // no SSRC yet
                                                                {12345u, 1, 1, 2, 2, 1},  // no such stream
                                                            });
  ASSERT_EQ(report.size(), entries);
  const auto& first = values(report, "rtp-outbound-stream-stats_128773082");
  EXPECT_EQ(first["framesEncoded"], 42);
  EXPECT_EQ(first["frameWidth"], 1280);
  EXPECT_EQ(first["frameHeight"], 720);
  EXPECT_EQ(first["framesPerSecond"], 29);
  EXPECT_EQ(first["totalEncodeTime"], 0.5);
  EXPECT_EQ(first["encoderImplementation"], "x264");
  EXPECT_EQ(first["codecId"], "codec-stats-sink_0") << "the codec of its own SSRC";
  const auto& second = values(report, "rtp-outbound-stream-stats_315903421");
  EXPECT_EQ(second["framesEncoded"], 5);
  EXPECT_FALSE(second.contains("frameWidth"));
  EXPECT_EQ(second["framesPerSecond"], 3);
  EXPECT_EQ(second["codecId"], "codec-stats-sink_1");
  EXPECT_FALSE(values(report, "rtp-inbound-stream-stats_1").contains("framesEncoded"));
}

// Mended: the media ids of the offer were stored only after webrtcbin had
// been handed it, so candidates it gathered at once could go out without
// their sdpMid.
TEST(PeerConnectionGStreamer, EveryGatheredCandidateCarriesTheMediaIdOfItsLine) {
  auto factory = makeSystemPeerConnectionFactory();
  auto pc = factory->make({});
  if (!pc) TESSALY_SKIP_WITHOUT("GStreamer's webrtcbin is missing");
  auto observer = std::make_shared<GatheringObserver>();
  pc->setObserver(observer);
  ASSERT_NE(pc->addVideoTrack("screen2", "screen2"), nullptr);
  ASSERT_NE(pc->addVideoTrack("screen", "screen"), nullptr);
  ASSERT_NE(pc->createDataChannel("control", {}), nullptr);

  std::promise<Expected<std::string>> offered;
  pc->createOffer([&](Expected<std::string> offer) { offered.set_value(std::move(offer)); });
  auto offer = offered.get_future().get();
  ASSERT_TRUE(offer) << offer.error();
  std::promise<Expected<void>> set;
  pc->setLocalDescription("offer", *offer, [&](Expected<void> r) { set.set_value(r); });
  auto result = set.get_future().get();
  ASSERT_TRUE(result) << result.error();
  std::unique_lock lock(observer->mutex);
  ASSERT_TRUE(observer->changed.wait_for(lock, 30s, [&] { return observer->complete; })) << "gathering never ended";

  std::vector<std::string> mids;
  std::istringstream lines(*offer);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("m=", 0) == 0) mids.emplace_back();
    if (line.rfind("a=mid:", 0) == 0 && !mids.empty()) mids.back() = line.substr(6);
  }
  ASSERT_FALSE(observer->candidates.empty());
  for (const auto& c : observer->candidates) {
    ASSERT_LT(static_cast<size_t>(c.sdpMLineIndex), mids.size()) << c.candidate;
    EXPECT_EQ(c.sdpMid, mids[c.sdpMLineIndex]) << c.candidate;
  }
  lock.unlock();
  pc->close();
}

// Mended: the sink pads' stream ids never reached the offer, so a browser
// gave each track a stream of a made-up name and could not tell the main
// screen from the extras. Each video section names its stream on every SSRC
// line (the sending one and its retransmission), and no two share an SSRC.
TEST(PeerConnectionGStreamer, EachVideoSectionOfTheOfferNamesItsStream) {
  auto factory = makeSystemPeerConnectionFactory();
  auto pc = factory->make({});
  if (!pc) TESSALY_SKIP_WITHOUT("GStreamer's webrtcbin is missing");
  for (const char* id : {"screen2", "screen3", "screen"}) ASSERT_NE(pc->addVideoTrack(id, id), nullptr);
  ASSERT_NE(pc->createDataChannel("control", {}), nullptr);
  std::promise<Expected<std::string>> offered;
  pc->createOffer([&](Expected<std::string> offer) { offered.set_value(std::move(offer)); });
  auto offer = offered.get_future().get();
  ASSERT_TRUE(offer) << offer.error();

  // Per video section: the stream names of its "a=ssrc:<n> msid:<stream> <track>"
  // lines, and its SSRCs.
  std::vector<std::set<std::string>> names;
  std::vector<std::set<std::string>> ssrcs;
  std::istringstream lines(*offer);
  bool video = false;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("m=", 0) == 0) {
      video = line.rfind("m=video ", 0) == 0;
      if (video) names.emplace_back(), ssrcs.emplace_back();
    }
    const auto at = line.find(" msid:");
    if (!video || line.rfind("a=ssrc:", 0) != 0 || at == std::string::npos) continue;
    ssrcs.back().insert(line.substr(7, at - 7));
    const auto name = line.substr(at + 6);
    names.back().insert(name.substr(0, name.find(' ')));
  }
  const std::vector<std::set<std::string>> wanted = {{"screen2"}, {"screen3"}, {"screen"}};
  EXPECT_EQ(names, wanted) << *offer;
  std::set<std::string> all;
  for (const auto& s : ssrcs) {
    EXPECT_FALSE(s.empty()) << *offer;
    for (const auto& ssrc : s) EXPECT_TRUE(all.insert(ssrc).second) << ssrc << " twice in\n" << *offer;
  }
  pc->close();
}

// Mended: forwarding the codec log removed GStreamer's default log function
// for the whole process, so what GST_DEBUG asked of every other part was
// never printed. Once per process: no other test here forwards the log.
TEST(PeerConnectionGStreamer, CodecLogIsForwardedWhileGStreamersOwnOutputCarriesOn) {
  gst_init(nullptr, nullptr);
  // What the process asked for, as GST_DEBUG would: x264enc's warnings, and
  // another part's information.
  gst_debug_set_threshold_for_name("x264enc", GST_LEVEL_WARNING);
  gst_debug_set_threshold_for_name("tessalylogtest", GST_LEVEL_INFO);
  GstDebugCategory* other = _gst_debug_category_new("tessalylogtest", 0, nullptr);

  struct Lines {
    std::mutex mutex;
    std::vector<std::string> lines;
  };
  static auto* forwarded = new Lines;  // the handler stays for the process
  auto factory = makeSystemPeerConnectionFactory();
  factory->forwardLog([](const std::string& line) {
    std::lock_guard lock(forwarded->mutex);
    if (line.find("tessaly-test") != std::string::npos) forwarded->lines.push_back(line);
  });
  GstDebugCategory* x264 = _gst_debug_category_new("x264enc", 0, nullptr);

  const std::string printed = standardErrorOf([&] {
    GST_CAT_LEVEL_LOG(x264, GST_LEVEL_INFO, nullptr, "tessaly-test x264 information");
    GST_CAT_LEVEL_LOG(x264, GST_LEVEL_WARNING, nullptr, "tessaly-test x264 warning");
    GST_CAT_LEVEL_LOG(other, GST_LEVEL_INFO, nullptr, "tessaly-test other information");
  });
  {
    std::lock_guard lock(forwarded->mutex);
    EXPECT_EQ(forwarded->lines, (std::vector<std::string>{"x264enc: tessaly-test x264 information",
                                                          "x264enc: tessaly-test x264 warning"}));
  }
  EXPECT_NE(printed.find("tessaly-test x264 warning"), std::string::npos) << printed;
  EXPECT_NE(printed.find("tessaly-test other information"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("tessaly-test x264 information"), std::string::npos)
      << "raised only for forwarding: " << printed;
}

// Mended: the pipeline's bus handler dropped every message without releasing
// it, and each message holds its source, so no connection's pipeline was ever
// finalised: every viewer who came and went left its ICE agent's thread and
// sockets in the process.
TEST(PeerConnectionGStreamer, ClosedConnectionsLeaveNoPipelineThreadOrSocket) {
  auto factory = makeSystemPeerConnectionFactory();
  // What a viewer's connection goes through before the answer: tracks and
  // channels, the offer as the local description, every candidate gathered.
  auto openAndClose = [&] {
    auto pc = factory->make({});
    if (!pc) return false;
    auto observer = std::make_shared<GatheringObserver>();
    pc->setObserver(observer);
    EXPECT_NE(pc->addVideoTrack("screen", "screen"), nullptr);
    EXPECT_NE(pc->createDataChannel("control", {}), nullptr);
    std::promise<Expected<std::string>> offered;
    pc->createOffer([&](Expected<std::string> offer) { offered.set_value(std::move(offer)); });
    auto offer = offered.get_future().get();
    EXPECT_TRUE(offer) << offer.error();
    if (!offer) return false;
    std::promise<Expected<void>> set;
    pc->setLocalDescription("offer", *offer, [&](Expected<void> r) { set.set_value(r); });
    EXPECT_TRUE(set.get_future().get());
    std::unique_lock lock(observer->mutex);
    EXPECT_TRUE(observer->changed.wait_for(lock, 30s, [&] { return observer->complete; })) << "gathering never ended";
    lock.unlock();
    pc->close();
    return true;
  };
  // The first one loads the plugins and starts what the process keeps.
  if (!openAndClose()) TESSALY_SKIP_WITHOUT("GStreamer's webrtcbin is missing");
  const long fds = entriesOf("fd"), threads = entriesOf("task");
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(openAndClose());

  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (PeerConnectionFactoryGStreamer::livePipelines() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  EXPECT_EQ(PeerConnectionFactoryGStreamer::livePipelines(), 0);
  // Each connection held about 11 descriptors and a thread of its own; idle
  // threads of GLib's pools may come and go.
  EXPECT_LE(entriesOf("fd"), fds);
  EXPECT_LE(entriesOf("task"), threads + 2);
}
