#pragma once
// A scripted WebRTC implementation for tests of the peer session and of its
// owners: records what the session asks of it (tracks, channels, frames,
// sender parameters, descriptions, candidates) and lets the test play the
// implementation's side (candidates, state changes, channel frames, stats).
// Completions are called at once, on the caller's thread.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "TessalyCore/Platform/PeerConnection.h"

namespace tessaly::test {

class FakeVideoSender final : public VideoSender {
 public:
  struct Frame {
    PixelBufferRef picture;
    int64_t timestampNs;
  };
  FakeVideoSender(std::string trackId, std::string streamId) : trackId(std::move(trackId)), streamId(std::move(streamId)) {
    params.encodings.resize(1);
  }

  const std::string trackId;
  const std::string streamId;

  std::optional<std::string> mid() const override;
  void setEnabled(bool enabled) override;
  void pushFrame(const PixelBufferRef& picture, int64_t timestampNs) override;
  std::vector<std::string> codecs() const override;
  bool setCodecPreferences(const std::vector<std::string>& names) override;
  RtpSendParameters parameters() const override;
  bool setParameters(const RtpSendParameters& parameters) override;
  void setTargetBitrate(int64_t bps) override;

  // Test side.
  std::vector<Frame> frames() const;
  bool enabled() const;
  std::optional<std::vector<std::string>> preferences() const;
  RtpSendParameters lastParameters() const;
  int parameterWrites() const;
  std::vector<int64_t> targets() const;
  void setMid(std::optional<std::string> mid);
  void setCodecs(std::vector<std::string> codecs);
  void refusePreferences(bool refuse);
  // Called (outside the sender's lock) each time the parameters are read.
  void setOnParametersRead(std::function<void()> hook);

 private:
  mutable std::mutex mutex_;
  std::function<void()> onParametersRead_;
  std::optional<std::string> mid_;
  bool enabled_ = true;
  std::vector<Frame> frames_;
  std::vector<std::string> codecs_{"H264", "rtx"};
  std::optional<std::vector<std::string>> preferences_;
  bool refusePreferences_ = false;
  RtpSendParameters params;
  int parameterWrites_ = 0;
  std::vector<int64_t> targets_;
};

class FakeDataChannel final : public DataChannel {
 public:
  struct Sent {
    std::string bytes;
    bool binary;
    bool operator==(const Sent&) const = default;
  };
  FakeDataChannel(std::string label, DataChannelOptions options) : options(options), label_(std::move(label)) {}

  const DataChannelOptions options;

  const std::string& label() const override { return label_; }
  DataChannelState state() const override;
  uint64_t bufferedAmount() const override;
  bool send(std::span<const uint8_t> bytes, bool binary) override;
  void close() override;
  void setObserver(std::weak_ptr<DataChannelObserver> observer) override;

  // Test side: changes the state and tells the observer; delivers a frame.
  void setState(DataChannelState state);
  void receive(const std::string& bytes, bool binary);
  void setBufferedAmount(uint64_t amount);
  std::vector<Sent> sent() const;
  bool closed() const;
  bool hasObserver() const;

 private:
  std::shared_ptr<DataChannelObserver> observer() const;
  std::string label_;
  mutable std::mutex mutex_;
  DataChannelState state_ = DataChannelState::connecting;
  uint64_t buffered_ = 0;
  std::vector<Sent> sent_;
  bool closed_ = false;
  std::weak_ptr<DataChannelObserver> observer_;
};

// What a fake connection did; outlives the connection so that a test can
// look after the session has dropped it.
struct FakePeerRecord {
  std::mutex mutex;
  std::vector<std::shared_ptr<FakeVideoSender>> senders;  // in order of addVideoTrack
  std::vector<std::shared_ptr<FakeDataChannel>> channels;  // in order of creation
  std::vector<std::pair<std::string, std::string>> localDescriptions, remoteDescriptions;  // type, sdp
  struct Candidate {
    std::string candidate;
    int sdpMLineIndex;
    std::optional<std::string> sdpMid;
  };
  std::vector<Candidate> candidates;
  int statsRequests = 0;
  bool closed = false;
  bool destroyed = false;
  bool observerCleared = false;

  std::shared_ptr<FakeVideoSender> sender(const std::string& trackId);
  std::shared_ptr<FakeDataChannel> channel(const std::string& label);
};

class FakePeerConnection final : public PeerConnection {
 public:
  struct Script {
    // Neither: the implementation gave no description and no error.
    std::optional<std::string> offerSdp = std::string("v=0\r\nfake offer\r\n");
    std::optional<std::string> offerError;
    std::optional<std::string> localError;
    std::optional<std::string> remoteError;
    std::set<std::string> refusedChannels;
    bool refuseTracks = false;
    std::vector<std::string> codecs{"H264", "rtx"};  // what each sender offers
    std::vector<StatsEntry> stats;
  };

  FakePeerConnection(std::shared_ptr<FakePeerRecord> record, Script script, PeerConnectionConfig config)
      : config(std::move(config)), record_(std::move(record)), script_(std::move(script)) {}
  ~FakePeerConnection() override;

  const PeerConnectionConfig config;

  void setObserver(std::weak_ptr<PeerConnectionObserver> observer) override;
  std::shared_ptr<VideoSender> addVideoTrack(const std::string& trackId, const std::string& streamId) override;
  std::shared_ptr<DataChannel> createDataChannel(const std::string& label, const DataChannelOptions& options) override;
  void createOffer(std::function<void(Expected<std::string>)> done) override;
  void setLocalDescription(const std::string& type, const std::string& sdp, PeerCompletion done) override;
  void setRemoteDescription(const std::string& type, const std::string& sdp, PeerCompletion done) override;
  void addIceCandidate(const std::string& candidate, int sdpMLineIndex, const std::optional<std::string>& sdpMid) override;
  void getStats(std::function<void(std::vector<StatsEntry>)> done) override;
  void close() override;

  // Test side: play the implementation's events.
  std::shared_ptr<PeerConnectionObserver> observer() const;
  void setStats(std::vector<StatsEntry> stats);
  // While held, statistics requests wait; answerHeldStats() answers them
  // with the statistics of that moment and says how many it answered.
  void holdStats(bool hold);
  size_t answerHeldStats();

 private:
  std::shared_ptr<FakePeerRecord> record_;
  mutable std::mutex mutex_;
  Script script_;
  std::weak_ptr<PeerConnectionObserver> observer_;
  bool holdStats_ = false;
  std::vector<std::function<void(std::vector<StatsEntry>)>> heldStats_;
};

class FakePeerConnectionFactory final : public PeerConnectionFactory {
 public:
  std::unique_ptr<PeerConnection> make(const PeerConnectionConfig& config) override;

  // Applies to the connections made from now on.
  FakePeerConnection::Script script;
  bool refuse = false;

  // The record and the connection most recently made (the connection is
  // owned by the session; valid while the session keeps it).
  std::shared_ptr<FakePeerRecord> record;
  FakePeerConnection* connection = nullptr;
  int made = 0;
};

}  // namespace tessaly::test
