// Prints how long a viewer waits for the host while joining a support host
// through the local database server, over repeated joins of the viewer page
// (headless Chromium): from the host's "viewer-joined" to its "offer" handed
// to the database client (the host's own work: display list, relay list,
// peer connection, offer), from the page's session record to the offer it
// reads back, and from the page's answer to the host's challenge it has
// checked (the password key, DTLS and the control channel). Medians and the
// worst of each. A program that prints figures; it decides nothing.
//
//   bench_viewer_join_bench [joins=10]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "TestSupport/HostInside.h"
#include "e2e/SupportHostRig.h"
#include "e2e/ViewerHarness.h"
#include "TessalyLinux/XlibThreads.h"

using namespace tessaly;
using namespace tessaly::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const std::filesystem::path e2eDir = std::filesystem::path(TESSALY_SOURCE_DIR) / "tests" / "e2e";

// Stands between the host and its database client and notes when each
// session's "viewer-joined" came in and its "offer" went out.
class TimedChannel final : public SignalTransport {
 public:
  explicit TimedChannel(std::shared_ptr<SignalTransport> inner) : inner_(std::move(inner)) {}

  void setOnState(StateCallback callback) override { inner_->setOnState(std::move(callback)); }
  void setOnMessage(MessageCallback callback) override {
    inner_->setOnMessage([this, callback = std::move(callback)](const SignalMessage& m) {
      if (m.t == "viewer-joined" && m.session) note(*m.session).joined = Clock::now();
      if (callback) callback(m);
    });
  }
  void start() override { inner_->start(); }
  void stop() override { inner_->stop(); }
  void send(const SignalMessage& m) override {
    if (m.t == "offer" && m.session) note(*m.session).offer = Clock::now();
    inner_->send(m);
  }
  std::optional<std::string> mintViewerToken(const std::string& id) override { return inner_->mintViewerToken(id); }
  void revokeViewerToken(const std::string& token) override { inner_->revokeViewerToken(token); }
  void relayIceServers(std::vector<IceServerConfig> fallback, RelayDone done) override {
    inner_->relayIceServers(std::move(fallback), std::move(done));
  }

  // Milliseconds from "viewer-joined" to the "offer" of `session`.
  std::optional<double> joinToOffer(const std::string& session) {
    std::lock_guard lock(mutex_);
    auto it = times_.find(session);
    if (it == times_.end() || it->second.joined == Clock::time_point{} || it->second.offer == Clock::time_point{})
      return std::nullopt;
    return std::chrono::duration<double, std::milli>(it->second.offer - it->second.joined).count();
  }

 private:
  struct Times {
    Clock::time_point joined, offer;
  };
  Times& note(const std::string& session) {
    std::lock_guard lock(mutex_);
    return times_[session];
  }
  std::shared_ptr<SignalTransport> inner_;
  std::mutex mutex_;
  std::map<std::string, Times> times_;
};

void print(const char* what, std::vector<double> ms) {
  if (ms.empty()) {
    std::printf("%-58s no figures\n", what);
    return;
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%-58s median %7.1f ms   worst %7.1f ms   (%zu joins)\n", what, ms[ms.size() / 2], ms.back(), ms.size());
}

double number(const json::Value& v) { return v.is_number() ? v.get<double>() : -1; }

}  // namespace

int main(int argc, char** argv) {
  tessaly::x11::initThreads();  // before any Xlib call: the backends open connections on threads of their own
  const int joins = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  if (auto why = ViewerHarness::unavailableReason(e2eDir)) {
    std::printf("viewer_join_bench: %s\n", why->c_str());
    return 0;
  }
  std::shared_ptr<TimedChannel> channel;
  SupportHostRig rig([&](std::shared_ptr<SignalTransport> inner) {
    channel = std::make_shared<TimedChannel>(std::move(inner));
    return channel;
  });
  if (!rig.server.ok() || !rig.start()) {
    std::printf("viewer_join_bench: the support host did not come up\n");
    return 1;
  }
  ViewerHarness page(e2eDir, rig.pageUrl());
  if (!page.ok()) {
    std::printf("viewer_join_bench: %s\n", page.error().c_str());
    return 1;
  }

  std::vector<double> hostOffer, recordToOffer, answerToChallenge;
  for (int i = 0; i < joins; ++i) {
    page.fill("#code", SupportHostRig::code);
    page.fill("#password", SupportHostRig::password);
    page.click("#connect");
    json::Value report;
    const auto deadline = Clock::now() + 30s;
    while (Clock::now() < deadline) {
      report = page.report();
      // Without a consent question the page goes on from "verified" at once.
      const auto state = report.value("state", "");
      if (report["times"].contains("verified") || state == "ended" || state == "failed") break;
      std::this_thread::sleep_for(10ms);
    }
    if (!report["times"].contains("verified")) {
      std::printf("join %d did not get through: %s\n", i + 1, report.dump().c_str());
      break;
    }
    const auto& t = report["times"];
    if (auto ms = channel->joinToOffer(report.value("session", ""))) hostOffer.push_back(*ms);
    recordToOffer.push_back(number(t["answering"]) - number(t["waiting"]));
    answerToChallenge.push_back(number(t["verified"]) - number(t["answerSent"]));
    page.click("#leave");
    rig.waitOnMain([&] { return !inside(*rig.host).viewer().primarySession; });
  }
  print("host: \"viewer-joined\" -> offer handed to the database", hostOffer);
  print("viewer: session record written -> offer read back", recordToOffer);
  print("viewer: answer sent -> host's challenge checked", answerToChallenge);
  return 0;
}
