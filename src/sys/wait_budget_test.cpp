#include "sys/wait_budget.h"

#include <gtest/gtest.h>

#include <thread>

namespace kivo {
namespace {

using namespace std::chrono_literals;

// Every wait takes from one budget: what one spent, the next cannot have.
TEST(wait_budget, each_wait_takes_what_the_budget_has_left_and_none_once_it_is_spent) {
  {
    const WaitBudget budget(300ms);
    EXPECT_EQ(budgeted_wait(50ms), 50ms);
    EXPECT_GT(budgeted_wait(5000ms), 200ms);
    EXPECT_LE(budgeted_wait(5000ms), 300ms);
    std::this_thread::sleep_for(310ms);
    EXPECT_EQ(budgeted_wait(5000ms), 0ms);
  }
  EXPECT_EQ(budgeted_wait(5000ms), 5000ms);  // over with its run
}

}  // namespace
}  // namespace kivo
