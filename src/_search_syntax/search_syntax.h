// Query syntax: parse_query reads field filters, quoted phrases, OR groups and negated words out of
// a query, and the result filters and boosts reshape a ranked list with them. Called by
// src/_search_syntax/bind.cpp; the result list, its records and the host's lookups stay on the
// Python side and are reached through FilterHost and BoostHost, one call per need.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::search_syntax {

// The patterns, in Python syntax, none with flags but the OR separator (IGNORECASE).
inline constexpr char kFieldPattern[] = R"re(\b(title|source|tag|type)\s*:\s*("([^"]*)"|(\S+)))re";
inline constexpr char kQuotedPattern[] = R"re("([^"]*)")re";
inline constexpr char kOrGroupPattern[] = R"re(\(([^)]+)\))re";
inline constexpr char kNegationPattern[] = R"re((?:^|\s)(?:NOT\s+|-(?=\w))(\w+))re";
inline constexpr char kOrSeparatorPattern[] = R"re(\s+OR\s+)re";

inline constexpr double kDefaultPhraseBoost = 2.0;
inline constexpr double kDefaultOrBoost = 1.3;
inline constexpr double kOrStep = 0.1;  // per further alternative found in one group

struct Parsed {
  std::vector<std::u32string> terms;                                       // lower-cased words
  std::vector<std::u32string> phrases;                                     // trimmed, case as typed
  std::vector<std::pair<std::u32string, std::u32string>> field_filters;    // (field, lower-cased value)
  std::vector<std::vector<std::u32string>> or_groups;                      // >= 2 lower-cased alternatives
  std::vector<std::u32string> negated;                                     // lower-cased, repeats kept
  std::u32string clean_query;                                              // words joined by one blank
};

// Any text, of any length; throws only vesk::re::Error past the engine's resource limits.
Parsed parse_query(std::u32string_view query);

// A chunk field as the lookup gave it.
struct FieldValue {
  enum Kind { kText, kOther } kind = kText;  // kOther: null or a non-text value
  std::u32string text;                       // kText only; a missing key reads as empty text
};

// The chunk key a filter field tests ("title", "source_file", "source_name", "tags"); nullopt for a
// field name the filters do not know (it tests nothing).
std::optional<std::string_view> chunk_key(std::u32string_view field);

// A field filter entry as the caller's ParsedQuery holds it.
struct Filter {
  std::u32string field;  // empty and known false when the name is not text
  std::u32string value;
};

// The filters' view of the caller's results, filters and chunk lookup.
class FilterHost {
 public:
  virtual ~FilterHost() = default;
  virtual size_t size() = 0;
  // Calls the lookup with result i's doc_id; false when it gave null.
  virtual bool fetch(size_t i) = 0;
  // A key of the chunk last fetched, a missing key read as empty text. For "title", "source_file"
  // and "source_name" a null value reads as empty text; "tags" may be kOther (no test then).
  virtual FieldValue field(std::string_view key) = 0;
  virtual size_t filter_count() = 0;
  virtual Filter filter(size_t j) = 0;  // may throw: an entry that is not a pair
  virtual void keep(size_t i) = 0;
};

// Runs the filters: the kept results, in order, through host.keep. The caller returns its list
// untouched (and never calls this) when there are no filters or no lookup.
void apply_field_filters(FilterHost& host);

// The boosts' view of the caller's list and text lookup.
class BoostHost {
 public:
  virtual ~BoostHost() = default;
  virtual size_t size() = 0;
  virtual std::u32string text(size_t i) = 0;          // the lookup's text, empty for null
  virtual void scale(size_t i, double factor) = 0;    // score *= factor, written as a float
  virtual void sort_by_score() = 0;                   // stable, descending, in place
};

// phrases as the caller's ParsedQuery holds them (not yet lower-cased).
void apply_phrase_boost(BoostHost& host, const std::vector<std::u32string>& phrases, double boost);
void apply_or_boost(BoostHost& host, const std::vector<std::vector<std::u32string>>& groups,
                    double boost);

// The factor for m > 0 alternatives of one group found: boost * (1 + 0.1 * (m - 1)), in that order.
double or_factor(double boost, size_t m);

}  // namespace vesk::search_syntax
