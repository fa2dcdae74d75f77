// Paragraph chunker with entity context: one plain text becomes overlapping chunks of about
// `target_tokens` words, each with its 0-based character offset and 1-based line, and each chunk
// after a boundary opens with "[Context: ...]" naming the proper names of the latest chunks.
// Called by the `chunker` binding (chunk_text and the file, folder and web front-ends).
// Text is UTF-32 so offsets are code points; "whitespace" is Python's str.isspace set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::chunker {

constexpr long kDefaultTarget = 500;   // words per chunk
constexpr long kDefaultOverlap = 75;   // words carried from a chunk's last paragraph
constexpr double kLongParagraphFactor = 2.0;
constexpr size_t kMaxNames = 8;        // names taken from one chunk and shown in one context line
constexpr long kEntityWindowDepth = 5; // chunks before the newest whose names stay in the window

struct TextChunk {
  std::u32string text;
  long char_start;  // offset in the input text (code points)
  long line_start;  // 1-based line of char_start
};

// str.find over one text (offsets in code points). Texts that are absent, such as overlap words
// re-spaced by the chunker, are ruled out by a filter of the text's blank-led q-grams, built on
// first need, instead of a scan to the end of the text each time.
class TextFinder {
 public:
  explicit TextFinder(std::u32string_view text) : text_(text) {}
  // First offset >= from where needle starts, or -1. The text up to `limit` (where an occurrence
  // is expected at the latest) is searched first.
  long find(std::u32string_view needle, size_t from, size_t limit);

 private:
  static constexpr size_t kQ = 8;  // q-gram length of the filter
  void build();
  bool maybe_present(std::u32string_view needle);

  std::u32string_view text_;
  bool built_ = false;
  unsigned bits_ = 0;       // log2 of the filter's size in bits
  std::vector<uint64_t> set_;
};

// name -> index of the newest chunk that recorded it; kept in insertion order
using EntityWindow = std::vector<std::pair<std::u32string, long>>;

std::vector<TextChunk> chunk_text(std::u32string_view text, long target_tokens = kDefaultTarget,
                                  long overlap_tokens = kDefaultOverlap);

// Sentence pieces of an over-long paragraph (texts of the pieces).
std::vector<std::u32string> split_long_paragraph(std::u32string_view text, long target_tokens,
                                                 long overlap_tokens);
// Joins parts, appends the chunk and records its names in the window.
void emit_chunk(const std::vector<std::u32string>& parts, long char_start,
                std::vector<TextChunk>& chunks, const std::vector<long>& line_starts,
                EntityWindow& window);
std::vector<std::u32string> extract_entity_names(std::u32string_view text);
std::u32string make_context_prefix(const EntityWindow& window);
size_t estimate_tokens(std::u32string_view text);
std::vector<long> build_line_starts(std::u32string_view text);
long line_at_char(const std::vector<long>& line_starts, long char_offset);

// Records names at chunk index idx, then drops entries older than idx - kEntityWindowDepth.
void record_names(EntityWindow& window, const std::vector<std::u32string>& names, long idx);

// The 120 capitalised function words that never count as names.
const std::vector<std::u32string>& context_stop_words();
bool is_context_stop(std::u32string_view word);

}  // namespace vesk::chunker
