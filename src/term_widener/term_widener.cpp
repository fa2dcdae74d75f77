// The co-occurrence graph's build and the query-time reads of term_widener.h. Called by the Python
// binding on the caller's thread; the corpus store's rebuild calls the build under its index lock.
// No lock is taken here: queries on the same connection may see a build's uncommitted state.
#include "src/term_widener/term_widener.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "core/text.h"

namespace vesk::term_widener {

namespace {

constexpr size_t kWindowSize = 8;
constexpr int64_t kMinCooccur = 3;
constexpr size_t kNeighboursWritten = 8;
constexpr size_t kHubCandidates = 200;
constexpr size_t kLeastHubDegree = 5;
constexpr size_t kHubNeighbourhood = 20;
constexpr double kDiversityThreshold = 0.3;
constexpr size_t kHubsWritten = 50;
constexpr size_t kLowCoverage = 3;   // fewer documents than this: the stem is widened
constexpr int kPerStem = 3;          // stems appended per low-coverage stem
constexpr double kHubFactor = 0.5;   // weight of a neighbour reached through a hub
constexpr size_t kBridgeResult = 3;  // stems returned by one bridge

constexpr const char* kSavepoint = "term_widener_build";

double now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Stems interned to dense ids, with the window counts kept in first-counted order.
struct Counts {
  std::vector<std::string> names;
  std::unordered_map<std::string, uint32_t> ids;
  std::vector<int64_t> term_count;
  struct Pair {
    uint32_t a, b;  // a's stem before b's in code-point order
    int64_t count;
  };
  std::vector<Pair> pairs;
  std::unordered_map<uint64_t, size_t> pair_index;
  int64_t total_windows = 0;

  uint32_t id(const std::string& stem) {
    auto it = ids.find(stem);
    if (it != ids.end()) return it->second;
    uint32_t fresh = static_cast<uint32_t>(names.size());
    ids.emplace(stem, fresh);
    names.push_back(stem);
    term_count.push_back(0);
    return fresh;
  }
  static uint64_t key(uint32_t a, uint32_t b) { return (uint64_t{a} << 32) | b; }
  int64_t pair_count(uint32_t x, uint32_t y) const {
    if (names[y] < names[x]) std::swap(x, y);
    auto it = pair_index.find(key(x, y));
    return it == pair_index.end() ? 0 : pairs[it->second].count;
  }

  void count_text(const std::vector<std::string>& tokens) {
    std::vector<uint32_t> ids_of_text;
    ids_of_text.reserve(tokens.size());
    for (const std::string& t : tokens) ids_of_text.push_back(id(t));
    auto by_name = [&](uint32_t x, uint32_t y) { return names[x] < names[y]; };
    std::vector<uint32_t> window;
    for (size_t i = 0; i < ids_of_text.size(); ++i) {
      size_t end = std::min(ids_of_text.size(), i + kWindowSize);
      window.assign(ids_of_text.begin() + static_cast<std::ptrdiff_t>(i),
                    ids_of_text.begin() + static_cast<std::ptrdiff_t>(end));
      std::sort(window.begin(), window.end(), by_name);
      window.erase(std::unique(window.begin(), window.end()), window.end());
      ++total_windows;
      for (uint32_t t : window) ++term_count[t];
      for (size_t p = 0; p < window.size(); ++p)
        for (size_t q = p + 1; q < window.size(); ++q) {
          auto [it, added] = pair_index.emplace(key(window[p], window[q]), pairs.size());
          if (added) pairs.push_back({window[p], window[q], 0});
          ++pairs[it->second].count;
        }
    }
  }
};

struct Neighbour {
  double pmi;
  uint32_t stem;
};

}  // namespace

TermWidener::TermWidener(std::shared_ptr<Database> db) : db_(std::move(db)) {
  db_->execute(
      "CREATE TABLE IF NOT EXISTS cooccurrence (term1 TEXT NOT NULL, term2 TEXT NOT NULL, "
      "pmi REAL NOT NULL, PRIMARY KEY (term1, term2))");
  db_->execute("CREATE INDEX IF NOT EXISTS idx_cooccurrence_term1 ON cooccurrence (term1)");
  db_->execute(
      "CREATE TABLE IF NOT EXISTS hub_terms (term TEXT PRIMARY KEY, degree INTEGER NOT NULL, "
      "diversity REAL NOT NULL)");
  db_->commit();
  ready_ = has_data();
}

bool TermWidener::has_data() {
  std::optional<corpus_keeper::Row> row = db_->fetch_one("SELECT COUNT(*) FROM cooccurrence");
  if (!row || row->empty()) return false;
  const int64_t* n = std::get_if<int64_t>(&(*row)[0]);
  return n && *n > 0;
}

void TermWidener::build_from_corpus(Database& source, Lexicon& lexicon, const Console& console) {
  double start = now_seconds();
  std::vector<corpus_keeper::Row> rows = source.fetch_all("SELECT text FROM chunks");
  if (rows.empty()) return;
  console("    Building co-occurrence graph...");

  Counts counts;
  for (const corpus_keeper::Row& row : rows) {
    const std::string* text = row.empty() ? nullptr : corpus_keeper::text_of(row[0]);
    if (!text) throw std::invalid_argument("chunk text is not a string");
    counts.count_text(lexicon.tokenize(*text));
  }
  // Every text tokenised to nothing: no probability is defined, so nothing is written.
  if (counts.total_windows == 0) return;

  std::vector<uint32_t> order;  // stems of `neighbors` in order of first use
  std::vector<std::vector<Neighbour>> neighbours(counts.names.size());
  std::vector<bool> listed(counts.names.size(), false);
  auto list_of = [&](uint32_t stem) -> std::vector<Neighbour>& {
    if (!listed[stem]) {
      listed[stem] = true;
      order.push_back(stem);
    }
    return neighbours[stem];
  };
  const double total = static_cast<double>(counts.total_windows);
  for (const Counts::Pair& pair : counts.pairs) {
    if (pair.count < kMinCooccur) continue;
    double p_ab = static_cast<double>(pair.count) / total;
    double p_a = static_cast<double>(counts.term_count[pair.a]) / total;
    double p_b = static_cast<double>(counts.term_count[pair.b]) / total;
    double pmi = std::log(p_ab / (p_a * p_b));
    if (!(pmi > 0)) continue;
    list_of(pair.a).push_back({pmi, pair.b});
    list_of(pair.b).push_back({pmi, pair.a});
  }

  std::vector<corpus_keeper::Params> batch;
  for (uint32_t stem : order) {
    std::vector<Neighbour>& list = neighbours[stem];
    std::sort(list.begin(), list.end(), [&](const Neighbour& x, const Neighbour& y) {
      if (x.pmi != y.pmi) return x.pmi > y.pmi;
      return counts.names[x.stem] > counts.names[y.stem];
    });
    for (size_t i = 0; i < list.size() && i < kNeighboursWritten; ++i)
      batch.push_back({counts.names[stem], counts.names[list[i].stem], list[i].pmi});
  }

  std::vector<std::pair<uint32_t, size_t>> candidates;  // (stem, degree)
  for (uint32_t stem : order) candidates.emplace_back(stem, neighbours[stem].size());
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& x, const auto& y) { return x.second > y.second; });
  if (candidates.size() > kHubCandidates) candidates.resize(kHubCandidates);

  struct Hub {
    uint32_t stem;
    size_t degree;
    double diversity;
  };
  std::vector<Hub> hubs;
  for (const auto& [stem, degree] : candidates) {
    if (degree < kLeastHubDegree) continue;
    const std::vector<Neighbour>& list = neighbours[stem];
    size_t n = std::min(list.size(), kHubNeighbourhood);
    int64_t pairs_checked = 0, disconnected = 0;
    for (size_t i = 0; i < n; ++i)
      for (size_t j = i + 1; j < n; ++j) {
        ++pairs_checked;
        if (counts.pair_count(list[i].stem, list[j].stem) < kMinCooccur) ++disconnected;
      }
    double diversity = static_cast<double>(disconnected) / static_cast<double>(pairs_checked);
    if (diversity > kDiversityThreshold) hubs.push_back({stem, degree, diversity});
  }
  std::stable_sort(hubs.begin(), hubs.end(), [](const Hub& x, const Hub& y) {
    return static_cast<double>(x.degree) * x.diversity > static_cast<double>(y.degree) * y.diversity;
  });
  if (hubs.size() > kHubsWritten) hubs.resize(kHubsWritten);
  std::vector<corpus_keeper::Params> hub_rows;
  for (const Hub& h : hubs)
    hub_rows.push_back({counts.names[h.stem], static_cast<int64_t>(h.degree), h.diversity});

  // The writes stand or fall together: a failure leaves nothing pending on the shared connection.
  db_->execute(std::string("SAVEPOINT ") + kSavepoint);
  try {
    db_->execute_many("INSERT OR REPLACE INTO cooccurrence (term1, term2, pmi) VALUES (?, ?, ?)",
                      batch);
    db_->execute("DELETE FROM hub_terms");
    if (!hub_rows.empty())
      db_->execute_many(
          "INSERT OR REPLACE INTO hub_terms (term, degree, diversity) VALUES (?, ?, ?)", hub_rows);
  } catch (...) {
    db_->execute(std::string("ROLLBACK TO ") + kSavepoint);
    db_->execute(std::string("RELEASE ") + kSavepoint);
    throw;
  }
  db_->execute(std::string("RELEASE ") + kSavepoint);
  db_->commit();
  ready_ = true;

  char elapsed[64];
  std::snprintf(elapsed, sizeof elapsed, "%.1f", now_seconds() - start);
  console(std::string(" done (") + elapsed + "s, " +
          text::with_commas(static_cast<long long>(order.size())) + " terms, " +
          text::with_commas(static_cast<long long>(batch.size())) + " edges, " +
          std::to_string(hub_rows.size()) + " hubs)\n");
}

std::vector<std::string> TermWidener::expand(const std::string& query, Lexicon& lexicon,
                                             const DocCount& doc_count) {
  if (!ready_) return {};
  std::vector<std::string> tokens = lexicon.tokenize(query);
  if (tokens.empty()) return {};
  std::vector<std::string> low_coverage;
  for (const std::string& t : tokens) {
    std::optional<size_t> n = doc_count(t);
    if (!n || *n < kLowCoverage) low_coverage.push_back(t);
  }
  if (low_coverage.empty()) return {};

  // A repeated stem fetches the same rows, so each is asked once; asked in ascending order and in
  // slices, the concatenated rows keep the single statement's ORDER BY term1 while no statement
  // binds more parameters than SQLite allows.
  std::vector<std::string> asked(low_coverage);
  std::sort(asked.begin(), asked.end());
  asked.erase(std::unique(asked.begin(), asked.end()), asked.end());
  std::vector<corpus_keeper::Row> rows;
  for (size_t begin = 0; begin < asked.size(); begin += kMaxParams) {
    size_t end = std::min(asked.size(), begin + kMaxParams);
    std::string sql = "SELECT term1, term2, pmi FROM cooccurrence WHERE term1 IN (";
    corpus_keeper::Params params;
    for (size_t i = begin; i < end; ++i) {
      sql += i == begin ? "?" : ",?";
      params.push_back(asked[i]);
    }
    sql += ") ORDER BY term1, pmi DESC";
    db_->execute(sql, params, [&](corpus_keeper::Row&& row) { rows.push_back(std::move(row)); });
  }

  std::unordered_set<std::string> tokens_set(tokens.begin(), tokens.end());
  std::function<bool(const std::string&)> is_stop = lexicon.stop_test();
  std::vector<std::string> expansions;
  std::unordered_map<std::string, int> per_stem;
  for (const corpus_keeper::Row& row : rows) {
    const std::string* term1 = row.size() > 1 ? corpus_keeper::text_of(row[0]) : nullptr;
    const std::string* term2 = row.size() > 1 ? corpus_keeper::text_of(row[1]) : nullptr;
    if (!term1 || !term2) continue;  // only text is ever written to these columns
    int& used = per_stem[*term1];
    if (used >= kPerStem) continue;
    if (is_stop(*term2) || tokens_set.count(*term2)) continue;
    expansions.push_back(*term2);
    ++used;
  }
  if (!expansions.empty()) return expansions;

  std::unordered_set<std::string> hub_seen(tokens_set);
  for (const std::string& stem : low_coverage) {
    for (std::string& found : hub_bridge(stem, hub_seen)) {
      if (is_stop(found)) continue;
      if (hub_seen.insert(found).second) expansions.push_back(std::move(found));
    }
  }
  return expansions;
}

std::vector<std::string> TermWidener::hub_bridge(const std::string& token,
                                                 const std::unordered_set<std::string>& exclude) {
  std::vector<corpus_keeper::Row> hubs = db_->fetch_all(
      "SELECT h.term FROM hub_terms h JOIN cooccurrence c ON c.term1 = h.term AND c.term2 = ? "
      "ORDER BY h.degree * h.diversity DESC LIMIT 3",
      {token});
  std::vector<std::pair<double, std::string>> candidates;
  for (const corpus_keeper::Row& hub : hubs) {
    if (hub.empty()) continue;
    std::vector<corpus_keeper::Row> rows = db_->fetch_all(
        "SELECT term2, pmi FROM cooccurrence WHERE term1 = ? AND term2 != ? "
        "ORDER BY pmi DESC LIMIT 3",
        {hub[0], token});
    for (const corpus_keeper::Row& row : rows) {
      const std::string* term2 = row.size() > 1 ? corpus_keeper::text_of(row[0]) : nullptr;
      if (!term2 || exclude.count(*term2)) continue;
      double pmi = 0;
      if (const double* d = std::get_if<double>(&row[1])) pmi = *d;
      else if (const int64_t* i = std::get_if<int64_t>(&row[1])) pmi = static_cast<double>(*i);
      candidates.emplace_back(pmi * kHubFactor, *term2);
    }
  }
  std::sort(candidates.begin(), candidates.end(),
            [](const auto& x, const auto& y) { return x > y; });
  std::vector<std::string> result;
  for (auto& [score, stem] : candidates) {
    if (result.size() >= kBridgeResult) break;
    if (std::find(result.begin(), result.end(), stem) == result.end()) result.push_back(stem);
  }
  return result;
}

std::vector<corpus_keeper::Row> TermWidener::hub_terms(int64_t limit) {
  return db_->fetch_all(
      "SELECT term, degree, diversity FROM hub_terms ORDER BY degree * diversity DESC LIMIT ?",
      {limit});
}

}  // namespace vesk::term_widener
