// Prints what the whole host path costs on a changing 1920 x 1080 screen at
// 30 pictures a second (a private Xvfb that a child process repaints): the
// support host (X11 capture, the peer session's encoder, webrtcbin) sending
// to the viewer page in headless Chromium, beside the plain GStreamer
// pipeline a user would otherwise run on the same screen in the same run:
//
//   ximagesrc use-damage=false ! video/x-raw,framerate=30/1 ! videoconvert !
//     x264enc speed-preset=ultrafast tune=zerolatency !
//     video/x-h264,profile=constrained-baseline ! fakesink
//
// (the frame rate pinned so that both take 30 pictures a second; ximagesrc
// alone settles on 25)
// as host CPU seconds per second and their ratio; the same with the screen
// still; how long a picture takes from its capture to leaving the encoder
// (p50, p95); and the time from the host's "viewer-joined" to the first picture
// the page decoded, with consent answered at once (median and p95 over
// several joins). A program that prints figures; it decides nothing.
//
//   bench_host_path_bench [joins=5] [seconds=10]

#include "ProcessCpu.h"
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "TessalyLinux/H264EncoderGroup.h"
#include "TessalyLinux/PeerConnectionGStreamer.h"
#include "TestSupport/HostInside.h"
#include "TestSupport/XvfbServer.h"
#include "e2e/SupportHostRig.h"
#include "e2e/ViewerHarness.h"

// After the host's headers: Xlib defines Status as a macro.
#include "MovingScreen.h"
#include "TessalyLinux/XlibThreads.h"

using namespace tessaly;
using namespace tessaly::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const std::filesystem::path e2eDir = std::filesystem::path(TESSALY_SOURCE_DIR) / "tests" / "e2e";
constexpr int width = 1920;
constexpr int height = 1080;

// Stands between the host and its database client and notes when each
// session's "viewer-joined" came in.
class JoinClock final : public SignalTransport {
 public:
  explicit JoinClock(std::shared_ptr<SignalTransport> inner) : inner_(std::move(inner)) {}

  void setOnState(StateCallback callback) override { inner_->setOnState(std::move(callback)); }
  void setOnMessage(MessageCallback callback) override {
    inner_->setOnMessage([this, callback = std::move(callback)](const SignalMessage& m) {
      if (m.t == "viewer-joined" && m.session) {
        std::lock_guard lock(mutex_);
        joined_[*m.session] = Clock::now();
      }
      if (callback) callback(m);
    });
  }
  void start() override { inner_->start(); }
  void stop() override { inner_->stop(); }
  void send(const SignalMessage& m) override { inner_->send(m); }
  std::optional<std::string> mintViewerToken(const std::string& id) override { return inner_->mintViewerToken(id); }
  void revokeViewerToken(const std::string& token) override { inner_->revokeViewerToken(token); }
  void relayIceServers(std::vector<IceServerConfig> fallback, RelayDone done) override {
    inner_->relayIceServers(std::move(fallback), std::move(done));
  }

  std::optional<Clock::time_point> joinedAt(const std::string& session) {
    std::lock_guard lock(mutex_);
    auto it = joined_.find(session);
    if (it == joined_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::shared_ptr<SignalTransport> inner_;
  std::mutex mutex_;
  std::map<std::string, Clock::time_point> joined_;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// The milliseconds from "viewer-joined" to the page's first decoded
// picture, and to the states the page went through before it (as the
// polling saw them).
struct Join {
  double firstPicture = 0;
  double offer = 0;     // the page has the offer ("answering")
  double verified = 0;  // the page checked the host's challenge
  // By the page's own clock: from the offer to its answer sent (its key
  // derivation and answer), and from then to the host's challenge checked
  // (the host's check of the answer, the connection and the challenge).
  double answering = 0;
  double connecting = 0;
};

// Joins with the page and waits for its first decoded picture.
std::optional<Join> joinAndWatch(ViewerHarness& page, JoinClock& channel) {
  page.fill("#code", SupportHostRig::code);
  page.fill("#password", SupportHostRig::password);
  page.click("#connect");
  const auto deadline = Clock::now() + 30s;
  json::Value report;
  std::optional<Clock::time_point> offered, verified;
  while (Clock::now() < deadline) {
    report = page.report();
    const auto seen = Clock::now();
    const auto state = report.value("state", "");
    if (!offered && (state == "answering" || state == "answered" || state == "verified")) offered = seen;
    if (!verified && state == "verified") verified = seen;
    if (report.value("videoWidth", 0) > 0) {
      auto joined = channel.joinedAt(report.value("session", ""));
      if (!joined) break;
      auto ms = [&](std::optional<Clock::time_point> at) {
        return std::chrono::duration<double, std::milli>(at.value_or(seen) - *joined).count();
      };
      const auto& times = report["times"];
      auto pageMs = [&](const char* from, const char* to) {
        return times.contains(from) && times.contains(to) ? times[to].get<double>() - times[from].get<double>() : 0.0;
      };
      return Join{ms(seen), ms(offered), ms(verified), pageMs("answering", "answerSent"),
                  pageMs("answerSent", "verified")};
    }
    if (state == "ended" || state == "failed") break;
    std::this_thread::sleep_for(5ms);
  }
  std::printf("the page showed no picture: %s\n", report.dump().c_str());
  return std::nullopt;
}

struct Sending {
  int64_t encoded = 0;
  int64_t bytes = 0;
  std::string size;
};

Sending sending(SupportHostRig& rig) {
  std::promise<Sending> p;
  rig.dispatcher.main().post([&] {
    rig.host->sendProgress([&](int64_t, std::optional<PeerSession::VideoSendStats> stats) {
      p.set_value(stats ? Sending{stats->framesEncoded, stats->bytesSent, stats->size} : Sending{});
    });
  });
  return p.get_future().get();
}

struct Figures {
  double cpu = 0;  // CPU seconds per second
  double encodedPerSecond = 0;
  double megabitsPerSecond = 0;
  double repeatsPerSecond = 0;  // of them, repeats written without encoding
  PeerConnectionFactoryGStreamer::CaptureLatencies latencies;
};

// The host's CPU per second over `seconds`, with the viewer connected.
Figures measureHost(SupportHostRig& rig, int seconds) {
  auto& factory = dynamic_cast<PeerConnectionFactoryGStreamer&>(*rig.peerConnections);
  const auto before = sending(rig);
  factory.takeCaptureLatencies();
  const uint64_t repeats0 = H264EncoderGroup::repeatsWithoutEncoding();
  const double cpu0 = selfCpu();
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = selfCpu() - cpu0;
  const uint64_t repeats = H264EncoderGroup::repeatsWithoutEncoding() - repeats0;
  auto latencies = factory.takeCaptureLatencies();
  const auto after = sending(rig);
  return {cpu / wall, static_cast<double>(after.encoded - before.encoded) / wall,
          8e-6 * static_cast<double>(after.bytes - before.bytes) / wall, static_cast<double>(repeats) / wall,
          std::move(latencies)};
}

struct Plain {
  double cpu = 0;  // CPU seconds per second
  double encodedPerSecond = 0;
};

// The plain pipeline's CPU per second over `seconds`, on the same screen,
// and how many pictures a second it encoded (fpsdisplaysink in place of a
// bare fakesink, so that it can tell).
Plain measurePlain(const std::string& display, int seconds) {
  char out[] = "/tmp/host-path-plain.XXXXXX";
  const int outFd = mkstemp(out);
  pid_t gst = fork();
  if (gst == 0) {
    setenv("DISPLAY", display.c_str(), 1);
    dup2(outFd, 1);
    execlp("gst-launch-1.0", "gst-launch-1.0", "-v", "ximagesrc", "use-damage=false", "!",
           "video/x-raw,framerate=30/1", "!", "videoconvert", "!", "x264enc", "speed-preset=ultrafast",
           "tune=zerolatency", "!", "video/x-h264,profile=constrained-baseline", "!", "fpsdisplaysink",
           "text-overlay=false", "video-sink=fakesink", "sync=false", nullptr);
    _exit(127);
  }
  close(outFd);
  std::this_thread::sleep_for(2s);  // past its start
  const double cpu0 = cpuOf(gst);
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = cpuOf(gst) - cpu0;
  stopChild(gst);
  // Its last "average: N" is the rate it kept.
  std::ifstream log(out);
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  unlink(out);
  double rate = 0;
  if (auto at = text.rfind("average: "); at != std::string::npos) rate = std::atof(text.c_str() + at + 9);
  return {cpu / wall, rate};
}

}  // namespace

int main(int argc, char** argv) {
  tessaly::x11::initThreads();  // before any Xlib call: the backends open connections on threads of their own
  const int joins = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
  if (auto why = ViewerHarness::unavailableReason(e2eDir)) {
    std::printf("host_path_bench: %s\n", why->c_str());
    return 0;
  }
  XvfbServer x(width, height);
  if (!x.ok()) {
    std::printf("host_path_bench: %s\n", x.error().c_str());
    return 0;
  }
  setenv("DISPLAY", x.display().c_str(), 1);
  const pid_t painter = startPainter(x.display());

  std::shared_ptr<JoinClock> channel;
  auto rig = std::make_unique<SupportHostRig>([&](std::shared_ptr<SignalTransport> inner) {
    channel = std::make_shared<JoinClock>(std::move(inner));
    return channel;
  });
  if (!rig->server.ok() || !rig->start()) {
    std::printf("host_path_bench: the support host did not come up\n");
    stopChild(painter);
    return 1;
  }
  rig->onMain([&] { rig->host->setOnConsent([](std::function<void(bool)> reply) { reply(true); }); });
  auto page = std::make_unique<ViewerHarness>(e2eDir, rig->pageUrl());
  if (!page->ok()) {
    std::printf("host_path_bench: %s\n", page->error().c_str());
    stopChild(painter);
    return 1;
  }
  auto leave = [&] {
    page->click("#leave");
    rig->waitOnMain([&] { return !inside(*rig->host).viewer().primarySession; });
  };

  // "viewer-joined" to the page's first decoded picture, join after join.
  std::vector<double> firstPicture, offer, verified, answering, connecting;
  for (int i = 0; i < joins; ++i) {
    auto join = joinAndWatch(*page, *channel);
    if (!join) break;
    firstPicture.push_back(join->firstPicture);
    offer.push_back(join->offer);
    verified.push_back(join->verified);
    answering.push_back(join->answering);
    connecting.push_back(join->connecting);
    leave();
  }

  // One viewer watching the changing screen, then the still screen.
  Figures changing, still;
  std::string size;
  if (joinAndWatch(*page, *channel).has_value()) {
    std::this_thread::sleep_for(2s);
    std::fprintf(stderr, "host_path_bench: measuring one viewer, changing screen\n");
    changing = measureHost(*rig, seconds);
    size = sending(*rig).size;
    kill(painter, SIGSTOP);
    std::this_thread::sleep_for(1s);
    std::fprintf(stderr, "host_path_bench: measuring one viewer, still screen\n");
    still = measureHost(*rig, seconds);
    kill(painter, SIGCONT);
    leave();
  }
  page.reset();
  rig.reset();

  // The plain pipeline on the same screen, with the host gone.
  std::fprintf(stderr, "host_path_bench: measuring the plain pipeline\n");
  const Plain plainChanging = measurePlain(x.display(), seconds);
  const double plain = plainChanging.cpu;
  kill(painter, SIGSTOP);
  std::this_thread::sleep_for(1s);
  const Plain plainStill = measurePlain(x.display(), seconds);
  stopChild(painter);

  std::printf("\nscreen %dx%d at 30 pictures/s on %s, %d s per figure; host sends %s\n", width, height,
              x.display().c_str(), seconds, size.c_str());
  // CPU per encoded picture as well: on a busy machine either side may keep
  // fewer than 30 pictures a second.
  auto perPicture = [](double cpu, double rate) { return rate > 0 ? 1000.0 * cpu / rate : 0.0; };
  const double plainPer = perPicture(plain, plainChanging.encodedPerSecond);
  const double hostPer = perPicture(changing.cpu, changing.encodedPerSecond);
  std::printf("%-52s %8s %10s %7s %7s %9s %7s\n", "", "CPU s/s", "encoded/s", "Mbit/s", "ratio", "ms/picture",
              "ratio");
  std::printf("%-52s %8.3f %10.1f %7s %7s %9.1f %7s\n", "plain pipeline (x264enc's 2 Mbit/s), changing screen",
              plain, plainChanging.encodedPerSecond, "2.0", "1.00", plainPer, "1.00");
  std::printf("%-52s %8.3f %10.1f %7.1f %7.2f %9.1f %7.2f\n", "host to the page, changing screen", changing.cpu,
              changing.encodedPerSecond, changing.megabitsPerSecond, plain > 0 ? changing.cpu / plain : 0.0, hostPer,
              plainPer > 0 ? hostPer / plainPer : 0.0);
  std::printf("%-52s %8.3f %10.1f %7s %7s\n", "plain pipeline, still screen", plainStill.cpu,
              plainStill.encodedPerSecond, "2.0", "-");
  std::printf("%-52s %8.3f %10.1f %7.1f %7.3f\n", "host to the page, still screen (ratio to plain changing)",
              still.cpu, still.encodedPerSecond, still.megabitsPerSecond, plain > 0 ? still.cpu / plain : 0.0);
  std::printf("still screen: %.1f pictures/s sent, of them %.1f/s repeats written without encoding\n",
              still.encodedPerSecond, still.repeatsPerSecond);
  const auto& l = changing.latencies;
  std::printf("changing screen, from capture: into the encoder's branch p50 %.1f ms, p95 %.1f ms (%zu pictures); "
              "out of the encoder p50 %.1f ms, p95 %.1f ms (%zu pictures)\n",
              percentile(l.toBranch, 0.5), percentile(l.toBranch, 0.95), l.toBranch.size(),
              percentile(l.toEncoded, 0.5), percentile(l.toEncoded, 0.95), l.toEncoded.size());
  std::printf("\"viewer-joined\" -> first decoded picture in the page: median %.0f ms, p95 %.0f ms (%zu joins);\n"
              "  on the way (medians): the page has the offer %.0f ms, has checked the challenge %.0f ms\n",
              percentile(firstPicture, 0.5), percentile(firstPicture, 0.95), firstPicture.size(),
              percentile(offer, 0.5), percentile(verified, 0.5));
  std::printf("  by the page's clock (medians): offer to answer sent %.0f ms (the key derivation), answer sent to "
              "challenge checked %.0f ms (the host's check, the connection, the challenge)\n",
              percentile(answering, 0.5), percentile(connecting, 0.5));
  return 0;
}
