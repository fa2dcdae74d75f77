// The co-occurrence graph's build and the query-time reads of term_widener.h. Called by the Python
// binding on the caller's thread; the corpus store's rebuild calls the build under its index lock.
// No lock is taken here: queries on the same connection may see a build's uncommitted state.
#include "src/term_widener/term_widener.h"

#include <algorithm>
#include <bit>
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
constexpr size_t kMostPasses = 4096;        // slices of the pair space at most (each sweeps every text)

double now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Unordered stem pairs -> the number of windows holding both and the first window that did, in
// open addressing: at tens of millions of pairs a node map's allocations and pointer chasing cost
// several times the counting itself.
class PairTable {
 public:
  // Room for `expected` pairs without growing (a table that grows holds its old and new slots at
  // once, three times its size).
  explicit PairTable(size_t expected)
      : slots_(slots_for(expected)), bits_(static_cast<unsigned>(std::countr_zero(slots_.size()))) {}
  PairTable() : slots_(size_t{1} << kInitialBits), bits_(kInitialBits) {}
  // Slots' bytes of a table made for `expected` pairs.
  static size_t bytes_for(size_t expected) { return sizeof(Entry) * slots_for(expected); }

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
  int64_t count(uint32_t x, uint32_t y) const { return count(key(x, y)); }
  int64_t count(uint64_t k) const {
    const Entry& e = const_cast<PairTable*>(this)->find(k);
    return e.key == 0 ? 0 : e.count;
  }
  // Adds to the pair's count only when the table holds it.
  void add_if_held(uint64_t k, uint32_t windows) {
    Entry& e = find(k);
    if (e.key != 0) e.count += windows;
  }
  size_t size() const { return used_; }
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
  static constexpr unsigned kInitialBits = 16;  // a table that grows as needed starts here
  static size_t slots_for(size_t expected) {
    unsigned bits = 10;
    while ((size_t{1} << bits) * 7 < expected * 10) ++bits;
    return size_t{1} << bits;
  }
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
  uint32_t rank;  // the stem's rank in code-point order (the tie-break, read without a lookup)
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

// A well-mixed hash of a pair key: its high half picks the pass that counts the pair, its low half
// the table inside the pass, and the estimate of distinct pairs reads it whole.
uint64_t spread(uint64_t k) {
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdull;
  k ^= k >> 33;
  k *= 0xc4ceb9fe1a85ec53ull;
  k ^= k >> 33;
  return k;
}

// One pair stay as a sweep reports it: the unordered pair, the windows it lasted, its first.
struct Stay {
  uint64_t key;
  uint32_t windows, first;
};

// Distinct pair keys, estimated (HyperLogLog, 2^14 registers: about 1% off), so that the passes
// are chosen before any pair is counted.
class DistinctPairs {
 public:
  DistinctPairs() : registers_(size_t{1} << kBits, 0) {}
  void add(uint64_t k) {
    const uint64_t h = spread(k ^ 0x5bd1e9955bd1e995ull);
    const size_t slot = static_cast<size_t>(h >> (64 - kBits));
    const uint64_t rest = (h << kBits) | (uint64_t{1} << (kBits - 1));
    registers_[slot] = std::max(registers_[slot], static_cast<uint8_t>(__builtin_clzll(rest) + 1));
  }
  void merge(const DistinctPairs& other) {
    for (size_t i = 0; i < registers_.size(); ++i)
      registers_[i] = std::max(registers_[i], other.registers_[i]);
  }
  double estimate() const {
    const double m = static_cast<double>(registers_.size());
    double sum = 0;
    size_t zeros = 0;
    for (uint8_t r : registers_) {
      sum += std::ldexp(1.0, -static_cast<int>(r));
      zeros += r == 0;
    }
    const double raw = 0.7213 / (1 + 1.079 / m) * m * m / sum;
    if (raw <= 2.5 * m && zeros > 0) return m * std::log(m / static_cast<double>(zeros));
    return raw;
  }

 private:
  static constexpr unsigned kBits = 14;
  std::vector<uint8_t> registers_;
};

// A stem's neighbours as the build uses them: every positive-PMI neighbour is counted in
// `degree`, and only the best kHubNeighbourhood are kept (the edges written are the first
// kNeighboursWritten of them, the hub test reads all of them), so memory follows the vocabulary,
// not the pairs. Neighbour order is strict (pmi, then the neighbour's code-point rank), so the
// entries kept are the same whatever order the pairs arrive in.
struct Place {
  uint32_t first, ra, rb, side;
  auto operator<=>(const Place&) const = default;
};

// The window counts of terms and pairs, and from them every stem's best neighbours. Windows are
// not enumerated: a sweep over each text tracks when every stem and every pair enters and leaves
// the sliding window and reports the length of each stay, which counts every window holding them
// once. Threads sweep texts of their own; with several, each pair belongs to one table (by a hash
// of the pair), and the stays a thread meets are handed to their tables' threads in rounds of
// texts, so that every text is swept once a pass and every table filled by one thread.
// Memory: the pair tables of a pass are held within `memory_bytes`; when all pairs would not fit,
// the pair space is cut by hash into slices counted one pass each (every pass sweeps every
// text), and each pass's qualifying pairs go into the neighbour lists before its tables are
// dropped. A pair's count and first window are whole within its pass, so every cut gives the same
// lists.
struct Counts {
  std::vector<int64_t> term_count;
  int64_t total_windows = 0;
  std::vector<std::vector<Neighbour>> best;  // by stem: its best neighbours, unsorted
  std::vector<size_t> degree;                // by stem: its positive-PMI neighbours
  std::vector<Place> place;                  // by stem: where the window walk first listed it
  std::vector<uint32_t> rank;                // by stem: its rank in code-point order
  size_t passes = 1;
  std::vector<PairTable> tables;             // with one pass: every pair, kept for the hubs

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

  static size_t table_of(uint64_t k, size_t tables) {
    return static_cast<size_t>(static_cast<uint32_t>(spread(k)) % tables);
  }
  size_t pass_of(uint64_t k) const { return static_cast<size_t>((spread(k) >> 32) % passes); }

  void count(const StemText& corpus, const std::vector<std::string>& names, size_t threads,
             size_t round_size, size_t memory_bytes) {
    // Windows are numbered in 32 bits (the first-window marks).
    if (corpus.tokens > UINT32_MAX)
      throw std::length_error("corpus too large for the co-occurrence graph");
    total_windows = static_cast<int64_t>(corpus.tokens);
    const size_t stems = names.size();
    term_count.assign(stems, 0);
    best.assign(stems, {});
    degree.assign(stems, 0);
    place.assign(stems, Place{UINT32_MAX, UINT32_MAX, UINT32_MAX, UINT32_MAX});
    std::vector<uint32_t> by_name(stems);
    for (uint32_t i = 0; i < stems; ++i) by_name[i] = i;
    std::sort(by_name.begin(), by_name.end(),
              [&](uint32_t x, uint32_t y) { return names[x] < names[y]; });
    rank.assign(stems, 0);
    for (uint32_t r = 0; r < stems; ++r) rank[by_name[r]] = r;

    // A sweep reports at most 7 stays a token (and at most 28 at a text's end): when even that
    // many pairs fit, one pass counts them all and the terms with them; otherwise the distinct
    // pairs are estimated first (and the terms counted then), and the passes chosen to fit.
    const size_t most_pairs = corpus.tokens * 7 + corpus.table.rows() * 21;
    size_t expected = 0;  // pairs a table is made for (0: it grows as needed)
    passes = 1;
    if (threads * PairTable::bytes_for(most_pairs / threads) > memory_bytes) {
      const double distinct = survey(corpus, threads) * 1.05;
      while (passes < kMostPasses &&
             threads * PairTable::bytes_for(static_cast<size_t>(distinct / static_cast<double>(passes * threads))) >
                 memory_bytes)
        ++passes;
      expected = static_cast<size_t>(distinct / static_cast<double>(passes * threads));
    }
    for (size_t pass = 0; pass < passes; ++pass) {
      tables.clear();
      for (size_t t = 0; t < threads; ++t) {
        if (expected)
          tables.emplace_back(expected);
        else
          tables.emplace_back();
      }
      count_pass(corpus, threads, round_size, pass, expected == 0);
      collect(threads);
    }
    if (passes > 1) tables.clear();
  }

  // Sweeps every text once for the terms' counts and an estimate of the distinct pairs.
  double survey(const StemText& corpus, size_t threads) {
    const size_t rows = corpus.table.rows();
    std::vector<std::vector<int64_t>> terms(threads, std::vector<int64_t>(term_count.size(), 0));
    std::vector<DistinctPairs> seen(threads);
    core::run_parts(threads, [&](size_t p) {
      sweep(corpus, rows * p / threads, rows * (p + 1) / threads, terms[p],
            [&](uint32_t x, uint32_t y, uint32_t, uint32_t) { seen[p].add(PairTable::key(x, y)); });
    });
    for (size_t p = 1; p < threads; ++p) seen[0].merge(seen[p]);
    add_terms(terms);
    return seen[0].estimate();
  }

  void add_terms(const std::vector<std::vector<int64_t>>& terms) {
    for (const std::vector<int64_t>& part : terms)
      for (size_t t = 0; t < part.size(); ++t) term_count[t] += part[t];
  }

  // Counts the pairs of slice `pass` into `tables`, and the terms too when `with_terms`.
  void count_pass(const StemText& corpus, size_t threads, size_t round_size, size_t pass,
                  bool with_terms) {
    const size_t rows = corpus.table.rows();
    std::vector<std::vector<int64_t>> terms(threads, std::vector<int64_t>(term_count.size(), 0));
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
          handed[p][threads == 1 ? 0 : table_of(s.key, threads)].push_back(s);
        };
        sweep(corpus, cut[p], cut[p + 1], terms[p],
              [&](uint32_t x, uint32_t y, uint32_t windows, uint32_t first) {
                const uint64_t k = PairTable::key(x, y);
                if (passes > 1 && pass_of(k) != pass) return;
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
    if (with_terms) add_terms(terms);
  }

  // Every pair of the tables of at least kMinCooccur windows with a positive pmi goes into both
  // stems' neighbour lists, and sets the stems' places: the walk meets pairs by first window, then
  // as a window's sorted stems enumerate their pairs, and lists a stem at its first pair (a pair's
  // first stem before its second); so a stem's place is the least such key over its pairs.
  // Threads share the work by stem (stem % threads): each reads every table and makes the offers
  // and places of its own stems only, so no two threads write the same stem's entries.
  void collect(size_t threads) {
    const double total = static_cast<double>(total_windows);
    core::run_parts(threads, [&](size_t part) {
      auto own = [&](uint32_t stem) { return threads == 1 || stem % threads == part; };
      for (const PairTable& table : tables)
        table.each([&](uint32_t a, uint32_t b, uint32_t count, uint32_t first) {
          if (count < kMinCooccur || !(own(a) || own(b))) return;
          if (rank[b] < rank[a]) std::swap(a, b);
          double p_ab = static_cast<double>(count) / total;
          double p_a = static_cast<double>(term_count[a]) / total;
          double p_b = static_cast<double>(term_count[b]) / total;
          double pmi = std::log(p_ab / (p_a * p_b));
          if (!(pmi > 0)) return;
          if (own(a)) {
            offer(a, {pmi, b, rank[b]});
            place[a] = std::min(place[a], Place{first, rank[a], rank[b], 0});
          }
          if (own(b)) {
            offer(b, {pmi, a, rank[a]});
            place[b] = std::min(place[b], Place{first, rank[a], rank[b], 1});
          }
        });
    });
  }

  // True when x comes before y in a neighbour list: pmi descending, then the later stem first.
  static bool before(const Neighbour& x, const Neighbour& y) {
    if (x.pmi != y.pmi) return x.pmi > y.pmi;
    return x.rank > y.rank;
  }

  // A full list is a heap with its worst neighbour on top: a frequent stem is offered millions of
  // pairs, nearly all turned away by one comparison.
  void offer(uint32_t stem, const Neighbour& n) {
    ++degree[stem];
    std::vector<Neighbour>& list = best[stem];
    if (list.size() < kHubNeighbourhood) {
      list.push_back(n);
      if (list.size() == kHubNeighbourhood) std::make_heap(list.begin(), list.end(), before);
      return;
    }
    if (!before(n, list.front())) return;
    std::pop_heap(list.begin(), list.end(), before);
    list.back() = n;
    std::push_heap(list.begin(), list.end(), before);
  }

  // The stems with a neighbour, in the order the window walk would have listed them, each list
  // sorted.
  std::vector<uint32_t> listed() {
    std::vector<uint32_t> order;
    for (uint32_t stem = 0; stem < best.size(); ++stem)
      if (degree[stem] > 0) {
        order.push_back(stem);
        std::sort(best[stem].begin(), best[stem].end(), before);
      }
    std::sort(order.begin(), order.end(),
              [&](uint32_t x, uint32_t y) { return place[x] < place[y]; });
    return order;
  }

  // The window counts of the pairs `keys`: read from the tables after one pass; after several,
  // by one more sweep that counts only them.
  std::vector<int64_t> pair_counts(const StemText& corpus, const std::vector<uint64_t>& keys,
                                   size_t threads) const {
    std::vector<int64_t> out(keys.size(), 0);
    if (passes == 1) {
      for (size_t i = 0; i < keys.size(); ++i) out[i] = tables[table_of(keys[i], tables.size())].count(keys[i]);
      return out;
    }
    if (keys.empty()) return out;
    std::vector<PairTable> asked;
    for (size_t p = 0; p < threads; ++p) {
      asked.emplace_back(keys.size());
      for (uint64_t k : keys) asked.back().add(k, 0, 0);
    }
    // The stems of the asked pairs (a few thousand at most): a stay of any other stem is passed
    // over by a bit test, not a probe of the table.
    std::vector<bool> asked_stem(term_count.size(), false);
    for (uint64_t k : keys) {
      asked_stem[static_cast<uint32_t>(k >> 32)] = true;
      asked_stem[static_cast<uint32_t>(k)] = true;
    }
    const size_t rows = corpus.table.rows();
    std::vector<std::vector<int64_t>> terms(threads, std::vector<int64_t>(term_count.size(), 0));
    core::run_parts(threads, [&](size_t p) {
      sweep(corpus, rows * p / threads, rows * (p + 1) / threads, terms[p],
            [&](uint32_t x, uint32_t y, uint32_t windows, uint32_t) {
              if (asked_stem[x] && asked_stem[y]) asked[p].add_if_held(PairTable::key(x, y), windows);
            });
    });
    for (size_t i = 0; i < keys.size(); ++i)
      for (const PairTable& t : asked) out[i] += t.count(keys[i]);
    return out;
  }
};

constexpr const char* kTermIndex =
    "CREATE INDEX IF NOT EXISTS idx_cooccurrence_term1 ON cooccurrence (term1)";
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
  // The graph's tables only, each statement a no-op when its table is there: a reader's connection
  // (read-only) opens a graph a writer made. The record is the build's, made by the build.
  db_->execute(
      "CREATE TABLE IF NOT EXISTS cooccurrence (term1 TEXT NOT NULL, term2 TEXT NOT NULL, "
      "pmi REAL NOT NULL, PRIMARY KEY (term1, term2))");
  db_->execute(kTermIndex);
  db_->execute(
      "CREATE TABLE IF NOT EXISTS hub_terms (term TEXT PRIMARY KEY, degree INTEGER NOT NULL, "
      "diversity REAL NOT NULL)");
  db_->commit();
  ready_ = has_data();
}

std::vector<std::string> TermWidener::record_statements() {
  std::vector<std::string> out{kRecordTable};
  for (const auto& watched : kWatched) out.push_back(record_trigger(watched));
  return out;
}

std::vector<std::string> TermWidener::earlier_statements() {
  return {"CREATE TABLE IF NOT EXISTS cooccurrence_source (stamp TEXT NOT NULL, version INTEGER NOT "
          "NULL, terms INTEGER NOT NULL, edges INTEGER NOT NULL, hubs INTEGER NOT NULL)",
          record_trigger({"cooccurrence", "insert"})};
}

void TermWidener::prepare_record() {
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
  if (!triggers_in_place(false)) {
    db_->execute("DELETE FROM cooccurrence_source");
    for (const auto& watched : kWatched) db_->execute(record_trigger(watched));
  }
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
                                    size_t threads, size_t round_tokens, size_t memory_bytes) {
  double start = now_seconds();
  passes_ = 0;
  prepare_record();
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
  const size_t counting = threads ? threads : build_threads(corpus.tokens);
  Counts counts;
  counts.count(corpus, corpus.names, counting, round_tokens ? round_tokens : kRoundTokens,
               memory_bytes ? memory_bytes : kBuildMemory);
  passes_ = counts.passes;
  const std::vector<std::string>& names = corpus.names;
  // Every text tokenised to nothing: no probability is defined, so nothing is written.
  if (counts.total_windows == 0) return;

  const std::vector<uint32_t> order = counts.listed();  // stems with a neighbour, walk order
  const std::vector<std::vector<Neighbour>>& neighbours = counts.best;
  size_t edges = 0;
  for (uint32_t stem : order) edges += std::min(neighbours[stem].size(), kNeighboursWritten);
  // The edge rows in the walk's order, made as the insert takes them (2.3M rows held whole took
  // over a gigabyte, counting the host's copy).
  size_t at_stem = 0, at_edge = 0;
  auto next_edge = [&](corpus_keeper::Params& row) {
    while (at_stem < order.size() &&
           at_edge >= std::min(neighbours[order[at_stem]].size(), kNeighboursWritten)) {
      ++at_stem;
      at_edge = 0;
    }
    if (at_stem == order.size()) return false;
    const uint32_t stem = order[at_stem];
    const Neighbour& n = neighbours[stem][at_edge++];
    row.emplace_back(names[stem]);
    row.emplace_back(names[n.stem]);
    row.emplace_back(n.pmi);
    return true;
  };

  std::vector<std::pair<uint32_t, size_t>> candidates;  // (stem, degree)
  for (uint32_t stem : order) candidates.emplace_back(stem, counts.degree[stem]);
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& x, const auto& y) { return x.second > y.second; });
  if (candidates.size() > kHubCandidates) candidates.resize(kHubCandidates);
  std::erase_if(candidates, [](const auto& c) { return c.second < kLeastHubDegree; });

  // The pairs among each candidate's leading neighbours, all counted at once.
  std::vector<uint64_t> keys;
  for (const auto& [stem, degree] : candidates) {
    const std::vector<Neighbour>& list = neighbours[stem];
    size_t n = std::min(list.size(), kHubNeighbourhood);
    for (size_t i = 0; i < n; ++i)
      for (size_t j = i + 1; j < n; ++j) keys.push_back(PairTable::key(list[i].stem, list[j].stem));
  }
  const std::vector<int64_t> shared = counts.pair_counts(corpus, keys, counting);

  struct Hub {
    uint32_t stem;
    size_t degree;
    double diversity;
  };
  std::vector<Hub> hubs;
  size_t next = 0;
  for (const auto& [stem, degree] : candidates) {
    size_t n = std::min(neighbours[stem].size(), kHubNeighbourhood);
    int64_t pairs_checked = 0, disconnected = 0;
    for (size_t i = 0; i < n; ++i)
      for (size_t j = i + 1; j < n; ++j) {
        ++pairs_checked;
        if (shared[next++] < kMinCooccur) ++disconnected;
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
    // The term1 index is made again after the insert, inside the savepoint: sorting it once
    // costs a fraction of keeping it through millions of inserts at scattered places (the
    // primary key, which the REPLACE needs, stays).
    db_->execute("DROP INDEX IF EXISTS idx_cooccurrence_term1");
    db_->execute_many("INSERT OR REPLACE INTO cooccurrence (term1, term2, pmi) VALUES (?, ?, ?)",
                      corpus_keeper::Database::RowSource(next_edge));
    db_->execute(kTermIndex);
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
           static_cast<int64_t>(edges), static_cast<int64_t>(hub_rows.size()), rows_now,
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
  print_done(console, start, static_cast<int64_t>(order.size()), static_cast<int64_t>(edges),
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
