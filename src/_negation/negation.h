// Query negation: takes NOT, minus and exclamation-mark operators out of a raw query (the words and
// quoted phrases they negate go to a list) and lowers the scores of candidate rows that hold a
// negated entry. Called by src/_negation/bind.cpp; the host's row texts and token counts stay on
// its side and are read through Rows, only for the rows the candidates name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/command.h"

namespace vesk::negation {

inline constexpr double kPenaltyPerTerm = 0.1;  // score factor per negated entry a row holds

struct Result {
  std::u32string clean_query;          // the text to search with
  std::vector<std::u32string> negated;  // phrases first, then terms; lower-cased, duplicates kept
  bool unchanged = false;              // the fallback: clean_query is the input itself
  bool operator==(const Result&) const = default;
};

// What one extraction step leaves of the query and what it took out.
struct Extracted {
  std::u32string text;
  std::vector<std::u32string> found;
  bool operator==(const Extracted&) const = default;
};

Result parse_negation(std::u32string_view query);
Extracted extract_negated_quoted(std::u32string_view query);
Extracted extract_negated_terms(std::u32string_view query);
// Whether float() accepts the text whole (Unicode decimal digits, single inner underscores,
// inf/infinity/nan); a token that passes is a number, not a negation.
bool is_float_text(std::u32string_view s);

// The keys of one row's token counts (only presence is ever read).
class TokenKeys {
 public:
  virtual ~TokenKeys() = default;
  virtual bool has(std::u32string_view term) const = 0;
};

bool phrase_in_text(std::u32string_view phrase, std::u32string_view text_lower);
// `counts` is null when the row has none (absent, or an empty map).
bool term_in_doc(std::u32string_view term, std::u32string_view text_lower, const TokenKeys* counts);

// The host's per-row data. Rows are asked for only below their counts, so a bad row index never
// reaches the host's lists.
class Rows {
 public:
  virtual ~Rows() = default;
  virtual size_t text_count() const = 0;
  virtual std::u32string text(size_t row) const = 0;
  virtual size_t counts_count() const = 0;  // 0 when the host gave no counts or an empty list
  virtual std::unique_ptr<TokenKeys> counts(size_t row) const = 0;  // null: the entry is absent or empty
};

struct Candidate {
  int64_t doc_idx;  // corpus row; negative or past the end reads as an empty row
  double score;
};

struct Penalised {
  double score;  // the new score
  int hits;      // negated entries the row holds (0: score unchanged)
};

// One result per candidate, in input order.
std::vector<Penalised> apply_negation_penalty(std::span<const Candidate> candidates,
                                              std::span<const std::u32string> negated, const Rows& rows);

class SelfCheckFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Runs the six fixed cases, handing each printed line (UTF-8) to `print`; stops with SelfCheckFailed
// at the first case whose result is not the expected one.
void self_check(const std::function<void(const std::string&)>& print);

// What the vesk-negation-check command's -h/--help says (the command runs self_check).
core::CommandUsage command_usage();

}  // namespace vesk::negation
