#include "sys/wait_budget.h"

#include <algorithm>
#include <atomic>

namespace kivo {
namespace {

using Clock = std::chrono::steady_clock;

// The budget's end in the clock's ticks, or 0 while none was started.
std::atomic<Clock::rep> budget_end{0};

}  // namespace

WaitBudget::WaitBudget(std::chrono::milliseconds total) {
  budget_end.store((Clock::now() + total).time_since_epoch().count());
}

WaitBudget::~WaitBudget() { budget_end.store(0); }

std::chrono::milliseconds budgeted_wait(std::chrono::milliseconds cap) {
  const Clock::rep end = budget_end.load();
  if (end == 0) return cap;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      Clock::time_point(Clock::duration(end)) - Clock::now());
  return std::clamp(left, std::chrono::milliseconds::zero(), cap);
}

}  // namespace kivo
