// Tests of query negation (negation.h) with fake row data in place of the host's lists: the parse
// cases, the number test, the penalty's arithmetic and bounds, the row reads it makes, and the
// self-check's lines.
#include "src/_negation/negation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>

using namespace vesk::negation;

namespace {

// name becomes the test-name suffix through the lambda in INSTANTIATE_TEST_SUITE_P.
struct ParseCase {
  const char* name;
  std::u32string query, clean;
  std::vector<std::u32string> negated;
};

class Parse : public testing::TestWithParam<ParseCase> {};

TEST_P(Parse, CleanQueryAndNegated) {
  Result r = parse_negation(GetParam().query);
  EXPECT_EQ(r.clean_query, GetParam().clean);
  EXPECT_EQ(r.negated, GetParam().negated);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Parse,
    testing::Values(ParseCase{"basic_not", U"soup NOT onion", U"soup", {U"onion"}},
                    ParseCase{"minus", U"soup -onion -leek", U"soup", {U"onion", U"leek"}},
                    ParseCase{"quoted", U"soup -\"green pepper\"", U"soup", {U"green pepper"}},
                    ParseCase{"lower_not_kept", U"whether or not to cook soup", U"whether or not to cook soup", {}},
                    ParseCase{"mixed_not_quoted", U"soup Not \"green pepper\"", U"soup", {U"green pepper"}},
                    ParseCase{"not_last", U"soup NOT", U"soup NOT", {}},
                    ParseCase{"not_not", U"soup NOT NOT onion", U"soup", {U"onion"}},
                    ParseCase{"not_minus_word", U"soup NOT -onion", U"soup", {U"-onion"}},
                    ParseCase{"numbers", U"rates -5 -2.5e3 -inf !7", U"rates -5 -2.5e3 -inf !7", {}},
                    ParseCase{"hex", U"soup -0x10", U"soup", {U"0x10"}},
                    ParseCase{"phrases_first", U"-leek soup NOT \"green pepper\"", U"soup", {U"green pepper", U"leek"}},
                    ParseCase{"all_negations", U"  NOT   onion ", U"  NOT   onion ", {}},
                    ParseCase{"blank_phrase", U"soup NOT \"  \"", U"soup", {}},
                    ParseCase{"empty_quote", U"-\"\"", U"", {}},
                    ParseCase{"whitespace_only", U"   ", U"   ", {}},
                    ParseCase{"tabs", U"soup\t\t-onion   stew", U"soup stew", {U"onion"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NumberText, FollowsFloat) {
  for (std::u32string_view yes : {U"5", U"2.5", U".5", U"5.", U"1e3", U"1_000", U"inf", U"NaN", U"-2", U"+Infinity",
                                  U"\u0665\u0660", U"1_0.2_5e1_0"})
    EXPECT_TRUE(is_float_text(yes)) << std::string(yes.begin(), yes.end());
  for (std::u32string_view no : {U"0x10", U"e5", U"1.2.3", U"1__0", U"_1", U"1_", U"1e", U".", U"1_.5", U"infx",
                                 U"\u00b2", U"1 "})
    EXPECT_FALSE(is_float_text(no));
}

// Rows that record which rows were read; a count map per row, or none.
class FakeRows : public Rows {
 public:
  std::vector<std::u32string> texts;
  // nullopt means no map for that row; an empty vector is handled like an empty dict, so counts()
  // returns null for both.
  std::vector<std::optional<std::vector<std::u32string>>> keys;
  // Only text reads are recorded; at() makes any out-of-range read throw.
  mutable std::vector<size_t> reads;
  size_t text_count() const override { return texts.size(); }
  std::u32string text(size_t row) const override {
    reads.push_back(row);
    return texts.at(row);
  }
  size_t counts_count() const override { return keys.size(); }
  std::unique_ptr<TokenKeys> counts(size_t row) const override {
    struct Keys : TokenKeys {
      std::vector<std::u32string> k;
      bool has(std::u32string_view t) const override { return std::find(k.begin(), k.end(), t) != k.end(); }
    };
    if (!keys.at(row) || keys.at(row)->empty()) return nullptr;
    auto out = std::make_unique<Keys>();
    out->k = *keys.at(row);
    return out;
  }
};

std::vector<double> scores(const std::vector<Penalised>& ps) {
  std::vector<double> out;
  for (const Penalised& p : ps) out.push_back(p.score);
  return out;
}

TEST(Penalty, PowerFirstThenOneMultiplication) {
  FakeRows rows;
  rows.texts = {U"soup onion recipe", U"soup only guide", U"soup leek onion book"};
  const Candidate cs[] = {{0, 10.0}, {1, 10.0}, {2, 10.0}};
  const std::vector<std::u32string> neg = {U"onion", U"leek"};
  EXPECT_EQ(scores(apply_negation_penalty(cs, neg, rows)), (std::vector<double>{1.0, 10.0, 0.10000000000000002}));
}

// -1 and INT64_MIN are negative and 1 lies past the one-row list, so only row 0 is read and scores
// 5*0.1=0.5.
TEST(Penalty, RowsOutsideTheListsReadAsEmpty) {
  FakeRows rows;
  rows.texts = {U"onion"};
  rows.keys = {std::vector<std::u32string>{U"onion"}};
  const Candidate cs[] = {{-1, 5.0}, {1, 5.0}, {INT64_MIN, 5.0}, {0, 5.0}};
  const std::vector<std::u32string> neg = {U"onion"};
  EXPECT_EQ(scores(apply_negation_penalty(cs, neg, rows)), (std::vector<double>{5.0, 5.0, 5.0, 0.5}));
  EXPECT_EQ(rows.reads, (std::vector<size_t>{0}));
}

// Row 0 hits through its count key despite an empty text. Row 1 has an empty map, so a substring
// search finds "cat" in "catalog". Each ends at 1.0*0.1=0.1.
TEST(Penalty, CountsOnlyAddHits) {
  FakeRows rows;
  rows.texts = {U"", U"catalog"};
  rows.keys = {std::vector<std::u32string>{U"cat"}, std::vector<std::u32string>{}};
  const Candidate cs[] = {{0, 1.0}, {1, 1.0}};
  const std::vector<std::u32string> neg = {U"cat"};
  EXPECT_EQ(scores(apply_negation_penalty(cs, neg, rows)), (std::vector<double>{0.1, 0.1}));
}

TEST(Penalty, PhraseNeedsExactSpacing) {
  EXPECT_TRUE(phrase_in_text(U"Green pepper", U"green peppers"));
  EXPECT_FALSE(phrase_in_text(U"green pepper", U"pepper green"));
  EXPECT_FALSE(phrase_in_text(U"green pepper", U"green  pepper"));
  EXPECT_TRUE(phrase_in_text(U" pepper ", U"peppers"));
}

// The ten lines are the title, a blank, six PASS lines, a blank and the final line.
TEST(SelfCheck, PrintsEveryCase) {
  std::vector<std::string> lines;
  self_check([&](const std::string& l) { lines.push_back(l); });
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines.front(), "Negation handler \xE2\x80\x94 self-test");
  EXPECT_EQ(lines.back(), "  All self-tests passed.");
}

}  // namespace
