#include "TessalyCore/HostController/UsageCapture.h"

namespace tessaly {

void UsageCapture::wait(Waiter waiter) {
  if (!waiter) return;
  if (recorded_) {
    waiter(result_);
    return;
  }
  waiters_.push_back(std::move(waiter));
}

void UsageCapture::complete(std::optional<Totals> totals) {
  if (recorded_) return;
  recorded_ = true;
  result_ = std::move(totals);
  auto waiters = std::move(waiters_);
  waiters_.clear();
  for (auto& w : waiters) w(result_);
}

}  // namespace tessaly
