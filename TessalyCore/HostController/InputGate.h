#pragma once
// What a viewer's frame handlers read where the frames arrive, without the
// main queue: whether the primary viewer is signed in, whether it is a
// guest, whether system sound goes to it, who holds control (the primary
// viewer, a watcher, or nobody), and where input maps while that differs
// from the shown display (the injector's queue reads it). The main queue writes them; each read
// and each write is one locked step. The frame handlers hold the gate
// itself, never the session that uses it, so that nothing of a session is
// kept alive or let go on a receiving thread. One gate serves the primary
// viewer's sessions one after the other: each hands it to the next.

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "TessalyCore/Support/AtomicDisplay.h"
#include "TessalyCore/Support/AtomicFlag.h"

namespace tessaly {

// Who holds control: the primary viewer, one watcher (by its session id),
// or nobody. The primary viewer has a tag of its own rather than a name,
// because session ids are chosen by viewers: a watcher whose id happens to
// read "admin" is still a watcher.
class ControlHolder {
 public:
  static ControlHolder none() { return ControlHolder(Kind::none, {}); }
  static ControlHolder primary() { return ControlHolder(Kind::primary, {}); }
  static ControlHolder watcher(std::string session) { return ControlHolder(Kind::watcher, std::move(session)); }

  bool isNone() const { return kind_ == Kind::none; }
  bool isPrimary() const { return kind_ == Kind::primary; }
  // As the roster names the holder to the viewers: "admin" for the primary
  // viewer, the watcher's session id, or none.
  std::optional<std::string> rosterName() const {
    switch (kind_) {
      case Kind::primary: return std::string("admin");
      case Kind::watcher: return session_;
      case Kind::none: break;
    }
    return std::nullopt;
  }

  bool operator==(const ControlHolder&) const = default;

 private:
  enum class Kind { none, primary, watcher };
  ControlHolder(Kind kind, std::string session) : kind_(kind), session_(std::move(session)) {}

  Kind kind_;
  std::string session_;
};

// The holder of control, shared between the main queue, which writes it,
// and the threads that check input against it.
class AtomicControlHolder {
 public:
  ControlHolder value() const {
    std::lock_guard lock(lock_);
    return value_;
  }
  void setValue(ControlHolder holder) {
    std::lock_guard lock(lock_);
    value_ = std::move(holder);
  }
  // Whether `who` holds control now, without a copy (read for every event).
  bool is(const ControlHolder& who) const {
    std::lock_guard lock(lock_);
    return value_ == who;
  }

 private:
  mutable std::mutex lock_;
  ControlHolder value_ = ControlHolder::none();
};

struct InputGate {
  AtomicFlag signedIn;
  AtomicFlag restricted;
  AtomicFlag soundOn;
  AtomicControlHolder controllerToken;
  AtomicDisplay inputDisplay;

  // Whether input from `who` may reach the desktop now: it holds control
  // and the desktop allows synthetic input (`inputTrusted`, asked every
  // time; none: never).
  bool mayInject(const ControlHolder& who, const std::function<bool()>& inputTrusted) const {
    if (!controllerToken.is(who)) return false;
    return inputTrusted && inputTrusted();
  }
};

}  // namespace tessaly
