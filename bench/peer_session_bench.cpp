// Prints what a viewer costs the host: the time from asking for an offer to
// the first picture shown in the test viewer (headless Chromium), the host's
// CPU time per second of 1920x1080 video at 30 pictures per second, and how
// long a picture takes through each stage: from its capture time to the
// video sender (the session's feeder queue), then from entering the video
// branch to leaving the encoder (conversion, scaling and x264).
// A program that prints figures; it decides nothing.
//
//   bench_peer_session_bench [rounds=5] [seconds=10]

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <thread>

#include "TessalyCore/Support/AsioDispatcher.h"
#include "TessalyCore/WebRTC/PeerSession.h"
#include "e2e/RecordingPeerConnection.h"
#include "e2e/ViewerHarness.h"
#include "TessalyLinux/XlibThreads.h"

using namespace tessaly;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const std::filesystem::path e2eDir = std::filesystem::path(__FILE__).parent_path().parent_path() / "tests" / "e2e";

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Pictures made ahead of time, so that making them costs nothing while
// measuring: a bar moving over a gradient, 30 positions.
std::vector<PixelBufferRef> makePictures() {
  std::vector<PixelBufferRef> out;
  for (int i = 0; i < 30; ++i) {
    auto b = PixelBuffer::allocate(1920, 1080);
    for (int y = 0; y < 1080; ++y) {
      uint8_t* row = b->row(y);
      for (int x = 0; x < 1920; ++x) {
        const bool bar = x >= i * 64 && x < i * 64 + 120;
        row[4 * x] = bar ? 250 : static_cast<uint8_t>(x / 8);
        row[4 * x + 1] = bar ? 250 : static_cast<uint8_t>(y / 5);
        row[4 * x + 2] = bar ? 30 : static_cast<uint8_t>((x + y) / 12);
      }
    }
    out.push_back(b);
  }
  return out;
}

// Pushes the pictures at 30 per second until stopped; with `stamped`, each
// as a buffer of its own over the same pixels, carrying its capture time.
class Feeder {
 public:
  Feeder(std::shared_ptr<PeerSession> s, const std::vector<PixelBufferRef>& pictures, bool stamped = false)
      : session_(std::move(s)) {
    thread_ = std::thread([this, &pictures, stamped] {
      auto next = Clock::now();
      for (size_t i = 0; !stop_; ++i) {
        PixelBufferRef picture = pictures[i % pictures.size()];
        if (stamped) {
          picture = PixelBuffer::wrap(picture->data(), picture->width(), picture->height(), picture->stride(),
                                      picture->format(), [held = picture] {});
          picture->setCaptureTime(Clock::now());
        }
        session_->push(picture, Clock::now().time_since_epoch().count());
        next += std::chrono::microseconds(33333);
        std::this_thread::sleep_until(next);
      }
    });
  }
  ~Feeder() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::shared_ptr<PeerSession> session_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Relays the page's answer and candidates to the session until stopped.
class Pump {
 public:
  Pump(test::ViewerHarness& h, std::shared_ptr<PeerSession> s) {
    thread_ = std::thread([this, &h, s] {
      while (!stop_) {
        for (const auto& m : h.receiveForHost(200)) {
          auto message = json::fromValue<SignalMessage>(m);
          if (message.t == "answer" && message.sdp) s->setRemoteAnswer(*message.sdp, [](auto) {});
          if (message.t == "ice") s->addRemoteCandidate(message);
        }
      }
    });
  }
  ~Pump() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

int64_t framesDecoded(const json::Value& report) {
  int64_t n = 0;
  for (auto& [mid, t] : report["tracks"].items()) {
    if (t.contains("framesDecoded")) n += t["framesDecoded"].get<int64_t>();
  }
  return n;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Pictures encoded and the seconds spent reaching the encoder's output, over
// the video streams of the last statistics report.
std::pair<int64_t, double> encoded(const std::vector<StatsEntry>& report) {
  int64_t frames = 0;
  double seconds = 0;
  for (const auto& e : report) {
    if (e.type != "outbound-rtp") continue;
    frames += e.values.value("framesEncoded", int64_t{0});
    seconds += e.values.value("totalEncodeTime", 0.0);
  }
  return {frames, seconds};
}

// Asks the session for its statistics and waits for them.
void refreshStats(PeerSession& session) {
  std::promise<void> done;
  session.videoSendStats([&](auto) { done.set_value(); });
  done.get_future().wait();
}

}  // namespace

int main(int argc, char** argv) {
  tessaly::x11::initThreads();  // before any Xlib call: the backends open connections on threads of their own
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
  if (auto why = test::ViewerHarness::unavailableReason(e2eDir)) {
    std::printf("peer session benchmark skipped: %s\n", why->c_str());
    return 0;
  }
  auto system = makeSystemPeerConnectionFactory();
  system->warmUp();
  test::RecordingFactory factory(*system);
  test::ViewerHarness viewer(e2eDir);
  if (!viewer.ok()) {
    std::printf("the test viewer did not start: %s\n", viewer.error().c_str());
    return 1;
  }
  AsioDispatcher dispatcher;
  const auto pictures = makePictures();

  // Offer to first shown picture, over several sessions in a row.
  std::vector<double> firstFrameMs;
  std::shared_ptr<PeerSession> session;
  for (int round = 0; round < rounds; ++round) {
    if (session) session->close();
    PeerSession::Handlers handlers;
    handlers.iceCandidate = [&viewer](const SignalMessage& m) { viewer.sendToPage(json::toValue(m)); };
    session = PeerSession::create(dispatcher, factory, {}, dispatcher.main(), std::move(handlers));
    if (!session) {
      std::printf("no peer connection\n");
      return 1;
    }
    session->setVideoEnabled(true);
    Feeder feeder(session, pictures);
    Pump pump(viewer, session);
    const auto asked = Clock::now();
    std::promise<Expected<std::string>> offered;
    session->createOffer([&](Expected<std::string> offer) { offered.set_value(std::move(offer)); });
    auto sdp = offered.get_future().get();
    if (!sdp) {
      std::printf("no offer\n");
      return 1;
    }
    const double offerMs = std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
    const json::Value previousOffer = viewer.report()["offerAt"];
    viewer.sendToPage({{"t", "offer"}, {"sdp", *sdp}});
    json::Value report;
    auto shown = [&] { return report["offerAt"] != previousOffer && report["firstFrameAt"].is_number(); };
    const auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline) {
      report = viewer.report();
      if (shown()) break;
      std::this_thread::sleep_for(20ms);
    }
    if (!shown()) {
      std::printf("round %d: no picture within 20 s: %s\n", round + 1, report.dump().c_str());
      return 1;
    }
    const double pageMs = report["firstFrameAt"].get<double>() - report["offerAt"].get<double>();
    firstFrameMs.push_back(offerMs + pageMs);
    std::printf("round %d: offer made in %.0f ms, first picture %.0f ms after the page got it: %.0f ms\n", round + 1,
                offerMs, pageMs, offerMs + pageMs);
  }
  std::printf("offer to first shown picture: median %.0f ms over %d sessions\n", median(firstFrameMs), rounds);

  // CPU per second of 1080p30 video on the last session, once it runs.
  {
    Feeder feeder(session, pictures);
    Pump pump(viewer, session);
    std::this_thread::sleep_for(2s);
    const int64_t framesBefore = framesDecoded(viewer.report());
    const double cpuBefore = cpuSeconds();
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = cpuSeconds() - cpuBefore;
    const int64_t frames = framesDecoded(viewer.report()) - framesBefore;
    std::printf("1920x1080 at 30 pictures/s for %.1f s: host CPU %.0f ms per second of video (%.0f%% of one core); "
                "the browser decoded %.1f pictures/s; estimated link %.1f Mbit/s\n",
                wall, 1000.0 * cpu / wall, 100.0 * cpu / wall, static_cast<double>(frames) / wall,
                session->estimatedBitrate().value_or(0) / 1e6);
  }

  // Each stage of a picture's way, on the same session.
  {
    Pump pump(viewer, session);
    refreshStats(*session);
    const auto [framesBefore, secondsBefore] = encoded(factory.lastStats());
    const size_t handedBefore = factory.sender("screen")->handOffMs().size();
    {
      Feeder feeder(session, pictures, true);
      std::this_thread::sleep_for(std::chrono::seconds(seconds));
    }
    refreshStats(*session);
    const auto [framesAfter, secondsAfter] = encoded(factory.lastStats());
    auto handOff = factory.sender("screen")->handOffMs();
    handOff.erase(handOff.begin(), handOff.begin() + static_cast<std::ptrdiff_t>(handedBefore));
    const int64_t frames = framesAfter - framesBefore;
    std::printf("per picture: capture to the video sender p50 %.2f ms, p95 %.2f ms (%zu pictures); "
                "into the branch to out of the encoder %.1f ms on average (%lld pictures)\n",
                percentile(handOff, 0.5), percentile(handOff, 0.95), handOff.size(),
                frames > 0 ? 1000.0 * (secondsAfter - secondsBefore) / static_cast<double>(frames) : 0.0,
                static_cast<long long>(frames));
  }
  session->close();
  return 0;
}
