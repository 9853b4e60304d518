// The whiteboard's overlay on a real X server with two monitors: strokes
// show in the captured picture of the monitor they belong to, fade by
// thinning out, let clicks through, and go when hidden.
#include <gtest/gtest.h>
#include "TestSupport/Colours.h"

#include <memory>

#include "TessalyLinux/DisplayImageSourceX11.h"
#include "TessalyLinux/DisplayServerX11.h"
#include "TessalyLinux/EventPosterX11.h"
#include "TessalyLinux/StrokeOverlayX11.h"
#include "TestSupport/FakeCapturePlatform.h"
#include "TestSupport/RequiredEnvironment.h"
#include "TestSupport/XvfbServer.h"
#include "XEventClient.h"

namespace tessaly {
namespace {

using test::pixelAt;
using namespace ::tessaly::test::colours;

class StrokeOverlayX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server.ok()) TESSALY_SKIP_WITHOUT("no private X server: " + server.error());
    client = std::make_unique<test::XEventClient>(server.display());
    ASSERT_TRUE(client->ok());
    overlay = StrokeOverlayX11::open(server.display());
    ASSERT_TRUE(overlay);
    auto displays = DisplayServerX11(server.display()).activeDisplays();
    ASSERT_EQ(displays.size(), 2u);
    right = displays[1].id;
  }

  // The right monitor's picture as the capture takes it.
  uint32_t rightPixel(int x, int y) {
    auto picture = images.createImage(right);
    return picture ? pixelAt(*picture, x, y) & 0xffffff : 0xdeadbeef;
  }

  test::XvfbServer server{3840, 1080, true};
  std::unique_ptr<test::XEventClient> client;
  std::shared_ptr<StrokeOverlayX11> overlay;
  DisplayImageSourceX11 images{server.display()};
  uint32_t right = 0;
};

TEST_F(StrokeOverlayX11Test, AStrokeShowsInTheCaptureAndClicksPassThrough) {
  EXPECT_EQ(rightPixel(960, 540), black);
  overlay->show(right, {{{{0.25, 0.5}, {0.75, 0.5}}, green, 12, 1}, {{{0.1, 0.1}}, green, 20, 1}});
  ASSERT_NE(overlay->window(), 0u);
  EXPECT_EQ(rightPixel(960, 540), green);   // on the line
  EXPECT_EQ(rightPixel(960, 530), black);   // beside it
  EXPECT_EQ(rightPixel(192, 108), green);   // the dot of a single point
  EXPECT_EQ(rightPixel(192 + 12, 108), black);

  // A click on the stroke reaches the window below.
  auto poster = EventPosterX11::open(server.display());
  ASSERT_TRUE(poster);
  poster->post(InputEvent::mouse(InputEventType::leftMouseDown, {1920 + 960, 540}, 0));
  poster->post(InputEvent::mouse(InputEventType::leftMouseUp, {1920 + 960, 540}, 0));
  std::optional<std::string> event;
  do {
    event = client->next();
  } while (event && event->rfind("move", 0) == 0);
  EXPECT_EQ(event.value_or("nothing"), "press 1 at 2880,540");

  overlay->hide();
  EXPECT_EQ(overlay->window(), 0u);
  EXPECT_EQ(rightPixel(960, 540), black);
}

TEST_F(StrokeOverlayX11Test, AHalfFadedStrokeShowsHalfItsPixels) {
  overlay->show(right, {{{{0.25, 0.5}, {0.75, 0.5}}, green, 24, 0.5}});
  ASSERT_NE(overlay->window(), 0u);
  auto picture = images.createImage(right);
  ASSERT_TRUE(picture);
  int lit = 0, all = 0;
  for (int y = 536; y < 544; ++y) {
    for (int x = 900; x < 1020; ++x, ++all) lit += (pixelAt(*picture, x, y) & 0xffffff) == green;
  }
  EXPECT_EQ(lit * 2, all);
}

}  // namespace
}  // namespace tessaly
