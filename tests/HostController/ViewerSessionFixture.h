#pragma once
// A host whose viewer sessions run through their real collaborators (start,
// answer check, peer wiring) over fake channels, capture and WebRTC, in
// virtual time. The test plays the viewer: it joins, answers the offer with
// a proof it computes itself, opens the control channel.

#include <string>

#include "HostController/HostFixture.h"
#include "HostController/ViewerProofs.h"
#include "TessalyCore/Capture/CapturePlatform.h"
#include "TessalyCore/Security/AuthProof.h"
#include "TessalyCore/Security/PairingCode.h"
#include "TessalyCore/Security/TempPassword.h"
#include "TessalyCore/WebRTC/SDPTools.h"

namespace tessaly::test {

class ViewerSessionFixture : public HostFixture {
 protected:
  static constexpr const char* supportCode = "555000111";
  static constexpr const char* macId = "123456789";
  static constexpr const char* password = "123456";
  static constexpr const char* viewerNonce = viewer::nonce;

  static std::string offerSdp() { return viewer::offerSdp(); }
  static std::string answerSdp() { return viewer::answerSdp(); }

  ViewerSessionFixture() { webrtc.script.offerSdp = offerSdp(); }

  // A started support host whose Firebase channel is up and answers relay
  // requests at once with nothing.
  std::shared_ptr<HostController> supportHost() {
    host = support(password);
    bringUp(*host, firebases.back());
    return host;
  }

  // A started mac host (home relay and Firebase), both channels up.
  std::shared_ptr<HostController> macHost() {
    host = mac(false, true);
    bringUp(*host, relays.back());
    bringUp(*host, firebases.back());
    return host;
  }

  void bringUp(HostController& h, const std::shared_ptr<FakeSignalTransport>& channel) {
    channel->relayAnswer = std::optional<RelayServers::Result>();
    if (!h.started()) h.start();
    channel->comeUp();
    dispatcher.runUntilIdle();
  }

  // The Firebase channel of the host made last.
  FakeSignalTransport& fb() { return *firebases.back(); }

  // A viewer joins through `channel` and the start runs as far as it can.
  void join(FakeSignalTransport& channel, const std::string& session,
            std::optional<std::string> provider = std::string("anonymous")) {
    SignalMessage joined("viewer-joined");
    joined.session = session;
    joined.provider = std::move(provider);
    channel.play(joined);
    dispatcher.runUntilIdle();
  }

  std::optional<SignalMessage> lastOffer(FakeSignalTransport& channel) {
    auto offers = channel.sentOf("offer");
    if (offers.empty()) return std::nullopt;
    return offers.back();
  }

  // The context both ends compute for the viewer's answer to `offer`.
  AuthProof::Context context(const SignalMessage& offer, AuthProof::Mode mode, const std::string& deviceId,
                             const std::string& credential = "-") {
    return viewer::context(offer, mode, deviceId, credential);
  }
  SignalMessage answer(const SignalMessage& offer, const std::string& mode, const std::optional<Bytes>& key,
                       const std::string& deviceId, const std::optional<std::string>& device = std::nullopt) {
    return viewer::answer(offer, mode, key, deviceId, device);
  }
  SignalMessage guestAnswer(const SignalMessage& offer, const std::string& typed, const std::string& deviceId) {
    return viewer::guestAnswer(offer, typed, deviceId);
  }

  void play(FakeSignalTransport& channel, const SignalMessage& message) {
    channel.play(message);
    dispatcher.runUntilIdle();
  }

  // Opens the primary peer's control channel.
  void openControl() {
    webrtc.record->channel("control")->setState(DataChannelState::open);
    dispatcher.runUntilIdle();
  }

  // The JSON texts the host sent on the primary peer's control channel.
  std::vector<json::Value> controlSent() {
    std::vector<json::Value> out;
    for (const auto& s : webrtc.record->channel("control")->sent())
      if (auto v = json::parse(s.bytes)) out.push_back(*v);
    return out;
  }

  // What went to viewer sessions (announcements to the channel left out):
  // "notice:<code>" and "error:<code>", the type for everything else.
  static std::vector<std::string> said(const FakeSignalTransport& channel) {
    std::vector<std::string> out;
    for (const auto& m : channel.sent) {
      if (!m.session) continue;
      if (m.t == "notice" || m.t == "error")
        out.push_back(m.t + ":" + m.code.value_or(""));
      else
        out.push_back(m.t);
    }
    return out;
  }

  // The last "session ended: " reason logged.
  std::string lastEndReason() const {
    std::string reason;
    for (const auto& e : log.entries())
      if (e.line.rfind("session ended: ", 0) == 0) reason = e.line.substr(15);
    return reason;
  }

  std::shared_ptr<HostController> host;
};

}  // namespace tessaly::test
