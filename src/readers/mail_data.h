// The readers of mail, e-books and OpenDocument, structured data, archives and subtitles: the order
// of their steps, their statuses, the line forms of flattened data, the subtitle line rules, and the
// bounds that keep hostile files harmless (member sizes, total expansion, nesting depth, and the
// text budget of core/text_budget.h, which every reader's answer is charged against). Called by
// src/readers/bind_mail_and_data.cpp, which implements the interfaces below over the interpreter's
// email, mailbox, zipfile, json and XML modules and over olefile, odfpy, PyYAML and toml.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/text.h"

namespace vesk::readers {

// An ordinary failure of an outside step (the file system, a parser, a codec), carrying the
// failure's own message. Readers turn it into a status or skip the one piece it concerns.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// A bound of this module was passed: never swallowed with a single member, always the container's
// status (a walker's TooDeep reaches Python as RecursionError, what the interpreter would raise).
struct LimitExceeded : Failure {
  using Failure::Failure;
};
struct TooDeep : LimitExceeded {
  using LimitExceeded::LimitExceeded;
};

// Walkers recurse once per level; deeper documents are refused (Python's own walkers would stop at
// its recursion limit of about a thousand).
inline constexpr int kMaxDepth = 1000;
// Throws TooDeep when depth (1 for the outermost level) is past kMaxDepth.
void check_depth(int depth);

// (text, format name or status), as every reader answers.
struct Outcome {
  std::u32string text;
  std::u32string name;
};
// "<word>_error: <message>" with an empty text.
Outcome error_outcome(std::u32string_view word, const std::string& message);

// ("", "needs: pip install <package>"): an optional package is missing.
Outcome needs(std::u32string_view package);

// pathlib's suffix rule on the last component of a "/"-separated name: from the last dot on,
// when that dot is neither the component's first nor its last character; else "".
std::u32string_view suffix_of(std::u32string_view name);
// Whether the text holds a character that is not whitespace (str.strip() would leave something).
bool has_text(std::u32string_view s);

// ---- structured data ----

// A parsed tree of the interpreter's objects, reached by opaque handles that stay valid while the
// tree lives (the binding's references).
using Node = const void*;
class DataTree {
 public:
  enum class Kind { kMapping, kSequence, kScalar };
  virtual ~DataTree() = default;
  virtual Kind kind(Node n) = 0;
  // mapping: each (key, value) in the mapping's order; sequence: each item, key unused (nullptr)
  virtual void for_each(Node n, const std::function<void(Node key, Node value)>& fn) = 0;
  virtual std::u32string str(Node n) = 0;  // the string form of a scalar or key
};
using LineSink = std::function<void(std::u32string line)>;

// One line per non-blank scalar, led by the path of keys ("a: .b: ") and indices ("[0] ") that
// reaches it. Throws TooDeep below kMaxDepth levels of containers. The path is one buffer for the
// whole walk, so memory grows with the document, never with its depth squared; within a read it
// is checked against the text budget as it grows (every line below it begins with it).
void flatten(DataTree& tree, Node obj, std::u32string_view prefix, const LineSink& out,
             int depth = 0);

// An XML element tree (ElementTree's): tag, text and tail (nullopt for None), children in order.
class XmlTree {
 public:
  virtual ~XmlTree() = default;
  virtual std::u32string tag(Node e) = 0;
  virtual std::optional<std::u32string> text(Node e) = 0;
  virtual std::optional<std::u32string> tail(Node e) = 0;
  virtual void for_each_child(Node e, const std::function<void(Node child)>& fn) = 0;
};
// Per element: "local name: text" (stripped) when it has text, then its stripped tail, then its
// children. Throws TooDeep below kMaxDepth levels.
void extract_xml_text(XmlTree& tree, Node element, const LineSink& out, int depth = 0);

// A parsed document: loads on demand, then is walked as a DataTree.
class DataSource : public DataTree {
 public:
  virtual Node load() = 0;           // throws Failure
  virtual bool truth(Node n) = 0;    // bool() of the value
};
// JSON: load, flatten, join with "\n"; any failure is "json_error: ...".
Outcome read_json(DataSource& src);
// Values a YAML document may reach through collections met before. Aliases name one collection
// many times over, so a few lines could otherwise stand for billions of values.
inline constexpr uint64_t kMaxRepeatedValues = 1000000;
// YAML: nullopt means "answer with the plain-text read", as for a failure, a false document or
// aliases repeating more than kMaxRepeatedValues values.
std::optional<Outcome> read_yaml(DataSource& src);
// The deepest nesting of flow collections ("[" and "{") in a YAML text, counted without regard to
// quoting (an overestimate); the YAML parser slows down quadratically with it, so a text past
// kMaxDepth is refused before parsing.
void check_yaml_flow_depth(std::u32string_view text);
// TOML: nullopt when loading fails; a document past the bounds is "toml_error: ..."; any other
// failure of flattening is outside the guard and propagates.
std::optional<Outcome> read_toml(DataSource& src);

class XmlSource : public XmlTree {
 public:
  virtual Node load() = 0;  // the root element of the file; throws Failure
};
Outcome read_xml(XmlSource& src);
// Whether this expat bounds what entities expand to (its amplification limit, from 2.4.0 on).
// Before it a few hundred bytes of declarations expand to gigabytes, so the XML readers refuse
// entity declarations there.
bool expat_bounds_expansion(int major, int minor, int micro);

// ---- archives ----

// Bounds on what a zip-packaged file may expand to. The members a reader will read are counted at
// their listed sizes before any is decompressed, and each is then counted again as it streams, so
// neither a listing past the total nor a member longer than it claims costs more than its bound.
struct ZipLimits {
  uint64_t member_bytes;  // largest member read, uncompressed
  uint64_t total_bytes;   // all members read by one call together, uncompressed
};
inline constexpr ZipLimits kZipLimits{64ull << 20, 256ull << 20};
// The most an archive hands over at once while a member streams.
inline constexpr size_t kArchivePieceBytes = 1 << 20;

class Archive {
 public:
  virtual ~Archive() = default;
  virtual void open() = 0;                                         // throws Failure
  virtual std::vector<std::u32string> names() = 0;                 // listing order
  virtual uint64_t size_of(std::u32string_view name) = 0;          // member found by this name
  // The member's bytes, in order, in pieces of at most kArchivePieceBytes; `piece` may throw to
  // stop the member. Throws Failure.
  virtual void stream(std::u32string_view name,
                      const std::function<void(std::string_view piece)>& piece) = 0;
};

// A member admitted for reading, with the size its listing declares.
struct Member {
  std::u32string name;
  uint64_t size;
};

// Reads members under the limits: one too large is a Failure (that member is skipped), a total
// past the limit is LimitExceeded (the archive is refused), and a member that yields more than its
// listing declares is a Failure as soon as it does.
class MemberReader {
 public:
  MemberReader(Archive& a, ZipLimits limits) : archive_(a), limits_(limits) {}
  // The members of `names` to read, in order, all counted before any is read: a name whose
  // lookup fails or that is too large is left out, or with `required` refuses the archive
  // (LimitExceeded for the size, the lookup's Failure as it is).
  std::vector<Member> admit(const std::vector<std::u32string>& names, bool required);
  // An admitted member's bytes, piece by piece, counted against its listed size.
  void stream(const Member& m, const std::function<void(std::string_view piece)>& piece);
  std::string read(const Member& m);
  // Admits one member, then reads it whole: for a member found only by reading others.
  std::string read(std::u32string_view name);

 private:
  // Counts a listed size: too large a member is a Failure, or with `required` LimitExceeded; a
  // total past the limit is LimitExceeded.
  void count(std::u32string_view name, uint64_t size, bool required);
  Archive& archive_;
  ZipLimits limits_;
  uint64_t total_ = 0;  // listed bytes admitted so far
};

// An answer whose text is UTF-8 (valid; a lone surrogate of a name in its three-byte form): a
// quarter of the memory of UTF-32 for a large, mostly ASCII text.
struct Utf8Outcome {
  std::string text;
  std::u32string name;
};

// The text members (suffix in `is_text`), one "[name]\n" + content block each, joined by "\n\n".
// Every member to read is admitted before the first is decompressed; each then streams into the
// answer, so the reader holds the answer and one piece.
Utf8Outcome read_zip(Archive& a, const std::function<bool(std::u32string_view suffix)>& is_text,
                     ZipLimits limits);

struct XmlElem {
  std::u32string tag;
  std::vector<std::pair<std::u32string, std::u32string>> attrs;
  std::u32string get(std::u32string_view name) const;  // "" when absent
  bool has(std::u32string_view name) const;
};
class EpubSource : public Archive {
 public:
  // Every element of the document, in document order; throws Failure for malformed XML.
  virtual std::vector<XmlElem> elements(std::u32string_view xml) = 0;
  // The module's _strip_html, over UTF-8 and answering UTF-8.
  virtual std::string strip_html(std::string_view html) = 0;
};
// The spine's documents, each counted before the first is read and streamed as read_zip's
// members are; their texts are joined in UTF-8.
Utf8Outcome read_epub(EpubSource& src, ZipLimits limits);

// ---- OpenDocument ----

class OdfTree {
 public:
  virtual ~OdfTree() = default;
  virtual std::optional<std::u32string> data(Node n) = 0;  // a text node's characters
  virtual bool is_element(Node n) = 0;                      // has child nodes to walk
  virtual bool is_paragraph(Node n) = 0;                    // a text:p element
  virtual void for_each_child(Node n, const std::function<void(Node child)>& fn) = 0;
};
// The concatenated text of the element and everything below it. Throws TooDeep.
std::u32string odf_element_text(OdfTree& tree, Node element, int depth = 0);
// A paragraph's own text: everything below it but the paragraphs nested in it (a footnote's, a
// text box's), which are paragraphs of their own. Throws TooDeep.
std::u32string odf_paragraph_text(OdfTree& tree, Node paragraph);

// The members the OpenDocument library parses: the mimetype, the manifest, and the settings,
// meta, content and styles parts of the document and of its embedded objects ("Object 1/"). It
// reads every other member listed in the manifest too (pictures, films), only to keep them.
bool odf_reads(std::u32string_view name);

// Every member of a package in listing order (each name once), with its bytes when the library
// reads it and empty otherwise.
using OdfParts = std::vector<std::pair<std::u32string, std::string>>;
class OdfSource : public OdfTree {
 public:
  virtual Archive& package() = 0;  // the file as a zip archive, for its limits
  // Parses one XML part under the safe parser's rules (no external entity, bounded expansion, at
  // most kMaxDepth levels), so that the package library never sees what it would fetch, expand
  // without bound or recurse on.
  virtual void scan_xml(std::string_view xml) = 0;  // throws Failure
  // The library loads a package of exactly these members; throws Failure.
  virtual void load(const OdfParts& parts) = 0;
  virtual void for_each_paragraph(const std::function<void(Node p)>& fn) = 0;
};
// The non-blank paragraphs, each its own text once (odf_paragraph_text), joined by "\n\n", named
// by `format` (the lower-cased suffix word).
// The limits count only the members the library parses, so a large picture or film never costs
// the text.
Outcome read_odf(OdfSource& src, std::u32string_view format, ZipLimits limits);

// ---- mail ----

// One part of a message; each field is asked for only when a reader needs it.
class MailPart {
 public:
  virtual ~MailPart() = default;
  virtual std::u32string content_type() = 0;            // lower case type/subtype
  virtual std::optional<std::string> payload() = 0;     // transfer decoding undone; nullopt for containers
  virtual std::optional<std::u32string> charset() = 0;  // the charset parameter, as written
};
class Message {
 public:
  virtual ~Message() = default;
  virtual std::u32string header(std::u32string_view name, std::u32string_view fallback) = 0;
  virtual bool is_multipart() = 0;
  virtual void walk(const std::function<void(MailPart&)>& fn) = 0;  // itself, then every part depth first
  virtual MailPart& whole() = 0;                                     // the message as one part
};

// What the mail readers decode with (the interpreter's codecs).
class Codecs {
 public:
  virtual ~Codecs() = default;
  // bytes in the named charset: nullopt when no decoder has that name, or (strict) when the bytes
  // are not valid in it; otherwise undecodable bytes are replaced
  virtual std::optional<std::u32string> decode(std::string_view bytes, std::u32string_view charset,
                                               bool strict) = 0;
  // base64 text (padded) as bytes, as the e-mail package decodes it; nullopt when malformed
  virtual std::optional<std::string> base64(std::u32string_view text) = 0;
};
// A header value with its RFC 2047 encoded words ("=?charset?B?...?=", "=?charset?Q?...?=")
// decoded: blanks between two encoded words go, adjacent words of one charset are decoded together
// (a character may be split between them), and words that cannot be decoded (an unknown charset,
// malformed base64, bytes invalid in their charset) stay as written. Text outside the words is
// kept as it is, folds included.
std::u32string decode_header_words(std::u32string_view value, Codecs& codecs);

class EmlSource : public Codecs {
 public:
  virtual std::unique_ptr<Message> parse() = 0;  // throws Failure
  virtual std::u32string strip_html(std::u32string_view html) = 0;  // the module's _strip_html
};
// Headers with their encoded words decoded; a part's text in its charset, or in UTF-8 when the
// charset is empty or names no decoder (bad bytes replaced), so one part never costs the message.
Outcome read_eml(EmlSource& src);

inline constexpr size_t kMboxCap = 5000;
// An mbox file read as the interpreter's mailbox module splits it: a message begins at every line
// starting "From ", its text is what follows that line up to the next one, less the blank line
// before it; lines before the first "From " line belong to no message.
class Mailbox : public Codecs {
 public:
  virtual void open() = 0;                      // never creates the file; throws Failure
  virtual std::string read(size_t max_bytes) = 0;  // the next bytes; empty at the end; throws Failure
  // The message after its "From " line (without the line break); throws Failure as the mailbox
  // module would (a From line that is not ASCII, a message the parser refuses).
  virtual std::unique_ptr<Message> parse(std::string_view from_line, std::string_view text) = 0;
  virtual void close() = 0;
};
// Calls fn(from_line, text) for each message in file order until fn returns false; reads the file
// in pieces, holding one message at a time.
void split_mbox(Mailbox& box, const std::function<bool(std::string_view, std::string_view)>& fn);
// Up to kMboxCap messages, then the cap's marker; messages past the read's text budget are left
// out too, and the last line is then truncation_marker's.
Outcome read_mbox(Mailbox& box);

class OleFile {
 public:
  virtual ~OleFile() = default;
  virtual void open() = 0;                             // throws Failure
  virtual bool exists(std::u32string_view stream) = 0;
  virtual std::string read(std::u32string_view stream) = 0;  // throws Failure
  virtual void close() = 0;
};
Outcome read_msg(OleFile& ole);
using text::decode_utf16le;  // core/text.h: Python's bytes.decode("utf-16-le", "replace")

// ---- subtitles ----

// The spoken lines of an SRT or WebVTT text: cue numbers, timing lines, the header and blank lines
// dropped, inline tags removed, joined by "\n".
std::u32string subtitle_text(std::u32string_view text);
// The file read as UTF-8 with replacement and universal newlines; nullopt when it cannot be read
// (nor when it is no regular file, or larger than max_bytes when opened: the readers' limit).
std::optional<std::u32string> read_subtitle_file(const std::string& fs_path, uint64_t max_bytes);

}  // namespace vesk::readers
