// "hello" and the roster across the host's steps: once capture runs the
// primary viewer hears "hello", "capture", the pointer decision and the
// roster, in that order. Their contents are in HelloRosterTest.
#include "HostController/SignedInFixture.h"
#include "TestSupport/HostInside.h"

using namespace tessaly;
using namespace tessaly::test;
using namespace std::chrono_literals;

namespace {

using Words = std::vector<std::string>;

class HostHelloRoster : public SignedInFixture {
 protected:
  // Signs the viewer in and lets capture start; answers its "hello".
  json::Value helloAfterSignIn(bool guest, std::optional<std::string> email = std::nullopt) {
    signIn(guest, std::move(email));
    HostControllerInside(*host).startCapture(viewerSession(), nullptr);
    dispatcher.runUntilIdle();
    auto hellos = sentToViewer("hello");
    return hellos.empty() ? json::Value() : hellos.front();
  }
};

TEST_F(HostHelloRoster, HelloTellsTheDisplaysTheLockAndControlThenCaptureAndPointer) {
  login->locked = true;
  makeHost();
  const auto hello = helloAfterSignIn(true);
  EXPECT_EQ(hello["v"], 1);
  EXPECT_EQ(hello["platform"], "macos");
  EXPECT_EQ(hello["display"], inside(*host).displayID());
  EXPECT_EQ(hello["displays"].size(), 3u) << "two displays and all screens";
  EXPECT_EQ(hello["locked"], true);
  EXPECT_EQ(hello["role"], "admin");
  EXPECT_EQ(hello["control"], true);
  EXPECT_EQ(typesSentToViewer(), (Words{"hello", "capture", "pointer-video", "roster"}));
  EXPECT_EQ(sentToViewer("capture")[0]["mode"], inside(*host).capturer().captureMode());
  EXPECT_EQ(sentToViewer("pointer-video")[0]["on"], inside(*host).pointerInVideo());
}

}  // namespace
