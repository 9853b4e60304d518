#pragma once
// Which way a capture runs, worked out from what was probed about the system
// and what the owner asked for. A pure function: the capturer asks it at
// every start and keeps the answer for the start's life; its reason goes
// into the log and the diagnostics.

#include <cstdint>
#include <optional>
#include <string>

namespace tessaly {

// What was probed about the system.
struct CaptureFacts {
  // The change-driven stream has all it needs on the display server.
  bool changeDrivenStream = true;
  // System sound can be captured alongside the screen.
  bool systemSound = true;
};

// What the owner asked of one start.
struct CaptureRequest {
  uint32_t displayID = 0;  // 0: all screens
  bool capturesAudio = true;
  std::optional<int> longEdgeLimit;  // the owner's cap of the long edge
  int edgeSetting = 3840;            // the cap TESSALY_MAX_EDGE asks for
};

class CapturePath {
 public:
  enum class Route {
    stream,      // the display's change-driven stream
    allScreens,  // the compositor over one capture per screen
  };
  // What a stream start does when the stream sent no picture in time.
  enum class WhenSilent {
    restart,   // start the stream once more
    fallback,  // let the periodic still-image capture fill in
  };

  // The cap of the long edge when the stream lacks server support.
  static constexpr int limitedLongEdge = 2560;

  static CapturePath choose(const CaptureFacts& facts, const CaptureRequest& request);

  Route route = Route::stream;
  // The cap of the picture's long edge, in pixels (single displays).
  int longEdge = 3840;
  // Whether the stream gets a sound output, and whether it is asked to fill it.
  bool soundOutput = false;
  bool capturesSound = false;
  WhenSilent whenSilent = WhenSilent::restart;
  // Why, in words.
  std::string reason;

  bool operator==(const CapturePath&) const = default;
};

}  // namespace tessaly
