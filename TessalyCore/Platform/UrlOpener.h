#pragma once
// Opens a web address in the user's browser. The Linux backend
// (TessalyLinux/UrlOpenerXdg) hands it to xdg-open as one argument,
// without a shell; tests record the address instead.

#include <memory>
#include <string>

namespace tessaly {

class UrlOpener {
 public:
  virtual ~UrlOpener() = default;

  // Starts opening `url` and returns at once: false when the opener could
  // not be started, or the text begins with "-" (it would read as an
  // option). Whether a browser showed the page is not known here. Any
  // thread.
  virtual bool open(const std::string& url) = 0;
};

// The system's opener (on Linux: xdg-open).
std::shared_ptr<UrlOpener> makeSystemUrlOpener();

}  // namespace tessaly
