#pragma once
// Why a capture could not start, and the failure value of capture
// operations: either a CaptureError or an error of the platform's capture
// service, kept with its text.

#include <optional>
#include <string>
#include <utility>
#include <variant>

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

// Nothing on success, else the failure.
using CaptureStatus = std::optional<CaptureFailure>;

// A value or the failure that prevented it.
template <class T>
class CaptureResult {
 public:
  CaptureResult(T value) : v_(std::move(value)) {}
  CaptureResult(CaptureFailure failure) : v_(std::move(failure)) {}
  CaptureResult(CaptureError error) : v_(CaptureFailure(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const CaptureFailure& failure() const { return std::get<1>(v_); }

 private:
  std::variant<T, CaptureFailure> v_;
};

}  // namespace tessaly
