// The signed-in viewer's choices across the host's steps: a quality choice
// reaches the quality report, and ends with its session. Each choice's own
// behaviour is in ViewChoicesTest and PointerInVideoTest.
#include "HostController/SignedInFixture.h"
#include "TestSupport/HostInside.h"

using namespace tessaly;
using namespace tessaly::test;

namespace {

class HostDisplayChoice : public SignedInFixture {};

TEST_F(HostDisplayChoice, AQualityChoiceIsReportedAndEndsWithItsSession) {
  makeHost();
  signIn(true);
  HostControllerInside(*host).setQualityMode(QualityMode::fast);
  EXPECT_EQ(inside(*host).viewer().qualityMode.value(), QualityMode::fast);
  const auto infos = sentToViewer("quality-info");
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0]["mode"], "fast");
  EXPECT_TRUE(inside(*host).capturer().hidesWallpaper()) << "fast leaves the wallpaper out";
  SignalMessage left("peer-left");
  left.session = "s1";
  channel()->play(left);
  EXPECT_EQ(inside(*host).viewer().qualityMode.value(), QualityMode::automatic) << "a session's choice ends with it";
  EXPECT_FALSE(inside(*host).capturer().hidesWallpaper());
}

}  // namespace
