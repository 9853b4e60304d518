#include "TessalyCore/HostController/TempPasswordKeeper.h"

#include <algorithm>

#include "TessalyCore/HostController/SecondsLeft.h"

namespace tessaly {

std::shared_ptr<TempPasswordKeeper> TempPasswordKeeper::make(Executor& main, WallClock& clock, Hooks hooks) {
  return std::make_shared<TempPasswordKeeper>(main, clock, std::move(hooks));
}

TempPasswordKeeper::TempPasswordKeeper(Executor& main, WallClock& clock, Hooks hooks)
    : main_(main),
      clock_(clock),
      hooks_(std::move(hooks)),
      password_(TempPassword::generate(), Date::now(clock), false) {}

TempPasswordKeeper::~TempPasswordKeeper() { timer_.cancel(); }

void TempPasswordKeeper::fix(std::string digits) {
  password_ = TempPassword(std::move(digits), now(), true);
}

void TempPasswordKeeper::setAccess(TempAccess access) {
  const bool changed = access.guest != access_.guest;
  access_ = access;
  if (!changed) return;
  announce(true, now());
  if (hooks_.changed) hooks_.changed();
}

void TempPasswordKeeper::start() {
  timer_.cancel();
  std::weak_ptr<TempPasswordKeeper> weak = weak_from_this();
  timer_ = main_.every(tickInterval, [weak] {
    if (auto self = weak.lock()) self->tick(self->now());
  });
}

void TempPasswordKeeper::stop() {
  timer_.cancel();
  timer_ = TaskHandle();
}

void TempPasswordKeeper::tick(Date now) {
  if (now >= password_.expires) {
    // A fixed password expires in the distant future and never gets here.
    password_.rotate(now);  // a running lock stays
    if (hooks_.changed) hooks_.changed();
  }
  announce(false, now);
}

void TempPasswordKeeper::rotate() {
  const Date at = now();
  password_.rotate(at);
  password_.lockedUntil.reset();
  announce(true, at);
  if (hooks_.changed) hooks_.changed();
}

void TempPasswordKeeper::recordFailure() {
  const Date at = now();
  password_.recordFailure(at);
  announce(true, at);
  if (hooks_.changed) hooks_.changed();
}

void TempPasswordKeeper::announce(bool force, Date now) {
  const bool tempOpen = access_.guest && now < password_.expires &&
                        (!password_.lockedUntil || *password_.lockedUntil - now <= 0);
  const std::optional<Date> watchUntil = hooks_.watchCodeOpenUntil ? hooks_.watchCodeOpenUntil(now) : std::nullopt;
  const bool open = tempOpen || watchUntil.has_value();
  Date until = Date::distantPast();
  if (open) until = std::max(tempOpen ? password_.expires : Date::distantPast(), watchUntil.value_or(Date::distantPast()));

  if (!force && announced_ && announced_->open == open) {
    if (!open) return;
    if (announced_->until == until && now - announced_->at < reannounceAfter) return;
  }

  announced_ = GuestAnnouncement{open, until, now};
  SignalMessage message(open ? "guest-open" : "guest-closed");
  if (open) message.seconds = secondsLeft(until, now);
  if (hooks_.publish) hooks_.publish(message);
}

}  // namespace tessaly
