// The co-occurrence graph's build and the query-time reads of term_widener.h. Called by the Python
// binding on the caller's thread; the corpus store's rebuild calls the build under its index lock.
// No lock is taken here: queries on the same connection may see a build's uncommitted state.
#include "src/term_widener/term_widener.h"

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <span>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "core/text.h"
#include "core/threads.h"
#include "src/_engine/engine.h"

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
constexpr size_t kBuildThreads = 8;         // most threads of one build
constexpr size_t kWorkPerThread = 1 << 20;  // stems (about 8 bytes of text each) per thread
constexpr size_t kRoundTokens = 1 << 18;    // tokens whose pair stays a counting round hands over
constexpr unsigned kRecentBits = 15;        // pairs a counting thread sums before handing them over

double now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Unordered stem pairs -> the number of windows holding both and the first window that did, in
// open addressing: at tens of millions of pairs a node map's allocations and pointer chasing cost
// several times the counting itself.
class PairTable {
 public:
  PairTable() : slots_(size_t{1} << kInitialBits), bits_(kInitialBits) {}

  // Adds `windows` to the pair's count and keeps the earliest `first` (a pair's stays never
  // overlap, so its earliest stay is the one the window walk counted first, whatever order the
  // stays are added in).
  void add(uint64_t k, uint32_t windows, uint32_t first) {
    if ((used_ + 1) * 10 > slots_.size() * 7) grow();
    Entry& e = find(k);
    if (e.key == 0) {
      e = {k, 0, first};
      ++used_;
    }
    e.count += windows;
    e.first = std::min(e.first, first);
  }
  void add(uint32_t x, uint32_t y, uint32_t windows, uint32_t first) {
    add(key(x, y), windows, first);
  }
  static uint64_t key(uint32_t x, uint32_t y) {
    return x < y ? (uint64_t{x} << 32) | y : (uint64_t{y} << 32) | x;
  }
  // Brings k's slot towards the cache: inserts of a long list of stays miss the cache on nearly
  // every pair, and the list tells which slot comes next.
  void prefetch(uint64_t k) const {
    __builtin_prefetch(&slots_[static_cast<size_t>((k * 0x9E3779B97F4A7C15ull) >> (64 - bits_))], 1);
  }
  int64_t count(uint32_t x, uint32_t y) const {
    const Entry& e = const_cast<PairTable*>(this)->find(key(x, y));
    return e.key == 0 ? 0 : e.count;
  }
  template <class F>
  void each(F&& f) const {
    for (const Entry& e : slots_)
      if (e.key != 0)
        f(static_cast<uint32_t>(e.key >> 32), static_cast<uint32_t>(e.key), e.count, e.first);
  }

 private:
  struct Entry {
    uint64_t key;  // (smaller id << 32) | larger id; never 0, since the ids differ
    uint32_t count;
    uint32_t first;
  };
  static constexpr unsigned kInitialBits = 16;
  Entry& find(uint64_t k) {
    size_t mask = slots_.size() - 1;
    size_t i = static_cast<size_t>((k * 0x9E3779B97F4A7C15ull) >> (64 - bits_));
    while (slots_[i].key != 0 && slots_[i].key != k) i = (i + 1) & mask;
    return slots_[i];
  }
  void grow() {
    std::vector<Entry> old(size_t{1} << (bits_ + 1));
    old.swap(slots_);
    ++bits_;
    for (const Entry& e : old)
      if (e.key != 0) find(e.key) = e;
  }
  std::vector<Entry> slots_;
  unsigned bits_;
  size_t used_ = 0;
};

struct Neighbour {
  double pmi;
  uint32_t stem;
};

// The corpus as stem ids: every text's stems in order, a row per text.
struct StemText {
  std::vector<std::string> names;  // id -> stem
  aux::TokenTable table;           // row r: text r's stems as ids
  std::vector<size_t> starts;      // per row: its first window (the tokens before it)
  size_t tokens = 0;

  void number_windows() {
    starts.clear();
    tokens = 0;
    for (size_t r = 0; r < table.rows(); ++r) {
      starts.push_back(tokens);
      tokens += table.row(r).size();
    }
  }
};

// Interns stems to dense ids in the order they are met.
struct Vocabulary {
  std::vector<std::string>* names;
  std::unordered_map<std::string, uint32_t> ids;
  uint32_t id(const std::string& stem) {
    auto [it, fresh] = ids.try_emplace(stem, static_cast<uint32_t>(names->size()));
    if (fresh) names->push_back(stem);
    return it->second;
  }
};

// Which of `parts` pair tables holds the pair of x and y (either order).
size_t part_of(uint32_t x, uint32_t y, size_t parts) {
  uint64_t lo = std::min(x, y), hi = std::max(x, y);
  return static_cast<size_t>(((lo * 0x9E3779B1u) ^ hi) % parts);
}

// One pair stay as a sweep reports it: the unordered pair, the windows it lasted, its first.
struct Stay {
  uint64_t key;
  uint32_t windows, first;
};

// The window counts of terms and pairs. Windows are not enumerated: a sweep over each text tracks
// when every stem and every pair enters and leaves the sliding window and reports the length of
// each stay, which counts every window holding them once. Threads sweep texts of their own; with
// several, each pair belongs to one table (by a hash of the pair), and the stays a thread meets
// are handed to their tables' threads in rounds of texts, so that every text is swept once and
// every table filled by one thread.
struct Counts {
  std::vector<int64_t> term_count;
  std::vector<PairTable> tables;
  int64_t total_windows = 0;

  int64_t pair_count(uint32_t x, uint32_t y) const {
    return tables[part_of(x, y, tables.size())].count(x, y);
  }

  // Sweeps rows [from, to): adds terms' windows to `terms` and reports every pair stay to `stay`.
  template <class Report>
  static void sweep(const StemText& corpus, size_t from, size_t to, std::vector<int64_t>& terms,
                    Report&& stay) {
    for (size_t r = from; r < to; ++r) {
      std::span<const uint32_t> row = corpus.table.row(r);
      const uint32_t* tokens = row.data();
      const size_t n = row.size();
      const auto base = static_cast<uint32_t>(corpus.starts[r]);  // a text's first window
      if (n == 0) continue;

      // The distinct stems of the current window (at most kWindowSize), how often each occurs
      // there, the window where its stay began, and where each pair's stay began.
      struct Slot {
        uint32_t stem = 0, times = 0, since = 0;
      };
      Slot slots[kWindowSize];
      uint32_t pair_since[kWindowSize][kWindowSize];
      auto enter = [&](uint32_t stem, uint32_t window) {
        size_t free = kWindowSize;
        for (size_t s = 0; s < kWindowSize; ++s) {
          if (slots[s].times && slots[s].stem == stem) {
            ++slots[s].times;
            return;
          }
          if (!slots[s].times && free == kWindowSize) free = s;
        }
        slots[free] = {stem, 1, window};
        for (size_t o = 0; o < kWindowSize; ++o)
          if (o != free && slots[o].times) pair_since[free][o] = pair_since[o][free] = window;
      };
      // `window` is the first window without this occurrence.
      auto leave = [&](uint32_t stem, uint32_t window) {
        for (size_t s = 0; s < kWindowSize; ++s) {
          if (!slots[s].times || slots[s].stem != stem) continue;
          if (--slots[s].times) return;
          terms[stem] += window - slots[s].since;
          for (size_t o = 0; o < kWindowSize; ++o)
            if (slots[o].times)
              stay(stem, slots[o].stem, window - pair_since[s][o], base + pair_since[s][o]);
          return;
        }
      };
      for (size_t k = 0; k < n && k < kWindowSize; ++k) enter(tokens[k], 0);
      for (size_t i = 1; i < n; ++i) {
        auto w = static_cast<uint32_t>(i);
        leave(tokens[i - 1], w);
        if (i + kWindowSize - 1 < n) enter(tokens[i + kWindowSize - 1], w);
      }
      const auto last = static_cast<uint32_t>(n);
      for (size_t s = 0; s < kWindowSize; ++s) {
        if (!slots[s].times) continue;
        terms[slots[s].stem] += last - slots[s].since;
        for (size_t o = s + 1; o < kWindowSize; ++o)
          if (slots[o].times)
            stay(slots[s].stem, slots[o].stem, last - pair_since[s][o], base + pair_since[s][o]);
      }
    }
  }

  void count(const StemText& corpus, size_t threads, size_t round_size) {
    // Windows are numbered in 32 bits (the first-window marks).
    if (corpus.tokens > UINT32_MAX)
      throw std::length_error("corpus too large for the co-occurrence graph");
    total_windows = static_cast<int64_t>(corpus.tokens);
    term_count.assign(corpus.names.size(), 0);
    tables = std::vector<PairTable>(threads);
    const size_t rows = corpus.table.rows();
    std::vector<std::vector<int64_t>> terms(threads, std::vector<int64_t>(corpus.names.size(), 0));
    // handed[p][q]: the stays thread p met in this round that belong to table q
    std::vector<std::vector<std::vector<Stay>>> handed(threads,
                                                       std::vector<std::vector<Stay>>(threads));
    // recent[p]: the pairs thread p met last, summed in place (a few thousand pairs make up most
    // stays, and their tables' slots are far apart in memory); handed over at the round's end, or
    // when another pair takes the slot. A pair's count is a sum and its first a minimum, so the
    // tables end the same however its stays are grouped.
    std::vector<std::vector<Stay>> recent(threads, std::vector<Stay>(size_t{1} << kRecentBits));
    std::vector<size_t> cut(threads + 1);
    for (size_t begin = 0; begin < rows;) {
      // A round: texts of about round_size tokens in all (one at least), split among the
      // threads by tokens; its stays take some 16 bytes for each of up to 7 per token.
      size_t end = begin, round_tokens = 0;
      while (end < rows && (end == begin || round_tokens < round_size))
        round_tokens += corpus.table.row(end++).size();
      const size_t first_token = corpus.starts[begin];
      cut[0] = begin;
      for (size_t p = 1, r = begin; p < threads; ++p) {
        while (r < end && corpus.starts[r] - first_token < round_tokens * p / threads) ++r;
        cut[p] = r;
      }
      cut[threads] = end;
      core::run_parts(threads, [&](size_t p) {
        for (auto& to : handed[p]) to.clear();
        std::vector<Stay>& near = recent[p];
        auto hand = [&](const Stay& s) {
          const size_t q = threads == 1 ? 0
                                        : part_of(static_cast<uint32_t>(s.key >> 32),
                                                  static_cast<uint32_t>(s.key), threads);
          handed[p][q].push_back(s);
        };
        sweep(corpus, cut[p], cut[p + 1], terms[p],
              [&](uint32_t x, uint32_t y, uint32_t windows, uint32_t first) {
                const uint64_t k = PairTable::key(x, y);
                Stay& slot = near[static_cast<size_t>((k * 0x9E3779B97F4A7C15ull) >> (64 - kRecentBits))];
                if (slot.key == k) {
                  slot.windows += windows;
                  slot.first = std::min(slot.first, first);
                  return;
                }
                if (slot.key != 0) hand(slot);
                slot = {k, windows, first};
              });
        for (Stay& slot : near)
          if (slot.key != 0) {
            hand(slot);
            slot.key = 0;
          }
      });
      core::run_parts(threads, [&](size_t q) {
        constexpr size_t kAhead = 16;
        PairTable& table = tables[q];
        for (size_t p = 0; p < threads; ++p) {
          const std::vector<Stay>& stays = handed[p][q];
          for (size_t i = 0; i < stays.size(); ++i) {
            if (i + kAhead < stays.size()) table.prefetch(stays[i + kAhead].key);
            table.add(stays[i].key, stays[i].windows, stays[i].first);
          }
        }
      });
      begin = end;
    }
    for (const std::vector<int64_t>& part : terms)
      for (size_t t = 0; t < part.size(); ++t) term_count[t] += part[t];
  }

  // Every pair of at least kMinCooccur windows with a positive pmi, entered in both stems'
  // neighbour lists, and the stems that got a list in the order the window walk would have listed
  // them. The walk meets pairs by first window, then as a window's sorted stems enumerate their
  // pairs, and lists a stem at its first pair (a pair's first stem before its second); so a stem's
  // place is the least such key over its pairs. The order of entries inside a list does not matter:
  // each list is sorted afterwards by a strict order.
  void neighbour_lists(const std::vector<std::string>& names,
                       std::vector<std::vector<Neighbour>>& neighbours,
                       std::vector<uint32_t>& order) const {
    std::vector<uint32_t> by_name(names.size());
    for (uint32_t i = 0; i < by_name.size(); ++i) by_name[i] = i;
    std::sort(by_name.begin(), by_name.end(),
              [&](uint32_t x, uint32_t y) { return names[x] < names[y]; });
    std::vector<uint32_t> rank(names.size());
    for (uint32_t r = 0; r < by_name.size(); ++r) rank[by_name[r]] = r;

    using Place = std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>;  // first, ra, rb, side
    constexpr uint32_t kNone = UINT32_MAX;
    std::vector<Place> place(names.size(), Place{kNone, kNone, kNone, kNone});
    neighbours.assign(names.size(), {});
    const double total = static_cast<double>(total_windows);
    for (const PairTable& table : tables)
      table.each([&](uint32_t a, uint32_t b, uint32_t count, uint32_t first) {
        if (count < kMinCooccur) return;
        if (rank[b] < rank[a]) std::swap(a, b);
        double p_ab = static_cast<double>(count) / total;
        double p_a = static_cast<double>(term_count[a]) / total;
        double p_b = static_cast<double>(term_count[b]) / total;
        double pmi = std::log(p_ab / (p_a * p_b));
        if (!(pmi > 0)) return;
        neighbours[a].push_back({pmi, b});
        neighbours[b].push_back({pmi, a});
        place[a] = std::min(place[a], Place{first, rank[a], rank[b], 0});
        place[b] = std::min(place[b], Place{first, rank[a], rank[b], 1});
      });
    order.clear();
    for (uint32_t stem = 0; stem < names.size(); ++stem)
      if (!neighbours[stem].empty()) order.push_back(stem);
    std::sort(order.begin(), order.end(),
              [&](uint32_t x, uint32_t y) { return place[x] < place[y]; });
  }
};

constexpr const char* kRecordTable =
    "CREATE TABLE IF NOT EXISTS cooccurrence_source (stamp TEXT NOT NULL, version INTEGER NOT NULL, "
    "terms INTEGER NOT NULL, edges INTEGER NOT NULL, hubs INTEGER NOT NULL, "
    "edge_rows INTEGER NOT NULL, last_edge INTEGER NOT NULL)";
constexpr const char* kRecordColumns = "stamp version terms edges hubs edge_rows last_edge ";
// An insert into cooccurrence shows in its count and its highest rowid (a replaced row gets a new
// rowid above every other), so it has no trigger: an insert trigger makes SQLite keep a statement
// journal for every row of a build's executemany (15 s became minutes at 1.35M edges, for any
// version's build on the file).
constexpr std::pair<const char*, const char*> kWatched[] = {
    {"cooccurrence", "update"}, {"cooccurrence", "delete"}, {"hub_terms", "insert"},
    {"hub_terms", "update"},    {"hub_terms", "delete"}};
constexpr const char* kEdgeRows = "SELECT COUNT(*), COALESCE(MAX(rowid), 0) FROM cooccurrence";
// The corpus store's triggers that clear its token at any change of a chunk's id, title or text.
constexpr const char* kStoreTriggers[] = {"index_stamp_insert", "index_stamp_update",
                                          "index_stamp_delete"};

std::string record_trigger_name(const std::pair<const char*, const char*>& watched) {
  return std::string("cooccurrence_source_") + watched.first + "_" + watched.second;
}

// What empties the record: a change of the graph's tables by any connection. The WHEN keeps
// writes cheap while there is no record to empty.
std::string record_trigger(const std::pair<const char*, const char*>& watched) {
  std::string op = watched.second;
  for (char& c : op) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return "CREATE TRIGGER IF NOT EXISTS " + record_trigger_name(watched) + " AFTER " + op + " ON " +
         watched.first +
         " WHEN EXISTS (SELECT 1 FROM cooccurrence_source) BEGIN DELETE FROM cooccurrence_source; END";
}

// The edge table's row count and highest rowid.
std::pair<int64_t, int64_t> edge_rows(Database& db) {
  std::optional<corpus_keeper::Row> row = db.fetch_one(kEdgeRows);
  const int64_t* count = row && row->size() == 2 ? std::get_if<int64_t>(&(*row)[0]) : nullptr;
  const int64_t* last = row && row->size() == 2 ? std::get_if<int64_t>(&(*row)[1]) : nullptr;
  return {count ? *count : -1, last ? *last : -1};
}

void print_done(const Console& console, double start, int64_t terms, int64_t edges, int64_t hubs) {
  char elapsed[64];
  std::snprintf(elapsed, sizeof elapsed, "%.1f", now_seconds() - start);
  console(std::string(" done (") + elapsed + "s, " + text::with_commas(static_cast<long long>(terms)) +
          " terms, " + text::with_commas(static_cast<long long>(edges)) + " edges, " +
          std::to_string(hubs) + " hubs)\n");
}

// Threads for `work` items: one per usable core up to kBuildThreads, fewer for a small corpus.
size_t build_threads(size_t work) {
  return std::clamp<size_t>(work / kWorkPerThread, 1, std::min(core::usable_cpus(), kBuildThreads));
}


}  // namespace

TermWidener::TermWidener(std::shared_ptr<Database> db) : db_(std::move(db)) {
  db_->execute(
      "CREATE TABLE IF NOT EXISTS cooccurrence (term1 TEXT NOT NULL, term2 TEXT NOT NULL, "
      "pmi REAL NOT NULL, PRIMARY KEY (term1, term2))");
  db_->execute("CREATE INDEX IF NOT EXISTS idx_cooccurrence_term1 ON cooccurrence (term1)");
  db_->execute(
      "CREATE TABLE IF NOT EXISTS hub_terms (term TEXT PRIMARY KEY, degree INTEGER NOT NULL, "
      "diversity REAL NOT NULL)");
  // A record table of another shape (made by hand, or by another build of this code) goes: the
  // record only ever spares work.
  std::string columns;
  db_->execute("SELECT name FROM pragma_table_info('cooccurrence_source')", {},
               [&](corpus_keeper::Row&& row) {
                 if (const std::string* name = row.empty() ? nullptr : corpus_keeper::text_of(row[0]))
                   columns += *name + " ";
               });
  if (!columns.empty() && columns != kRecordColumns) db_->execute("DROP TABLE cooccurrence_source");
  db_->execute(kRecordTable);
  // Without its triggers (a database of an earlier version, or one whose triggers were dropped)
  // an edit of the graph may have gone unseen: the record is not trusted from here on.
  if (!triggers_in_place(false)) db_->execute("DELETE FROM cooccurrence_source");
  for (const auto& watched : kWatched) db_->execute(record_trigger(watched));
  db_->commit();
  ready_ = has_data();
}

bool TermWidener::triggers_in_place(bool store_too) {
  std::unordered_set<std::string> present;  // "table.trigger", and "table.table" for a table
  db_->execute("SELECT tbl_name || '.' || name FROM sqlite_master WHERE type IN ('table', 'trigger')",
               {}, [&](corpus_keeper::Row&& row) {
                 if (const std::string* name = row.empty() ? nullptr : corpus_keeper::text_of(row[0]))
                   present.insert(*name);
               });
  for (const auto& watched : kWatched)
    if (!present.count(std::string(watched.first) + "." + record_trigger_name(watched))) return false;
  if (!store_too) return true;
  for (const char* name : kStoreTriggers)
    if (!present.count(std::string("chunks.") + name)) return false;
  return present.count("index_stamp.index_stamp") > 0;
}

std::optional<std::string> TermWidener::chunks_stamp(Database& source, Lexicon& lexicon) {
  // Texts read elsewhere may not be the ones this database's token names; another tokenizer
  // makes another graph from the same texts; a token no trigger clears names nothing.
  if (&source != db_.get() || !lexicon.native() || !triggers_in_place(true)) return std::nullopt;
  std::vector<corpus_keeper::Row> rows = db_->fetch_all("SELECT token FROM index_stamp");
  if (rows.size() != 1 || rows[0].empty()) return std::nullopt;
  const std::string* token = corpus_keeper::text_of(rows[0][0]);
  if (!token || token->empty()) return std::nullopt;
  return *token;
}

std::optional<TermWidener::Figures> TermWidener::recorded(const std::string& stamp) {
  std::vector<corpus_keeper::Row> rows = db_->fetch_all(
      "SELECT stamp, version, terms, edges, hubs, edge_rows, last_edge FROM cooccurrence_source");
  if (rows.size() != 1 || rows[0].size() != 7) return std::nullopt;
  const corpus_keeper::Row& row = rows[0];
  const std::string* token = corpus_keeper::text_of(row[0]);
  int64_t numbers[6];  // version, terms, edges, hubs, edge_rows, last_edge
  for (size_t i = 0; i < 6; ++i) {
    const int64_t* n = std::get_if<int64_t>(&row[i + 1]);
    if (!n || *n < 0) return std::nullopt;
    numbers[i] = *n;
  }
  if (!token || *token != stamp || numbers[0] != kGraphVersion) return std::nullopt;
  if (edge_rows(*db_) != std::pair<int64_t, int64_t>{numbers[4], numbers[5]}) return std::nullopt;
  return Figures{numbers[1], numbers[2], numbers[3]};
}

bool TermWidener::has_data() {
  std::optional<corpus_keeper::Row> row = db_->fetch_one("SELECT COUNT(*) FROM cooccurrence");
  if (!row || row->empty()) return false;
  const int64_t* n = std::get_if<int64_t>(&(*row)[0]);
  return n && *n > 0;
}

void TermWidener::build_from_corpus(Database& source, Lexicon& lexicon, const Console& console,
                                    size_t threads, size_t round_tokens) {
  double start = now_seconds();
  // Named before the texts are read: a change after this clears the token, so the record written
  // under it never matches again.
  std::optional<std::string> stamp = chunks_stamp(source, lexicon);
  if (stamp)
    if (std::optional<Figures> figures = recorded(*stamp)) {
      // The tables hold what counting these texts again would write over them.
      console("    Building co-occurrence graph...");
      db_->commit();
      ready_ = true;
      print_done(console, start, figures->terms, figures->edges, figures->hubs);
      return;
    }
  std::vector<corpus_keeper::Row> rows = source.fetch_all("SELECT text FROM chunks");
  if (rows.empty()) return;
  console("    Building co-occurrence graph...");

  for (const corpus_keeper::Row& row : rows)
    if (row.empty() || !corpus_keeper::text_of(row[0]))
      throw std::invalid_argument("chunk text is not a string");
  StemText corpus;
  if (lexicon.native()) {
    std::vector<std::string_view> texts;
    texts.reserve(rows.size());
    size_t bytes = 0;
    for (const corpus_keeper::Row& row : rows) {
      texts.push_back(*corpus_keeper::text_of(row[0]));
      bytes += texts.back().size();
    }
    engine::cut_texts(texts, 1, static_cast<unsigned>(threads ? threads : build_threads(bytes / 8)),
                      corpus.names, corpus.table);
  } else {
    Vocabulary vocab{&corpus.names, {}};
    for (const corpus_keeper::Row& row : rows) {
      lexicon.each_stem(*corpus_keeper::text_of(row[0]),
                        [&](const std::string& stem) { corpus.table.push(vocab.id(stem)); });
      corpus.table.end_row();
    }
  }
  rows.clear();
  rows.shrink_to_fit();  // the texts are done with: a large corpus need not be held twice
  corpus.number_windows();
  Counts counts;
  counts.count(corpus, threads ? threads : build_threads(corpus.tokens),
               round_tokens ? round_tokens : kRoundTokens);
  const std::vector<std::string>& names = corpus.names;
  // Every text tokenised to nothing: no probability is defined, so nothing is written.
  if (counts.total_windows == 0) return;

  std::vector<uint32_t> order;  // stems of `neighbors` in order of first use
  std::vector<std::vector<Neighbour>> neighbours;
  counts.neighbour_lists(names, neighbours, order);

  std::vector<corpus_keeper::Params> batch;
  for (uint32_t stem : order) {
    std::vector<Neighbour>& list = neighbours[stem];
    std::sort(list.begin(), list.end(), [&](const Neighbour& x, const Neighbour& y) {
      if (x.pmi != y.pmi) return x.pmi > y.pmi;
      return names[x.stem] > names[y.stem];
    });
    for (size_t i = 0; i < list.size() && i < kNeighboursWritten; ++i)
      batch.push_back({names[stem], names[list[i].stem], list[i].pmi});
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
    hub_rows.push_back({names[h.stem], static_cast<int64_t>(h.degree), h.diversity});

  // The writes stand or fall together: a failure leaves nothing pending on the shared connection.
  db_->execute(std::string("SAVEPOINT ") + kSavepoint);
  try {
    db_->execute("DELETE FROM cooccurrence_source");  // first: the hubs' triggers then do nothing
    db_->execute_many("INSERT OR REPLACE INTO cooccurrence (term1, term2, pmi) VALUES (?, ?, ?)",
                      batch);
    db_->execute("DELETE FROM hub_terms");
    if (!hub_rows.empty())
      db_->execute_many(
          "INSERT OR REPLACE INTO hub_terms (term, degree, diversity) VALUES (?, ?, ?)", hub_rows);
    if (stamp) {
      auto [rows_now, last_now] = edge_rows(*db_);
      db_->execute(
          "INSERT INTO cooccurrence_source (stamp, version, terms, edges, hubs, edge_rows, last_edge) "
          "VALUES (?, ?, ?, ?, ?, ?, ?)",
          {*stamp, kGraphVersion, static_cast<int64_t>(order.size()),
           static_cast<int64_t>(batch.size()), static_cast<int64_t>(hub_rows.size()), rows_now,
           last_now});
    }
  } catch (...) {
    db_->execute(std::string("ROLLBACK TO ") + kSavepoint);
    db_->execute(std::string("RELEASE ") + kSavepoint);
    throw;
  }
  db_->execute(std::string("RELEASE ") + kSavepoint);
  db_->commit();
  ready_ = true;
  print_done(console, start, static_cast<int64_t>(order.size()), static_cast<int64_t>(batch.size()),
             static_cast<int64_t>(hub_rows.size()));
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

std::vector<corpus_keeper::Row> TermWidener::hub_terms(const corpus_keeper::Value& limit) {
  return db_->fetch_all(
      "SELECT term, degree, diversity FROM hub_terms ORDER BY degree * diversity DESC LIMIT ?",
      {limit});
}

}  // namespace vesk::term_widener
