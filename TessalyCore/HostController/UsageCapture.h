#pragma once
// Collects the usage totals of one ended session: the first result wins,
// whether it carries totals or says there are none, and everyone waiting is
// told it once, in the order they asked. Main queue only.

#include <functional>
#include <optional>
#include <vector>

#include "TessalyCore/HostController/SessionUsage.h"

namespace tessaly {

class UsageCapture {
 public:
  using Totals = SessionUsage::Totals;
  using Waiter = std::function<void(const std::optional<Totals>&)>;

  explicit UsageCapture(std::optional<Totals> fallback) : fallback_(std::move(fallback)) {}

  // The totals to use when the peer gives none in time.
  const std::optional<Totals>& fallback() const { return fallback_; }
  bool recorded() const { return recorded_; }
  // The recorded result; meaningful once recorded().
  const std::optional<Totals>& result() const { return result_; }

  // Called with the result: at once when it is recorded, else on completion.
  void wait(Waiter waiter);
  // Records `totals` unless a result is recorded already, then tells and
  // forgets the waiters.
  void complete(std::optional<Totals> totals);

 private:
  std::optional<Totals> fallback_;
  bool recorded_ = false;
  std::optional<Totals> result_;
  std::vector<Waiter> waiters_;
};

}  // namespace tessaly
