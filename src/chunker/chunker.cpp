// Paragraph chunker; see chunker.h. Paragraphs are split at "\n\s*\n" and sentences at
// "(?<=[.!?])\s+" by hand (both are plain scans); the name patterns run on the core regex engine.
// Locating a chunk's first text repeats Python's str.find semantics exactly; a text that is not in
// the input (re-spaced overlap words) is ruled out by a q-gram filter instead of a scan to the end.
#include "src/chunker/chunker.h"

#include <algorithm>
#include <cstdint>
#include <cwchar>
#include <memory>

#include "core/text.h"

namespace vesk::chunker {
namespace {

using View = std::u32string_view;

// ASCII first: these run on every character of the text.
constexpr bool kAsciiSpace[128] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1,
    1};  // \t-\r, \x1c-\x1f and the blank
inline bool is_space(char32_t c) { return c < 0x80 ? kAsciiSpace[c] : text::is_space(c); }
inline bool is_word(char32_t c) {
  return c < 0x80 ? (c >= '0' && c <= '9') || ((c | 32) >= 'a' && (c | 32) <= 'z') || c == '_'
                  : text::is_word(c);
}
// Next line feed at or after i (npos when none); wmemchr is vectorised and wchar_t is UTF-32 here.
static_assert(sizeof(wchar_t) == sizeof(char32_t));
inline size_t next_line_feed(View s, size_t i) {
  if (i >= s.size()) return View::npos;
  const auto* base = reinterpret_cast<const wchar_t*>(s.data());
  const wchar_t* hit = std::wmemchr(base + i, L'\n', s.size() - i);
  return hit ? static_cast<size_t>(hit - base) : View::npos;
}

inline bool is_ascii_upper(char32_t c) { return c >= 'A' && c <= 'Z'; }
inline bool is_ascii_lower(char32_t c) { return c >= 'a' && c <= 'z'; }

const char* const kStopWords[] = {
    "The", "A", "An", "This", "That", "These", "Those", "It", "Its", "He", "She", "His", "Her",
    "They", "Their", "We", "Our", "My", "You", "Your", "I", "In", "On", "At", "By", "To", "For",
    "Of", "And", "But", "Or", "So", "If", "As", "Is", "Was", "Are", "Were", "Be", "Been", "Has",
    "Had", "Have", "Do", "Did", "Does", "Not", "No", "All", "With", "From", "When", "Where", "What",
    "Who", "How", "Will", "Would", "Could", "Should", "May", "Might", "There", "Here", "Then",
    "Than", "Some", "Any", "Each", "Every", "Also", "Just", "Now", "Still", "Even", "Very", "Much",
    "Many", "Such", "Only", "Well", "Too", "Yet", "Once", "After", "Before", "About", "Over",
    "Under", "Into", "Through", "During", "Between", "Both", "Other", "More", "Most", "New", "Old",
    "First", "Last", "Chapter", "Part", "Section", "Page", "Figure", "Table", "Note", "However",
    "Although", "Because", "Since", "While", "Until", "Without", "Within", "Against", "Among",
    "Along", "Across"};

// The text without its context lines: every "[Context:" up to and including the next "]"
// (pattern \[Context:[^\]]*\], matched by hand).
std::u32string remove_context_lines(View s) {
  static constexpr View kOpen = U"[Context:";
  std::u32string out;
  size_t p = 0;
  for (;;) {
    size_t open = s.find(kOpen, p);
    if (open == View::npos) break;
    size_t close = s.find(U']', open + kOpen.size());
    if (close == View::npos) break;  // no "]" after it: no later match either
    out.append(s.substr(p, open - p));
    p = close + 1;
  }
  out.append(s.substr(p));
  return out;
}

// A name word at i: \b[A-Z][a-z]{2,}\b, that is an ASCII capital after a non-word character (or the
// start), two or more ASCII lower-case letters, then a non-word character (or the end). Returns
// its end, or 0 when there is none at i.
size_t name_word_end(View s, size_t i) {
  if (i >= s.size() || !is_ascii_upper(s[i]) || (i > 0 && is_word(s[i - 1]))) return 0;
  size_t j = i + 1;
  while (j < s.size() && is_ascii_lower(s[j])) ++j;
  if (j - i < 3 || (j < s.size() && is_word(s[j]))) return 0;
  return j;
}

// Spans of the name words of s, left to right: the matches of \b([A-Z][a-z]{2,})\b. Every match
// starts with an ASCII capital, so only those are examined.
std::vector<std::pair<size_t, size_t>> name_words(View s) {
  std::vector<std::pair<size_t, size_t>> out;
  const size_t n = s.size();
  for (size_t i = 0; i < n; ++i) {
    if (static_cast<uint32_t>(s[i]) - U'A' >= 26u) continue;
    if (size_t end = name_word_end(s, i)) {
      out.emplace_back(i, end);
      i = end - 1;
    }
  }
  return out;
}

// The matches of \b([A-Z][a-z]{2,}(?:\s+[A-Z][a-z]{2,})+)\b from the name words: the greedy
// pattern takes exactly each run of two or more name words joined by whitespace runs.
std::vector<std::pair<size_t, size_t>> name_runs(View s, const std::vector<std::pair<size_t, size_t>>& words) {
  std::vector<std::pair<size_t, size_t>> out;
  for (size_t k = 0; k < words.size();) {
    size_t last = k;
    while (last + 1 < words.size()) {
      const size_t gap_begin = words[last].second, gap_end = words[last + 1].first;
      if (gap_end == gap_begin) break;
      bool all_space = true;
      for (size_t g = gap_begin; g < gap_end && all_space; ++g) all_space = is_space(s[g]);
      if (!all_space) break;
      ++last;
    }
    if (last > k) out.emplace_back(words[k].first, words[last].second);
    k = last + 1;
  }
  return out;
}

std::vector<View> words_of(View s) { return text::split(s); }

std::u32string join(const std::vector<std::u32string>& parts, View sep) {
  std::u32string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

// Raw paragraphs: the pieces between matches of "\n\s*\n" (greedy), as [start, end) offsets.
std::vector<std::pair<size_t, size_t>> split_paragraphs(View s) {
  std::vector<std::pair<size_t, size_t>> out;
  size_t piece = 0, i = 0;
  const size_t n = s.size();
  for (;;) {
    size_t nl = next_line_feed(s, i);
    if (nl == View::npos) break;
    size_t j = nl + 1, last_nl = View::npos;
    while (j < n && is_space(s[j])) {
      if (s[j] == U'\n') last_nl = j;
      ++j;
    }
    if (last_nl == View::npos) {
      i = j;  // no second line feed in this run: no match can start inside it
      continue;
    }
    out.emplace_back(piece, nl);
    piece = i = last_nl + 1;
  }
  out.emplace_back(piece, n);
  return out;
}

bool contains(const std::vector<std::u32string>& v, View s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

}  // namespace

const std::vector<std::u32string>& context_stop_words() {
  static const std::vector<std::u32string> words = [] {
    std::vector<std::u32string> w;
    for (const char* s : kStopWords) w.push_back(text::from_utf8(s));
    return w;
  }();
  return words;
}

bool is_context_stop(View word) {
  static const std::vector<std::u32string> sorted = [] {
    auto w = context_stop_words();
    std::sort(w.begin(), w.end());
    return w;
  }();
  return std::binary_search(sorted.begin(), sorted.end(), word);
}

size_t estimate_tokens(View s) {
  size_t n = 0;
  bool prev_space = true;
  for (char32_t c : s) {
    const bool space = is_space(c);
    n += prev_space & !space;  // a word starts here
    prev_space = space;
  }
  return n;
}

std::vector<long> build_line_starts(View s) {
  std::vector<long> out{0};
  for (size_t i = next_line_feed(s, 0); i != View::npos; i = next_line_feed(s, i + 1))
    out.push_back(static_cast<long>(i) + 1);
  return out;
}

long line_at_char(const std::vector<long>& line_starts, long char_offset) {
  long n = std::upper_bound(line_starts.begin(), line_starts.end(), char_offset) - line_starts.begin();
  return std::max(1L, n);
}

std::vector<std::u32string> extract_entity_names(View text) {
  std::vector<std::u32string> names;
  if (text.empty()) return names;
  const std::u32string clean = remove_context_lines(text);
  const View c = clean;
  std::vector<std::u32string> seen, consumed;
  const auto words = name_words(c);
  for (const auto& [b, e] : name_runs(c, words)) {
    const View full = c.substr(b, e - b);
    std::vector<View> parts = words_of(full);
    bool any_name = std::any_of(parts.begin(), parts.end(),
                                [](View w) { return !is_context_stop(w); });
    if (!any_name || contains(seen, full)) continue;
    seen.emplace_back(full);
    names.emplace_back(full);
    for (View w : parts) consumed.emplace_back(w);
  }
  for (const auto& [b, e] : words) {
    const View w = c.substr(b, e - b);
    if (is_context_stop(w) || contains(seen, w) || contains(consumed, w)) continue;
    seen.emplace_back(w);
    names.emplace_back(w);
  }
  if (names.size() > kMaxNames) names.resize(kMaxNames);
  return names;
}

std::u32string make_context_prefix(const EntityWindow& window) {
  if (window.empty()) return {};
  std::vector<const std::pair<std::u32string, long>*> pairs;
  for (const auto& e : window) pairs.push_back(&e);
  std::sort(pairs.begin(), pairs.end(), [](const auto* a, const auto* b) {
    return a->second != b->second ? a->second > b->second : a->first < b->first;
  });
  std::u32string out = U"[Context: ";
  for (size_t i = 0; i < pairs.size() && i < kMaxNames; ++i) {
    if (i) out += U", ";
    out += pairs[i]->first;
  }
  out += U"]";
  return out;
}

void record_names(EntityWindow& window, const std::vector<std::u32string>& names, long idx) {
  for (const auto& name : names) {
    auto it = std::find_if(window.begin(), window.end(),
                           [&](const auto& e) { return e.first == name; });
    if (it != window.end()) it->second = idx;
    else window.emplace_back(name, idx);
  }
  const long cutoff = idx - kEntityWindowDepth;
  window.erase(std::remove_if(window.begin(), window.end(),
                              [&](const auto& e) { return e.second < cutoff; }),
               window.end());
}

void emit_chunk(const std::vector<std::u32string>& parts, long char_start,
                std::vector<TextChunk>& chunks, const std::vector<long>& line_starts,
                EntityWindow& window) {
  std::u32string joined = join(parts, U"\n\n");
  std::vector<std::u32string> names = extract_entity_names(joined);
  chunks.push_back({std::move(joined), char_start, line_at_char(line_starts, char_start)});
  record_names(window, names, static_cast<long>(chunks.size()) - 1);
}

std::vector<std::u32string> split_long_paragraph(View text, long target_tokens,
                                                 long overlap_tokens) {
  // sentences: pieces between whitespace runs that directly follow ".", "!" or "?"
  std::vector<View> sentences;
  size_t start = 0, i = 0;
  while (i < text.size()) {
    if (is_space(text[i]) && i > 0 && (text[i - 1] == U'.' || text[i - 1] == U'!' ||
                                       text[i - 1] == U'?')) {
      size_t j = i;
      while (j < text.size() && is_space(text[j])) ++j;
      sentences.push_back(text.substr(start, i - start));
      start = i = j;
    } else {
      ++i;
    }
  }
  sentences.push_back(text.substr(start));

  std::vector<std::u32string> pieces;
  std::vector<View> current;
  long current_tokens = 0;
  auto flush = [&] {
    std::u32string piece;
    for (size_t k = 0; k < current.size(); ++k) {
      if (k) piece += U' ';
      piece.append(current[k]);
    }
    pieces.push_back(std::move(piece));
  };
  for (View sent : sentences) {
    long sent_tokens = static_cast<long>(estimate_tokens(sent));
    if (!current.empty() && current_tokens + sent_tokens > target_tokens) {
      flush();
      View last = current.back();
      long last_tokens = static_cast<long>(estimate_tokens(last));
      current.clear();
      current_tokens = 0;
      if (last_tokens <= overlap_tokens) {
        current.push_back(last);
        current_tokens = last_tokens;
      }
    }
    current.push_back(sent);
    current_tokens += sent_tokens;
  }
  if (!current.empty()) flush();
  return pieces;
}


// ---- TextFinder ----

long TextFinder::find(View needle, size_t from, size_t limit) {
  if (from > text_.size()) return -1;
  if (needle.empty()) return static_cast<long>(from);
  const size_t window_end = std::min(text_.size(), std::max(limit, from) + needle.size());
  size_t at = text_.substr(0, window_end).find(needle, from);
  if (at != View::npos) return static_cast<long>(at);
  const size_t next = std::max(limit, from) + 1;
  if (next + needle.size() > text_.size()) return -1;
  if (needle.size() >= kQ && !maybe_present(needle)) return -1;
  at = text_.find(needle, next);
  return at == View::npos ? -1 : static_cast<long>(at);
}

namespace {

uint64_t qgram_hash(const char32_t* p, size_t q) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (size_t i = 0; i < q; ++i) h = (h ^ p[i]) * 0x100000001B3ULL;
  return h * 0x9E3779B97F4A7C15ULL;
}

}  // namespace

// The filter marks every q-gram that starts right after a blank. A needle occurring at q puts each
// of its own blank-led q-grams on a blank-led q-gram of the text, so one unmarked q-gram proves it
// absent. (Only blank-led q-grams: a sixth of the work of all of them.)
void TextFinder::build() {
  const size_t n = text_.size();
  bits_ = 16;
  while (bits_ < 28 && (size_t{1} << bits_) < n * 2) ++bits_;
  set_.assign((size_t{1} << bits_) / 64 + 1, 0);
  for (size_t i = 1; i + kQ <= n; ++i) {
    if (text_[i - 1] != U' ') continue;
    const uint64_t b = qgram_hash(text_.data() + i, kQ) >> (64 - bits_);
    set_[b >> 6] |= uint64_t{1} << (b & 63);
  }
  built_ = true;
}

bool TextFinder::maybe_present(View needle) {
  if (!built_) build();
  for (size_t j = 1; j + kQ <= needle.size(); ++j) {
    if (needle[j - 1] != U' ') continue;
    const uint64_t b = qgram_hash(needle.data() + j, kQ) >> (64 - bits_);
    if (!(set_[b >> 6] & (uint64_t{1} << (b & 63)))) return false;
  }
  return true;
}

std::vector<TextChunk> chunk_text(View text, long target_tokens, long overlap_tokens) {
  std::vector<TextChunk> chunks;
  if (text::strip(text).empty()) return chunks;
  // Budgets below 1 are the caller's mistake; treat them as the smallest meaningful ones:
  // a target of one word, and no overlap.
  target_tokens = std::max(1L, target_tokens);
  overlap_tokens = std::max(0L, overlap_tokens);

  TextFinder finder(text);
  const std::vector<long> line_starts = build_line_starts(text);
  EntityWindow window;
  std::vector<std::u32string> current_parts;
  long current_tokens = 0, char_pos = 0, chunk_char_start = 0;
  bool started = false;        // an ordinary paragraph has been taken (no more sentence paths)
  bool has_paragraph = false;  // current_parts holds a paragraph
  bool start_pending = false;  // nothing carried over: the next paragraph gives char_start
  auto find_from = [&](View needle, long from, long limit) {
    return finder.find(needle, static_cast<size_t>(from), static_cast<size_t>(limit));
  };

  for (const auto& [begin, end] : split_paragraphs(text)) {
    const View raw = text.substr(begin, end - begin);
    const View para = text::strip(raw);
    // where this paragraph is expected: its first non-blank character
    const long expected = static_cast<long>(begin + (para.data() - raw.data()));
    if (para.empty()) {
      char_pos += 2;
      continue;
    }
    const long para_tokens = static_cast<long>(estimate_tokens(para));

    if (!started && para_tokens > target_tokens * kLongParagraphFactor) {
      for (const std::u32string& piece : split_long_paragraph(para, target_tokens, overlap_tokens)) {
        long sc_start = find_from(piece, char_pos, expected);
        if (sc_start < 0) sc_start = char_pos;
        std::u32string prefix = make_context_prefix(window);
        std::u32string body = !chunks.empty() && !prefix.empty() ? prefix + U"\n" + piece : piece;
        chunks.push_back({std::move(body), sc_start, line_at_char(line_starts, sc_start)});
        record_names(window, extract_entity_names(piece), static_cast<long>(chunks.size()) - 1);
      }
      char_pos = find_from(para, char_pos, expected) + static_cast<long>(para.size());
      continue;
    }

    if (has_paragraph && current_tokens + para_tokens > target_tokens) {
      const long emitted_start = chunk_char_start;
      const std::u32string last = current_parts.back();
      emit_chunk(current_parts, chunk_char_start, chunks, line_starts, window);
      std::u32string overlap_part;
      const std::vector<View> words = words_of(last);
      if (static_cast<long>(words.size()) <= overlap_tokens) {
        overlap_part = last;
      } else {
        for (size_t k = words.size() - static_cast<size_t>(overlap_tokens); k < words.size(); ++k) {
          if (k != words.size() - static_cast<size_t>(overlap_tokens)) overlap_part += U' ';
          overlap_part.append(words[k]);
        }
      }
      std::u32string prefix = make_context_prefix(window);
      current_parts.clear();
      current_tokens = 0;
      has_paragraph = false;
      if (!prefix.empty()) {
        current_tokens += static_cast<long>(estimate_tokens(prefix));
        current_parts.push_back(std::move(prefix));
      }
      start_pending = overlap_tokens == 0;
      if (!start_pending) {
        current_tokens += static_cast<long>(estimate_tokens(overlap_part));
        const long at = find_from(overlap_part, emitted_start, char_pos);
        chunk_char_start = at >= 0 ? at : char_pos;
        current_parts.push_back(std::move(overlap_part));
      }
    }
    const long para_at = find_from(para, char_pos, expected);
    if (current_parts.empty() || start_pending) chunk_char_start = para_at;
    start_pending = false;
    current_parts.emplace_back(para);
    started = has_paragraph = true;
    current_tokens += para_tokens;
    char_pos = para_at + static_cast<long>(para.size());
  }
  if (has_paragraph) emit_chunk(current_parts, chunk_char_start, chunks, line_starts, window);
  return chunks;
}

}  // namespace vesk::chunker
