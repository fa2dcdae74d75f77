// The rating of reranked score lists and the guarded retrieval flow (see confidence.h). Scores may
// be NaN or infinite: the rating then follows IEEE comparisons (a NaN satisfies none), and every
// sort uses ranks_before, a total order, so nothing here depends on what the reranker produced.
#include "src/_confidence/confidence.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <unordered_set>

#include "core/text.h"

namespace vesk::confidence {

// Built-in values for each threshold. The final return is reached only for a value outside the
// enumerators.
double DefaultThresholds::get(Threshold which) {
  switch (which) {
    case Threshold::kTopScoreHigh: return 5.0;
    case Threshold::kTopScoreLow: return 2.0;
    case Threshold::kGapHigh: return 2.0;
    case Threshold::kGapLow: return 0.5;
    case Threshold::kEntropyHigh: return 0.8;
    case Threshold::kVarianceLow: return 1.0;
    case Threshold::kTop5SpreadLow: return 3.5;
  }
  return 0.0;
}

// Writes a double as Python's repr does. Scientific to_chars gives the shortest digits that
// round-trip, which are then placed in fixed or exponent form. For example, 0.5 gives "5e-01",
// with digits "5" and decpt 0, which becomes "0.5".
std::string float_repr(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  size_t e = sci.find('e');
  std::string mant = sci.substr(0, e);
  int exp10 = std::stoi(sci.substr(e + 1));
  std::string sign;
  // The sign is taken off so that only the digit characters are counted.
  if (mant[0] == '-') {
    sign = "-";
    mant.erase(0, 1);
  }
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  const int decpt = exp10 + 1;  // digits before the point
  std::string out;
  // Python uses fixed notation for decimal exponents -4 through 15, that is decpt -3 through 16.
  // So 1e16 stays "1e+16" and 1e-05 stays "1e-05".
  if (decpt > -4 && decpt <= 16) {
    // Python writes fixed notation in this range, always with a digit after the point.
    if (decpt <= 0) {
      // For example, 0.001 has digits "1" and decpt -2, which gives "0.00" + "1" = "0.001".
      out = "0." + std::string(static_cast<size_t>(-decpt), '0') + digits;
    } else if (static_cast<size_t>(decpt) >= digits.size()) {
      // For example, 2.0 has digits "2" and decpt 1, which gives "2" + ".0".
      out = digits + std::string(static_cast<size_t>(decpt) - digits.size(), '0') + ".0";
    } else {
      // For example, 123.45 has digits "12345" and decpt 3, which gives "123.45".
      out = digits.substr(0, static_cast<size_t>(decpt)) + "." + digits.substr(static_cast<size_t>(decpt));
    }
  } else {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char ex[16];
    // %02d keeps at least two exponent digits, as Python does: "e-05", "e+300".
    std::snprintf(ex, sizeof ex, "e%c%02d", exp10 < 0 ? '-' : '+', std::abs(exp10));
    out += ex;
  }
  return sign + out;
}

std::string fixed(double v, int decimals) {
  // Python writes every NaN as "nan", whatever its sign bit; printf would write "-nan".
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // 512 bytes holds the 309 integer digits of the largest double plus the one or two decimals
  // asked for in this file.
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// Orders scores high to low with every NaN last, and treats two NaNs as equal, so sorts get a
// strict weak order. For example, (3, 1) is true, (1, NaN) is true, and (NaN, 1) is false.
bool ranks_before(double a, double b) {
  if (std::isnan(a)) return false;
  return std::isnan(b) || a > b;
}

// head is in rank order and count is the full list length. With fewer than two, only level and
// reason are set.
Metrics compute_confidence(std::span<const double> head, size_t count, Thresholds& t) {
  Metrics m;
  if (count < 2 || head.size() < 2) {
    m.level = "LOW";
    m.reason = "insufficient_candidates";
    return m;
  }
  m.top_score = head[0];
  m.second_score = head[1];
  m.score_gap = m.top_score - m.second_score;

  // The window is the first min(count, head size, kWindow) scores.
  const size_t w = std::min({count, head.size(), kWindow});
  const std::span<const double> window = head.first(w);
  double sum = 0.0;
  for (double x : window) sum += x;
  // The mean and the population standard deviation, dividing by w. For example, [3, 1] gives mean
  // 2 and std 1.
  m.top20_mean = sum / static_cast<double>(w);
  double sq = 0.0;
  for (double x : window) sq += (x - m.top20_mean) * (x - m.top20_mean);
  m.top20_std = std::sqrt(sq / static_cast<double>(w));

  // The window's largest score, NaN when any score is NaN (as a vectorised max would give).
  double peak = window[0];
  for (double x : window) {
    if (std::isnan(x)) {
      peak = x;
      break;
    }
    if (x > peak) peak = x;
  }
  std::vector<double> p(w);
  double z = 0.0;
  // Subtracting the peak keeps exp from overflowing in this softmax.
  for (size_t i = 0; i < w; ++i) z += (p[i] = std::exp(window[i] - peak));
  double h = 0.0;
  for (size_t i = 0; i < w; ++i) {
    p[i] /= z;
    // 1e-12 keeps log away from zero. Normalising by ln w puts the entropy at 1.0 when all scores
    // are equal (for example, two equal scores give ln2/ln2) and near 0 when one score dominates.
    h -= p[i] * std::log(p[i] + 1e-12);
  }
  const double lnw = std::log(static_cast<double>(w));
  m.top20_entropy = lnw > 0 ? h / lnw : 0.0;

  // A high top score gives two high votes and a wide gap gives one. Each failing check adds one
  // low vote and its reason.
  int high = 0, low = 0;
  std::vector<std::string> reasons;
  auto vote_low = [&](std::string text) {
    ++low;
    reasons.push_back(std::move(text));
  };
  if (m.top_score >= t.get(Threshold::kTopScoreHigh)) {
    high += 2;
  } else if (double lim = t.get(Threshold::kTopScoreLow); m.top_score <= lim) {
    vote_low("top_score=" + fixed(m.top_score, 2) + "<" + float_repr(lim));
  }
  if (m.score_gap >= t.get(Threshold::kGapHigh)) {
    high += 1;
  } else if (double lim = t.get(Threshold::kGapLow); m.score_gap <= lim) {
    vote_low("gap=" + fixed(m.score_gap, 2) + "<" + float_repr(lim));
  }
  if (double lim = t.get(Threshold::kEntropyHigh); m.top20_entropy >= lim)
    vote_low("norm_entropy=" + fixed(m.top20_entropy, 2) + ">" + float_repr(lim));
  if (double lim = t.get(Threshold::kVarianceLow); m.top20_std < lim)
    vote_low("std=" + fixed(m.top20_std, 2) + "<" + float_repr(lim));
  // The spread is judged only for a high top score. With fewer than kSpreadAt scores it is
  // infinity, which never votes low.
  if (m.top_score >= t.get(Threshold::kTopScoreHigh)) {
    const double spread = std::min(count, head.size()) >= kSpreadAt ? head[0] - head[kSpreadAt - 1]
                                                                     : std::numeric_limits<double>::infinity();
    if (double lim = t.get(Threshold::kTop5SpreadLow); spread < lim)
      vote_low("top5_spread=" + fixed(spread, 2) + "<" + float_repr(lim));
  }

  // Three lows outweigh any highs. HIGH needs two highs and no low. For example, top 8.5 with a
  // wide gap and one low vote (high 3, low 1) gives MEDIUM.
  if (low >= 3) m.level = "LOW";
  else if (high >= 2 && low == 0) m.level = "HIGH";
  else if (low >= 2) m.level = "LOW";
  else m.level = "MEDIUM";
  if (reasons.empty()) {
    m.reason = "ok";
  } else {
    // Reasons are joined with "; " in check order.
    for (size_t i = 0; i < reasons.size(); ++i) m.reason += (i ? "; " : "") + reasons[i];
  }
  return m;
}

Metrics analyze_score_distribution(std::vector<double> scores, Thresholds& t) {
  // The copy is sorted high to low with NaN last. The stable sort keeps equal scores in their
  // given order before rating.
  std::stable_sort(scores.begin(), scores.end(), ranks_before);
  return compute_confidence(scores, t);
}

Report batch_confidence_report(std::span<const std::vector<double>> batch, Thresholds& t) {
  Report r;
  for (size_t i = 0; i < batch.size(); ++i) {
    Metrics m = analyze_score_distribution(batch[i], t);
    if (m.level == "HIGH") ++r.high;
    else if (m.level == "MEDIUM") ++r.medium;
    else {
      ++r.low;
      // Any level other than HIGH or MEDIUM counts as low. The batch index is kept so the caller
      // can name the query.
      r.low_queries.push_back({i, std::move(m)});
    }
  }
  // The divisor is at least 1, so an empty batch gives 0.0. For example, 1 low out of 4 gives
  // 25.0.
  r.low_pct = static_cast<double>(r.low) / static_cast<double>(std::max<int64_t>(r.total(), 1)) * 100.0;
  return r;
}

constexpr const char* kSelfCheckTitle = "Score Sentry \u2014 confidence detection self-test";

// Each case is rated with the thresholds given and printed before it is judged, so the failing
// case's line appears before SelfCheckFailed.
void self_check(Thresholds& t, const std::function<void(const std::string&)>& print) {
  struct Case {
    const char* label;
    std::vector<double> scores;
    int gap_decimals;
    const char* expected;  // "" accepts any level
    const char* message;
  };
  std::vector<double> weak;
  // Twenty scores from -1.5 down to -3.4 in steps of 0.1, so the top score lies below the
  // low-score threshold.
  for (int i = 0; i < 20; ++i) weak.push_back(-1.5 - 0.1 * i);
  const Case cases[] = {
      {"  Test HIGH: level=",
       {8.5, 3.2, 2.1, 1.8, 1.5, 1.2, 0.8, 0.5, 0.3, 0.1, -0.2, -0.5, -0.8, -1.0, -1.2, -1.5, -1.8, -2.0, -2.2, -2.5},
       1, "HIGH", "Expected HIGH, got "},
      {"  Test LOW:  level=",
       {1.1, 1.0, 0.95, 0.92, 0.9, 0.88, 0.86, 0.85, 0.84, 0.83, 0.82, 0.81, 0.8, 0.79, 0.78, 0.77, 0.76, 0.75, 0.74, 0.73},
       2, "LOW", "Expected LOW, got "},
      {"  Test MED:  level=",
       {4.5, 3.8, 2.5, 1.5, 0.8, 0.3, -0.2, -0.5, -0.8, -1.0, -1.2, -1.5, -1.8, -2.0, -2.2, -2.5, -2.8, -3.0, -3.2, -3.5},
       2, "", "Expected MEDIUM/HIGH/LOW, got "},
      {"  Test WEAK: level=", weak, 2, "LOW", "Expected LOW, got "},
  };
  print(kSelfCheckTitle);
  print("");
  for (const Case& c : cases) {
    Metrics m = compute_confidence(c.scores, t);
    print(std::string(c.label) + m.level + ", top=" + fixed(m.top_score, 1) + ", gap=" +
          fixed(m.score_gap, c.gap_decimals) + ", entropy=" + fixed(m.top20_entropy, 2));
    // An empty expected text accepts any of the three levels.
    const bool ok = *c.expected ? m.level == c.expected
                                : (m.level == "MEDIUM" || m.level == "HIGH" || m.level == "LOW");
    if (!ok) throw SelfCheckFailed(c.message + m.level);
  }
  print("");
  print("  All self-tests passed.");
}

core::CommandUsage command_usage() {
  return {"vesk-confidence-check", kSelfCheckTitle,
          "Rate four fixed lists of 20 scores and check each level (exit status 1 on a wrong one)", {}};
}

// ---- guarded retrieval ---------------------------------------------------------------------------

std::vector<int64_t> stages_for(std::span<const int64_t> expansion_stages, int64_t max_expansion) {
  // Keeps the configured stages not above max_expansion, in their given order, and ends with
  // max_expansion unless the last kept stage already equals it. For example, [50, 100, 200] with
  // max 200 stays as it is, and an empty list with max 10 gives [10].
  std::vector<int64_t> out;
  for (int64_t s : expansion_stages)
    if (s <= max_expansion) out.push_back(s);
  if (out.empty() || out.back() < max_expansion) out.push_back(max_expansion);
  return out;
}

namespace {

std::vector<double> scores_of(const std::vector<RankedHit>& hits) {
  std::vector<double> s;
  s.reserve(hits.size());
  for (const RankedHit& h : hits) s.push_back(h.score);
  return s;
}

// results[:top_k]: a negative top_k drops that many from the end.
void keep_top(std::vector<RankedHit>& hits, int64_t top_k) { hits.resize(text::head_length(hits.size(), top_k)); }

// Checks the count first, since later steps index one score per requested hit.
std::vector<double> rerank(GuardHost& host, const HitList& list, std::span<const size_t> which) {
  std::vector<double> scores = host.rerank(list, which, RerankCall{});
  if (scores.size() != which.size())
    throw std::invalid_argument("the reranker returned " + std::to_string(scores.size()) + " scores for " +
                                std::to_string(which.size()) + " pairs");
  return scores;
}

}  // namespace

// Each stage asks the pipeline for a larger pool, reranks all of it, sorts and rates it. The loop
// stops at an empty answer, at a level other than LOW, or after the last stage.
GuardResult guarded_retrieve(GuardHost& host, std::span<const int64_t> stages, int64_t top_k, Thresholds& t) {
  const double start = host.now_ms();
  GuardResult result;
  for (size_t i = 0; i < stages.size(); ++i) {
    const int64_t pool = stages[i];  // passed on as configured, negative included
    HitListRef hits = host.pipeline(pool);
    // An empty answer at a later stage keeps the previous stage's results. At the first stage, the
    // result stays at its defaults.
    if (!hits || hits->size() == 0) break;
    std::vector<size_t> all(hits->size());
    for (size_t j = 0; j < all.size(); ++j) all[j] = j;
    std::vector<double> scores = rerank(host, *hits, all);
    std::vector<RankedHit> ranked;
    ranked.reserve(all.size());
    for (size_t j = 0; j < all.size(); ++j) ranked.push_back({hits, j, scores[j]});
    // Equal scores may come in any order; a stable sort keeps them in the pipeline's.
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const RankedHit& a, const RankedHit& b) { return ranks_before(a.score, b.score); });
    // Confidence is rated on the whole reranked pool, before the cut to top_k.
    result.confidence = compute_confidence(scores_of(ranked), t);
    keep_top(ranked, top_k);
    result.results = std::move(ranked);
    // Records the pool size requested, not the number of hits returned.
    result.candidate_pool = pool;
    result.expansion_stages_tried = static_cast<int64_t>(i + 1);
    if (result.confidence.level != "LOW" || i + 1 == stages.size()) break;
    // Set only when a LOW stage moves on to the next one. For example, with stages [a, b], LOW at
    // a sets expanded and tries b.
    result.expanded = true;
  }
  result.latency_ms = host.now_ms() - start;
  return result;
}

void guarded_fallback(GuardHost& host, PriorResult& prior, int64_t max_expansion, int64_t top_k, bool has_fallback,
                      Thresholds& t) {
  // Runs only when the prior level is "LOW" and a fallback was given.
  if (prior.level() != "LOW" || !has_fallback) return;
  const double start = host.now_ms();
  HitListRef extra = host.fallback(kFallbackTopK);
  if (!extra || extra->size() == 0) return;
  std::unordered_set<std::string> pooled;
  // Every doc_id the pipeline offers at its widest pool is excluded, so only fallback hits it
  // never offered are reranked. A null answer excludes nothing.
  if (HitListRef largest = host.pipeline(max_expansion))
    for (size_t i = 0; i < largest->size(); ++i) pooled.insert(largest->doc_id(i));
  std::vector<size_t> fresh;
  for (size_t i = 0; i < extra->size(); ++i)
    if (!pooled.count(extra->doc_id(i))) fresh.push_back(i);
  // When every fallback hit is already pooled, the prior result is left untouched.
  if (fresh.empty()) return;

  std::vector<double> scores = rerank(host, *extra, fresh);
  std::vector<RankedHit> merged;
  if (HitListRef kept = prior.results())
    for (size_t i = 0; i < kept->size(); ++i) merged.push_back({kept, i, prior.score(*kept, i)});
  for (size_t j = 0; j < fresh.size(); ++j) merged.push_back({extra, fresh[j], scores[j], true});
  // Stable: earlier results stay ahead of fallback entries with the same score.
  std::stable_sort(merged.begin(), merged.end(),
                   [](const RankedHit& a, const RankedHit& b) { return ranks_before(a.score, b.score); });
  // Rated on the whole merged list before it is cut to top_k.
  Metrics confidence = compute_confidence(scores_of(merged), t);
  keep_top(merged, top_k);
  // candidate_pool grows by the number of fresh fallback hits, and latency_ms by this step's
  // elapsed time.
  prior.update(merged, confidence, static_cast<int64_t>(fresh.size()), host.now_ms() - start);
}

}  // namespace vesk::confidence
