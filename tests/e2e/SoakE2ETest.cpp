// Many viewers in a row against one running support host: by turns one that
// leaves as soon as it is let in; one with a wrong password; one that leaves
// while the person at the computer is asked (whose late "yes" then changes
// nothing); one that leaves mid-stream, with the screen and the sound coming;
// and one that writes its session record and never answers the offer.
// Every fifth wrong password locks the temporary password: the next right
// one is refused until the person at the computer makes a new password.
// Afterwards the host waits for the next viewer, no session record is left
// in the database, no peer connection's pipeline is left, and the process's
// open files, threads and resident memory are within a margin of what they
// were after the first 10 joins.
//
// TESSALY_SOAK_JOINS sets the number of joins (default 15: the short form
// the test command runs); tests/e2e/soak.sh runs 200.
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "SupportHostRig.h"
#include "E2EChecks.h"
#include "TessalyLinux/AllocatorArenas.h"
#include "TestSupport/HostInside.h"
#include "TestSupport/LogAudit.h"
#include "TestSupport/LogCapture.h"
#include "TestSupport/RequiredEnvironment.h"
#include "TessalyLinux/PeerConnectionGStreamer.h"
#include "TessalyCore/Support/WallClock.h"
#include "TestSupport/XvfbServer.h"
#include "ViewerHarness.h"

using namespace tessaly;
using namespace tessaly::test;
using namespace std::chrono_literals;

namespace {

// The allocator set up as the support application's main sets it up, before
// any thread (for every test of this binary).
[[maybe_unused]] const bool allocatorLikeTheApplication = (limitAllocatorArenas(), true);

struct Usage {
  long fds = 0;
  long threads = 0;
  long rssKiB = 0;
  long heapKiB = 0;  // the heap in use (malloc's own figure)
  int pipelines = 0;  // peer connection pipelines not finalised
  std::map<std::string, int> fdKinds;  // "socket", "pipe", "anon_inode:[eventfd]", a file's path
};

Usage usage() {
  Usage u;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++u.fds;
    std::error_code ec;
    std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (auto colon = target.find(":["); colon != std::string::npos && target.rfind("anon_inode", 0) != 0)
      target = target.substr(0, colon);
    ++u.fdKinds[target];
  }
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++u.threads;
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  u.rssKiB = resident * (sysconf(_SC_PAGESIZE) / 1024);
  const struct mallinfo2 heap = mallinfo2();
  u.heapKiB = static_cast<long>((heap.uordblks + heap.hblkhd) / 1024);
  u.pipelines = PeerConnectionFactoryGStreamer::livePipelines();
  return u;
}

enum class Kind { letIn, wrongPassword, leftDuringConsent, leftMidStream, neverAnswered };
const char* name(Kind k) {
  switch (k) {
    case Kind::letIn: return "let in, left at once";
    case Kind::wrongPassword: return "wrong password";
    case Kind::leftDuringConsent: return "left during consent";
    case Kind::leftMidStream: return "left mid-stream";
    case Kind::neverAnswered: return "never answered";
  }
  return "?";
}

class SoakE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = ViewerHarness::unavailableReason(e2eDir)) TESSALY_SKIP_WITHOUT(*why);
    xvfb = std::make_unique<XvfbServer>(1280, 720);
    if (!xvfb->ok()) TESSALY_SKIP_WITHOUT(xvfb->error());
    rig = std::make_unique<SupportHostRig>(nullptr, xvfb->display());
    if (!rig->server.ok()) TESSALY_SKIP_WITHOUT(rig->server.error());
    usedSecret(SupportHostRig::password);
    rig->onMain([&] {
      rig->host->setOnConsent([this](std::function<void(bool)> reply) {
        if (!holdConsent) return reply(true);
        std::lock_guard<std::mutex> lock(mutex);
        heldReply = std::move(reply);
      });
    });
    ASSERT_TRUE(rig->start()) << "the host did not open its share";
    page = std::make_unique<ViewerHarness>(e2eDir, rig->pageUrl());
    ASSERT_TRUE(page->ok()) << page->error();
  }

  void TearDown() override {
    page.reset();
    rig.reset();
    if (HasFailure()) {
      auto entries = log.entries();
      const size_t from = entries.size() > 200 ? entries.size() - 200 : 0;
      for (size_t i = from; i < entries.size(); ++i) std::fprintf(stderr, "host: %s\n", entries[i].line.c_str());
    }
  }

  int sessionsEnded() const {
    int n = 0;
    // "new viewer" ends the idle session that waits for the next one.
    for (const auto& e : log.entries())
      n += e.line.rfind("session ended: ", 0) == 0 && e.line != "session ended: new viewer";
    return n;
  }
  // Waits until the host has ended `count` sessions in all and waits again.
  bool hostDoneWith(int count) {
    return rig->waitOnMain([&] { return sessionsEnded() >= count && rig->host->status() == HostStatus::waiting(); },
                           30s);
  }

  std::string password() { return rig->onMain([&] { return rig->host->tempPassword().value; }); }

  void type(const std::string& password) {
    page->fill("#code", SupportHostRig::code);
    page->fill("#password", password);
    page->click("#connect");
  }

  static bool over(json::Value r) {
    const std::string s = r.value("state", "");
    return s == "ended" || s == "failed" || s == "idle";
  }

  // One join of kind `k`; answers what went wrong, or nothing.
  std::optional<std::string> join(Kind k, int ended) {
    json::Value r;
    switch (k) {
      case Kind::letIn:
        type(password());
        r = page->waitFor([](json::Value& r) { return r.value("state", "") == "connected" || over(r); });
        if (r.value("state", "") != "connected") return "not let in: " + r.dump();
        page->click("#leave");
        break;
      case Kind::leftMidStream:
        type(password());
        r = page->waitFor([](json::Value& r) {
          return (r.value("state", "") == "connected" && r.value("decodedFrames", 0) > 2) || over(r);
        });
        if (r.value("state", "") != "connected") return "not let in: " + r.dump();
        page->click("#sound");
        page->mouse("#screen", "move", 0.3, 0.6);
        page->click("#leave");
        break;
      case Kind::wrongPassword: {
        std::string wrong = password();
        wrong[0] = wrong[0] == '9' ? '0' : static_cast<char>(wrong[0] + 1);
        type(wrong);
        r = page->waitFor(over);
        if (r["notices"] != json::Value::array({"auth-failed"})) return "not refused: " + r.dump();
        break;
      }
      case Kind::leftDuringConsent: {
        holdConsent = true;
        type(password());
        r = page->waitFor([](json::Value& r) { return r.value("state", "") == "approval" || over(r); });
        if (r.value("state", "") != "approval") return "not asked: " + r.dump();
        page->click("#leave");
        if (!hostDoneWith(ended + 1)) return "the host did not end the session";
        std::function<void(bool)> late;
        {
          std::lock_guard<std::mutex> lock(mutex);
          late = std::exchange(heldReply, nullptr);
        }
        holdConsent = false;
        if (!late) return "the person at the computer was not asked";
        // The person says yes after the viewer left: nothing happens.
        late(true);
        rig->onMain([] {});
        if (rig->onMain([&] { return rig->host->status(); }) != HostStatus::waiting()) return "a late yes let someone in";
        break;
      }
      case Kind::neverAnswered: {
        auto account = rig->server.signUp();
        usedSecret(account.idToken);
        const json::Value record{{"viewer", {{"createdAt", {{".sv", "timestamp"}}}, {"provider", "anonymous"}}}};
        auto reply = rig->server.request(
            "POST", std::string("/shareSessions/") + SupportHostRig::code + ".json?auth=" + account.idToken,
            json::dump(record));
        if (reply.status != 200) return "could not write the session record: " + reply.body;
        break;
      }
    }
    if (!hostDoneWith(ended + 1)) return "the host did not end the session";
    if (k != Kind::neverAnswered && !over(page->waitFor(over))) return "the page did not end";
    return std::nullopt;
  }

  LogCapture log;
  std::unique_ptr<XvfbServer> xvfb;
  std::unique_ptr<SupportHostRig> rig;
  std::unique_ptr<ViewerHarness> page;
  std::atomic<bool> holdConsent{false};
  std::mutex mutex;
  std::function<void(bool)> heldReply;
};

TEST_F(SoakE2E, ViewersComeAndGoAndTheHostKeepsNothing) {
  const char* wanted = std::getenv("TESSALY_SOAK_JOINS");
  const int joins = std::max(wanted ? std::atoi(wanted) : 15, 11);
  const Kind kinds[] = {Kind::letIn, Kind::wrongPassword, Kind::leftDuringConsent, Kind::leftMidStream,
                        Kind::neverAnswered};
  std::map<Kind, int> counts;
  std::map<Kind, double> seconds;
  Usage base;
  int done = 0, wrong = 0, lockouts = 0;
  const auto start = std::chrono::steady_clock::now();
  // One join of kind `k`, counted; after every fifth wrong password, the lock.
  auto step = [&](Kind k) {
    const int ended = sessionsEnded();
    const auto t0 = std::chrono::steady_clock::now();
    auto fault = join(k, ended);
    ASSERT_FALSE(fault) << "join " << done + 1 << " (" << name(k) << "): " << *fault;
    ++done;
    seconds[k] += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ++counts[k];
    if (k != Kind::wrongPassword || ++wrong % 5 != 0) return;
    // The fifth wrong password locks the temporary password for 900 s: the
    // right one is refused, until a new password ends the lock.
    const auto now = [] { return Date::now(SystemWallClock::shared()); };
    const double lock = rig->onMain([&] { return rig->host->tempPassword().lockRemaining(now()); });
    EXPECT_GT(lock, 890) << "after wrong password " << wrong;
    const int endedNow = sessionsEnded();
    type(password());
    auto r = page->waitFor(over);
    EXPECT_EQ(r["notices"], json::Value::array({"guest-closed"})) << r.dump();
    EXPECT_EQ(r["challenge"], json::Value()) << r.dump();
    ASSERT_TRUE(hostDoneWith(endedNow + 1));
    rig->onMain([&] { rig->host->refreshTempPassword(); });
    usedSecret(password());
    EXPECT_EQ(rig->onMain([&] { return rig->host->tempPassword().lockRemaining(now()); }), 0);
    ++lockouts;
  };
  for (int i = 0; i < joins; ++i) {
    ASSERT_NO_FATAL_FAILURE(step(kinds[i % 5]));
    if (i + 1 == 10) base = usage();
  }
  // A short run meets the lock too.
  while (lockouts == 0) ASSERT_NO_FATAL_FAILURE(step(Kind::wrongPassword));
  const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The last peer connections close behind the host's back: what is left
  // open is counted once that is over (or after 30 s).
  const auto within = [&](const Usage& u) {
    return u.pipelines == 0 && u.fds <= base.fds + 8 && u.threads <= base.threads + 8 &&
           u.rssKiB <= base.rssKiB + base.rssKiB / 4 + 32 * 1024;
  };
  Usage end = usage();
  const auto settleStart = std::chrono::steady_clock::now();
  while (!within(end) && std::chrono::steady_clock::now() - settleStart < 30s) {
    std::this_thread::sleep_for(200ms);
    end = usage();
  }
  const double settled = std::chrono::duration<double>(std::chrono::steady_clock::now() - settleStart).count();
  std::printf("soak: %d joins in %.0f s, and %d more refused during a lock-out\n", done, total, lockouts);
  for (const auto& [k, n] : counts) std::printf("  %-20s %4d, %.1f s each\n", name(k), n, seconds[k] / n);
  const auto line = [](const char* when, const Usage& u) {
    std::printf("  %-15s %ld fds, %ld threads, %ld KiB resident, %ld KiB heap in use, %d pipelines\n", when, u.fds,
                u.threads, u.rssKiB, u.heapKiB, u.pipelines);
  };
  line("after 10 joins:", base);
  line("at the end:", end);
  std::printf("  (the end counted %.1f s after the last join)\n", settled);

  EXPECT_EQ(rig->onMain([&] { return rig->host->status(); }), HostStatus::waiting());
  EXPECT_TRUE(rig->waitOnMain([&] { return !inside(*rig->host).capturer().isCapturing(); }));
  // Refused viewers' records go 3 s after the refusal, one after the other.
  const std::string sessions = std::string("shareSessions/") + SupportHostRig::code;
  EXPECT_TRUE(rig->waitOnMain([&] { return rig->server.tree(sessions).is_null(); }, 30s))
      << rig->server.tree(sessions).dump();
  for (const auto& [kind, n] : end.fdKinds)
    if (n != base.fdKinds[kind]) std::printf("  open %s: %d, after 10 joins %d\n", kind.c_str(), n, base.fdKinds[kind]);
  // A connection that stayed would hold about 8 sockets, 3 event descriptors
  // and its ICE agent's thread.
  EXPECT_EQ(end.pipelines, 0);
  EXPECT_LE(end.fds, base.fds + 8);
  EXPECT_LE(end.threads, base.threads + 8);
  EXPECT_LE(end.rssKiB, base.rssKiB + base.rssKiB / 4 + 32 * 1024);
}

}  // namespace
