#pragma once
// A peer connection factory that wraps another and records every frame that
// arrives on each data channel before the session sees it (also on "audio",
// which the session does not listen to), counts the frames sent on each,
// lets a test send raw frames of any kind on any channel, and notes how long
// each picture took to reach a video sender.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TessalyCore/Platform/PeerConnection.h"

namespace tessaly::test {

inline uint32_t rollingChecksum(const std::string& bytes) {
  uint32_t s = 0;
  for (unsigned char b : bytes) s = s * 31 + b;
  return s;
}

class RecordingChannel final : public DataChannel,
                               public DataChannelObserver,
                               public std::enable_shared_from_this<RecordingChannel> {
 public:
  struct Frame {
    bool binary;
    size_t size;
    uint32_t checksum;
    std::string head;  // first bytes of a text frame
  };

  explicit RecordingChannel(std::shared_ptr<DataChannel> inner) : inner_(std::move(inner)) {}
  void attach() { inner_->setObserver(weak_from_this()); }

  std::vector<Frame> frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  DataChannel& inner() { return *inner_; }
  // How many frames the channel took to send so far.
  size_t sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }

  const std::string& label() const override { return inner_->label(); }
  DataChannelState state() const override { return inner_->state(); }
  uint64_t bufferedAmount() const override { return inner_->bufferedAmount(); }
  bool send(std::span<const uint8_t> bytes, bool binary) override {
    const bool taken = inner_->send(bytes, binary);
    std::lock_guard lock(mutex_);
    sent_ += taken;
    return taken;
  }
  void close() override { inner_->close(); }
  void setObserver(std::weak_ptr<DataChannelObserver> observer) override {
    std::lock_guard lock(mutex_);
    outer_ = std::move(observer);
  }

  void onStateChange(DataChannelState state) override {
    if (auto o = outer()) o->onStateChange(state);
  }
  void onMessage(std::string bytes, bool binary) override {
    {
      std::lock_guard lock(mutex_);
      frames_.push_back({binary, bytes.size(), rollingChecksum(bytes), binary ? std::string() : bytes.substr(0, 200)});
    }
    if (auto o = outer()) o->onMessage(std::move(bytes), binary);
  }

 private:
  std::shared_ptr<DataChannelObserver> outer() {
    std::lock_guard lock(mutex_);
    return outer_.lock();
  }
  std::shared_ptr<DataChannel> inner_;
  mutable std::mutex mutex_;
  std::weak_ptr<DataChannelObserver> outer_;
  std::vector<Frame> frames_;
  size_t sent_ = 0;
};

// A video sender that notes, for each picture that carries its capture
// time, how long it had been under way when the session handed it on.
class RecordingSender final : public VideoSender {
 public:
  explicit RecordingSender(std::shared_ptr<VideoSender> inner) : inner_(std::move(inner)) {}

  // Milliseconds from capture to the hand-over, one per stamped picture.
  std::vector<double> handOffMs() const {
    std::lock_guard lock(mutex_);
    return handOffMs_;
  }

  std::optional<std::string> mid() const override { return inner_->mid(); }
  void setEnabled(bool enabled) override { inner_->setEnabled(enabled); }
  void pushFrame(const PixelBufferRef& picture, int64_t timestampNs) override {
    if (picture && picture->captureTime() != std::chrono::steady_clock::time_point{}) {
      const auto late = std::chrono::steady_clock::now() - picture->captureTime();
      std::lock_guard lock(mutex_);
      handOffMs_.push_back(std::chrono::duration<double, std::milli>(late).count());
    }
    inner_->pushFrame(picture, timestampNs);
  }
  std::vector<std::string> codecs() const override { return inner_->codecs(); }
  bool setCodecPreferences(const std::vector<std::string>& names) override { return inner_->setCodecPreferences(names); }
  RtpSendParameters parameters() const override { return inner_->parameters(); }
  bool setParameters(const RtpSendParameters& parameters) override { return inner_->setParameters(parameters); }
  void setTargetBitrate(int64_t bps) override { inner_->setTargetBitrate(bps); }

 private:
  std::shared_ptr<VideoSender> inner_;
  mutable std::mutex mutex_;
  std::vector<double> handOffMs_;
};

class RecordingFactory final : public PeerConnectionFactory {
 public:
  explicit RecordingFactory(PeerConnectionFactory& inner) : inner_(inner) {}

  std::unique_ptr<PeerConnection> make(const PeerConnectionConfig& config) override {
    auto pc = inner_.make(config);
    if (!pc) return nullptr;
    return std::make_unique<Connection>(*this, std::move(pc));
  }
  void warmUp() override { inner_.warmUp(); }

  // The last statistics report the connection gave, as the platform gave it.
  std::vector<StatsEntry> lastStats() {
    std::lock_guard lock(mutex_);
    return lastStats_;
  }

  // The sender of track `trackId` of the connection made last.
  std::shared_ptr<RecordingSender> sender(const std::string& trackId) {
    std::lock_guard lock(mutex_);
    auto it = senders_.find(trackId);
    return it == senders_.end() ? nullptr : it->second;
  }

  std::shared_ptr<RecordingChannel> channel(const std::string& label) {
    std::lock_guard lock(mutex_);
    auto it = channels_.find(label);
    return it == channels_.end() ? nullptr : it->second;
  }

 private:
  class Connection final : public PeerConnection {
   public:
    Connection(RecordingFactory& owner, std::unique_ptr<PeerConnection> inner)
        : owner_(owner), inner_(std::move(inner)) {}
    void setObserver(std::weak_ptr<PeerConnectionObserver> o) override { inner_->setObserver(std::move(o)); }
    std::shared_ptr<VideoSender> addVideoTrack(const std::string& t, const std::string& s) override {
      auto sender = inner_->addVideoTrack(t, s);
      if (!sender) return nullptr;
      auto rec = std::make_shared<RecordingSender>(std::move(sender));
      std::lock_guard lock(owner_.mutex_);
      owner_.senders_[t] = rec;
      return rec;
    }
    std::shared_ptr<DataChannel> createDataChannel(const std::string& label, const DataChannelOptions& o) override {
      auto ch = inner_->createDataChannel(label, o);
      if (!ch) return nullptr;
      auto rec = std::make_shared<RecordingChannel>(std::move(ch));
      rec->attach();
      std::lock_guard lock(owner_.mutex_);
      owner_.channels_[label] = rec;
      return rec;
    }
    void createOffer(std::function<void(Expected<std::string>)> d) override {
      inner_->createOffer(std::move(d));
    }
    void setLocalDescription(const std::string& t, const std::string& s, PeerCompletion d) override {
      inner_->setLocalDescription(t, s, std::move(d));
    }
    void setRemoteDescription(const std::string& t, const std::string& s, PeerCompletion d) override {
      inner_->setRemoteDescription(t, s, std::move(d));
    }
    void addIceCandidate(const std::string& c, int i, const std::optional<std::string>& m) override {
      inner_->addIceCandidate(c, i, m);
    }
    void getStats(std::function<void(std::vector<StatsEntry>)> d) override {
      auto& owner = owner_;
      inner_->getStats([&owner, d = std::move(d)](std::vector<StatsEntry> report) {
        {
          std::lock_guard lock(owner.mutex_);
          owner.lastStats_ = report;
        }
        d(std::move(report));
      });
    }
    void close() override { inner_->close(); }

   private:
    RecordingFactory& owner_;
    std::unique_ptr<PeerConnection> inner_;
  };

  PeerConnectionFactory& inner_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<RecordingChannel>> channels_;
  std::map<std::string, std::shared_ptr<RecordingSender>> senders_;
  std::vector<StatsEntry> lastStats_;
};

}  // namespace tessaly::test
