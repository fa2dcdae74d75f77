// Paragraph chunker with entity context: one plain text becomes overlapping chunks of about
// `target_tokens` words, each with its 0-based character offset and 1-based line, and each chunk
// after a boundary opens with "[Context: ...]" naming the proper names of the latest chunks.
// Called by the `chunker` binding (chunk_text and the file, folder and web front-ends).
//
// Texts are sequences of code points in one of Python's three str widths: char8_t holds code
// points below 256 (not UTF-8), char16_t below 65536, char32_t any; a text is chunked in the width
// it has, so offsets are code points and nothing is widened. "Whitespace" is str.isspace's set.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/chunker/suffix_finder.h"

namespace vesk::chunker {

constexpr long kDefaultTarget = 500;   // words per chunk
constexpr long kDefaultOverlap = 75;   // words carried from a chunk's last paragraph
constexpr double kLongParagraphFactor = 2.0;
constexpr size_t kMaxNames = 8;        // names taken from one chunk and shown in one context line
constexpr long kEntityWindowDepth = 5; // chunks before the newest whose names stay in the window

template <class Ch>
struct BasicChunk {
  std::basic_string<Ch> text;
  long char_start;  // offset in the input text (code points)
  long line_start;  // 1-based line of char_start
};
using TextChunk = BasicChunk<char32_t>;

// name -> index of the newest chunk that recorded it, in insertion order
template <class Ch>
using BasicWindow = std::vector<std::pair<std::basic_string<Ch>, long>>;
using EntityWindow = BasicWindow<char32_t>;

template <class Ch>
std::vector<BasicChunk<Ch>> chunk_text(std::basic_string_view<Ch> text,
                                       long target_tokens = kDefaultTarget,
                                       long overlap_tokens = kDefaultOverlap);
// The same, adding to `searched` the code units that locating the chunks went over (see
// TextFinder::searched), and to `*lines_counted` those that counting their lines went over, so
// that a test can tell linear work from quadratic. `max_suffixes`: the longest text the far
// searches make a suffix array of (a test lowers it to chunk a text past it).
template <class Ch>
std::vector<BasicChunk<Ch>> chunk_text(std::basic_string_view<Ch> text, long target_tokens,
                                       long overlap_tokens, size_t& searched,
                                       size_t* lines_counted = nullptr,
                                       size_t max_suffixes = kMaxSuffixes);

// Sentence pieces of an over-long paragraph (texts of the pieces).
template <class Ch>
std::vector<std::basic_string<Ch>> split_long_paragraph(std::basic_string_view<Ch> text,
                                                        long target_tokens, long overlap_tokens);
template <class Ch>
std::vector<std::basic_string<Ch>> extract_entity_names(std::basic_string_view<Ch> text);
template <class Ch>
std::basic_string<Ch> make_context_prefix(const BasicWindow<Ch>& window);
// Records names at chunk index idx, then drops entries older than idx - kEntityWindowDepth.
template <class Ch>
void record_names(BasicWindow<Ch>& window, const std::vector<std::basic_string<Ch>>& names,
                  long idx);
template <class Ch>
size_t estimate_tokens(std::basic_string_view<Ch> text);

std::vector<long> build_line_starts(std::u32string_view text);
long line_at_char(const std::vector<long>& line_starts, long char_offset);

// The 120 capitalised function words that never count as names.
const std::vector<std::string>& context_stop_words();

// str.find: the first offset >= from where needle starts in text, or -1. Linear in the text
// whatever the two hold (candidate checks past a budget hand over to Knuth-Morris-Pratt).
template <class Ch>
long find_text(std::basic_string_view<Ch> text, std::basic_string_view<Ch> needle, size_t from);

// str.find over one text (offsets in code points). Texts that are absent, such as overlap words
// re-spaced by the chunker, are ruled out by a filter of the text's blank-led q-grams, built once
// plain scans to the end of the text have come to a few times its length. The searches that can
// go far past where their needle is expected share one allowance of work, past which a suffix
// array of the text answers them (find_far).
template <class Ch>
class TextFinder {
 public:
  static constexpr long kCannot = -2;  // an index gave up: the caller answers otherwise
  // `max_suffixes`: the longest text a suffix array is made of (kMaxSuffixes but in tests)
  explicit TextFinder(std::basic_string_view<Ch> text, size_t max_suffixes = kMaxSuffixes)
      : text_(text), max_suffixes_(std::min(max_suffixes, kMaxSuffixes)) {}
  // First offset >= from where needle starts, or -1. The text up to `limit` (where an occurrence
  // is expected at the latest) is searched first.
  long find(std::basic_string_view<Ch> needle, size_t from, size_t limit);
  // The same for a needle known to occur at `at` (a piece of the text itself): the occurrences
  // before `at` are searched for, and `at` itself needs no comparison.
  long find_before(std::basic_string_view<Ch> needle, size_t from, size_t at);
  // The same as find for many needles searched from one `from`, the pieces of one long paragraph
  // ending at `end` too short for SentenceFinder: plain scans would go over the paragraph once
  // per piece, so past a budget an index of the paragraph's windows answers instead. `expected`:
  // where the needle should be.
  long find_from_anchor(std::basic_string_view<Ch> needle, size_t from, size_t end, size_t expected);
  // The same as find for a needle of `words` words joined by single blanks (a chunk's last words
  // re-spaced by the chunker). Past `limit`, such a needle can only occur where `words` words of
  // the text follow one another with single blanks between them; an index of those runs, built
  // once, answers instead of a scan of the rest, as a far search (find_far).
  long find_words(std::basic_string_view<Ch> needle, size_t words, size_t from, size_t limit);
  // The same as find for a chunk's last paragraph carried whole into the next chunk, searched
  // from the chunk's start: when that start was found far past the paragraph, the paragraph may
  // occur nowhere after it, and the search of the rest is a far search (find_far).
  long find_carried(std::basic_string_view<Ch> needle, size_t from, size_t limit);
  // A search that may go far past where its needle is expected, or find it nowhere: a sentence
  // piece of a long paragraph, carried words not in their chunk, a paragraph carried whole from
  // a chunk start found far on. `cheap(allowed)` runs the indexes and scans that answer real
  // texts and returns the pair {the first offset >= from, -1 or kCannot once it has gone over
  // `allowed` code units; the code units it went over}. While
  // the far searches' work stays within kSpendPerText passes over the text and kSpendPerUnit
  // times their needles, `cheap` answers; past that, a suffix array of the text answers this
  // search and every later one, from any position, in work bounded by the needle's length times
  // the log of the text. On a text too long for a suffix array, this search and every later one
  // answer -1 past the allowance instead (not found: the caller's own fallback), so that its work
  // stays linear too; chunks keep their texts, some their offsets. Defined in chunker.cpp, where
  // its callers are.
  template <class Cheap>
  long find_far(std::basic_string_view<Ch> needle, size_t from, Cheap&& cheap);
  // find_words and find_carried: a scan up to `limit` (and the needle past it), then the rest
  // from past `limit` as a far search through `rest(start, allowed)`.
  template <class Rest>
  long find_near_then_far(std::basic_string_view<Ch> needle, size_t from, size_t limit, Rest&& rest);
  // Code units gone over so far: the stretches searched up to where each search stopped, what
  // the indexes read when built, the candidates they gave that were compared, the suffix array's
  // sort and searches.
  size_t searched() const { return searched_ + (suffixes_ ? suffixes_->searched() : 0); }

 private:
  static constexpr size_t kQ = 8;  // q-gram length of the filter
  static constexpr size_t kScanBudget = 4;  // text lengths scanned before the filter is built
  static constexpr size_t kWindowBytes = 32;  // key of the anchor index: 32, 16 or 8 code units
  static constexpr size_t kWindow = kWindowBytes / sizeof(Ch);
  static constexpr size_t kAnchorBudget = 4;  // region lengths scanned before the index is built
  static constexpr size_t kChainBudget = 64;  // chain misses before a plain search takes over
  static constexpr uint32_t kNoPosition = 0xFFFFFFFF;
  static constexpr size_t kSpendPerText = 8;  // passes over the text the far searches may make
  static constexpr size_t kSpendPerUnit = 8;  // and as many per code unit of their needles
  // find_text over text_[0, end) from `from`, counted
  long scan(std::basic_string_view<Ch> needle, size_t from, size_t end);
  // find from `next` on, for a needle not in the stretch before it; kCannot once the scan has
  // gone over `allowed` code units without an answer
  long find_rest(std::basic_string_view<Ch> needle, size_t next, size_t allowed = SIZE_MAX);
  // find_words from `start` on among the runs of words; kCannot past `allowed` code units
  long find_in_runs(std::basic_string_view<Ch> needle, size_t words, size_t start, size_t allowed);
  void build();
  bool maybe_present(std::basic_string_view<Ch> needle);
  void index_anchor();

  std::basic_string_view<Ch> text_;
  size_t searched_ = 0;
  bool built_ = false;
  size_t scanned_ = 0;  // code units scanned past the expected places, before the filter
  unsigned bits_ = 0;  // log2 of the filter's size in bits
  std::vector<uint64_t> set_;

  size_t anchor_from_ = 0, anchor_end_ = 0;  // the region [from, end) of the current anchor
  size_t anchor_scanned_ = 0;                // code units scanned from it by plain searches
  size_t anchor_indexed_end_ = 0;            // windows starting before this are indexed
  unsigned anchor_bits_ = 0;                 // log2 of the number of buckets
  std::vector<uint32_t> anchor_head_;        // bucket -> first position - from, or kNoPosition
  std::vector<uint32_t> anchor_next_;        // position - from -> next in its bucket

  // The runs of window_words_ words joined by single blanks, one entry per run: the hash of its
  // inner words (all but the first and the last) in the high half, where its second word starts
  // in the low half; sorted.
  void index_windows(size_t words);
  size_t window_words_ = 0;  // words of the indexed runs; 0 before the index is built
  std::vector<uint64_t> windows_;

  size_t far_asked_ = 0;   // code units of the needles given to find_far
  size_t far_spent_ = 0;   // code units their cheap searches went over
  size_t max_suffixes_;
  bool far_given_up_ = false;  // past the allowance with a text longer than max_suffixes_
  std::optional<SuffixFinder<Ch>> suffixes_;  // made once those have cost too much
};

// Where the sentence pieces of the over-long paragraphs at the start of a text first occur, each
// searched from its paragraph's start. A piece of three or more sentences joined by single blanks
// can only occur where the text's own sentences line up with it: its first sentence ends one of
// the text's sentences, its inner ones are sentences of the text, its last one begins one, and
// single blanks join them. So the text from `begin` is split once into sentences, and a piece is
// looked up by a hash of its first inner sentences among the places where enough sentences follow
// one another with single blanks; candidates are checked by hashes of sentence runs, then code
// unit by code unit. No search of the paragraph is repeated per piece. Texts can defeat these
// indexes (pieces alike but for one word, short pieces far apart, pieces not in the text at all),
// so their searches are far searches of the text's finder, which a suffix array answers once they
// have cost more than a few passes over the text (TextFinder::find_far).
template <class Ch>
class SentenceFinder {
 public:
  // `begin`: where the first of those paragraphs is searched from; later searches start after it.
  SentenceFinder(std::basic_string_view<Ch> text, size_t begin);
  static constexpr long kCannot = TextFinder<Ch>::kCannot;  // the caller searches plainly
  // The first offset >= from where the piece sentences[first, first + count) occurs, or -1:
  // `piece` is its text, the sentences joined by single blanks, and the sentences are those of a
  // paragraph ending at `end`, as views into the text. The indexes below answer first, then
  // `plain` from the paragraph's start (`expected`: where the piece's sentences lie), as the
  // cheap part of a far search of `plain`, which the suffix array answers once the far searches
  // have cost too much.
  long locate(const std::vector<std::basic_string_view<Ch>>& sentences, size_t first, size_t count,
              std::basic_string_view<Ch> piece, size_t from, TextFinder<Ch>& plain, size_t end,
              size_t expected);
  // The first offset >= from where sentences[first, first + count) joined by single blanks occur,
  // or -1. The sentences are one paragraph's, split at "(?<=[.!?])\s+", as views into the text;
  // kCannot for fewer than three sentences (no inner one) or a text too long for the index.
  long find(const std::vector<std::basic_string_view<Ch>>& sentences, size_t first, size_t count,
            size_t from);
  // The first offset >= from where `needle` occurs, or -1; for the pieces of fewer than three
  // sentences. The text from `begin` is sampled every kStep code units: an occurrence at q holds
  // the samples at q + r, q + r + kStep, ... for the r < kStep that makes q + r a multiple of
  // kStep, so each such r is looked up (by the rarest of up to eight windows of the needle that
  // fall on samples alike) and the earliest checked occurrence wins. kCannot for a needle shorter
  // than a window and kStep - 1 more (or a text too long for the index).
  long find_text(std::basic_string_view<Ch> needle, size_t from);
  // Code units gone over: the split, the index entries, the code units compared.
  size_t searched() const { return searched_; }

 private:
  static constexpr uint32_t kNone = 0xFFFFFFFF;
  static constexpr size_t kStep = 16;                      // code units between samples
  static constexpr size_t kWindowBytes = 32;               // a sample's window
  static constexpr size_t kWindow = kWindowBytes / sizeof(Ch);

  static constexpr size_t kMaxKey = 8;  // inner sentences hashed into an index key, at most
  // The places j (sentence indices) where sentence j and the next k + 1 are joined by single
  // blanks, keyed by the hash of sentences j + 1 .. j + k; sorted by key, then place.
  struct Index {
    std::vector<uint64_t> entries;  // key << 32 | j
    std::vector<uint32_t> run;      // joined_[j] of each entry
    std::vector<uint32_t> longer;   // the next entry of the same key with a longer run, or kNone
  };
  const Index& index(size_t k);
  uint64_t run_hash(size_t i, size_t len, uint64_t power) const;  // sentences i .. i + len - 1
  bool same(size_t at, std::basic_string_view<Ch> s);  // text_ at `at` holds s (counted)

  std::basic_string_view<Ch> text_;
  size_t begin_;
  bool usable_ = false;
  size_t searched_ = 0;
  std::vector<uint64_t> samples_;  // hash of the window at p << 32 | p, sorted; made when needed
  bool sampled_ = false;
  std::vector<uint32_t> starts_;   // where each sentence of the text starts
  std::vector<uint32_t> joined_;   // how many single-blank gaps follow one another from sentence j
  std::vector<uint64_t> prefix_;   // hash of sentences 0 .. i - 1 as a run (size + 1 entries)
  Index indexes_[4];               // for keys of 1, 2, 4 and 8 sentences, built when first needed
  bool built_[4] = {};

  // find and find_text give up (kCannot) once searched_ passes this; locate sets it for each
  // piece, direct calls are never cut short
  size_t budget_ = SIZE_MAX;
};

}  // namespace vesk::chunker
