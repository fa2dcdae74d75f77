// The lexical engine; see engine.h for the model. Layout of the index:
//   rows:     doc_ids_/titles_/texts_/doc_len_ indexed by row
//   terms:    stem strings in first-occurrence order, term id = position
//   postings: a compressed-row block built by index_corpus (base_off_/base_rows_/base_tfs_) plus,
//             per term, a sorted tail of postings added one document at a time by add()
// A row replaced by add() has its base postings masked (dead_base_) and its new ones in the tails.
// Score bounds (largest tf, shortest row) per term and per block of kBlock base postings let a
// query skip what cannot reach its top k (MaxScore across terms, block-max within one term).
#include "src/_engine/engine.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <mutex>
#include <queue>
#include <span>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include <libstemmer.h>

#include "core/section_file.h"
#include "core/strmap.h"
#include "core/threads.h"
#include "core/text.h"

namespace vesk::engine {

// ---------------------------------------------------------------------------------------------
// Tokenizer

namespace {

// A common English stop list; its stems are never indexed.
const char* const kStopWords[] = {
    "a", "about", "above", "after", "again", "against", "all", "am", "an", "and", "any", "are",
    "aren", "as", "at", "be", "because", "been", "before", "being", "below", "between", "both",
    "but", "by", "can", "cannot", "could", "couldn", "d", "did", "didn", "do", "does", "doesn",
    "doing", "don", "down", "during", "each", "few", "for", "from", "further", "had", "hadn",
    "has", "hasn", "have", "haven", "having", "he", "her", "here", "hers", "herself", "him",
    "himself", "his", "how", "i", "if", "in", "into", "is", "isn", "it", "its", "itself", "just",
    "ll", "m", "me", "more", "most", "mustn", "my", "myself", "no", "nor", "not", "now", "o", "of",
    "off", "on", "once", "only", "or", "other", "our", "ours", "ourselves", "out", "over", "own",
    "re", "s", "same", "shan", "she", "should", "shouldn", "so", "some", "such", "t", "than",
    "that", "the", "their", "theirs", "them", "themselves", "then", "there", "these", "they",
    "this", "those", "through", "to", "too", "under", "until", "up", "ve", "very", "was", "wasn",
    "we", "were", "weren", "what", "when", "where", "which", "while", "who", "whom", "why", "will",
    "with", "won", "would", "wouldn", "y", "you", "your", "yours", "yourself", "yourselves"};

struct StopTable {
  std::vector<std::string> stems;  // sorted, unique
  StrMap set;
};

// Never destroyed: a daemon thread may still be indexing while the process exits.
const StopTable& stop_table() {
  static const StopTable* table = new StopTable([] {
    StopTable t;
    Tokenizer tok;
    for (const char* w : kStopWords) t.stems.push_back(tok.stem(w));
    std::sort(t.stems.begin(), t.stems.end());
    t.stems.erase(std::unique(t.stems.begin(), t.stems.end()), t.stems.end());
    for (const auto& s : t.stems) t.set.insert(s, 1);
    return t;
  }());
  return *table;
}

constexpr bool ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || ((c | 32) >= 'a' && (c | 32) <= 'z');
}

// One step of each_word from p[i] on: skips separators, then takes one word run (or one non-ASCII
// separator) and calls on_word for a word kept; returns where the next step starts.
template <class F>
size_t word_step(std::string_view text, size_t i, std::string& word, std::u32string& wide,
                 F&& on_word) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  // skip separators
  while (i < n && p[i] < 0x80 && !ascii_alnum(p[i])) ++i;
  if (i >= n) return n;
  word.clear();
  bool ascii = true;
  size_t chars = 0;
  size_t start = i;
  size_t sep_len = 1;  // bytes of the character that ended the run
  while (i < n) {
    unsigned char b = p[i];
    if (b < 0x80) {
      if (!ascii_alnum(b)) break;
      word.push_back(static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b));
      ++i;
      ++chars;
      continue;
    }
    // one non-ASCII code point; an invalid sequence is U+FFFD, a separator
    const text::Utf8Step step = text::utf8_step(p + i, n - i, true);
    const char32_t c = step.cp;
    const size_t len = step.len;
    if (!text::is_alnum(c)) {
      sep_len = len;
      break;
    }
    ascii = false;
    word.append(reinterpret_cast<const char*>(p + i), len);
    i += len;
    ++chars;
  }
  if (i == start) return i + sep_len;  // a non-ASCII separator
  if (chars > kMaxTokenChars) return i;
  if (!ascii) {
    // Full Unicode lower-casing of the whole word (final sigma included).
    wide = text::from_utf8(word);
    word = text::to_utf8(text::lower(wide));
  }
  on_word(word);
  return i;
}

// Scans text for word runs; for each run calls on_word(lower-cased UTF-8 word).
// Runs longer than kMaxTokenChars code points are skipped.
template <class F>
void each_word(std::string_view text, std::string& word, std::u32string& wide, F&& on_word) {
  for (size_t i = 0; i < text.size();) i = word_step(text, i, word, wide, on_word);
}

}  // namespace

Tokenizer::Tokenizer() : stemmer_(sb_stemmer_new("english", "UTF_8")) {}

Tokenizer::~Tokenizer() {
  if (stemmer_) sb_stemmer_delete(static_cast<sb_stemmer*>(stemmer_));
}

const std::string& Tokenizer::stem(const std::string& w) {
  auto it = cache_.find(w);
  if (it != cache_.end()) return it->second;
  if (cache_.size() > (1u << 20)) cache_.clear();  // bound memory on endless vocabularies
  return cache_.emplace(w, stem_once(w)).first->second;
}

std::string Tokenizer::stem_once(std::string_view w) {
  auto* s = static_cast<sb_stemmer*>(stemmer_);
  const sb_symbol* out = sb_stemmer_stem(s, reinterpret_cast<const sb_symbol*>(w.data()),
                                         static_cast<int>(w.size()));
  return out ? std::string(reinterpret_cast<const char*>(out),
                           static_cast<size_t>(sb_stemmer_length(s)))
             : std::string(w);
}

template <class F>
void Tokenizer::each_stem(std::string_view text, F&& emit) {
  each_word(text, word_, wide_, [&](const std::string& w) { emit(stem(w)); });
}

void Tokenizer::for_each_stem(std::string_view text,
                              const std::function<void(const std::string&)>& emit) {
  each_stem(text, emit);
}

std::vector<std::string> Tokenizer::tokenize(std::string_view text) {
  std::vector<std::string> out;
  each_stem(text, [&](const std::string& s) { out.push_back(s); });
  return out;
}

const std::vector<std::string>& stop_stems() { return stop_table().stems; }

bool is_stop(std::string_view stem) { return stop_table().set.find(stem) != StrMap::kMissing; }

constexpr size_t kBlock = 128;         // base postings per block of score bounds
constexpr double kBoundSlack = 1e-9;   // relative margin for rounding when comparing to bounds

double bm25_idf(size_t n_docs, size_t df) {
  // Lucene's form: never negative (a stem in more than half the rows still counts a little) and
  // finite for every df in 1..N.
  double n = static_cast<double>(n_docs), d = static_cast<double>(df);
  return std::log(1.0 + (n - d + 0.5) / (d + 0.5));
}

// ---------------------------------------------------------------------------------------------
// Index

namespace {

Tokenizer& thread_tokenizer() {
  thread_local Tokenizer tok;
  return tok;
}

uint16_t clamp_tf(uint32_t tf) { return static_cast<uint16_t>(std::min<uint32_t>(tf, 65535)); }

// Distinct indexed stems of one document with their frequencies, in first-occurrence order.
struct DocTerms {
  std::vector<std::string> stems;
  std::vector<uint32_t> tfs;
  uint32_t length = 0;  // indexed (non-stop) tokens
};

DocTerms analyse(std::string_view title, std::string_view body) {
  DocTerms d;
  StrMap seen;
  auto on_stem = [&](const std::string& s) {
    if (is_stop(s)) return;
    ++d.length;
    bool inserted;
    uint32_t k = seen.insert(s, static_cast<uint32_t>(d.stems.size()), &inserted);
    if (inserted) {
      d.stems.push_back(s);
      d.tfs.push_back(1);
    } else {
      ++d.tfs[k];
    }
  };
  Tokenizer& tok = thread_tokenizer();
  tok.each_stem(title, on_stem);
  tok.each_stem(body, on_stem);
  return d;
}

}  // namespace

// An array of an index: built in memory, or a view of a section of a saved file (the file is kept
// mapped by the index that holds it).
template <class T>
class Array {
 public:
  Array() = default;
  explicit Array(std::vector<T> values)
      : own_(std::move(values)), data_(own_.data()), size_(own_.size()) {}
  explicit Array(std::span<const T> view) : data_(view.data()), size_(view.size()) {}
  Array(Array&&) noexcept = default;  // the moved vector keeps its buffer, so data_ stays good
  Array& operator=(Array&&) noexcept = default;

  const T* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const T& operator[](size_t i) const { return data_[i]; }
  std::span<const T> span() const { return {data_, size_}; }

 private:
  std::vector<T> own_;
  const T* data_ = nullptr;
  size_t size_ = 0;
};

// A text per row: a block of bytes with offsets (built or mapped), then rows appended one at a
// time; a row of the block replaced later is held aside.
class TextColumn {
 public:
  size_t size() const { return block_rows_ + extra_.size(); }
  std::string_view operator[](size_t r) const {
    if (r >= block_rows_) return extra_[r - block_rows_];
    if (!replaced_.empty()) {
      auto it = replaced_.find(r);
      if (it != replaced_.end()) return it->second;
    }
    return std::string_view(bytes_.data() + off_[r], off_[r + 1] - off_[r]);
  }
  void push_back(std::string s) { extra_.push_back(std::move(s)); }
  void reserve(size_t n) { extra_.reserve(n); }
  void set(size_t r, std::string s) {
    if (r >= block_rows_) extra_[r - block_rows_] = std::move(s);
    else replaced_[r] = std::move(s);
  }
  // The block: off holds rows + 1 offsets into bytes.
  void assign_block(Array<uint64_t> off, Array<char> bytes) {
    block_rows_ = off.empty() ? 0 : off.size() - 1;
    off_ = std::move(off);
    bytes_ = std::move(bytes);
  }

 private:
  Array<uint64_t> off_;
  Array<char> bytes_;
  size_t block_rows_ = 0;
  std::vector<std::string> extra_;
  std::unordered_map<size_t, std::string> replaced_;
};

class Index {
 public:
  bool built = false;
  // The table state this index was built from or loaded for; "" once it changed any other way.
  std::string stamp;
  std::shared_ptr<const section_file::Mapped> file;  // the saved file the columns view, if any
  // rows
  TextColumn doc_ids, titles, texts;
  std::vector<uint32_t> doc_len;
  uint64_t total_len = 0;
  StrMap row_of;  // doc_id -> row
  // terms
  StrMap term_of;                 // stem -> term id (= insertion order)
  std::vector<uint32_t> df;       // live document frequency per term
  size_t live_terms = 0;          // terms with df > 0
  // postings
  size_t base_terms = 0;          // terms covered by the base block
  size_t base_rows_n = 0;         // rows covered by the base block
  Array<uint64_t> base_off;      // base_terms + 1 offsets
  Array<int32_t> base_rows;
  Array<uint16_t> base_tfs;
  std::vector<uint8_t> dead_base;  // per base row: its base postings are superseded
  bool any_dead = false;
  struct Tail {
    std::vector<int32_t> rows;
    std::vector<uint16_t> tfs;
  };
  std::vector<Tail> tails;  // per term, made on the first add(); none for later terms until then
  // score bounds; they only ever loosen when rows are replaced, so they stay valid
  std::vector<uint16_t> term_maxtf;  // per term: largest tf of its postings
  std::vector<uint32_t> term_mindl;  // per term: shortest row holding it
  Array<uint64_t> blk_off;          // base_terms + 1 offsets into blk_maxtf/blk_mindl
  Array<uint16_t> blk_maxtf;        // per block of kBlock base postings
  Array<uint32_t> blk_mindl;

  size_t n_docs() const { return doc_ids.size(); }
  double avgdl() const {
    return n_docs() == 0 || total_len == 0 ? 1.0
                                           : static_cast<double>(total_len) / n_docs();
  }
  const Tail& tail(uint32_t t) const {
    static const Tail kNone;
    return t < tails.size() ? tails[t] : kNone;
  }
  Tail& tail_for_change(uint32_t t) {
    if (tails.size() < df.size()) tails.resize(df.size());
    return tails[t];
  }

  uint32_t add_term(std::string_view stem) {
    bool inserted;
    uint32_t t = term_of.insert(stem, static_cast<uint32_t>(df.size()), &inserted);
    if (inserted) {
      df.push_back(0);
      term_maxtf.push_back(0);
      term_mindl.push_back(UINT32_MAX);
    }
    return t;
  }

  // Visits the live postings of term t (base then tail; not in row order when rows were replaced).
  template <class F>
  void each_posting(uint32_t t, F&& f) const {
    if (t < base_terms) {
      for (uint64_t k = base_off[t]; k < base_off[t + 1]; ++k) {
        int32_t r = base_rows[k];
        if (any_dead && dead_base[r]) continue;
        f(r, base_tfs[k]);
      }
    }
    const Tail& tl = tail(t);
    for (size_t k = 0; k < tl.rows.size(); ++k) f(tl.rows[k], tl.tfs[k]);
  }

  // Live postings of term t in ascending row order.
  void sorted_postings(uint32_t t, std::vector<int32_t>* rows, std::vector<int32_t>* tfs) const {
    std::vector<std::pair<int32_t, int32_t>> all;
    each_posting(t, [&](int32_t r, uint16_t tf) { all.emplace_back(r, tf); });
    bool sorted = std::is_sorted(all.begin(), all.end());
    if (!sorted) std::sort(all.begin(), all.end());
    if (rows) {
      rows->resize(all.size());
      for (size_t i = 0; i < all.size(); ++i) (*rows)[i] = all[i].first;
    }
    if (tfs) {
      tfs->resize(all.size());
      for (size_t i = 0; i < all.size(); ++i) (*tfs)[i] = all[i].second;
    }
  }

  void bump_df(uint32_t t, int delta) {
    if (delta > 0 && df[t] == 0) ++live_terms;
    df[t] += delta;
    if (delta < 0 && df[t] == 0) --live_terms;
  }

  // Removes row's current postings (the row keeps its place).
  void unlink_row(uint32_t row) {
    DocTerms old = analyse(titles[row], texts[row]);
    for (const std::string& s : old.stems) {
      uint32_t t = term_of.find(s);
      if (t == StrMap::kMissing) continue;
      if (t < tails.size()) {
        Tail& tl = tails[t];
        auto it = std::lower_bound(tl.rows.begin(), tl.rows.end(), static_cast<int32_t>(row));
        if (it != tl.rows.end() && *it == static_cast<int32_t>(row)) {
          tl.tfs.erase(tl.tfs.begin() + (it - tl.rows.begin()));
          tl.rows.erase(it);
        }
      }
      bump_df(t, -1);
    }
    if (row < base_rows_n && !dead_base[row]) {
      dead_base[row] = 1;
      any_dead = true;
    }
    total_len -= doc_len[row];
  }

  void link_row(uint32_t row, const DocTerms& d) {
    for (size_t i = 0; i < d.stems.size(); ++i) {
      uint32_t t = add_term(d.stems[i]);
      Tail& tl = tail_for_change(t);
      auto it = std::lower_bound(tl.rows.begin(), tl.rows.end(), static_cast<int32_t>(row));
      size_t at = it - tl.rows.begin();
      tl.rows.insert(it, static_cast<int32_t>(row));
      tl.tfs.insert(tl.tfs.begin() + at, clamp_tf(d.tfs[i]));
      bump_df(t, +1);
      term_maxtf[t] = std::max(term_maxtf[t], clamp_tf(d.tfs[i]));
      term_mindl[t] = std::min(term_mindl[t], d.length);
    }
    doc_len[row] = d.length;
    total_len += d.length;
  }
};

namespace {

// One thread's share of a build: documents [begin, end) analysed against a local vocabulary.
struct Part {
  size_t begin = 0, end = 0;
  StrMap vocab;                   // stem -> local term id
  StrMap words;                   // lower-cased word -> local term id + 1 (0: stop word)
  std::vector<uint32_t> terms;    // local term ids, per document in first-occurrence order
  std::vector<uint16_t> tfs;      // aligned with terms
  std::vector<uint64_t> doc_off;  // end - begin + 1 offsets into terms
  std::vector<uint32_t> doc_len;
  std::vector<uint32_t> to_global;
};

void analyse_part(const std::vector<DocInput>& docs, Part& part) {
  Tokenizer& tok = thread_tokenizer();
  std::string word;
  std::u32string wide;
  std::vector<uint32_t> last_doc, count;  // per local term: last document seen, its tf there
  std::vector<uint32_t> doc_terms;
  part.doc_off.push_back(0);
  for (size_t d = part.begin; d < part.end; ++d) {
    const uint32_t mark = static_cast<uint32_t>(d - part.begin + 1);
    uint32_t length = 0;
    doc_terms.clear();
    auto on_word = [&](const std::string& w) {
      uint64_t h = hash_bytes(w);
      uint32_t code = part.words.find_h(w, h);
      if (code == StrMap::kMissing) {
        const std::string& s = tok.stem(w);
        if (is_stop(s)) {
          code = 0;
        } else {
          bool inserted;
          uint32_t t = part.vocab.insert(s, static_cast<uint32_t>(last_doc.size()), &inserted);
          if (inserted) {
            last_doc.push_back(0);
            count.push_back(0);
          }
          code = t + 1;
        }
        part.words.insert_h(w, h, code);
      }
      if (code == 0) return;
      uint32_t t = code - 1;
      ++length;
      if (last_doc[t] != mark) {
        last_doc[t] = mark;
        count[t] = 1;
        doc_terms.push_back(t);
      } else {
        ++count[t];
      }
    };
    each_word(docs[d].title, word, wide, on_word);
    each_word(docs[d].text, word, wide, on_word);
    for (uint32_t t : doc_terms) {
      part.terms.push_back(t);
      part.tfs.push_back(clamp_tf(count[t]));
    }
    part.doc_off.push_back(part.terms.size());
    part.doc_len.push_back(length);
  }
  part.words.clear();  // only needed while analysing
}

// Runs work(from, to) over [0, n) cut into `threads` contiguous ranges, on threads joined before
// it returns.
template <class F>
void in_ranges(size_t n, unsigned threads, F&& work) {
  threads = std::max(1u, threads);
  std::vector<std::thread> pool;
  for (unsigned p = 1; p < threads; ++p)
    pool.emplace_back([&, p] { work(n * p / threads, n * (p + 1) / threads); });
  work(0, n / threads);
  for (auto& th : pool) th.join();
}

// Block and term score bounds of the base block, terms split among threads. The same pass checks
// every posting list (rows strictly ascending and below the row count, no tf of 0), so a saved
// file read back cannot send a query outside its arrays: false when one is not so.
bool derive_bounds(Index& ix, unsigned threads) {
  const size_t n_terms = ix.base_terms;
  const int64_t n_rows = static_cast<int64_t>(ix.base_rows_n);
  std::vector<uint64_t> blk_off(n_terms + 1, 0);
  for (size_t t = 0; t < n_terms; ++t)
    blk_off[t + 1] = blk_off[t] + (ix.base_off[t + 1] - ix.base_off[t] + kBlock - 1) / kBlock;
  std::vector<uint16_t> blk_maxtf(blk_off[n_terms], 0);
  std::vector<uint32_t> blk_mindl(blk_off[n_terms], UINT32_MAX);
  std::atomic<bool> sound{true};
  in_ranges(n_terms, threads, [&](size_t from, size_t to) {
    for (size_t t = from; t < to; ++t) {
      uint16_t tmax = 0;
      uint32_t tmin = UINT32_MAX;
      int64_t last = -1;
      for (uint64_t b = blk_off[t], k = ix.base_off[t]; b < blk_off[t + 1]; ++b) {
        uint64_t end = std::min<uint64_t>(k + kBlock, ix.base_off[t + 1]);
        uint16_t bmax = 0;
        uint32_t bmin = UINT32_MAX;
        for (; k < end; ++k) {
          const int64_t r = ix.base_rows[k];
          if (r <= last || r >= n_rows || ix.base_tfs[k] == 0) {
            sound = false;
            return;
          }
          last = r;
          bmax = std::max(bmax, ix.base_tfs[k]);
          bmin = std::min(bmin, ix.doc_len[r]);
        }
        blk_maxtf[b] = bmax;
        blk_mindl[b] = bmin;
        tmax = std::max(tmax, bmax);
        tmin = std::min(tmin, bmin);
      }
      ix.term_maxtf[t] = tmax;
      ix.term_mindl[t] = tmin;
    }
  });
  ix.blk_off = Array<uint64_t>(std::move(blk_off));
  ix.blk_maxtf = Array<uint16_t>(std::move(blk_maxtf));
  ix.blk_mindl = Array<uint32_t>(std::move(blk_mindl));
  return sound;
}

unsigned build_threads(unsigned threads, size_t docs) {
  if (threads == 0) threads = static_cast<unsigned>(core::usable_cpus());
  return static_cast<unsigned>(std::min<size_t>(threads, std::max<size_t>(1, docs / 256)));
}

// The documents cut into `threads` consecutive parts, analysed in parallel.
std::vector<Part> analyse_parts(const std::vector<DocInput>& docs, unsigned threads) {
  const size_t n = docs.size();
  std::vector<Part> parts(threads);
  for (unsigned p = 0; p < threads; ++p) {
    parts[p].begin = n * p / threads;
    parts[p].end = n * (p + 1) / threads;
  }
  std::vector<std::thread> pool;
  for (unsigned p = 1; p < threads; ++p)
    pool.emplace_back([&docs, &parts, p] { analyse_part(docs, parts[p]); });
  analyse_part(docs, parts[0]);
  for (auto& t : pool) t.join();
  return parts;
}

std::shared_ptr<Index> build(std::vector<DocInput> docs, unsigned threads) {
  auto index = std::make_shared<Index>();
  index->built = true;
  // Duplicate ids (possible only from C++ callers): the last one wins, in the first one's row.
  {
    StrMap seen;
    std::vector<DocInput> unique;
    unique.reserve(docs.size());
    for (auto& d : docs) {
      bool inserted;
      uint32_t at = seen.insert(d.doc_id, static_cast<uint32_t>(unique.size()), &inserted);
      if (inserted) unique.push_back(std::move(d));
      else unique[at] = std::move(d);
    }
    docs.swap(unique);
  }
  const size_t n = docs.size();
  threads = build_threads(threads, n);
  std::vector<Part> parts = analyse_parts(docs, threads);

  // Global vocabulary in first-occurrence order: parts cover consecutive rows.
  for (Part& part : parts) {
    part.to_global.resize(part.vocab.size());
    for (uint32_t t = 0; t < part.vocab.size(); ++t)
      part.to_global[t] = index->add_term(part.vocab.key_of(t));
    part.vocab.clear();
  }
  const size_t n_terms = index->df.size();

  // Per-part document frequencies give each part its own slice of every posting list, so the
  // parts fill the block in parallel and rows stay ascending.
  std::vector<std::vector<uint32_t>> part_df(threads, std::vector<uint32_t>(n_terms, 0));
  for (unsigned p = 0; p < threads; ++p)
    for (uint32_t t : parts[p].terms) ++part_df[p][parts[p].to_global[t]];
  std::vector<uint64_t> base_off(n_terms + 1, 0);
  for (size_t t = 0; t < n_terms; ++t) {
    uint64_t sum = 0;
    for (unsigned p = 0; p < threads; ++p) sum += part_df[p][t];
    index->df[t] = static_cast<uint32_t>(sum);
    base_off[t + 1] = base_off[t] + sum;
  }
  index->live_terms = n_terms;
  // part_df becomes each part's write cursor
  for (size_t t = 0; t < n_terms; ++t) {
    uint64_t cursor = base_off[t];
    for (unsigned p = 0; p < threads; ++p) {
      uint32_t c = part_df[p][t];
      part_df[p][t] = static_cast<uint32_t>(cursor - base_off[t]);
      cursor += c;
    }
  }
  std::vector<int32_t> base_rows(base_off[n_terms]);
  std::vector<uint16_t> base_tfs(base_off[n_terms]);
  {
    auto fill = [&](unsigned p) {
      Part& part = parts[p];
      std::vector<uint32_t>& cursor = part_df[p];
      for (size_t d = part.begin; d < part.end; ++d) {
        size_t local = d - part.begin;
        for (uint64_t k = part.doc_off[local]; k < part.doc_off[local + 1]; ++k) {
          uint32_t t = part.to_global[part.terms[k]];
          uint64_t at = base_off[t] + cursor[t]++;
          base_rows[at] = static_cast<int32_t>(d);
          base_tfs[at] = part.tfs[k];
        }
      }
      std::vector<uint32_t>().swap(part.terms);
      std::vector<uint16_t>().swap(part.tfs);
    };
    std::vector<std::thread> pool;
    for (unsigned p = 1; p < threads; ++p) pool.emplace_back(fill, p);
    fill(0);
    for (auto& t : pool) t.join();
  }
  index->base_terms = n_terms;
  index->base_rows_n = n;
  index->dead_base.assign(n, 0);
  index->base_off = Array<uint64_t>(std::move(base_off));
  index->base_rows = Array<int32_t>(std::move(base_rows));
  index->base_tfs = Array<uint16_t>(std::move(base_tfs));

  index->doc_ids.reserve(n);
  index->titles.reserve(n);
  index->texts.reserve(n);
  index->doc_len.reserve(n);
  for (Part& part : parts)
    for (uint32_t len : part.doc_len) {
      index->doc_len.push_back(len);
      index->total_len += len;
    }
  derive_bounds(*index, threads);
  for (size_t d = 0; d < n; ++d) {
    index->row_of.insert(docs[d].doc_id, static_cast<uint32_t>(d));
    index->doc_ids.push_back(std::move(docs[d].doc_id));
    index->titles.push_back(std::move(docs[d].title));
    index->texts.push_back(std::move(docs[d].text));
  }
  return index;
}

// ---- the saved index file ----
//
// Sections: the three row texts as a block of bytes each with rows + 1 offsets (texts first, as a
// build streams them), indexed lengths by row, the stems (bytes and offsets, in term-id order),
// document frequencies by term, and the postings by term (offsets, rows, tfs). Meta: rows, terms,
// summed lengths, postings. Score bounds are derived again when the file is read (the same pass
// checks the postings), so the file holds nothing that a query trusts unchecked.
namespace saved {
constexpr std::string_view kMagic = "VESKLEX";
constexpr uint32_t kVersion = 1;
enum Section : uint32_t {
  kTexts = 1, kTextOff, kTitles, kTitleOff, kIds, kIdOff, kDocLen,
  kStems, kStemOff, kDf, kBaseOff, kBaseRows, kBaseTfs,
};
enum Meta : size_t { kRows = 0, kTerms, kTotalLen, kPostings };
}  // namespace saved

// rows + 1 offsets that start at 0, never go back and end at the block's size.
bool offsets_sound(std::span<const uint64_t> off, size_t rows, size_t bytes) {
  if (off.size() != rows + 1 || off[0] != 0 || off[rows] != bytes) return false;
  for (size_t i = 0; i < rows; ++i)
    if (off[i] > off[i + 1]) return false;
  return true;
}

// The index a saved file holds, checked whole; nullptr when any part of it is not sound. A build
// that just wrote the file hands over its id and stem maps (ids and stems, else null).
std::shared_ptr<Index> read_saved(std::shared_ptr<const section_file::Mapped> m, unsigned threads,
                                  StrMap* id_map = nullptr, StrMap* stem_map = nullptr) {
  using namespace saved;
  const uint64_t n = m->meta(kRows), n_terms = m->meta(kTerms);
  auto texts = m->section<char>(kTexts), titles = m->section<char>(kTitles),
       ids = m->section<char>(kIds), stems = m->section<char>(kStems);
  auto text_off = m->section<uint64_t>(kTextOff), title_off = m->section<uint64_t>(kTitleOff),
       id_off = m->section<uint64_t>(kIdOff), stem_off = m->section<uint64_t>(kStemOff),
       base_off = m->section<uint64_t>(kBaseOff);
  auto doc_len = m->section<uint32_t>(kDocLen), df = m->section<uint32_t>(kDf);
  auto rows = m->section<int32_t>(kBaseRows);
  auto tfs = m->section<uint16_t>(kBaseTfs);
  if (!texts || !titles || !ids || !stems || !text_off || !title_off || !id_off || !stem_off ||
      !base_off || !doc_len || !df || !rows || !tfs)
    return nullptr;
  if (n > INT32_MAX || n_terms > UINT32_MAX - 1) return nullptr;
  if (!offsets_sound(*text_off, n, texts->size()) || !offsets_sound(*title_off, n, titles->size()) ||
      !offsets_sound(*id_off, n, ids->size()) || !offsets_sound(*stem_off, n_terms, stems->size()))
    return nullptr;
  if (doc_len->size() != n || df->size() != n_terms || base_off->size() != n_terms + 1 ||
      rows->size() != tfs->size() || (*base_off)[0] != 0 || (*base_off)[n_terms] != rows->size() ||
      rows->size() != m->meta(kPostings))
    return nullptr;
  uint64_t total = 0;
  for (uint32_t len : *doc_len) total += len;
  if (total != m->meta(kTotalLen)) return nullptr;
  for (size_t t = 0; t < n_terms; ++t)
    if ((*df)[t] == 0 || (*base_off)[t + 1] < (*base_off)[t] ||
        (*base_off)[t + 1] - (*base_off)[t] != (*df)[t])
      return nullptr;

  auto ix = std::make_shared<Index>();
  ix->built = true;
  ix->stamp = m->stamp();
  ix->file = m;
  ix->doc_ids.assign_block(Array<uint64_t>(*id_off), Array<char>(*ids));
  ix->titles.assign_block(Array<uint64_t>(*title_off), Array<char>(*titles));
  ix->texts.assign_block(Array<uint64_t>(*text_off), Array<char>(*texts));
  if (id_map) {
    ix->row_of = std::move(*id_map);
  } else {
    for (uint32_t r = 0; r < n; ++r) {
      bool inserted;
      ix->row_of.insert(ix->doc_ids[r], r, &inserted);
      if (!inserted) return nullptr;
    }
  }
  if (stem_map) {
    ix->term_of = std::move(*stem_map);
  } else {
    for (uint32_t t = 0; t < n_terms; ++t) {
      bool inserted;
      std::string_view stem(stems->data() + (*stem_off)[t], (*stem_off)[t + 1] - (*stem_off)[t]);
      ix->term_of.insert(stem, t, &inserted);
      if (!inserted) return nullptr;
    }
  }
  ix->doc_len.assign(doc_len->begin(), doc_len->end());
  ix->total_len = total;
  ix->df.assign(df->begin(), df->end());
  ix->live_terms = n_terms;
  ix->term_maxtf.assign(n_terms, 0);
  ix->term_mindl.assign(n_terms, UINT32_MAX);
  ix->base_terms = n_terms;
  ix->base_rows_n = n;
  ix->dead_base.assign(n, 0);
  ix->base_off = Array<uint64_t>(*base_off);
  ix->base_rows = Array<int32_t>(*rows);
  ix->base_tfs = Array<uint16_t>(*tfs);
  if (!derive_bounds(*ix, build_threads(threads, n))) return nullptr;
  return ix;
}

// Keeps the k best (score, row) pairs: higher score first, lower row first among equals.
class TopK {
 public:
  explicit TopK(size_t k) : k_(k) {}
  void push(double score, uint32_t row) {
    if (heap_.size() < k_) {
      heap_.emplace_back(score, row);
      std::push_heap(heap_.begin(), heap_.end(), worse_last);
    } else if (better(score, row, heap_.front().first, heap_.front().second)) {
      std::pop_heap(heap_.begin(), heap_.end(), worse_last);
      heap_.back() = {score, row};
      std::push_heap(heap_.begin(), heap_.end(), worse_last);
    }
  }
  bool full() const { return heap_.size() >= k_; }
  double worst_score() const { return heap_.front().first; }
  std::vector<std::pair<double, uint32_t>> sorted() {
    std::sort(heap_.begin(), heap_.end(), [](const auto& a, const auto& b) {
      return better(a.first, a.second, b.first, b.second);
    });
    return std::move(heap_);
  }

 private:
  static bool better(double s1, uint32_t r1, double s2, uint32_t r2) {
    return s1 > s2 || (s1 == s2 && r1 < r2);
  }
  // heap comparator: the worst element sits at the front
  static bool worse_last(const std::pair<double, uint32_t>& a,
                         const std::pair<double, uint32_t>& b) {
    return better(a.first, a.second, b.first, b.second);
  }
  size_t k_;
  std::vector<std::pair<double, uint32_t>> heap_;
};

// Distinct indexed query terms in query order.
std::vector<uint32_t> query_terms(const Index& index, std::string_view query) {
  std::vector<uint32_t> out;
  for (const std::string& s : thread_tokenizer().tokenize(query)) {
    if (is_stop(s)) continue;
    uint32_t t = index.term_of.find(s);
    if (t == StrMap::kMissing || index.df[t] == 0) continue;
    if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
  }
  return out;
}

std::vector<Hit> to_hits(const Index& index, TopK& top) {
  std::vector<Hit> hits;
  for (const auto& [score, row] : top.sorted())
    hits.push_back({std::string(index.doc_ids[row]), score});
  return hits;
}

// Contribution of one term to a row: BM25 with scale = idf * (k1 + 1) and
// K(dl) = k_const + k_slope * dl, or, for keyword matching (flat), scale alone.
struct Scorer {
  double scale, k_const, k_slope;
  bool flat;
  double operator()(double tf, uint32_t dl) const {
    return flat ? scale : scale * tf / (tf + k_const + k_slope * dl);
  }
};

struct QueryTerm {
  uint32_t t;
  Scorer score;
  double bound;  // no posting of the term scores more
};

QueryTerm make_term(const Index& ix, uint32_t t, const Scorer& s) {
  return {t, s, s(ix.term_maxtf[t], ix.term_mindl[t])};
}

// Exponential then binary search for the first element >= row in [first, last).
const int32_t* gallop(const int32_t* first, const int32_t* last, int32_t row) {
  size_t step = 1;
  const int32_t* lo = first;
  while (lo + step < last && lo[step] < row) {
    lo += step;
    step *= 2;
  }
  return std::lower_bound(lo, std::min(lo + step + 1, last), row);
}

// The live postings of one term in ascending row order: its base slice (masked rows skipped)
// merged with its tail. A row is never live in both.
class Cursor {
 public:
  static constexpr int32_t kEnd = INT32_MAX;

  Cursor(const Index& ix, uint32_t t) : ix_(&ix) {
    if (t < ix.base_terms) {
      b_ = ix.base_rows.data() + ix.base_off[t];
      bend_ = ix.base_rows.data() + ix.base_off[t + 1];
    }
    const Index::Tail& tail = ix.tail(t);
    t_ = tail.rows.data();
    tend_ = t_ + tail.rows.size();
    ttf_ = tail.tfs.data();
    tbeg_ = t_;
    settle();
  }
  int32_t row() const { return row_; }
  uint16_t tf() const { return tf_; }
  void next() {
    if (from_base_) ++b_;
    else ++t_;
    settle();
  }
  // Moves to the first posting whose row is >= target.
  void seek(int32_t target) {
    if (row_ >= target) return;
    if (b_ < bend_) b_ = gallop(b_, bend_, target);
    if (t_ < tend_) t_ = gallop(t_, tend_, target);
    settle();
  }

 private:
  void settle() {
    if (ix_->any_dead)
      while (b_ < bend_ && ix_->dead_base[*b_]) ++b_;
    const int32_t br = b_ < bend_ ? *b_ : kEnd, tr = t_ < tend_ ? *t_ : kEnd;
    from_base_ = br <= tr;
    row_ = from_base_ ? br : tr;
    if (row_ == kEnd) tf_ = 0;
    else if (from_base_) tf_ = ix_->base_tfs[b_ - ix_->base_rows.data()];
    else tf_ = ttf_[t_ - tbeg_];
  }

  const Index* ix_;
  const int32_t* b_ = nullptr;
  const int32_t* bend_ = nullptr;
  const int32_t* t_ = nullptr;
  const int32_t* tend_ = nullptr;
  const int32_t* tbeg_ = nullptr;
  const uint16_t* ttf_ = nullptr;
  int32_t row_ = kEnd;
  uint16_t tf_ = 0;
  bool from_base_ = true;
};

// One term: block-max top k. Base blocks come in row order, so a block whose bound does not beat
// the current k-th score (ties go to the lower, earlier row) cannot contribute.
std::vector<Hit> top_k_one_term(const Index& ix, const QueryTerm& q, size_t k) {
  TopK top(k);
  const uint32_t* dl = ix.doc_len.data();
  if (q.t < ix.base_terms) {
    for (uint64_t b = ix.blk_off[q.t], p = ix.base_off[q.t]; b < ix.blk_off[q.t + 1];
         ++b, p += kBlock) {
      const uint64_t end = std::min<uint64_t>(p + kBlock, ix.base_off[q.t + 1]);
      if (top.full() &&
          q.score(ix.blk_maxtf[b], ix.blk_mindl[b]) * (1.0 + kBoundSlack) <= top.worst_score())
        continue;
      for (uint64_t i = p; i < end; ++i) {
        const int32_t r = ix.base_rows[i];
        if (ix.any_dead && ix.dead_base[r]) continue;
        top.push(q.score(ix.base_tfs[i], dl[r]), r);
      }
    }
  }
  const Index::Tail& tail = ix.tail(q.t);
  for (size_t i = 0; i < tail.rows.size(); ++i)
    top.push(q.score(tail.tfs[i], dl[tail.rows[i]]), tail.rows[i]);
  return to_hits(ix, top);
}

// Several terms: document at a time with MaxScore. Terms are ordered by bound; once the bounds of
// the weakest terms sum to no more than the current k-th score, a row found only in those cannot
// enter, so only the other ("essential") terms are walked and the weak ones are looked up for the
// rows found. A row's score is summed in term order whatever was pruned, so it does not depend on
// when the row was met (equal rows tie exactly and the lower row wins).
std::vector<Hit> top_k_maxscore(const Index& ix, std::vector<QueryTerm> qs, size_t k) {
  if (qs.size() == 1) return top_k_one_term(ix, qs[0], k);
  std::stable_sort(qs.begin(), qs.end(),
                   [](const QueryTerm& a, const QueryTerm& b) { return a.bound < b.bound; });
  const size_t m = qs.size();
  std::vector<double> upto(m);  // upto[i]: bound of terms 0..i, with a margin for rounding
  double sum = 0.0;
  for (size_t i = 0; i < m; ++i) upto[i] = (sum += qs[i].bound) * (1.0 + kBoundSlack);
  std::vector<Cursor> cur;
  cur.reserve(m);
  for (const QueryTerm& q : qs) cur.emplace_back(ix, q.t);
  std::vector<double> part(m);
  const uint32_t* dl = ix.doc_len.data();
  TopK top(k);
  double theta = 0.0;
  size_t essential = 0;  // terms essential..m-1 are walked
  for (;;) {
    int32_t row = Cursor::kEnd;
    for (size_t i = essential; i < m; ++i) row = std::min(row, cur[i].row());
    if (row == Cursor::kEnd) break;
    double partial = 0.0;
    for (size_t i = essential; i < m; ++i) {
      part[i] = 0.0;
      if (cur[i].row() == row) {
        part[i] = qs[i].score(cur[i].tf(), dl[row]);
        partial += part[i];
        cur[i].next();
      }
    }
    bool alive = true;
    for (size_t i = essential; i-- > 0;) {
      part[i] = 0.0;
      if (top.full() && partial + upto[i] <= theta) {
        alive = false;
        break;
      }
      cur[i].seek(row);
      if (cur[i].row() == row) {
        part[i] = qs[i].score(cur[i].tf(), dl[row]);
        partial += part[i];
      }
    }
    if (!alive) continue;
    double score = 0.0;
    for (size_t i = 0; i < m; ++i) score += part[i];
    if (top.full() && score <= theta) continue;
    top.push(score, static_cast<uint32_t>(row));
    if (top.full()) {
      theta = top.worst_score();
      while (essential < m && upto[essential] <= theta) ++essential;
    }
  }
  return to_hits(ix, top);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Engine

Engine::Engine() : index_(std::make_shared<Index>()) {}

// Never destroyed: a daemon thread (the store's start-up build) may still be using it while the
// process exits.
Engine& Engine::instance() {
  static Engine* engine = new Engine;
  return *engine;
}

void Engine::index_corpus(std::vector<DocInput> docs, unsigned threads) {
  std::shared_ptr<Index> fresh = build(std::move(docs), threads);
  {
    std::unique_lock lock(mu_);
    index_.swap(fresh);
  }
  // the old index is freed here, outside the lock
}

void Engine::add(DocInput doc) {
  DocTerms terms = analyse(doc.title, doc.text);
  std::unique_lock lock(mu_);
  Index& ix = *index_;
  uint32_t row = ix.row_of.find(doc.doc_id);
  if (row != StrMap::kMissing) {
    ix.unlink_row(row);
    ix.titles.set(row, std::move(doc.title));
    ix.texts.set(row, std::move(doc.text));
  } else {
    row = static_cast<uint32_t>(ix.doc_ids.size());
    ix.row_of.insert(doc.doc_id, row);
    ix.doc_ids.push_back(std::move(doc.doc_id));
    ix.titles.push_back(std::move(doc.title));
    ix.texts.push_back(std::move(doc.text));
    ix.doc_len.push_back(0);
  }
  ix.link_row(row, terms);
  ix.built = true;
  ix.stamp.clear();  // no longer the build of any table state
}

void Engine::reset() {
  auto empty = std::make_shared<Index>();
  std::unique_lock lock(mu_);
  index_.swap(empty);
}

std::vector<Hit> Engine::retrieve(std::string_view query, long top_k) const {
  if (top_k <= 0) return {};
  std::shared_lock lock(mu_);
  const Index& ix = *index_;
  const double k_slope = kK1 * kB / ix.avgdl(), k_const = kK1 * (1.0 - kB);
  std::vector<QueryTerm> qs;
  for (uint32_t t : query_terms(ix, query))
    qs.push_back(make_term(ix, t, {bm25_idf(ix.n_docs(), ix.df[t]) * (kK1 + 1.0), k_const, k_slope,
                                   false}));
  if (qs.empty()) return {};
  return top_k_maxscore(ix, std::move(qs), static_cast<size_t>(top_k));
}

std::vector<Hit> Engine::keyword_search(std::string_view query, long limit) const {
  if (limit <= 0) return {};
  std::shared_lock lock(mu_);
  const Index& ix = *index_;
  std::vector<uint32_t> terms = query_terms(ix, query);
  if (terms.empty()) return {};
  // Rank by the number of distinct query stems a row holds, then by their summed IDF: each stem
  // adds 1 + idf / (1 + total idf of the query), whose second part stays below 1 in sum.
  double total = 0.0;
  for (uint32_t t : terms) total += bm25_idf(ix.n_docs(), ix.df[t]);
  std::vector<QueryTerm> qs;
  for (uint32_t t : terms)
    qs.push_back(make_term(ix, t, {1.0 + bm25_idf(ix.n_docs(), ix.df[t]) / (1.0 + total), 0.0,
                                   0.0, true}));
  return top_k_maxscore(ix, std::move(qs), static_cast<size_t>(limit));
}

bool Engine::indexed() const {
  std::shared_lock lock(mu_);
  return index_->built;
}

size_t Engine::n_docs() const {
  std::shared_lock lock(mu_);
  return index_->n_docs();
}

size_t Engine::n_terms() const {
  std::shared_lock lock(mu_);
  return index_->live_terms;
}

std::vector<std::string> Engine::terms() const {
  std::shared_lock lock(mu_);
  const Index& ix = *index_;
  std::vector<std::string> out;
  out.reserve(ix.live_terms);
  for (uint32_t t = 0; t < ix.df.size(); ++t)
    if (ix.df[t] > 0) out.emplace_back(ix.term_of.key_of(t));
  return out;
}

std::optional<double> Engine::idf(const std::string& stem) const {
  std::shared_lock lock(mu_);
  const Index& ix = *index_;
  uint32_t t = ix.term_of.find(stem);
  if (t == StrMap::kMissing || ix.df[t] == 0) return std::nullopt;
  return bm25_idf(ix.n_docs(), ix.df[t]);
}

std::vector<std::pair<std::string, double>> Engine::idf_items() const {
  std::shared_lock lock(mu_);
  const Index& ix = *index_;
  std::vector<std::pair<std::string, double>> out;
  out.reserve(ix.live_terms);
  for (uint32_t t = 0; t < ix.df.size(); ++t)
    if (ix.df[t] > 0) out.emplace_back(std::string(ix.term_of.key_of(t)), bm25_idf(ix.n_docs(), ix.df[t]));
  return out;
}

bool Engine::postings(const std::string& stem, std::vector<int32_t>* rows,
                      std::vector<int32_t>* tfs) const {
  std::shared_lock lock(mu_);
  const Index& ix = *index_;
  uint32_t t = ix.term_of.find(stem);
  if (t == StrMap::kMissing || ix.df[t] == 0) return false;
  ix.sorted_postings(t, rows, tfs);
  return true;
}

std::optional<std::string> Engine::doc_field(Column column, size_t row) const {
  std::shared_lock lock(mu_);
  const Index& ix = *index_;
  if (row >= ix.n_docs()) return std::nullopt;
  switch (column) {
    case Column::kDocId: return std::string(ix.doc_ids[row]);
    case Column::kTitle: return std::string(ix.titles[row]);
    case Column::kText: return std::string(ix.texts[row]);
  }
  return std::nullopt;
}

std::vector<std::string> Engine::doc_column(Column column) const {
  std::shared_lock lock(mu_);
  const Index& ix = *index_;
  const TextColumn& values = column == Column::kDocId  ? ix.doc_ids
                             : column == Column::kTitle ? ix.titles
                                                        : ix.texts;
  std::vector<std::string> out;
  out.reserve(values.size());
  for (size_t r = 0; r < values.size(); ++r) out.emplace_back(values[r]);
  return out;
}

bool Engine::has_doc_id(const std::string& doc_id) const {
  std::shared_lock lock(mu_);
  return index_->row_of.find(doc_id) != StrMap::kMissing;
}

std::vector<uint32_t> Engine::doc_lengths() const {
  std::shared_lock lock(mu_);
  return index_->doc_len;
}

std::optional<size_t> Engine::doc_count(const std::string& stem) const {
  std::shared_lock lock(mu_);
  const Index& ix = *index_;
  uint32_t t = ix.term_of.find(stem);
  if (t == StrMap::kMissing || ix.df[t] == 0) return std::nullopt;
  return ix.df[t];  // df counts exactly the live postings sorted_postings gives
}

namespace {

// One thread's share of a snapshot's tokens: rows [begin, end) as ids of the distinct lower-cased
// words of the share, in first-occurrence order (stemmed after all shares are cut, each distinct
// word once).
struct TokenPart {
  size_t begin = 0, end = 0;
  StrMap words;                    // lower-cased word -> local id
  std::vector<uint32_t> ids;       // local ids, row after row
  std::vector<size_t> ends;        // per row: where its ids end
  std::vector<uint32_t> to_global;  // local id -> the snapshot's stem id
};

// Bytes by what they can be in a word: an ASCII letter or digit, an ASCII separator, or part of a
// non-ASCII character (which each_word decodes).
enum : uint8_t { kSeparator, kAsciiWord, kOther };
constexpr std::array<uint8_t, 256> kByteClass = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c)
    t[c] = c >= 0x80 ? kOther : ascii_alnum(static_cast<unsigned char>(c)) ? kAsciiWord : kSeparator;
  return t;
}();

// Words of up to 16 ASCII bytes -> ids, with the key inline in the slot: the snapshot
// looks up every word of the corpus, and nearly all are short ASCII words.
class ShortWords {
 public:
  static constexpr uint32_t kMissing = StrMap::kMissing;
  ShortWords() : slots_(size_t{1} << 12) {}
  uint32_t find(uint64_t a, uint64_t b, uint32_t len, uint64_t h) const {
    for (size_t i = h & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
      const Slot& s = slots_[i];
      if (s.len == 0) return kMissing;
      if (s.a == a && s.b == b && s.len == len) return s.id;
    }
  }
  void insert(uint64_t a, uint64_t b, uint32_t len, uint64_t h, uint32_t id) {
    if ((used_ + 1) * 2 > slots_.size()) grow();
    put({a, b, len, id}, h);
    ++used_;
  }
  static uint64_t hash(uint64_t a, uint64_t b, uint32_t len) {
    uint64_t h = (a * 0x9E3779B97F4A7C15ULL) ^ ((b + len) * 0xBF58476D1CE4E5B9ULL);
    return h ^ (h >> 29);
  }

 private:
  struct Slot {
    uint64_t a = 0, b = 0;  // the word's bytes, zero-padded; len 0: an empty slot
    uint32_t len = 0, id = 0;
  };
  void put(const Slot& e, uint64_t h) {
    for (size_t i = h & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1))
      if (slots_[i].len == 0) {
        slots_[i] = e;
        return;
      }
  }
  void grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    for (const Slot& e : old)
      if (e.len) put(e, hash(e.a, e.b, e.len));
  }
  std::vector<Slot> slots_;
  size_t used_ = 0;
};

// Words of many texts -> ids, one per distinct lower-cased word: each_word with a fast road for
// words of ASCII letters and digits ended by an ASCII byte or the text's end (for those bytes,
// setting bit 5 lower-cases; up to 16 bytes are looked up as they lie), any other run taking
// each_word's own step. `id_of(word)` names a word the first time the road meets it.
template <class IdOf>
class WordScanner {
 public:
  explicit WordScanner(IdOf id_of) : id_of_(std::move(id_of)) {}

  // Calls emit(id) for every word of text, in order.
  template <class Emit>
  void scan(std::string_view text, Emit&& emit) {
    auto on_word = [&](const std::string& w) { emit(long_words(w)); };
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
      while (i < n && kByteClass[p[i]] == kSeparator) ++i;
      const size_t start = i;
      while (i < n && kByteClass[p[i]] == kAsciiWord) ++i;
      if (i < n && kByteClass[p[i]] == kOther) {
        i = word_step(text, start, word_, wide_, on_word);
        continue;
      }
      const auto len = static_cast<uint32_t>(i - start);
      if (len == 0 || len > kMaxTokenChars) continue;
      if (len > 16) {
        word_.assign(text.data() + start, len);
        for (char& c : word_) c = static_cast<char>(c | 0x20);
        on_word(word_);
        continue;
      }
      uint64_t a = 0, b = 0;
      if (start + 16 <= n) {
        std::memcpy(&a, p + start, 8);
        std::memcpy(&b, p + start + 8, 8);
      } else {
        unsigned char buf[16] = {};
        std::memcpy(buf, p + start, len);
        std::memcpy(&a, buf, 8);
        std::memcpy(&b, buf + 8, 8);
      }
      // keep the word's bytes, lower-cased; zero the rest
      const uint64_t keep_a = len >= 8 ? ~0ULL : (1ULL << (8 * len)) - 1;
      const uint64_t keep_b = len >= 16 ? ~0ULL : len <= 8 ? 0 : (1ULL << (8 * (len - 8))) - 1;
      a = (a | 0x2020202020202020ULL) & keep_a;
      b = (b | 0x2020202020202020ULL) & keep_b;
      uint64_t h = ShortWords::hash(a, b, len);
      uint32_t id = short_.find(a, b, len, h);
      if (id == ShortWords::kMissing) {
        unsigned char buf[16];
        std::memcpy(buf, &a, 8);
        std::memcpy(buf + 8, &b, 8);
        word_.assign(reinterpret_cast<const char*>(buf), len);
        id = long_words(word_);
        short_.insert(a, b, len, h, id);
      }
      emit(id);
    }
  }

 private:
  uint32_t long_words(const std::string& w) {
    uint64_t h = hash_bytes(w);
    uint32_t id = words_.find_h(w, h);
    if (id == StrMap::kMissing) {
      id = id_of_(w);
      words_.insert_h(w, h, id);
    }
    return id;
  }
  IdOf id_of_;
  ShortWords short_;
  StrMap words_;  // every word met -> its id
  std::string word_;
  std::u32string wide_;
};

void tokenize_part(const std::vector<std::string_view>& texts, size_t per_row, TokenPart& part) {
  // A token takes at least two bytes (one and a separator) but a text's last: reserving that bound
  // costs address space only, and the list never moves while it grows.
  size_t bound = 0;
  for (size_t i = part.begin * per_row; i < part.end * per_row; ++i) bound += texts[i].size() / 2 + 1;
  part.ids.reserve(bound);
  WordScanner scanner([&](const std::string& w) {
    return part.words.insert(w, static_cast<uint32_t>(part.words.size()));
  });
  for (size_t r = part.begin; r < part.end; ++r) {
    for (size_t i = r * per_row; i < (r + 1) * per_row; ++i)
      scanner.scan(texts[i], [&](uint32_t id) { part.ids.push_back(id); });
    part.ends.push_back(part.ids.size());
  }
}

}  // namespace

void cut_texts(const std::vector<std::string_view>& texts, size_t per_row, unsigned threads,
               std::vector<std::string>& vocabulary, aux::TokenTable& table) {
  const size_t n = per_row ? texts.size() / per_row : 0;
  if (threads == 0) threads = static_cast<unsigned>(core::usable_cpus());
  threads = static_cast<unsigned>(std::min<size_t>(threads, std::max<size_t>(1, n / 256)));
  std::vector<TokenPart> parts(threads);
  for (unsigned p = 0; p < threads; ++p) {
    parts[p].begin = n * p / threads;
    parts[p].end = n * (p + 1) / threads;
  }
  core::run_parts(threads, [&](size_t p) { tokenize_part(texts, per_row, parts[p]); });

  // Parts cover consecutive rows, so taking their words in order keeps first occurrence; so does
  // numbering each stem at its first word.
  StrMap words;
  for (TokenPart& part : parts) {
    part.to_global.resize(part.words.size());
    for (uint32_t t = 0; t < part.words.size(); ++t)
      part.to_global[t] = words.insert(part.words.key_of(t), static_cast<uint32_t>(words.size()));
    part.words.clear();
  }
  std::vector<std::string> stem_of(words.size());
  core::run_parts(threads, [&](size_t p) {
    Tokenizer tok;
    for (size_t w = words.size() * p / threads; w < words.size() * (p + 1) / threads; ++w)
      stem_of[w] = tok.stem_once(words.key_of(static_cast<uint32_t>(w)));
  });
  std::vector<uint32_t> stem_id(words.size());
  StrMap stems;
  for (size_t w = 0; w < words.size(); ++w) {
    bool inserted;
    stem_id[w] = stems.insert(stem_of[w], static_cast<uint32_t>(vocabulary.size()), &inserted);
    if (inserted) vocabulary.push_back(std::move(stem_of[w]));
  }
  // Each part's ids become the stems' ids where they are, and the table takes them as they are.
  core::run_parts(threads, [&](size_t p) {
    TokenPart& part = parts[p];
    for (uint32_t& g : part.to_global) g = stem_id[g];
    for (uint32_t& id : part.ids) id = part.to_global[id];
  });
  for (TokenPart& part : parts) table.append_rows(std::move(part.ids), part.ends);
  table.words.assign(vocabulary.begin(), vocabulary.end());
}

void cut_rows(const std::vector<std::string_view>& texts, size_t per_row, unsigned threads,
              const std::function<uint32_t(std::string_view stem)>& code_of,
              const std::function<void(size_t part, size_t row, std::span<const uint32_t> codes)>& on_row) {
  const size_t n = per_row ? texts.size() / per_row : 0;
  if (threads == 0) threads = static_cast<unsigned>(core::usable_cpus());
  threads = static_cast<unsigned>(std::min<size_t>(threads, std::max<size_t>(1, n / 256)));
  core::run_parts(threads, [&](size_t part) {
    Tokenizer tok;
    std::vector<uint32_t> code_of_word;  // the part's words are numbered densely: any code is fine
    WordScanner scanner([&](const std::string& w) {
      code_of_word.push_back(code_of(tok.stem_once(w)));
      return static_cast<uint32_t>(code_of_word.size() - 1);
    });
    std::vector<uint32_t> codes;
    for (size_t r = n * part / threads; r < n * (part + 1) / threads; ++r) {
      codes.clear();
      for (size_t i = r * per_row; i < (r + 1) * per_row; ++i)
        scanner.scan(texts[i], [&](uint32_t word) { codes.push_back(code_of_word[word]); });
      on_row(part, r, codes);
    }
  });
}

std::shared_ptr<const Snapshot> Engine::snapshot(unsigned threads) const {
  std::shared_lock lock(mu_);
  const Index& ix = *index_;
  auto snap = std::make_shared<Snapshot>();
  std::vector<std::string_view> texts;
  texts.reserve(2 * ix.n_docs());
  for (size_t r = 0; r < ix.n_docs(); ++r) {
    texts.push_back(ix.titles[r]);
    texts.push_back(ix.texts[r]);
  }
  if (threads == 0) threads = static_cast<unsigned>(core::usable_cpus());
  cut_texts(texts, 2, threads, snap->vocabulary, snap->tokens);

  snap->doc_ids.reserve(ix.n_docs());
  for (size_t r = 0; r < ix.n_docs(); ++r) snap->doc_ids.emplace_back(ix.doc_ids[r]);
  snap->doc_len = ix.doc_len;
  std::vector<uint32_t> live;
  snap->post_off.push_back(0);
  for (uint32_t t = 0; t < ix.df.size(); ++t) {
    if (ix.df[t] == 0) continue;
    live.push_back(t);
    snap->terms.emplace_back(ix.term_of.key_of(t));
    snap->idf.push_back(bm25_idf(ix.n_docs(), ix.df[t]));
    snap->post_off.push_back(snap->post_off.back() + ix.df[t]);  // df counts the live postings
  }
  snap->post_rows.reset(new int32_t[snap->post_off.back()]);
  snap->post_tfs.reset(new float[snap->post_off.back()]);
  core::run_parts(threads, [&](size_t p) {
    std::vector<std::pair<int32_t, uint16_t>> moved;
    for (size_t i = live.size() * p / threads; i < live.size() * (p + 1) / threads; ++i) {
      int32_t* rows = snap->post_rows.get() + snap->post_off[i];
      float* tfs = snap->post_tfs.get() + snap->post_off[i];
      size_t k = 0;
      ix.each_posting(live[i], [&](int32_t r, uint16_t tf) {
        rows[k] = r;
        tfs[k++] = tf;
      });
      if (std::is_sorted(rows, rows + k)) continue;
      moved.clear();  // rows replaced since the build: their postings are in the tails
      for (size_t j = 0; j < k; ++j) moved.emplace_back(rows[j], static_cast<uint16_t>(tfs[j]));
      std::sort(moved.begin(), moved.end());
      for (size_t j = 0; j < k; ++j) {
        rows[j] = moved[j].first;
        tfs[j] = moved[j].second;
      }
    }
  });
  return snap;
}


// ---------------------------------------------------------------------------------------------
// Saved indexes

std::string Engine::stamp() const {
  std::shared_lock lock(mu_);
  return index_->stamp;
}

bool Engine::load_saved(const std::string& path, const std::string& stamp, unsigned threads) {
  if (stamp.empty()) return false;
  std::shared_ptr<const section_file::Mapped> m =
      section_file::Mapped::open(path, saved::kMagic, saved::kVersion);
  if (!m || m->stamp() != stamp) return false;
  std::shared_ptr<Index> fresh = read_saved(std::move(m), threads);
  if (!fresh) return false;
  {
    std::unique_lock lock(mu_);
    index_.swap(fresh);
  }
  return true;
}

std::shared_ptr<const RowsView> Engine::saved_rows(const std::string& stamp) const {
  struct FileRows final : RowsView {
    size_t size() const override { return rows; }
    std::string_view doc_id(size_t r) const override { return at(ids, r); }
    std::string_view title(size_t r) const override { return at(titles, r); }
    std::string_view text(size_t r) const override { return at(texts, r); }
    static std::string_view at(const std::pair<std::span<const uint64_t>, std::span<const char>>& c,
                               size_t r) {
      return std::string_view(c.second.data() + c.first[r], c.first[r + 1] - c.first[r]);
    }
    std::shared_ptr<const section_file::Mapped> file;
    size_t rows = 0;
    std::pair<std::span<const uint64_t>, std::span<const char>> ids, titles, texts;
  };
  std::shared_lock lock(mu_);
  const Index& ix = *index_;
  if (stamp.empty() || ix.stamp != stamp || !ix.file) return nullptr;
  auto view = std::make_shared<FileRows>();
  view->file = ix.file;
  view->rows = ix.n_docs();
  auto column = [&](saved::Section bytes, saved::Section off) {
    return std::make_pair(*ix.file->section<uint64_t>(off), *ix.file->section<char>(bytes));
  };
  view->ids = column(saved::kIds, saved::kIdOff);
  view->titles = column(saved::kTitles, saved::kTitleOff);
  view->texts = column(saved::kTexts, saved::kTextOff);
  return view;
}

struct Builder::Impl {
  Impl(const std::string& dir, const std::string& name, unsigned threads)
      : threads(threads), out(dir, name, saved::kMagic, saved::kVersion) {
    out.begin(saved::kTexts, 1);
  }
  void append_row(std::string_view id, std::string_view title, std::string_view text) {
    id_bytes.append(id);
    id_off.push_back(id_bytes.size());
    title_bytes.append(title);
    title_off.push_back(title_bytes.size());
    out.append(text.data(), text.size());
    text_off.push_back(text_off.back() + text.size());
  }

  unsigned threads;
  section_file::Writer out;       // the file; section kTexts open until install
  std::shared_ptr<Index> seed;    // the engine's index this build continues, if any
  std::string seed_stamp;
  size_t seed_rows = 0;
  bool added = false;
  bool repeated = false;          // an id came twice: install refuses
  StrMap stems;                   // stem -> term id, the seed's terms first
  StrMap ids;                     // doc id -> row
  std::vector<uint32_t> df, doc_len;
  uint64_t total_len = 0;
  std::string id_bytes, title_bytes;
  std::vector<uint64_t> id_off{0}, title_off{0}, text_off{0};
  // the added rows' postings, row after row, in term ids
  std::vector<uint32_t> post_terms;
  std::vector<uint16_t> post_tfs;
  std::vector<uint64_t> post_off{0};
};

Builder::Builder(const std::string& dir, const std::string& name, unsigned threads)
    : impl_(std::make_unique<Impl>(dir, name, threads)) {}

Builder::~Builder() = default;

bool Builder::seed_from_engine(const std::string& seed_stamp) {
  Impl& b = *impl_;
  if (b.added || b.seed || seed_stamp.empty()) return false;
  Engine& e = Engine::instance();
  std::shared_lock lock(e.mu_);
  if (e.index_->stamp != seed_stamp) return false;
  // A stamped index is a whole build: no replaced rows, no appended postings.
  const Index& ix = *e.index_;
  b.seed = e.index_;
  b.seed_stamp = seed_stamp;
  b.seed_rows = ix.n_docs();
  b.stems = ix.term_of;
  b.ids = ix.row_of;
  b.df = ix.df;
  b.doc_len = ix.doc_len;
  b.total_len = ix.total_len;
  for (size_t r = 0; r < ix.n_docs(); ++r) b.append_row(ix.doc_ids[r], ix.titles[r], ix.texts[r]);
  return true;
}

bool Builder::has(std::string_view doc_id) const {
  return impl_->ids.find(doc_id) != StrMap::kMissing;
}

size_t Builder::size() const { return impl_->ids.size(); }

void Builder::add(const std::vector<DocInput>& docs) {
  Impl& b = *impl_;
  b.added = true;
  if (b.repeated || docs.empty()) return;
  for (const DocInput& d : docs) {
    bool inserted;
    b.ids.insert(d.doc_id, static_cast<uint32_t>(b.ids.size()), &inserted);
    if (!inserted) {
      b.repeated = true;  // install() refuses; nothing more is worth analysing
      return;
    }
  }
  std::vector<Part> parts = analyse_parts(docs, build_threads(b.threads, docs.size()));
  // Parts cover consecutive documents, so terms keep their first-occurrence order.
  for (Part& part : parts) {
    part.to_global.resize(part.vocab.size());
    for (uint32_t t = 0; t < part.vocab.size(); ++t) {
      bool inserted;
      part.to_global[t] =
          b.stems.insert(part.vocab.key_of(t), static_cast<uint32_t>(b.df.size()), &inserted);
      if (inserted) b.df.push_back(0);
    }
    for (size_t d = part.begin; d < part.end; ++d) {
      const size_t local = d - part.begin;
      for (uint64_t k = part.doc_off[local]; k < part.doc_off[local + 1]; ++k) {
        const uint32_t t = part.to_global[part.terms[k]];
        b.post_terms.push_back(t);
        b.post_tfs.push_back(part.tfs[k]);
        ++b.df[t];
      }
      b.post_off.push_back(b.post_terms.size());
      b.doc_len.push_back(part.doc_len[local]);
      b.total_len += part.doc_len[local];
      b.append_row(docs[d].doc_id, docs[d].title, docs[d].text);
    }
  }
}

bool Builder::install(const std::string& stamp) {
  Impl& b = *impl_;
  if (b.repeated) return false;
  Engine& e = Engine::instance();
  auto seed_current = [&] { return e.index_ == b.seed && b.seed->stamp == b.seed_stamp; };
  if (b.seed) {
    std::shared_lock lock(e.mu_);
    if (!seed_current()) return false;
  }
  b.out.end();  // the texts
  const size_t n_terms = b.df.size();
  // Postings by term: the seed's rows first (its postings are ascending already), then the
  // added rows in order, so every list stays ascending.
  std::vector<uint64_t> base_off(n_terms + 1, 0);
  for (size_t t = 0; t < n_terms; ++t) base_off[t + 1] = base_off[t] + b.df[t];
  {
    std::vector<int32_t> rows(base_off[n_terms]);
    std::vector<uint16_t> tfs(base_off[n_terms]);
    std::vector<uint64_t> cursor(base_off.begin(), base_off.end() - 1);
    if (b.seed) {
      const Index& s = *b.seed;
      for (size_t t = 0; t < s.base_terms; ++t) {
        const uint64_t from = s.base_off[t], len = s.base_off[t + 1] - from;
        std::copy_n(s.base_rows.data() + from, len, rows.data() + cursor[t]);
        std::copy_n(s.base_tfs.data() + from, len, tfs.data() + cursor[t]);
        cursor[t] += len;
      }
    }
    for (size_t d = 0; d + 1 < b.post_off.size(); ++d) {
      const int32_t row = static_cast<int32_t>(b.seed_rows + d);
      for (uint64_t k = b.post_off[d]; k < b.post_off[d + 1]; ++k) {
        const uint64_t at = cursor[b.post_terms[k]]++;
        rows[at] = row;
        tfs[at] = b.post_tfs[k];
      }
    }
    std::vector<uint32_t>().swap(b.post_terms);
    std::vector<uint16_t>().swap(b.post_tfs);
    std::vector<uint64_t>().swap(b.post_off);
    b.out.put(saved::kTextOff, b.text_off);
    b.out.put(saved::kTitles, std::span<const char>(b.title_bytes));
    b.out.put(saved::kTitleOff, b.title_off);
    b.out.put(saved::kIds, std::span<const char>(b.id_bytes));
    b.out.put(saved::kIdOff, b.id_off);
    b.out.put(saved::kDocLen, b.doc_len);
    std::string stem_bytes;
    std::vector<uint64_t> stem_off{0};
    for (uint32_t t = 0; t < n_terms; ++t) {
      stem_bytes.append(b.stems.key_of(t));
      stem_off.push_back(stem_bytes.size());
    }
    b.out.put(saved::kStems, std::span<const char>(stem_bytes));
    b.out.put(saved::kStemOff, stem_off);
    b.out.put(saved::kDf, b.df);
    b.out.put(saved::kBaseOff, base_off);
    b.out.put(saved::kBaseRows, rows);
    b.out.put(saved::kBaseTfs, tfs);
    b.out.set_meta(saved::kRows, b.ids.size());
    b.out.set_meta(saved::kTerms, n_terms);
    b.out.set_meta(saved::kTotalLen, b.total_len);
    b.out.set_meta(saved::kPostings, rows.size());
  }
  const int fd = b.out.finish(stamp, !stamp.empty());
  // Its bytes are the ones just handed over: the header is checked, the sections are not hashed
  // again.
  std::shared_ptr<const section_file::Mapped> m = section_file::Mapped::map_fd(
      fd, saved::kMagic, saved::kVersion, section_file::Check::kJustWritten);
  ::close(fd);
  std::shared_ptr<Index> fresh =
      m ? read_saved(std::move(m), b.threads, &b.ids, &b.stems) : nullptr;
  if (!fresh) throw std::runtime_error("the lexical index written could not be read back");
  fresh->stamp = stamp;
  {
    std::unique_lock lock(e.mu_);
    if (b.seed && !seed_current()) return false;
    e.index_.swap(fresh);
  }
  return true;
}

}  // namespace vesk::engine
