// Paragraph chunker; see chunker.h. Paragraphs ("\n\s*\n"), sentences ("(?<=[.!?])\s+"), context
// lines ("\[Context:[^\]]*\]") and names ("\b[A-Z][a-z]{2,}\b" and runs of them joined by
// whitespace) are matched by hand with the interpreter's whitespace and word classes; the
// randomized test checks every result against Python's re and str. Locating a chunk's first text
// repeats str.find exactly; a text that is not in the input is ruled out by a q-gram filter.
#include "src/chunker/chunker.h"

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <unordered_set>

#include "core/text.h"

namespace vesk::chunker {
namespace {

template <class Ch>
using View = std::basic_string_view<Ch>;
template <class Ch>
using Str = std::basic_string<Ch>;

// ASCII first: these run on every character of the text.
constexpr bool kAsciiSpace[128] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1,
    1};  // tab to carriage return, 0x1c to 0x1f, and the blank
inline bool is_space(char32_t c) { return c < 0x80 ? kAsciiSpace[c] : text::is_space(c); }
inline bool is_word(char32_t c) {
  return c < 0x80 ? (c >= '0' && c <= '9') || ((c | 32) >= 'a' && (c | 32) <= 'z') || c == '_'
                  : text::is_word(c);
}
inline bool is_ascii_upper(char32_t c) { return c >= 'A' && c <= 'Z'; }
inline bool is_ascii_lower(char32_t c) { return c >= 'a' && c <= 'z'; }

// Next line feed at or after i, or npos: memchr and wmemchr are vectorised.
static_assert(sizeof(wchar_t) == sizeof(char32_t));
template <class Ch>
size_t next_line_feed(View<Ch> s, size_t i) {
  if (i >= s.size()) return View<Ch>::npos;
  const Ch* hit;
  if constexpr (sizeof(Ch) == 1) {
    hit = static_cast<const Ch*>(std::memchr(s.data() + i, '\n', s.size() - i));
  } else if constexpr (sizeof(Ch) == 4) {
    hit = reinterpret_cast<const Ch*>(
        std::wmemchr(reinterpret_cast<const wchar_t*>(s.data()) + i, L'\n', s.size() - i));
  } else {
    hit = std::find(s.data() + i, s.data() + s.size(), Ch('\n'));
    if (hit == s.data() + s.size()) hit = nullptr;
  }
  return hit ? static_cast<size_t>(hit - s.data()) : View<Ch>::npos;
}

template <class Ch>
View<Ch> strip(View<Ch> s) {
  size_t b = 0, e = s.size();
  while (b < e && is_space(s[b])) ++b;
  while (e > b && is_space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// str.split(): the words of s.
template <class Ch>
std::vector<View<Ch>> words_of(View<Ch> s) {
  std::vector<View<Ch>> out;
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    while (i < n && is_space(s[i])) ++i;
    if (i == n) break;
    size_t j = i;
    while (j < n && !is_space(s[j])) ++j;
    out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

template <class Ch>
Str<Ch> ascii(const char* s) {
  Str<Ch> out;
  for (; *s; ++s) out.push_back(static_cast<Ch>(*s));
  return out;
}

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

// Name words are ASCII letters, so the stop list is looked up by their ASCII spelling.
template <class Ch>
bool is_context_stop(View<Ch> word) {
  static const std::unordered_set<std::string> stop(std::begin(kStopWords), std::end(kStopWords));
  std::string key;
  key.reserve(word.size());
  for (Ch c : word) {
    if (static_cast<char32_t>(c) >= 0x80) return false;
    key.push_back(static_cast<char>(c));
  }
  return stop.count(key) > 0;
}

// The text without its context lines: every "[Context:" up to and including the next "]".
template <class Ch>
Str<Ch> remove_context_lines(View<Ch> s) {
  static const Str<Ch> open_text = ascii<Ch>("[Context:");
  const View<Ch> open_view = open_text;
  Str<Ch> out;
  size_t p = 0;
  for (;;) {
    size_t open = s.find(open_view, p);
    if (open == View<Ch>::npos) break;
    size_t close = s.find(Ch(']'), open + open_view.size());
    if (close == View<Ch>::npos) break;  // no "]" after it: no later match either
    out.append(s.substr(p, open - p));
    p = close + 1;
  }
  out.append(s.substr(p));
  return out;
}

// A name word at i: an ASCII capital after a non-word character (or the start), two or more ASCII
// lower-case letters, then a non-word character (or the end). Returns its end, or 0.
template <class Ch>
size_t name_word_end(View<Ch> s, size_t i) {
  if (i >= s.size() || !is_ascii_upper(s[i]) || (i > 0 && is_word(s[i - 1]))) return 0;
  size_t j = i + 1;
  while (j < s.size() && is_ascii_lower(s[j])) ++j;
  if (j - i < 3 || (j < s.size() && is_word(s[j]))) return 0;
  return j;
}

// Spans of the matches of \b([A-Z][a-z]{2,})\b, left to right. Every match starts with an ASCII
// capital, so only those are examined.
template <class Ch>
std::vector<std::pair<size_t, size_t>> name_words(View<Ch> s) {
  std::vector<std::pair<size_t, size_t>> out;
  const size_t n = s.size();
  for (size_t i = 0; i < n; ++i) {
    if (static_cast<uint32_t>(s[i]) - 'A' >= 26u) continue;
    if (size_t end = name_word_end(s, i)) {
      out.emplace_back(i, end);
      i = end - 1;
    }
  }
  return out;
}

// Spans of the matches of \b([A-Z][a-z]{2,}(?:\s+[A-Z][a-z]{2,})+)\b: the greedy pattern takes
// exactly each run of two or more name words joined by whitespace runs.
template <class Ch>
std::vector<std::pair<size_t, size_t>> name_runs(View<Ch> s,
                                                 const std::vector<std::pair<size_t, size_t>>& words) {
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

// Raw paragraphs: the pieces between matches of "\n\s*\n" (greedy), as [start, end) offsets.
template <class Ch>
std::vector<std::pair<size_t, size_t>> split_paragraphs(View<Ch> s) {
  std::vector<std::pair<size_t, size_t>> out;
  size_t piece = 0, i = 0;
  const size_t n = s.size();
  for (;;) {
    size_t nl = next_line_feed(s, i);
    if (nl == View<Ch>::npos) break;
    size_t j = nl + 1, last_nl = View<Ch>::npos;
    while (j < n && is_space(s[j])) {
      if (s[j] == Ch('\n')) last_nl = j;
      ++j;
    }
    if (last_nl == View<Ch>::npos) {
      i = j;  // no second line feed in this run: no match can start inside it
      continue;
    }
    out.emplace_back(piece, nl);
    piece = i = last_nl + 1;
  }
  out.emplace_back(piece, n);
  return out;
}

// 1 + the number of line feeds before an offset. Chunk offsets mostly grow, so the count moves
// from the previous offset instead of starting over.
template <class Ch>
class LineCounter {
 public:
  explicit LineCounter(View<Ch> s) : s_(s) {}
  long at(long offset) {
    size_t o = offset < 0 ? 0 : std::min(static_cast<size_t>(offset), s_.size());
    if (o >= pos_) line_ += std::count(s_.data() + pos_, s_.data() + o, Ch('\n'));
    else line_ -= std::count(s_.data() + o, s_.data() + pos_, Ch('\n'));
    pos_ = o;
    return line_;
  }

 private:
  View<Ch> s_;
  size_t pos_ = 0;
  long line_ = 1;
};

uint64_t qgram_hash(const void* p, size_t bytes) {
  uint64_t h = 0xcbf29ce484222325ULL;
  const auto* b = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < bytes; ++i) h = (h ^ b[i]) * 0x100000001B3ULL;
  return h * 0x9E3779B97F4A7C15ULL;
}

}  // namespace

// ---- public helpers ----

const std::vector<std::string>& context_stop_words() {
  static const std::vector<std::string> words(std::begin(kStopWords), std::end(kStopWords));
  return words;
}

template <class Ch>
size_t estimate_tokens(View<Ch> s) {
  size_t n = 0;
  bool prev_space = true;
  for (Ch c : s) {
    const bool space = is_space(c);
    n += prev_space & !space;  // a word starts here
    prev_space = space;
  }
  return n;
}

std::vector<long> build_line_starts(std::u32string_view s) {
  std::vector<long> out{0};
  for (size_t i = next_line_feed(s, 0); i != std::u32string_view::npos; i = next_line_feed(s, i + 1))
    out.push_back(static_cast<long>(i) + 1);
  return out;
}

long line_at_char(const std::vector<long>& line_starts, long char_offset) {
  long n = std::upper_bound(line_starts.begin(), line_starts.end(), char_offset) - line_starts.begin();
  return std::max(1L, n);
}

// Names already taken and the words of taken multi-word names are kept in hash sets, and the scan
// stops at kMaxNames, so a text with many distinct names costs time linear in its length.
template <class Ch>
std::vector<Str<Ch>> extract_entity_names(View<Ch> text) {
  std::vector<Str<Ch>> names;
  if (text.empty()) return names;
  const Str<Ch> clean = remove_context_lines(text);
  const View<Ch> c = clean;
  std::unordered_set<View<Ch>> seen, consumed;  // views into clean
  const auto words = name_words(c);
  for (const auto& [b, e] : name_runs(c, words)) {
    if (names.size() == kMaxNames) return names;
    const View<Ch> full = c.substr(b, e - b);
    std::vector<View<Ch>> parts = words_of(full);
    bool any_name = std::any_of(parts.begin(), parts.end(),
                                [](View<Ch> w) { return !is_context_stop(w); });
    if (!any_name || !seen.insert(full).second) continue;
    names.emplace_back(full);
    consumed.insert(parts.begin(), parts.end());
  }
  for (const auto& [b, e] : words) {
    if (names.size() == kMaxNames) break;
    const View<Ch> w = c.substr(b, e - b);
    if (is_context_stop(w) || consumed.count(w) || !seen.insert(w).second) continue;
    names.emplace_back(w);
  }
  return names;
}

template <class Ch>
Str<Ch> make_context_prefix(const BasicWindow<Ch>& window) {
  if (window.empty()) return {};
  std::vector<const std::pair<Str<Ch>, long>*> pairs;
  for (const auto& e : window) pairs.push_back(&e);
  std::sort(pairs.begin(), pairs.end(), [](const auto* a, const auto* b) {
    return a->second != b->second ? a->second > b->second : a->first < b->first;
  });
  Str<Ch> out = ascii<Ch>("[Context: ");
  for (size_t i = 0; i < pairs.size() && i < kMaxNames; ++i) {
    if (i) out += ascii<Ch>(", ");
    out += pairs[i]->first;
  }
  out.push_back(Ch(']'));
  return out;
}

template <class Ch>
void record_names(BasicWindow<Ch>& window, const std::vector<Str<Ch>>& names, long idx) {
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

template <class Ch>
std::vector<Str<Ch>> split_long_paragraph(View<Ch> text, long target_tokens, long overlap_tokens) {
  // sentences: pieces between whitespace runs that directly follow ".", "!" or "?"
  std::vector<View<Ch>> sentences;
  size_t start = 0, i = 0;
  while (i < text.size()) {
    if (is_space(text[i]) && i > 0 &&
        (text[i - 1] == Ch('.') || text[i - 1] == Ch('!') || text[i - 1] == Ch('?'))) {
      size_t j = i;
      while (j < text.size() && is_space(text[j])) ++j;
      sentences.push_back(text.substr(start, i - start));
      start = i = j;
    } else {
      ++i;
    }
  }
  sentences.push_back(text.substr(start));

  std::vector<Str<Ch>> pieces;
  std::vector<View<Ch>> current;
  long current_tokens = 0;
  auto flush = [&] {
    Str<Ch> piece;
    for (size_t k = 0; k < current.size(); ++k) {
      if (k) piece.push_back(Ch(' '));
      piece.append(current[k]);
    }
    pieces.push_back(std::move(piece));
  };
  for (View<Ch> sent : sentences) {
    long sent_tokens = static_cast<long>(estimate_tokens(sent));
    if (!current.empty() && current_tokens + sent_tokens > target_tokens) {
      flush();
      View<Ch> last = current.back();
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

template <class Ch>
long TextFinder<Ch>::find(View<Ch> needle, size_t from, size_t limit) {
  if (from > text_.size()) return -1;
  if (needle.empty()) return static_cast<long>(from);
  const size_t window_end = std::min(text_.size(), std::max(limit, from) + needle.size());
  size_t at = text_.substr(0, window_end).find(needle, from);
  if (at != View<Ch>::npos) return static_cast<long>(at);
  const size_t next = std::max(limit, from) + 1;
  if (next + needle.size() > text_.size()) return -1;
  if (needle.size() >= kQ && !maybe_present(needle)) return -1;
  at = text_.find(needle, next);
  return at == View<Ch>::npos ? -1 : static_cast<long>(at);
}

// The filter marks every q-gram that starts right after a blank. A needle occurring at q puts each
// of its own blank-led q-grams on a blank-led q-gram of the text, so one unmarked q-gram proves it
// absent. (Only blank-led q-grams: a sixth of the work of all of them.)
template <class Ch>
void TextFinder<Ch>::build() {
  const size_t n = text_.size();
  bits_ = 16;
  while (bits_ < 28 && (size_t{1} << bits_) < n * 2) ++bits_;
  set_.assign((size_t{1} << bits_) / 64 + 1, 0);
  for (size_t i = 1; i + kQ <= n; ++i) {
    if (text_[i - 1] != Ch(' ')) continue;
    const uint64_t b = qgram_hash(text_.data() + i, kQ * sizeof(Ch)) >> (64 - bits_);
    set_[b >> 6] |= uint64_t{1} << (b & 63);
  }
  built_ = true;
}

template <class Ch>
bool TextFinder<Ch>::maybe_present(View<Ch> needle) {
  if (!built_) build();
  for (size_t j = 1; j + kQ <= needle.size(); ++j) {
    if (needle[j - 1] != Ch(' ')) continue;
    const uint64_t b = qgram_hash(needle.data() + j, kQ * sizeof(Ch)) >> (64 - bits_);
    if (!(set_[b >> 6] & (uint64_t{1} << (b & 63)))) return false;
  }
  return true;
}

// ---- chunk_text ----

template <class Ch>
std::vector<BasicChunk<Ch>> chunk_text(View<Ch> text, long target_tokens, long overlap_tokens) {
  std::vector<BasicChunk<Ch>> chunks;
  if (strip(text).empty()) return chunks;
  // Budgets below 1 are the caller's mistake; treat them as the smallest meaningful ones:
  // a target of one word, and no overlap.
  target_tokens = std::max(1L, target_tokens);
  overlap_tokens = std::max(0L, overlap_tokens);

  TextFinder<Ch> finder(text);
  LineCounter<Ch> lines(text);
  BasicWindow<Ch> window;
  std::vector<Str<Ch>> current_parts;
  long current_tokens = 0, char_pos = 0, chunk_char_start = 0;
  bool started = false;        // an ordinary paragraph has been taken (no more sentence paths)
  bool has_paragraph = false;  // current_parts holds a paragraph
  bool start_pending = false;  // nothing carried over: the next paragraph gives char_start
  auto find_from = [&](View<Ch> needle, long from, long limit) {
    return finder.find(needle, static_cast<size_t>(from), static_cast<size_t>(limit));
  };
  auto emit = [&] {
    Str<Ch> joined;
    for (size_t i = 0; i < current_parts.size(); ++i) {
      if (i) joined.append(2, Ch('\n'));
      joined.append(current_parts[i]);
    }
    std::vector<Str<Ch>> names = extract_entity_names(View<Ch>(joined));
    chunks.push_back({std::move(joined), chunk_char_start, lines.at(chunk_char_start)});
    record_names(window, names, static_cast<long>(chunks.size()) - 1);
  };

  for (const auto& [begin, end] : split_paragraphs(text)) {
    const View<Ch> raw = text.substr(begin, end - begin);
    const View<Ch> para = strip(raw);
    // where this paragraph is expected: its first non-blank character
    const long expected = static_cast<long>(begin + (para.data() - raw.data()));
    if (para.empty()) {
      char_pos += 2;
      continue;
    }
    const long para_tokens = static_cast<long>(estimate_tokens(para));

    if (!started && para_tokens > target_tokens * kLongParagraphFactor) {
      for (const Str<Ch>& piece : split_long_paragraph(para, target_tokens, overlap_tokens)) {
        long sc_start = find_from(piece, char_pos, expected);
        if (sc_start < 0) sc_start = char_pos;
        Str<Ch> prefix = make_context_prefix(window);
        Str<Ch> body = piece;
        if (!chunks.empty() && !prefix.empty()) body = prefix + Ch('\n') + piece;
        chunks.push_back({std::move(body), sc_start, lines.at(sc_start)});
        record_names(window, extract_entity_names(View<Ch>(piece)),
                     static_cast<long>(chunks.size()) - 1);
      }
      char_pos = find_from(para, char_pos, expected) + static_cast<long>(para.size());
      continue;
    }

    if (has_paragraph && current_tokens + para_tokens > target_tokens) {
      const long emitted_start = chunk_char_start;
      const Str<Ch> last = current_parts.back();
      emit();
      Str<Ch> overlap_part;
      const std::vector<View<Ch>> words = words_of(View<Ch>(last));
      if (static_cast<long>(words.size()) <= overlap_tokens) {
        overlap_part = last;
      } else {
        const size_t first = words.size() - static_cast<size_t>(overlap_tokens);
        for (size_t k = first; k < words.size(); ++k) {
          if (k != first) overlap_part.push_back(Ch(' '));
          overlap_part.append(words[k]);
        }
      }
      Str<Ch> prefix = make_context_prefix(window);
      current_parts.clear();
      current_tokens = 0;
      has_paragraph = false;
      if (!prefix.empty()) {
        current_tokens += static_cast<long>(estimate_tokens(View<Ch>(prefix)));
        current_parts.push_back(std::move(prefix));
      }
      start_pending = overlap_tokens == 0;
      if (!start_pending) {
        current_tokens += static_cast<long>(estimate_tokens(View<Ch>(overlap_part)));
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
  if (has_paragraph) emit();
  return chunks;
}

// The three widths of Python's str.
#define VESK_CHUNKER_INSTANTIATE(Ch)                                                              \
  template std::vector<BasicChunk<Ch>> chunk_text(View<Ch>, long, long);                          \
  template std::vector<Str<Ch>> split_long_paragraph(View<Ch>, long, long);                       \
  template std::vector<Str<Ch>> extract_entity_names(View<Ch>);                                   \
  template Str<Ch> make_context_prefix(const BasicWindow<Ch>&);                                   \
  template void record_names(BasicWindow<Ch>&, const std::vector<Str<Ch>>&, long);                \
  template size_t estimate_tokens(View<Ch>);                                                      \
  template class TextFinder<Ch>;
VESK_CHUNKER_INSTANTIATE(char8_t)
VESK_CHUNKER_INSTANTIATE(char16_t)
VESK_CHUNKER_INSTANTIATE(char32_t)
#undef VESK_CHUNKER_INSTANTIATE

}  // namespace vesk::chunker
