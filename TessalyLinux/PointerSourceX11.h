#pragma once
// Pointer position and cursor image of an X display, through XFixes. Once
// the server has gone away, both give nothing (the process lives on).

#include <memory>
#include <string>

#include "TessalyCore/Platform/PointerSource.h"

namespace tessaly {

class PointerSourceX11 final : public PointerSource {
 public:
  // Opens its own connection to `display` (empty: $DISPLAY). Null when the
  // display cannot be opened or has no XFixes.
  static std::unique_ptr<PointerSourceX11> open(const std::string& display = "");
  ~PointerSourceX11() override;

  std::optional<Point> location() override;
  std::optional<CursorImage> cursor() override;

 private:
  struct Impl;
  explicit PointerSourceX11(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessaly
