// The statistics operations of PeerSession.

#include <atomic>

#include "TessalyCore/Support/Log.h"
#include "TessalyCore/WebRTC/PeerSession.h"

namespace tessaly {

void PeerSession::withRawStats(std::function<void(std::vector<LinkLog::RawStat>)> done) {
  if (isClosed() || !pc_) return;
  std::weak_ptr<PeerSession> weak = weak_from_this();
  Executor& owner = owner_;
  pc_->getStats([weak, &owner, done = std::move(done)](std::vector<StatsEntry> report) mutable {
    // Never work on the implementation's thread: hop to the owner's queue.
    deliver(weak, owner, [report = std::move(report), done = std::move(done)](PeerSession& s) {
      done(PeerStats::rawStats(report, {s.linkBitrate(), static_cast<double>(s.dataSent_.load()),
                                        static_cast<double>(s.bytesReceived())}));
    });
  });
}

void PeerSession::videoSendStats(std::function<void(std::optional<VideoSendStats>)> completion) {
  withRawStats([completion = std::move(completion)](std::vector<LinkLog::RawStat> stats) {
    completion(PeerStats::videoSendStats(stats));
  });
}

void PeerSession::availableBitrate(std::function<void(std::optional<double>)> completion) {
  withRawStats([completion = std::move(completion)](std::vector<LinkLog::RawStat> stats) {
    completion(PeerStats::availableBitrate(stats));
  });
}

void PeerSession::linkSnapshot(std::function<void(LinkLog::Snapshot)> completion) {
  withRawStats([completion = std::move(completion)](std::vector<LinkLog::RawStat> stats) {
    completion(LinkLog::Snapshot(stats));
  });
}

void PeerSession::startDebugStats() {
  std::weak_ptr<PeerSession> weak = weak_from_this();
  std::lock_guard lock(feederMutex_);
  if (closed_) return;
  debugTimer_.cancel();
  debugTimer_ = queue_->every(std::chrono::seconds(2), [weak] {
    auto self = weak.lock();
    if (!self) return;
    self->withRawStats([](std::vector<LinkLog::RawStat> stats) {
      for (const auto& line : PeerStats::debugLines(stats)) Log::info(line);
    });
  });
}

void PeerSession::startRTCLogging(PeerConnectionFactory& factory) {
  // The factory forwards once and ignores later calls.
  factory.forwardLog([](const std::string& message) {
    if (auto line = PeerStats::rtcLine(message)) Log::info(*line);
  });
}

}  // namespace tessaly
