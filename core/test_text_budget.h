// For GoogleTest files only: what a reader's charging against the text budget must show. Read
// under a budget of exactly its answer's length, a reader gives that answer, every character
// charged once; under one character less it answers "<word>_error: text passes the budget of N
// characters" and nothing else.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>

#include "core/text.h"
#include "core/text_budget.h"

namespace vesk::testing {

// `read` gives (text, format name or status) afresh at each call.
using ReadAnswer = std::function<std::pair<std::u32string, std::u32string>()>;

inline void expect_charged_once(const std::string& name, std::u32string_view word, const ReadAnswer& read) {
  std::pair<std::u32string, std::u32string> whole;
  {
    budget::TextBudget roomy(1 << 20);
    const budget::Scope scope(roomy);
    whole = read();
    ASSERT_FALSE(whole.first.empty()) << name;
    EXPECT_EQ(roomy.used(), whole.first.size()) << name;
  }
  {
    budget::TextBudget exact(whole.first.size());
    const budget::Scope scope(exact);
    EXPECT_EQ(read(), whole) << name;
  }
  const uint64_t less = whole.first.size() - 1;
  budget::TextBudget short_by_one(less);
  const budget::Scope scope(short_by_one);
  EXPECT_EQ(read(), std::make_pair(std::u32string(), std::u32string(word) + U"_error: text passes the budget of " +
                                                         text::from_utf8(std::to_string(less)) + U" characters"))
      << name;
}

}  // namespace vesk::testing
