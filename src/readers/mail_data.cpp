// The decisions of the mail, e-book, OpenDocument, structured-data, archive and subtitle readers
// (see mail_data.h); everything that only the interpreter or a package can do is reached through
// the interfaces that src/readers/bind_mail_and_data.cpp implements.
#include "src/readers/mail_data.h"

#include <algorithm>
#include <array>
#include <map>
#include <tuple>
#include <unordered_set>

#include "core/regular_file.h"
#include "core/text.h"
#include "core/text_budget.h"
#include "src/readers/readers.h"

namespace vesk::readers {
namespace {

using text::decode_utf8;
using text::from_utf8;

std::u32string u32(std::string_view ascii_or_utf8) { return from_utf8(ascii_or_utf8); }

std::u32string join(const std::vector<std::u32string>& parts, std::u32string_view sep) {
  return text::join(sep, parts);
}

bool ends_with(std::u32string_view s, std::u32string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}
bool starts_with(std::u32string_view s, std::u32string_view head) {
  return s.substr(0, head.size()) == head;
}
bool contains(std::u32string_view s, std::u32string_view part) {
  return s.find(part) != std::u32string_view::npos;
}

std::string too_large(uint64_t limit) {
  return "expands beyond " + std::to_string(limit) + " bytes";
}

}  // namespace

void check_depth(int depth) {
  if (depth > kMaxDepth)
    throw TooDeep("nesting deeper than " + std::to_string(kMaxDepth) + " levels");
}

Outcome error_outcome(std::u32string_view word, const std::string& message) {
  return {U"", std::u32string(word) + U"_error: " + from_utf8(message)};
}

Outcome needs(std::u32string_view package) {
  return {U"", U"needs: pip install " + std::u32string(package)};
}

std::u32string_view suffix_of(std::u32string_view name) {
  size_t slash = name.rfind(U'/');
  std::u32string_view last = slash == std::u32string_view::npos ? name : name.substr(slash + 1);
  size_t dot = last.rfind(U'.');
  if (dot == std::u32string_view::npos || dot == 0 || dot + 1 == last.size()) return {};
  return last.substr(dot);
}

bool has_text(std::u32string_view s) {
  return std::any_of(s.begin(), s.end(), [](char32_t c) { return !text::is_space(c); });
}

// ---- structured data ----

namespace {

// One flattening. Where collections may be shared (YAML aliases), it keeps the collections met so
// far and counts the values reached through one met before; parsers of other formats never share,
// and there the record would only cost memory. The key path is one buffer, grown by each level as
// it is entered and cut back when it is left: a deep document costs its depth once, not once per
// level.
struct Flattening {
  Flattening(DataTree& t, const LineSink& sink, bool may_share, std::u32string_view prefix)
      : tree(t), out(sink), shared(may_share), path(prefix) {}
  DataTree& tree;
  const LineSink& out;
  bool shared;
  std::unordered_set<Node> seen;
  uint64_t repeated = 0;
  std::u32string path;  // the key path of the node being walked ("a: .b: [0] ")

  void walk(Node obj, int depth, bool again) {
    const DataTree::Kind kind = tree.kind(obj);
    if (shared && kind != DataTree::Kind::kScalar) again = !seen.insert(obj).second || again;
    if (again && ++repeated > kMaxRepeatedValues)
      throw LimitExceeded("aliases repeat more than " + std::to_string(kMaxRepeatedValues) +
                          " values");
    const size_t mark = path.size();
    switch (kind) {
      case DataTree::Kind::kMapping:
        check_depth(depth + 1);
        tree.for_each(obj, [&](Node key, Node value) {
          path.resize(mark);
          if (mark != 0) path += U'.';
          path += tree.str(key);
          path += U": ";
          budget::check(path.size());  // every line below begins with it
          walk(value, depth + 1, again);
        });
        path.resize(mark);
        return;
      case DataTree::Kind::kSequence: {
        check_depth(depth + 1);
        size_t i = 0;
        tree.for_each(obj, [&](Node, Node item) {
          path.resize(mark);
          path += U'[' + u32(std::to_string(i++)) + U"] ";
          budget::check(path.size());
          walk(item, depth + 1, again);
        });
        path.resize(mark);
        return;
      }
      case DataTree::Kind::kScalar: {
        std::u32string s = tree.str(obj);
        if (has_text(s)) out(path + s);
        return;
      }
    }
  }
};

}  // namespace

void flatten(DataTree& tree, Node obj, std::u32string_view prefix, const LineSink& out,
             int depth) {
  Flattening(tree, out, false, prefix).walk(obj, depth, false);
}

void extract_xml_text(XmlTree& tree, Node element, const LineSink& out, int depth) {
  check_depth(depth + 1);
  if (auto t = tree.text(element); t && has_text(*t)) {
    std::u32string tag = tree.tag(element);
    size_t brace = tag.rfind(U'}');
    std::u32string line = brace == std::u32string::npos ? tag : tag.substr(brace + 1);
    out(line + U": " + std::u32string(text::strip(*t)));
  }
  if (auto t = tree.tail(element); t && has_text(*t)) out(std::u32string(text::strip(*t)));
  tree.for_each_child(element, [&](Node child) { extract_xml_text(tree, child, out, depth + 1); });
}

namespace {

// Lines of a walk, collected and joined with "\n", each charged against the read's budget.
struct Lines {
  budget::Parts lines{U"\n"};
  LineSink sink() {
    return [this](std::u32string line) { lines.add(std::move(line)); };
  }
  std::u32string joined() const { return lines.joined(); }
};

// A reader's body: an ordinary failure, or text past the read's budget, is its status.
template <class Answer = Outcome, class F>
Answer guarded(std::u32string_view word, F&& body) {
  try {
    return body();
  } catch (const Failure& e) {
    return {{}, error_outcome(word, e.what()).name};
  } catch (const budget::Exceeded& e) {
    return {{}, error_outcome(word, e.what()).name};
  }
}

}  // namespace

Outcome read_json(DataSource& src) {
  return guarded(U"json", [&]() -> Outcome {
    Node doc = src.load();
    Lines lines;
    flatten(src, doc, U"", lines.sink());
    return {lines.joined(), U"json"};
  });
}

std::optional<Outcome> read_yaml(DataSource& src) {
  try {
    Node doc = src.load();
    if (!src.truth(doc)) return std::nullopt;
    Lines lines;
    Flattening(src, lines.sink(), true, U"").walk(doc, 0, false);
    return Outcome{lines.joined(), U"yaml"};
  } catch (const Failure&) {
    return std::nullopt;
  } catch (const budget::Exceeded&) {
    return std::nullopt;  // the plain text instead, as for any document the reader cannot flatten
  }
}

void check_yaml_flow_depth(std::u32string_view text) {
  int depth = 0;
  for (char32_t c : text) {
    if (c == U'[' || c == U'{') {
      check_depth(++depth);
    } else if ((c == U']' || c == U'}') && depth > 0) {
      --depth;
    }
  }
}

std::optional<Outcome> read_toml(DataSource& src) {
  Node doc;
  try {
    doc = src.load();
  } catch (const Failure&) {
    return std::nullopt;
  }
  Lines lines;
  try {
    flatten(src, doc, U"", lines.sink());
  } catch (const LimitExceeded& e) {
    // a parsed document too deep to walk (dotted table names nest without bound), or one whose
    // text passes the budget, is the reader's own answer, as for JSON and XML, not an exception
    // out of read_file
    return error_outcome(U"toml", e.what());
  } catch (const budget::Exceeded& e) {
    return error_outcome(U"toml", e.what());
  }
  return Outcome{lines.joined(), U"toml"};
}

Outcome read_xml(XmlSource& src) {
  return guarded(U"xml", [&]() -> Outcome {
    Node root = src.load();
    Lines lines;
    extract_xml_text(src, root, lines.sink());
    return {lines.joined(), U"xml"};
  });
}

bool expat_bounds_expansion(int major, int minor, int micro) {
  return std::tuple(major, minor, micro) >= std::tuple(2, 4, 0);
}

// ---- archives ----

void MemberReader::count(std::u32string_view name, uint64_t size, bool required) {
  if (size > limits_.member_bytes) {
    std::string why = "member " + text::to_utf8(name) + " " + too_large(limits_.member_bytes);
    if (required) throw LimitExceeded(why);
    throw Failure(why);
  }
  if (size > limits_.total_bytes - std::min(total_, limits_.total_bytes))
    throw LimitExceeded("archive " + too_large(limits_.total_bytes));
  total_ += size;
}

std::vector<Member> MemberReader::admit(const std::vector<std::u32string>& names, bool required) {
  std::vector<Member> out;
  for (const auto& name : names) {
    try {
      const uint64_t size = archive_.size_of(name);
      count(name, size, required);
      out.push_back({name, size});
    } catch (const LimitExceeded&) {
      throw;
    } catch (const Failure&) {
      if (required) throw;  // else the member is left out, as a failed read would lose it
    }
  }
  return out;
}

void MemberReader::stream(const Member& m, const std::function<void(std::string_view)>& piece) {
  uint64_t seen = 0;
  archive_.stream(m.name, [&](std::string_view p) {
    seen += p.size();
    // Counted before it is passed on: a member longer than listed is stopped at the first piece
    // past its size, so it never costs more than its admission allowed.
    if (seen > m.size)
      throw Failure("member " + text::to_utf8(m.name) + " is longer than its listed " +
                    std::to_string(m.size) + " bytes");
    piece(p);
  });
}

std::string MemberReader::read(const Member& m) {
  std::string out;
  stream(m, [&](std::string_view p) { out += p; });
  return out;
}

std::string MemberReader::read(std::u32string_view name) {
  const uint64_t size = archive_.size_of(name);
  count(name, size, false);
  return read(Member{std::u32string(name), size});
}

namespace {

// Bytes decoded as bytes.decode("utf-8", "replace") and written back as UTF-8, piece by piece: a
// sequence cut by the end of a piece waits for the next one, so the pieces give what the whole
// would.
class Utf8Replacing {
 public:
  explicit Utf8Replacing(std::string& out) : out_(out) {}
  void feed(std::string_view piece) {
    while (!held_.empty() && !piece.empty()) {
      std::string next = held_ + piece[0];
      const text::Utf8Step step = text::utf8_step(next, 0);
      if (!step.valid && step.len == next.size()) {  // still the start of a sequence
        held_ = std::move(next);
        piece.remove_prefix(1);
        continue;
      }
      if (step.valid) {
        piece.remove_prefix(1);
        copy(next, step.cp);
      } else {
        replace();  // the byte ends the held bytes as one invalid sequence and starts afresh
      }
      held_.clear();
    }
    if (held_.empty()) decode(piece);
  }
  // The end of the bytes: what is held is a sequence cut short.
  void finish() {
    if (!held_.empty()) replace();
    held_.clear();
  }
  bool has_text() const { return has_text_; }

 private:
  void decode(std::string_view s) {
    size_t i = 0, copied = 0;
    while (i < s.size()) {
      const unsigned char b = static_cast<unsigned char>(s[i]);
      if (b < 0x80) {
        if (!has_text_) has_text_ = !text::is_space(b);
        ++i;
        continue;
      }
      const text::Utf8Step step = text::utf8_step(s, i);
      if (step.valid) {
        if (!has_text_) has_text_ = !text::is_space(step.cp);
        i += step.len;
        continue;
      }
      out_.append(s.substr(copied, i - copied));
      if (i + step.len == s.size()) {  // may be a sequence the next piece ends
        held_.assign(s.substr(i));
        return;
      }
      replace();
      i += step.len;
      copied = i;
    }
    out_.append(s.substr(copied));
  }
  void copy(std::string_view valid, char32_t cp) {
    out_.append(valid);
    if (!has_text_) has_text_ = !text::is_space(cp);
  }
  void replace() {
    out_ += "\xEF\xBF\xBD";  // U+FFFD, which is not whitespace
    has_text_ = true;
  }
  std::string& out_;
  std::string held_;  // the start of a sequence cut by the end of a piece (at most 3 bytes)
  bool has_text_ = false;
};

// A member's bytes as bytes.decode("utf-8", "replace") reads them, in UTF-8.
std::string read_replaced(MemberReader& members, const Member& m) {
  std::string out;
  Utf8Replacing decoded(out);
  members.stream(m, [&](std::string_view piece) { decoded.feed(piece); });
  decoded.finish();
  return out;
}

}  // namespace

Utf8Outcome read_zip(Archive& a, const std::function<bool(std::u32string_view)>& is_text,
                     ZipLimits limits) {
  return guarded<Utf8Outcome>(U"zip", [&]() -> Utf8Outcome {
    a.open();
    std::vector<std::u32string> wanted;
    for (auto& name : a.names())
      if (!ends_with(name, U"/") && is_text(text::lower(suffix_of(name))))
        wanted.push_back(std::move(name));
    MemberReader members(a, limits);
    const std::vector<Member> admitted = members.admit(wanted, false);
    std::string out;
    // Room for the answer when every member is all text, so that it is not copied as it grows;
    // pages never written are never resident, so a listing that claims more costs nothing.
    uint64_t most = 0;
    for (const Member& m : admitted) most += m.size + 4 * m.name.size() + 5;
    out.reserve(static_cast<size_t>(std::min<uint64_t>(most, 1ull << 32)));
    for (const Member& m : admitted) {
      const size_t start = out.size();
      if (start != 0) out += "\n\n";
      out += '[';
      out += text::to_utf8(m.name);
      out += "]\n";
      Utf8Replacing content(out);
      // The block is charged as it grows, from its first character that is not white space (a
      // blank member is taken out again), and given back if a failure takes it out.
      uint64_t pending = text::utf8_length(std::string_view(out).substr(start)), charged = 0;
      auto count = [&](size_t from) {
        pending += text::utf8_length(std::string_view(out).substr(from));
        if (!content.has_text()) return;
        budget::charge(pending);
        charged += pending;
        pending = 0;
      };
      auto take_out = [&] {
        out.resize(start);
        budget::release(charged);
      };
      try {
        members.stream(m, [&](std::string_view piece) {
          const size_t from = out.size();
          content.feed(piece);
          count(from);
        });
        const size_t from = out.size();
        content.finish();
        count(from);
      } catch (const LimitExceeded&) {
        throw;
      } catch (const Failure&) {
        take_out();  // an encrypted, damaged or overlong member loses only itself
        continue;
      }
      if (!content.has_text()) take_out();
    }
    return {std::move(out), U"zip"};
  });
}

std::u32string XmlElem::get(std::u32string_view name) const {
  for (const auto& [k, v] : attrs)
    if (k == name) return v;
  return {};
}
bool XmlElem::has(std::u32string_view name) const {
  return std::any_of(attrs.begin(), attrs.end(), [&](const auto& kv) { return kv.first == name; });
}

namespace {

// The package document named by the container, or "".
std::u32string container_opf(EpubSource& src, MemberReader& members) {
  try {
    for (const auto& e : src.elements(decode_utf8(members.read(U"META-INF/container.xml"))))
      if (ends_with(e.tag, U"rootfile")) return e.get(U"full-path");
  } catch (const LimitExceeded&) {
    throw;
  } catch (const Failure&) {
  }
  return {};
}

// Manifest entries taken by the spine, in spine order; appended until a failure.
void spine(EpubSource& src, MemberReader& members, const std::u32string& opf_path,
           std::vector<std::u32string>& content) {
  size_t slash = opf_path.rfind(U'/');
  std::u32string opf_dir = slash == std::u32string::npos ? U"" : opf_path.substr(0, slash) + U"/";
  try {
    auto elements = src.elements(decode_utf8(members.read(opf_path)));
    std::map<std::u32string, std::u32string> id_to_href;
    for (const auto& e : elements) {
      if (!(ends_with(e.tag, U"}item") || e.tag == U"item")) continue;
      std::u32string media = e.get(U"media-type");
      if (!contains(media, U"html") && !contains(media, U"xml")) continue;
      std::u32string id = e.get(U"id"), href = e.get(U"href");
      if (!id.empty() && !href.empty()) id_to_href[id] = opf_dir + href;
    }
    for (const auto& e : elements) {
      if (!(ends_with(e.tag, U"}itemref") || e.tag == U"itemref")) continue;
      auto it = id_to_href.find(e.get(U"idref"));
      if (it != id_to_href.end()) content.push_back(it->second);
    }
  } catch (const LimitExceeded&) {
    throw;
  } catch (const Failure&) {
  }
}

}  // namespace

Utf8Outcome read_epub(EpubSource& src, ZipLimits limits) {
  return guarded<Utf8Outcome>(U"epub", [&]() -> Utf8Outcome {
    src.open();
    MemberReader members(src, limits);
    std::vector<std::u32string> names = src.names();
    std::u32string opf_path = container_opf(src, members);
    if (opf_path.empty()) {
      auto it = std::find_if(names.begin(), names.end(),
                             [](const auto& n) { return ends_with(n, U".opf"); });
      if (it != names.end()) opf_path = *it;
    }
    std::vector<std::u32string> content;
    if (!opf_path.empty()) spine(src, members, opf_path, content);
    if (content.empty()) {
      for (const auto& n : names)
        if ((ends_with(n, U".xhtml") || ends_with(n, U".html") || ends_with(n, U".htm")) &&
            !contains(n, U"META-INF"))
          content.push_back(n);
      std::sort(content.begin(), content.end());
    }
    std::string out;
    for (const Member& m : members.admit(content, false)) {  // all counted before the first read
      std::string t;
      try {
        t = src.strip_html(read_replaced(members, m));
      } catch (const LimitExceeded&) {
        throw;
      } catch (const Failure&) {
        continue;
      }
      if (text::strip(std::string_view(t)).empty()) continue;
      budget::charge(text::utf8_length(t) + (out.empty() ? 0 : 2));
      if (!out.empty()) out += "\n\n";
      out += t;
    }
    if (out.empty()) return {{}, U"epub_empty"};
    return {std::move(out), U"epub"};
  });
}

// ---- OpenDocument ----

namespace {

// The text below `element`, appended to `out`; with `own`, a paragraph nested in it is left out
// (it is a paragraph of its own).
void element_text(OdfTree& tree, Node element, bool own, std::u32string& out, int depth) {
  check_depth(depth + 1);
  tree.for_each_child(element, [&](Node child) {
    if (auto d = tree.data(child)) {
      out += *d;
    } else if (tree.is_element(child) && !(own && tree.is_paragraph(child))) {
      element_text(tree, child, own, out, depth + 1);
    }
  });
}

}  // namespace

std::u32string odf_element_text(OdfTree& tree, Node element, int depth) {
  std::u32string out;
  element_text(tree, element, false, out, depth);
  return out;
}

std::u32string odf_paragraph_text(OdfTree& tree, Node paragraph) {
  std::u32string out;
  element_text(tree, paragraph, true, out, 0);
  return out;
}

bool odf_reads(std::u32string_view name) {
  if (name == U"mimetype" || name == U"META-INF/manifest.xml") return true;
  const size_t slash = name.rfind(U'/');
  const std::u32string_view folder = slash == std::u32string_view::npos ? U"" : name.substr(0, slash + 1);
  const std::u32string_view part = name.substr(folder.size());
  // the library's own test for an embedded object's folder: "Object " and at most 10 characters
  const bool object = starts_with(folder, U"Object ") && folder.size() < 11 &&
                      folder.find(U'/') == folder.size() - 1;
  if (!folder.empty() && !object) return false;
  return part == U"settings.xml" || part == U"meta.xml" || part == U"content.xml" ||
         part == U"styles.xml";
}

Outcome read_odf(OdfSource& src, std::u32string_view format, ZipLimits limits) {
  return guarded(U"odf", [&]() -> Outcome {
    Archive& package = src.package();
    package.open();
    std::vector<std::u32string> names, parsed;
    std::unordered_set<std::u32string> named;
    for (auto& name : package.names()) {
      if (!named.insert(name).second) continue;  // a lookup by name finds the later one anyway
      if (odf_reads(name)) parsed.push_back(name);
      names.push_back(std::move(name));
    }
    MemberReader members(package, limits);
    // Every part the library parses is counted before the first is read; one too large refuses
    // the file, since its text may lie there.
    const std::vector<Member> admitted = members.admit(parsed, true);
    auto next = admitted.begin();
    OdfParts parts;
    for (auto& name : names) {
      std::string data;
      if (next != admitted.end() && next->name == name) {
        data = members.read(*next++);
        if (ends_with(name, U".xml")) src.scan_xml(data);
      }
      parts.emplace_back(std::move(name), std::move(data));
    }
    src.load(parts);
    budget::Parts paragraphs(U"\n\n");
    src.for_each_paragraph([&](Node p) {
      std::u32string t = odf_paragraph_text(src, p);
      if (has_text(t)) paragraphs.add(std::move(t));
    });
    return {paragraphs.joined(), std::u32string(format)};
  });
}

// ---- mail ----

namespace {

// One encoded word as the e-mail package's pattern finds it: "=?", a charset without "?", "?", one
// of q Q b B, "?", then the shortest text up to "?=" on the same line.
struct EncodedWord {
  size_t start, end;        // the word's span in the value, "=?" to "?=" inclusive
  std::u32string charset;   // lower case, without an RFC 2231 language ("*en")
  char32_t encoding;        // 'q' or 'b'
  std::u32string_view text;
};

// Where `needle` next occurs at or after a position. The positions asked for never go back, so
// an occurrence found stays the answer until a position passes it: no stretch of the value is
// searched twice, however many words are tried on one line.
class NextOf {
 public:
  NextOf(std::u32string_view value, std::u32string_view needle) : value_(value), needle_(needle) {}
  size_t at_or_after(size_t pos) {
    if (!searched_ || (at_ != std::u32string_view::npos && at_ < pos)) {
      at_ = value_.find(needle_, pos);
      searched_ = true;
    }
    return at_;
  }

 private:
  std::u32string_view value_, needle_;
  size_t at_ = 0;
  bool searched_ = false;
};

// The encoded words of a value, left to right. Each "?=" and line end is searched for from a word's
// text on, and a later word's text never starts before an earlier one's, so both searches resume
// (NextOf): a long unfolded header is scanned once, not once a word.
class WordFinder {
 public:
  explicit WordFinder(std::u32string_view v) : v_(v), close_(v, U"?="), eol_(v, U"\n") {}
  // The first word starting at or after `from`; `from` never goes back between calls.
  std::optional<EncodedWord> next(size_t from) {
    const std::u32string_view v = v_;
    for (size_t at = v.find(U"=?", from); at != std::u32string_view::npos; at = v.find(U"=?", at + 1)) {
      const size_t q1 = v.find(U'?', at + 2);
      if (q1 == std::u32string_view::npos) return std::nullopt;
      if (q1 + 2 >= v.size() || v[q1 + 2] != U'?') continue;
      const char32_t enc = v[q1 + 1];
      if (enc != U'q' && enc != U'Q' && enc != U'b' && enc != U'B') continue;
      const size_t body = q1 + 3;
      const size_t close = close_.at_or_after(body);
      const size_t eol = eol_.at_or_after(body);
      if (close == std::u32string_view::npos || (eol != std::u32string_view::npos && eol < close))
        continue;
      std::u32string charset = text::lower(v.substr(at + 2, q1 - at - 2));
      charset = charset.substr(0, charset.find(U'*'));
      return EncodedWord{at, close + 2, std::move(charset), enc | 0x20, v.substr(body, close - body)};
    }
    return std::nullopt;
  }

 private:
  std::u32string_view v_;
  NextOf close_, eol_;
};

// A character as raw-unicode-escape writes it: one byte below 256, else a \u or \U escape.
void raw_unicode_escape(std::string& out, char32_t c) {
  if (c < 0x100) {
    out.push_back(static_cast<char>(c));
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  const int digits = c < 0x10000 ? 4 : 8;
  out += c < 0x10000 ? "\\u" : "\\U";
  for (int i = digits - 1; i >= 0; --i) out.push_back(kHex[(c >> (4 * i)) & 0xF]);
}

int hex_value(char32_t c) {
  if (c >= U'0' && c <= U'9') return static_cast<int>(c - U'0');
  if (c >= U'a' && c <= U'f') return static_cast<int>(c - U'a' + 10);
  if (c >= U'A' && c <= U'F') return static_cast<int>(c - U'A' + 10);
  return -1;
}

// The bytes of a word, decoded as the e-mail package decodes it: "_" is a blank and "=XX" a byte
// in Q; base64 padded to a multiple of four.
std::optional<std::string> word_bytes(const EncodedWord& w, Codecs& codecs) {
  if (w.encoding == U'b') {
    std::u32string padded(w.text);
    if (const size_t rest = padded.size() % 4) padded.append(4 - rest, U'=');
    return codecs.base64(padded);
  }
  std::string out;
  for (size_t i = 0; i < w.text.size(); ++i) {
    const char32_t c = w.text[i];
    if (c == U'=' && i + 2 < w.text.size() && hex_value(w.text[i + 1]) >= 0 &&
        hex_value(w.text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(w.text[i + 1]) * 16 + hex_value(w.text[i + 2])));
      i += 2;
    } else {
      raw_unicode_escape(out, c == U'_' ? U' ' : c);
    }
  }
  return out;
}

}  // namespace

std::u32string decode_header_words(std::u32string_view value, Codecs& codecs) {
  std::vector<EncodedWord> words;
  WordFinder finder(value);
  for (auto w = finder.next(0); w; w = finder.next(w->end)) words.push_back(std::move(*w));
  if (words.empty()) return std::u32string(value);
  std::vector<std::optional<std::string>> bytes;
  for (const EncodedWord& w : words) bytes.push_back(word_bytes(w, codecs));
  std::u32string out;
  size_t done = 0;
  for (size_t i = 0; i < words.size();) {
    // a run of decodable words of one charset with only white space between them
    size_t j = i + 1;
    while (bytes[i] && j < words.size() && bytes[j] && words[j].charset == words[i].charset &&
           !has_text(value.substr(words[j - 1].end, words[j].start - words[j - 1].end)))
      ++j;
    out += value.substr(done, words[i].start - done);
    std::optional<std::u32string> decoded;
    if (bytes[i]) {
      std::string run;
      for (size_t k = i; k < j; ++k) run += *bytes[k];
      decoded = codecs.decode(run, words[i].charset, true);
    }
    out += decoded ? *decoded : std::u32string(value.substr(words[i].start, words[j - 1].end - words[i].start));
    done = words[j - 1].end;
    // blanks between two encoded words of different charsets go too
    if (j < words.size() && !has_text(value.substr(done, words[j].start - done))) done = words[j].start;
    i = j;
  }
  out += value.substr(done);
  return out;
}

Outcome read_eml(EmlSource& src) {
  return guarded(U"eml", [&]() -> Outcome {
    std::unique_ptr<Message> msg = src.parse();
    budget::Parts pieces(U"\n\n");
    for (std::u32string_view name : {U"From", U"To", U"Cc", U"Subject", U"Date"}) {
      std::u32string value = msg->header(name, U"");
      if (!value.empty()) pieces.add(std::u32string(name) + U": " + decode_header_words(value, src));
    }
    auto text_of = [&](const std::string& payload, MailPart& p) {
      const std::optional<std::u32string> charset = p.charset();
      if (charset && !charset->empty())
        if (auto t = src.decode(payload, *charset, false)) return std::move(*t);
      return decode_utf8(payload);  // none named, or none known by that name: UTF-8, bad bytes replaced
    };
    auto take = [&](MailPart& p, bool any_type) {
      const std::u32string type = p.content_type();
      const bool html = type == U"text/html";
      if (!any_type && !html && type != U"text/plain") return;
      const std::optional<std::string> payload = p.payload();
      if (!payload || payload->empty()) return;
      std::u32string t = text_of(*payload, p);
      pieces.add(html ? src.strip_html(t) : std::move(t));
    };
    if (msg->is_multipart()) {
      msg->walk([&](MailPart& p) { take(p, false); });
    } else {
      take(msg->whole(), true);
    }
    return {pieces.joined(), U"eml"};
  });
}

void split_mbox(Mailbox& box, const std::function<bool(std::string_view, std::string_view)>& fn) {
  constexpr size_t kPiece = 1 << 20;
  std::string buf;         // bytes read and not yet taken as lines
  size_t at = 0;           // where the next line begins in buf
  bool eof = false;
  std::optional<std::string> from;  // the current message's "From " line, once one began
  std::string message;
  bool last_empty = false;  // the line before was only a line break
  auto emit = [&] {
    // the blank line before the next "From " line (or the end) separates, it is not the message's
    if (last_empty) message.pop_back();
    return fn(*from, message);
  };
  while (true) {
    size_t nl = buf.find('\n', at);
    while (nl == std::string::npos && !eof) {
      buf.erase(0, at);
      at = 0;
      std::string more = box.read(kPiece);
      if (more.empty()) eof = true;
      buf += more;
      nl = buf.find('\n', at);
    }
    if (at == buf.size()) break;  // the end of the file
    const size_t end = nl == std::string::npos ? buf.size() : nl + 1;
    const std::string_view line(buf.data() + at, end - at);
    if (line.starts_with("From ")) {
      if (from && !emit()) return;
      from = std::string(line.substr(0, line.size() - (line.back() == '\n')));
      message.clear();
      last_empty = false;
    } else {
      if (from) message += line;
      last_empty = line == "\n";
    }
    at = end;
  }
  if (from) emit();
}

Outcome read_mbox(Mailbox& box) {
  return guarded(U"mbox", [&]() -> Outcome {
    box.open();
    const std::u32string_view separator = U"\n\n---\n\n";
    std::vector<std::u32string> texts;
    auto cost = [&](std::u32string_view text) { return text.size() + (texts.empty() ? 0 : separator.size()); };
    bool cut = false;
    split_mbox(box, [&](std::string_view from_line, std::string_view text) {
      std::unique_ptr<Message> msg = box.parse(from_line, text);
      std::u32string line;
      if (texts.size() == kMboxCap) {
        line = U"[...truncated at " + u32(std::to_string(kMboxCap)) + U" messages]";
      } else {
        line = U"From: " + decode_header_words(msg->header(U"From", U""), box) + U" | Subject: " +
               decode_header_words(msg->header(U"Subject", U"(no subject)"), box) + U" | Date: " +
               decode_header_words(msg->header(U"Date", U""), box);
        auto take = [&](MailPart& p) {
          const std::optional<std::string> payload = p.payload();
          if (payload && !payload->empty()) line += U'\n' + decode_utf8(*payload);
        };
        if (msg->is_multipart()) {
          msg->walk([&](MailPart& p) {
            if (p.content_type() == U"text/plain") take(p);
          });
        } else {
          take(msg->whole());
        }
      }
      if (!budget::fits(cost(line))) {
        cut = true;
        return false;
      }
      budget::charge(cost(line));
      texts.push_back(std::move(line));
      return texts.size() <= kMboxCap;
    });
    if (cut) {
      // As with the cap of messages, the messages that fit are given and a marker says the rest
      // are not: it takes the place of as many of the last ones as it needs.
      const std::u32string marker = truncation_marker(budget::current()->limit());
      while (!texts.empty() && !budget::fits(separator.size() + marker.size())) {
        const std::u32string last = std::move(texts.back());
        texts.pop_back();
        budget::release(cost(last));
      }
      budget::charge(cost(marker));  // not even the marker: the read's failure
      texts.push_back(marker);
    }
    box.close();
    return {join(texts, separator), U"mbox"};
  });
}

namespace {

// NULs off both ends first, then whitespace.
std::u32string clean_value(std::u32string_view s) {
  return std::u32string(text::strip(text::strip(s, std::u32string_view(U"\0", 1))));
}

}  // namespace

Outcome read_msg(OleFile& ole) {
  static constexpr std::array<std::pair<std::u32string_view, std::u32string_view>, 5> kFields{{
      {U"From", U"__substg1.0_0C1F001F"},
      {U"To", U"__substg1.0_0E04001F"},
      {U"Cc", U"__substg1.0_0E03001F"},
      {U"Subject", U"__substg1.0_0037001F"},
      {U"Date", U"__substg1.0_0039001F"},
  }};
  static constexpr std::array<std::u32string_view, 2> kBodies{U"__substg1.0_1000001F",
                                                              U"__substg1.0_1000001E"};
  return guarded(U"msg", [&]() -> Outcome {
    ole.open();
    budget::Parts pieces(U"\n\n");
    for (const auto& [label, stream] : kFields) {
      try {
        if (!ole.exists(stream)) continue;
        std::u32string value = clean_value(decode_utf16le(ole.read(stream)));
        if (!value.empty()) pieces.add(std::u32string(label) + U": " + value);
      } catch (const Failure&) {
      }
    }
    std::u32string body;
    for (std::u32string_view stream : kBodies) {
      try {
        if (!ole.exists(stream)) continue;
        std::string raw = ole.read(stream);
        body = clean_value(ends_with(stream, U"1F") ? decode_utf16le(raw) : decode_utf8(raw));
      } catch (const Failure&) {
      }
      if (!body.empty()) break;
    }
    if (!body.empty()) pieces.add(body);
    ole.close();
    if (pieces.empty()) return {U"", U"msg_empty"};
    return {pieces.joined(), U"msg"};
  });
}

// ---- subtitles ----

namespace {

bool dropped(std::u32string_view line) {
  if (line.empty()) return true;
  if (std::all_of(line.begin(), line.end(), text::is_digit)) return true;  // cue number
  if (line.size() >= 5 && text::is_decimal(line[0]) && text::is_decimal(line[1]) &&
      line[2] == U':' && text::is_decimal(line[3]) && text::is_decimal(line[4]))
    return true;  // timing line
  return starts_with(line, U"WEBVTT");
}

// Every "<" + one or more non-">" + ">" removed, left to right.
std::u32string without_tags(std::u32string_view line) {
  std::u32string out;
  size_t i = 0;
  while (i < line.size()) {
    if (line[i] == U'<' && i + 1 < line.size() && line[i + 1] != U'>') {
      size_t close = line.find(U'>', i + 1);
      if (close == std::u32string_view::npos) {
        out += line.substr(i);  // no ">" further on closes any later "<" either
        break;
      }
      i = close + 1;
      continue;
    }
    out += line[i++];
  }
  return out;
}

}  // namespace

std::u32string subtitle_text(std::u32string_view text) {
  std::vector<std::u32string> kept;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(U'\n', start);
    if (end == std::u32string_view::npos) end = text.size();
    std::u32string_view line = text::strip(text.substr(start, end - start));
    if (!dropped(line)) {
      std::u32string t = without_tags(line);
      if (!t.empty()) kept.push_back(std::move(t));
    }
    start = end + 1;
  }
  return join(kept, U"\n");
}

std::optional<std::u32string> read_subtitle_file(const std::string& fs_path, uint64_t max_bytes) {
  std::string bytes;
  if (!files::open_for_reading(fs_path, max_bytes).read_all(bytes))
    return std::nullopt;  // a folder, a FIFO, a device, too large or grown past its size, a read error
  return decode_utf8(translate_newlines(bytes));
}

}  // namespace vesk::readers
