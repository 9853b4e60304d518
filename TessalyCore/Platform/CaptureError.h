#pragma once
// Why a capture could not start, and the failure value of capture
// operations: either a CaptureError or an error of the platform's capture
// service, kept with its text. Capture operations answer an Expected of it.

#include <optional>
#include <string>
#include <utility>

#include "TessalyCore/Support/Expected.h"

namespace tessaly {

enum class CaptureError {
  noPermission,     // the screen may not be captured
  displayNotFound,  // the requested display is not among the capturable ones
};

inline const char* describe(CaptureError e) {
  switch (e) {
    case CaptureError::noPermission:
      return "screen capture is not allowed";
    case CaptureError::displayNotFound:
      return "the display was not found";
  }
  return "capture error";
}

class CaptureFailure {
 public:
  CaptureFailure(CaptureError error) : error_(error), text_(describe(error)) {}
  // An error of the platform's capture service.
  static CaptureFailure platform(std::string text) { return CaptureFailure(std::move(text)); }

  // The CaptureError, or nothing for a platform error.
  std::optional<CaptureError> captureError() const { return error_; }
  const std::string& text() const { return text_; }

  bool operator==(const CaptureFailure&) const = default;
  bool operator==(CaptureError e) const { return error_ == e; }

 private:
  explicit CaptureFailure(std::string text) : text_(std::move(text)) {}
  std::optional<CaptureError> error_;
  std::string text_;
};

// Success, or the failure.
using CaptureStatus = Expected<void, CaptureFailure>;

// A value, or the failure that prevented it.
template <class T>
using CaptureResult = Expected<T, CaptureFailure>;

}  // namespace tessaly
