// Tests of the query syntax parser and of the filter and boost flows (search_syntax.h) with fake
// hosts in place of the Python results and lookups: parsing examples, the field map, the order of
// lookups, factors, and failing lookups that stop a flow before its sort.
#include "src/_search_syntax/search_syntax.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

using namespace vesk::search_syntax;

namespace {

using Texts = std::vector<std::u32string>;

// The field filter is consumed first, then the quoted phrase, then the group, then "-winter",
// which leaves "plans" as the only word. clean_query lists the terms, then the phrase's words
// lowered, then the group's alternatives.
TEST(ParseQuery, MixedQuery) {
  const Parsed p = parse_query(U"title:report \"Annual Budget\" (tax OR levy) -winter plans");
  EXPECT_EQ(p.field_filters, (std::vector<std::pair<std::u32string, std::u32string>>{{U"title", U"report"}}));
  EXPECT_EQ(p.phrases, Texts{U"Annual Budget"});
  EXPECT_EQ(p.or_groups, std::vector<Texts>{(Texts{U"tax", U"levy"})});
  EXPECT_EQ(p.negated, Texts{U"winter"});
  EXPECT_EQ(p.terms, Texts{U"plans"});
  EXPECT_EQ(p.clean_query, U"plans annual budget tax levy");
}

// The group pattern stops at the first ")", so "(a (b OR c)" is one group and the outer ")" stays
// behind as a word ahead of "d". In the next case only the upper-case "NOT" negates, taking "and";
// the other words lower to and or or and are dropped. In "-a+b", \w+ takes only "a", leaving "+b"
// as a term.
TEST(ParseQuery, NestedGroupAndNegationEdges) {
  const Parsed p = parse_query(U"(a (b OR c)) d");
  EXPECT_EQ(p.or_groups, std::vector<Texts>{(Texts{U"a (b", U"c"})});
  EXPECT_EQ(p.clean_query, U") d a (b c");
  EXPECT_EQ(parse_query(U"AND OR NOT and Or").negated, Texts{U"and"});
  EXPECT_EQ(parse_query(U"x -a+b y").terms, (Texts{U"x", U"+b", U"y"}));
  EXPECT_EQ(parse_query(U"").clean_query, U"");
}

// A nullopt chunk stands for a lookup that gave None. A missing key returns the default
// FieldValue, empty kText, just as the Python host reads a missing key as "".
struct FakeFilterHost : FilterHost {
  std::vector<std::optional<std::map<std::string, FieldValue>>> chunks;
  std::vector<Filter> filters;
  std::vector<size_t> fetched, kept;
  size_t current = 0;
  size_t size() override { return chunks.size(); }
  bool fetch(size_t i) override {
    fetched.push_back(i);
    current = i;
    return chunks[i].has_value();
  }
  FieldValue field(std::string_view key) override {
    auto it = chunks[current]->find(std::string(key));
    return it == chunks[current]->end() ? FieldValue{} : it->second;
  }
  size_t filter_count() override { return filters.size(); }
  Filter filter(size_t j) override { return filters[j]; }
  void keep(size_t i) override { kept.push_back(i); }
};

// Row 0 passes: "annual report" contains "port", "fruit" contains "fruit", and "colour" is
// unknown. Row 1 is fetched but skipped. Row 2 passes because kOther tags skip their test. Row 3
// fails on empty tags, and row 4 fails on an empty title. Every row is fetched once.
TEST(FieldFilters, FieldMapAndOrder) {
  FakeFilterHost h;
  h.filters = {{U"title", U"port"}, {U"tag", U"fruit"}, {U"colour", U"red"}};
  h.chunks = {
      std::map<std::string, FieldValue>{{"title", {FieldValue::kText, U"Annual Report"}}, {"tags", {FieldValue::kText, U"Fruit"}}},
      std::nullopt,
      std::map<std::string, FieldValue>{{"title", {FieldValue::kText, U"report"}}, {"tags", {FieldValue::kOther, {}}}},
      std::map<std::string, FieldValue>{{"title", {FieldValue::kText, U"report"}}},  // no tags: fails
      std::map<std::string, FieldValue>{},                                           // no title: fails
  };
  apply_field_filters(h);
  EXPECT_EQ(h.fetched, (std::vector<size_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(h.kept, (std::vector<size_t>{0, 2}));
}

// fail_at makes text() throw for that index, standing in for a lookup that raises.
struct FakeBoostHost : BoostHost {
  Texts texts;
  std::vector<double> scores;
  int sorts = 0;
  size_t fail_at = SIZE_MAX;
  size_t size() override { return texts.size(); }
  std::u32string text(size_t i) override {
    if (i == fail_at) throw std::runtime_error("lookup failed");
    return texts[i];
  }
  void scale(size_t i, double f) override { scores[i] *= f; }
  void sort_by_score() override { ++sorts; }
};

// Row 0 holds both phrases but doubles only once. Row 1 holds both alternatives, so m=2 and its
// score becomes 1.3*(1+0.1*1). The factor for five alternatives is 1.3*1.4 in floating point. Each
// flow sorts once, giving two sorts.
TEST(Boosts, PhraseOnceAndOrFactors) {
  FakeBoostHost h;
  h.texts = {U"the annual budget", U"tax and levy", U"nothing"};
  h.scores = {1.0, 1.0, 1.0};
  apply_phrase_boost(h, {U"Annual Budget", U"budget"}, 2.0);
  EXPECT_EQ(h.scores, (std::vector<double>{2.0, 1.0, 1.0}));
  apply_or_boost(h, {{U"tax", U"levy"}}, 1.3);
  EXPECT_EQ(h.scores[1], 1.4300000000000002);
  EXPECT_EQ(or_factor(1.3, 5), 1.8199999999999998);
  EXPECT_EQ(h.sorts, 2);
}

// Both copies of "fig" are in row 0, so m=2 and its score is scaled to 1.43 before row 1's lookup
// throws. The scaled score stays, and the sort never runs.
TEST(Boosts, FailingLookupStopsBeforeSort) {
  FakeBoostHost h;
  h.texts = {U"fig", U"fig"};
  h.scores = {1.0, 1.0};
  h.fail_at = 1;
  EXPECT_THROW(apply_or_boost(h, {{U"fig", U"fig"}}, 1.3), std::runtime_error);
  EXPECT_EQ(h.scores[0], 1.4300000000000002);
  EXPECT_EQ(h.sorts, 0);
}

}  // namespace
