// GoogleTest of run_parts: every part runs once, and the first part's error in part order arrives
// after all have ended.
#include "core/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>

namespace vesk::core {
namespace {

TEST(RunParts, EveryPartRunsOnceAndTheFirstErrorInPartOrderPropagates) {
  std::vector<std::atomic<int>> ran(6);
  run_parts(6, [&](size_t p) { ++ran[p]; });
  for (auto& r : ran) EXPECT_EQ(r.load(), 1);

  std::atomic<int> ended{0};
  try {
    run_parts(5, [&](size_t p) {
      ++ended;
      if (p == 3 || p == 1) throw std::runtime_error("part " + std::to_string(p));
    });
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "part 1");
  }
  EXPECT_EQ(ended.load(), 5);
  run_parts(0, [](size_t) { FAIL(); });
}

}  // namespace
}  // namespace vesk::core
