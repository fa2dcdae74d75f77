// GoogleTest of the text budget: the limit a file's size gives, the count that refuses what would
// pass it and counts nothing then, a part's share and its end, and the thread's current budget.
#include "core/text_budget.h"

#include <gtest/gtest.h>

#include <thread>

namespace vesk::budget {
namespace {

TEST(TextBudget, LimitIsTheFloorOrTheMultipleOfTheBytes) {
  struct Case {
    uint64_t bytes, floor, per_byte, limit;
  } cases[] = {
      {0, 100, 8, 100},
      {12, 100, 8, 100},
      {13, 100, 8, 104},
      {1000, 0, 8, 8000},
      {1000, 100, 0, 100},
      {UINT64_MAX / 2, 100, 8, kUnlimited},  // saturates instead of wrapping
  };
  for (const Case& c : cases) EXPECT_EQ(limit_for(c.bytes, c.floor, c.per_byte), c.limit) << c.bytes;
  EXPECT_EQ(limit_for(1), kFloorChars);
  EXPECT_EQ(limit_for(1ull << 30), kCharsPerByte << 30);
}

TEST(TextBudget, ChargesUpToTheLimitAndRefusesWithoutCountingPastIt) {
  TextBudget b(10);
  b.charge(4);
  b.charge(6);
  EXPECT_EQ(b.used(), 10u);
  EXPECT_EQ(b.left(), 0u);
  b.charge(0);
  try {
    b.charge(1);
    FAIL() << "charged past the limit";
  } catch (const Exceeded& e) {
    EXPECT_EQ(e.limit(), 10u);
    EXPECT_STREQ(e.what(), "text passes the budget of 10 characters");
  }
  EXPECT_EQ(b.used(), 10u);  // the refused charge counted nothing

  TextBudget c(10);
  EXPECT_THROW(c.check(11), Exceeded);
  EXPECT_NO_THROW(c.check(10));
  EXPECT_EQ(c.used(), 0u);  // a check counts nothing
  EXPECT_THROW(c.charge(UINT64_MAX), Exceeded);
  TextBudget unlimited;
  unlimited.charge(UINT64_MAX - 1);
  EXPECT_EQ(unlimited.left(), 1u);
}

TEST(TextBudget, AShareStopsItsPartAndEndsWithIt) {
  TextBudget b(100);
  b.charge(10);
  {
    TextBudget::Share part(b, 20);
    EXPECT_EQ(b.left(), 20u);
    b.charge(15);
    EXPECT_THROW(b.charge(6), Exceeded);
    {
      TextBudget::Share inner(b, 50);  // never past the share it lies in
      EXPECT_EQ(b.left(), 5u);
    }
    EXPECT_EQ(b.left(), 5u);
  }
  EXPECT_EQ(b.left(), 75u);  // the rest of the budget is there again
  b.charge(75);
  EXPECT_THROW(b.charge(1), Exceeded);
}

TEST(TextBudget, EachPartKeepsHalfAnEqualShareForEveryPartAfterIt) {
  // 1,000 parts of a 2,000,000-character budget: each keeps 1,000 for every later part
  TextBudget b(2000000);
  EXPECT_EQ(b.share(1000, 999), 2000000u - 999000u);
  EXPECT_EQ(b.share(1000, 0), 2000000u);
  EXPECT_EQ(b.share(1, 0), 2000000u);
  // a first part that takes all it may leaves every later one its 1,000
  b.charge(b.share(1000, 999));
  for (uint64_t later = 998;; --later) {
    EXPECT_EQ(b.share(1000, later), 1000u) << later;
    b.charge(1000);
    if (later == 0) break;
  }
  EXPECT_EQ(b.left(), 0u);
  // parts that take little leave their room to the later ones
  TextBudget c(1000);
  c.charge(10);
  EXPECT_EQ(c.share(10, 1), 1000u - 10u - 50u);
  EXPECT_EQ(c.share(10, 100), 0u);  // never below nothing
  EXPECT_EQ(TextBudget().share(10, 5), kUnlimited);
}

TEST(TextBudget, TheThreadsBudgetIsTheInnermostScopes) {
  EXPECT_EQ(current(), nullptr);
  EXPECT_NO_THROW(charge(UINT64_MAX));  // outside a read nothing is counted
  EXPECT_EQ(left(), kUnlimited);
  TextBudget outer(10), inner(3);
  {
    Scope a(outer);
    charge(2);
    {
      Scope b(inner);
      EXPECT_EQ(current(), &inner);
      EXPECT_THROW(charge(4), Exceeded);
      EXPECT_THROW(check(4), Exceeded);
      charge(3);
      std::thread([] { EXPECT_EQ(current(), nullptr); }).join();  // the thread's own
    }
    EXPECT_EQ(current(), &outer);
    EXPECT_EQ(left(), 8u);
  }
  EXPECT_EQ(current(), nullptr);
  EXPECT_EQ(outer.used(), 2u);
  EXPECT_EQ(inner.used(), 3u);
}

}  // namespace
}  // namespace vesk::budget
