#pragma once
// A mac host whose primary viewer has signed in as the owner through the
// real session steps, over fake channels, capture and WebRTC, in virtual
// time; the test plays further viewers joining it as watchers: their joins,
// answers (owner or watch code), channels and frames.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HostController/PeerChannelMessages.h"
#include "HostController/WatcherReadings.h"
#include "HostController/ViewerSessionFixture.h"
#include "TessalyCore/Protocol/Json.h"
#include "TestSupport/HostInside.h"

namespace tessaly::test {

class WatcherFixture : public ViewerSessionFixture {
 protected:
  WatcherFixture() { capture.streams->setAutoColor(1, 0x203040); }

  // A started mac host (home relay and Firebase) whose input trust follows
  // `trusted`.
  std::shared_ptr<HostController> trustAwareMacHost() {
    auto p = platform();
    p.inputTrusted = [this] { return trusted; };
    host = HostController::make(p, macId, "wss://home.example/ws", std::nullopt, firebaseConfig(), pairing, nullptr);
    observe(*host);
    bringUp(*host, relays.back());
    bringUp(*host, firebases.back());
    return host;
  }

  // The primary viewer ("p1" unless named) signs in as the owner (or as a
  // guest with the temporary password).
  void primaryIn(bool guest = false, const std::string& session = "p1") {
    if (!host) trustAwareMacHost();
    if (guest) host->setTempAccess(TempAccess(true));
    join(fb(), session, guest ? std::optional<std::string>("anonymous") : std::optional<std::string>("google.com"));
    auto offer = lastOffer(fb());
    ASSERT_TRUE(offer);
    play(fb(), guest ? guestAnswer(*offer, host->tempPassword().value, macId)
                     : answer(*offer, "owner", std::nullopt, macId));
    primary = webrtc.record;
    openControl();
    dispatcher.runUntilIdle();
    ASSERT_TRUE(inside(*host).viewer().gate.value());
    ASSERT_EQ(inside(*host).viewer().controllerToken.value(), ControlHolder::primary());
  }

  // A further viewer joins; its peer's record when one was made.
  std::shared_ptr<FakePeerRecord> joinWatcher(const std::string& session,
                                              std::optional<std::string> provider = std::string("anonymous"),
                                              std::optional<std::string> email = std::nullopt) {
    const int before = webrtc.made;
    SignalMessage joined("viewer-joined");
    joined.session = session;
    joined.provider = std::move(provider);
    joined.email = std::move(email);
    play(fb(), joined);
    if (webrtc.made == before) return nullptr;
    records[session] = webrtc.record;
    return webrtc.record;
  }

  // The last offer sent to `session`.
  std::optional<SignalMessage> offerTo(const std::string& session) {
    std::optional<SignalMessage> found;
    for (const auto& m : fb().sent)
      if (m.t == "offer" && m.session == session) found = m;
    return found;
  }

  // The watcher's answer: as the owner, or with `code` as the watch code.
  SignalMessage ownerAnswer(const std::string& session) { return answer(*offerTo(session), "owner", std::nullopt, macId); }
  SignalMessage codeAnswer(const std::string& session, const std::string& code) {
    return guestAnswer(*offerTo(session), code, macId);
  }

  void openWatcherControl(const std::string& session) {
    auto& r = records.at(session);
    for (const char* label : {"control", "pointer"}) r->channel(label)->setState(DataChannelState::open);
    dispatcher.runUntilIdle();
  }

  // Joins, answers as the owner and opens its channels.
  void watcherIn(const std::string& session, std::optional<std::string> email = std::nullopt) {
    ASSERT_TRUE(joinWatcher(session, std::string("google.com"), std::move(email)));
    play(fb(), ownerAnswer(session));
    openWatcherControl(session);
    ASSERT_TRUE(watcher(session) && watcher(session)->gate.load()) << session;
  }

  std::shared_ptr<Watcher> watcher(const std::string& session) {
    auto it = inside(*host).watchers().find(session);
    return it == inside(*host).watchers().end() ? nullptr : it->second;
  }

  // A frame from a viewer on one of its data channels.
  void frame(const std::shared_ptr<FakePeerRecord>& record, const std::string& text,
             const std::string& label = "control") {
    record->channel(label)->receive(text, false);
    dispatcher.runUntilIdle();
  }


  // What went to `session` through the Firebase channel (WatcherReadings.h).
  std::vector<std::string> saidTo(const std::string& session) const { return test::saidTo(firebases.back()->sent, session); }
  std::string lastWatcherEnd() const { return test::lastWatcherEnd(log); }

  bool trusted = true;
  std::shared_ptr<FakePeerRecord> primary;
  std::map<std::string, std::shared_ptr<FakePeerRecord>> records;
};

}  // namespace tessaly::test
