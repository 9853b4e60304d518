#pragma once
// Facts about the running system that decide which capture path is used.
// Tests replace it to run both branches.

namespace tessaly {

class PlatformInfo {
 public:
  virtual ~PlatformInfo() = default;
  // Whether the change-driven screen stream is the primary capture path.
  // Without it, pictures are capped at 2560 pixels and a stream that sends
  // nothing gets the periodic fallback capturer instead of a restart.
  virtual bool modernCapture() const = 0;
  // Whether system sound can be captured alongside the screen.
  virtual bool canCaptureAudio() const = 0;
  // Whether a capture can leave the desktop picture out: only where the
  // display server lists it as a window of its own.
  virtual bool canLeaveWallpaperOut() const = 0;
};

}  // namespace tessaly
