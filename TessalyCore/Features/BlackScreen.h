#pragma once
// The black screen of one host: the computer's own displays covered and its
// local input taken while a viewer works on it, over the ScreenCover seam.
// The person at the computer ends it with the end chord (onEscape); a
// change of the displays rebuilds the covers (onWindowsChanged, so that the
// capture leaves the new covers out).
//
// Threads: main queue. The cover's events hop to the main queue and count
// only for the start they belong to.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "TessalyCore/Platform/ScreenCover.h"
#include "TessalyCore/Support/Executor.h"

namespace tessaly {

class BlackScreen : public std::enable_shared_from_this<BlackScreen> {
 public:
  // `cover` may be null: the black screen then never starts.
  static std::shared_ptr<BlackScreen> make(Executor& main, std::shared_ptr<ScreenCover> cover);
  BlackScreen(Executor& main, std::shared_ptr<ScreenCover> cover);
  ~BlackScreen();
  BlackScreen(const BlackScreen&) = delete;
  BlackScreen& operator=(const BlackScreen&) = delete;

  std::function<void()> onEscape;
  std::function<void()> onWindowsChanged;

  bool isOn() const { return on_; }
  const std::optional<uint32_t>& onlyDisplay() const { return onlyDisplay_; }

  // Turns it on, covering `onlyDisplay` alone or every display. When on
  // already, answers true and changes nothing. With `dryRun` only records
  // the display and the state. False when the input cannot be taken.
  bool start(bool dryRun, std::optional<uint32_t> onlyDisplay);
  // Turns it off; nothing when off.
  void stop();
  // The covers' window IDs; empty while off.
  std::vector<uint32_t> windowIDs() const;

 private:
  void listen();

  Executor& main_;
  std::shared_ptr<ScreenCover> cover_;
  bool listening_ = false;
  bool on_ = false;
  bool dryRun_ = false;
  std::optional<uint32_t> onlyDisplay_;
  // Raised at each start and stop; an event of an earlier period is dropped.
  std::shared_ptr<std::atomic<uint64_t>> period_ = std::make_shared<std::atomic<uint64_t>>(0);
};

}  // namespace tessaly
