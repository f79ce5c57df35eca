#pragma once

#include <chrono>

namespace kivo {

// A hook holds up the person's turn: the host runs the next one only once it has ended. So each
// hook run has one budget for all of its waits together (the sentinel's lock, a spool's lock,
// the log's lock, the echo commune it starts), however many it meets. A live peer holds a lock
// for one short critical section, a few milliseconds and at worst some tens on a slow disk's
// syncs, and the commune takes milliseconds, so 1.5 s covers a queue of many peers; a peer that
// holds one longer is stuck, and what it keeps from this run waits for a later one. With the run's
// own work (milliseconds) a stop stays within about 2 s.
inline constexpr std::chrono::milliseconds kHookWaitBudget{1500};

// This run's budget of `total`, from now until the object ends (a hook run inside a test
// process ends its budget with it); a later one starts anew.
class WaitBudget {
 public:
  explicit WaitBudget(std::chrono::milliseconds total = kHookWaitBudget);
  WaitBudget(const WaitBudget&) = delete;
  WaitBudget& operator=(const WaitBudget&) = delete;
  ~WaitBudget();
};

// How long a wait that would take at most `cap` may take now: `cap`, cut to what is left of the
// budget (zero once it is spent); `cap` itself while no budget was started (a command that a
// person runs and watches).
std::chrono::milliseconds budgeted_wait(std::chrono::milliseconds cap);

}  // namespace kivo
