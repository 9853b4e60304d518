// The choice of capture path from the probed facts and the owner's request.
#include "TessalyCore/Capture/CapturePath.h"

#include <gtest/gtest.h>

namespace tessaly {
namespace {

using Route = CapturePath::Route;
using WhenSilent = CapturePath::WhenSilent;

TEST(CapturePath, ChosenFromTheFactsAndTheRequest) {
  struct Case {
    const char* name;
    CaptureFacts facts;
    CaptureRequest request;
    Route route;
    int longEdge;
    bool soundOutput, capturesSound;
    WhenSilent whenSilent;
    const char* reasonHas;
  };
  const CaptureFacts full{true, true}, noSound{true, false}, limited{false, true};
  const std::vector<Case> cases{
      {"all screens, whatever the facts", limited, {0, true, 1000, 1000}, Route::allScreens, 3840, false, false,
       WhenSilent::restart, "all screens"},
      {"a display on a full server", full, {7, true, std::nullopt, 3840}, Route::stream, 3840, true, true,
       WhenSilent::restart, "started once more"},
      {"the edge setting", full, {7, true, std::nullopt, 1920}, Route::stream, 1920, true, true, WhenSilent::restart,
       "with system sound"},
      {"the owner's limit below the setting", full, {7, true, 2560, 3840}, Route::stream, 2560, true, true,
       WhenSilent::restart, ""},
      {"the setting below the owner's limit", full, {7, true, 2560, 1280}, Route::stream, 1280, true, true,
       WhenSilent::restart, ""},
      {"sound not wanted: the output is still added", full, {7, false, std::nullopt, 3840}, Route::stream, 3840, true,
       false, WhenSilent::restart, "system sound not wanted"},
      {"no sound server", noSound, {7, true, std::nullopt, 3840}, Route::stream, 3840, false, false,
       WhenSilent::restart, "no system sound here"},
      {"a limited server caps at 2560 and falls back", limited, {7, true, std::nullopt, 3840}, Route::stream, 2560,
       true, true, WhenSilent::fallback, "still images fill in"},
      {"a limited server keeps a smaller setting", limited, {7, true, std::nullopt, 1000}, Route::stream, 1000, true,
       true, WhenSilent::fallback, "at most 2560"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = CapturePath::choose(c.facts, c.request);
    EXPECT_EQ(path.route, c.route);
    if (c.route == Route::stream) {
      EXPECT_EQ(path.longEdge, c.longEdge);
      EXPECT_EQ(path.whenSilent, c.whenSilent);
    }
    EXPECT_EQ(path.soundOutput, c.soundOutput);
    EXPECT_EQ(path.capturesSound, c.capturesSound);
    EXPECT_NE(path.reason.find(c.reasonHas), std::string::npos) << path.reason;
    // The same facts and request always give the same path.
    EXPECT_EQ(CapturePath::choose(c.facts, c.request), path);
  }
}

}  // namespace
}  // namespace tessaly
