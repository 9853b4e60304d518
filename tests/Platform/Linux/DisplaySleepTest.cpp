// Display sleep over a fake DPMS: what it switches, in which order, and
// that a desktop's own setting comes back. (Xvfb has no DPMS.)
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "TessalyLinux/DisplaySleep.h"
#include "TestSupport/FakeDpms.h"

using namespace tessaly;
using namespace tessaly::test;

namespace {

using Level = DpmsControl::Level;
using Server = DpmsServer;

DisplaySleep over(Server& server) { return DisplaySleep(FakeDpms::openOn(server)); }

using Changes = std::vector<std::string>;

}  // namespace

TEST(DisplaySleep, ADesktopWithDpmsOffGetsItOffAgain) {
  Server server;  // as after `xset -dpms`
  auto sleep = over(server);
  EXPECT_TRUE(sleep.sleep());
  EXPECT_TRUE(server.enabled);
  EXPECT_EQ(server.level, Level::off);
  // Asleep again while asleep: still only this sleep's change to undo.
  EXPECT_TRUE(sleep.sleep());
  EXPECT_EQ(server.changes, (Changes{"enable", "force off", "force off"}));

  sleep.restore();
  EXPECT_FALSE(server.enabled);
  EXPECT_EQ(server.level, Level::on);
  EXPECT_EQ(server.changes.back(), "disable");

  // Nothing left to give back: the server is not even asked.
  const int asked = server.connections;
  sleep.restore();
  EXPECT_EQ(server.connections, asked);
  EXPECT_EQ(server.changes.size(), 4u);
}

TEST(DisplaySleep, ADesktopWithDpmsOnKeepsIt) {
  Server server;
  server.enabled = true;
  auto sleep = over(server);
  EXPECT_TRUE(sleep.sleep());
  sleep.restore();
  EXPECT_TRUE(server.enabled);
  EXPECT_EQ(server.changes, Changes{"force off"});
  EXPECT_EQ(server.connections, 1);
}

TEST(DisplaySleep, WithoutDpmsOrServerNothingSleepsAndNothingChanges) {
  Server none;
  none.capable = false;
  auto noDpms = over(none);
  EXPECT_FALSE(noDpms.sleep());
  noDpms.restore();
  EXPECT_TRUE(none.changes.empty());

  Server gone;
  gone.reachable = false;
  auto noServer = over(gone);
  EXPECT_FALSE(noServer.sleep());
  noServer.restore();
  EXPECT_TRUE(gone.changes.empty());
}

TEST(DisplaySleep, ARestoreThatFindsNoServerTriesAgainLater) {
  Server server;
  auto sleep = over(server);
  ASSERT_TRUE(sleep.sleep());
  server.reachable = false;
  sleep.restore();
  EXPECT_TRUE(server.enabled);
  server.reachable = true;
  sleep.restore();
  EXPECT_FALSE(server.enabled);
}
