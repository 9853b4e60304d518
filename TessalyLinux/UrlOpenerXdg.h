#pragma once
// UrlOpener through xdg-open (xdg-utils), which passes the address to the
// desktop's preferred browser. The tool is started directly (posix_spawnp,
// no shell) with the address as its only argument, its standard streams on
// the null device; a thread of its own waits for it to end, so it never
// becomes a zombie, however long the tool runs.

#include <functional>
#include <string>

#include "TessalyCore/Platform/UrlOpener.h"

namespace tessaly {

class UrlOpenerXdg final : public UrlOpener {
 public:
  // `tool`: a name looked up in PATH, or a path. `exited` (optional) gets
  // the tool's wait status once it has ended, on the waiting thread.
  explicit UrlOpenerXdg(std::string tool = "xdg-open", std::function<void(int status)> exited = {});

  bool open(const std::string& url) override;

 private:
  const std::string tool_;
  const std::function<void(int)> exited_;
};

}  // namespace tessaly
