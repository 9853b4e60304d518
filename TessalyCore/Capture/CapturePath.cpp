/*
 * Picks the route: display 0 means all screens, any other id a single-display stream whose long
 * edge, silence handling and sound follow from the probed facts.
 */
#include "TessalyCore/Capture/CapturePath.h"

#include <algorithm>

namespace tessaly {

CapturePath CapturePath::choose(const CaptureFacts& facts, const CaptureRequest& request) {
  CapturePath path;
  if (request.displayID == 0) {
    path.route = Route::allScreens;
    path.reason = "all screens: one capture per screen, composed into one picture";
    // This path keeps the default long edge and leaves both sound fields false.
    return path;
  }

  path.route = Route::stream;
  path.longEdge = request.edgeSetting;
  if (request.longEdgeLimit) path.longEdge = std::min(path.longEdge, *request.longEdgeLimit);
  if (facts.changeDrivenStream) {
    path.whenSilent = WhenSilent::restart;
    path.reason = "change-driven stream, started once more if it sends nothing";
  } else {
    // Example: setting 3840 and owner limit 3000 give 3000 with full support, and min(3000, 2560)
    // = 2560 without it.
    path.longEdge = std::min(path.longEdge, limitedLongEdge);
    path.whenSilent = WhenSilent::fallback;
    path.reason = "change-driven stream without full server support: pictures at most 2560 pixels, "
                  "still images fill in while it sends nothing";
  }

  path.soundOutput = facts.systemSound;
  // A sound output exists whenever the system offers sound; it is filled only if the owner also
  // asked for audio.
  path.capturesSound = facts.systemSound && request.capturesAudio;
  if (!facts.systemSound)
    path.reason += "; no system sound here";
  else if (!request.capturesAudio)
    path.reason += "; system sound not wanted";
  else
    path.reason += "; with system sound";
  return path;
}

}  // namespace tessaly
