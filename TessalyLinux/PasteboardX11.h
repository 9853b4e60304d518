#pragma once
// The X11 CLIPBOARD selection as the computer's pasteboard, on an X
// connection, a thread and a hidden window of its own.
//
// - Change count: one for every new owner that XFixes reports, except this
//   object's own window, plus one for each writeText(), counted when it is
//   asked for. A report of an owner that came before this object's own
//   later claim (or while a claim is waiting to be made) is not counted:
//   that text was never on the clipboard for anyone to read.
// - Read: UTF8_STRING, else STRING (Latin-1); each step waits at most 1 s
//   for the owner, INCR transfers are followed up to the limit. Invalid
//   UTF-8 becomes U+FFFD.
// - Write: claims CLIPBOARD with a server timestamp and answers TARGETS,
//   UTF8_STRING, STRING, TEXT and text/plain;charset=utf-8 in one property
//   change (the texts this host writes fit one request).
// Once the server has gone away, reads give nothing and writes do nothing.

#include <memory>
#include <string>

#include "TessalyCore/Platform/Pasteboard.h"

namespace tessaly {

class PasteboardX11 final : public Pasteboard {
 public:
  // Opens its own connection to `display` (empty: $DISPLAY). Null when the
  // display cannot be opened or has no XFixes.
  static std::unique_ptr<PasteboardX11> open(const std::string& display = "");
  ~PasteboardX11() override;
  PasteboardX11(const PasteboardX11&) = delete;
  PasteboardX11& operator=(const PasteboardX11&) = delete;

  int64_t changeCount() override;
  void readText(size_t limit, std::function<void(std::optional<std::string>)> done) override;
  int64_t writeText(const std::string& text) override;

 private:
  struct Impl;
  explicit PasteboardX11(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessaly
