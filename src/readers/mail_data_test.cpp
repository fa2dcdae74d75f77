// Tests of the mail, document, structured-data, archive and subtitle readers' decisions, driven
// through fakes of the interfaces that the binding implements over Python (failing fakes included).
#include "core/text.h"
#include "core/test_text_budget.h"
#include "core/text_budget.h"
#include "src/readers/mail_data.h"
#include "src/readers/readers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <set>

using namespace vesk::readers;
using namespace std::literals;

namespace {

// ---- a fake data tree ----

struct FakeValue {
  // Each fake node is one FakeValue, and a pointer to it is the opaque Node that the DataSource
  // interface passes around; value() casts it back.
  DataTree::Kind kind;
  std::u32string scalar;                                        // kScalar
  std::vector<std::pair<const FakeValue*, const FakeValue*>> kids;  // key (mappings) and value
};

// All values live in a deque, so the pointers handed out stay valid as more values are added. A
// deque keeps references to its elements on emplace_back, where a vector may move them as it
// grows.
class FakeData : public DataSource {
 public:
  const FakeValue* scalar(std::u32string s) {
    return &pool_.emplace_back(FakeValue{Kind::kScalar, std::move(s), {}});
  }
  // Keys are stored as scalar values of their own, so for_each hands each key to the reader as a
  // node, just as it hands the value.
  const FakeValue* map(std::vector<std::pair<std::u32string, const FakeValue*>> items) {
    FakeValue v{Kind::kMapping, U"", {}};
    for (auto& [k, val] : items) v.kids.emplace_back(scalar(k), val);
    return &pool_.emplace_back(std::move(v));
  }
  const FakeValue* list(std::vector<const FakeValue*> items) {
    FakeValue v{Kind::kSequence, U"", {}};
    // Sequence items carry a null key; the flattening code tells list children from mapping
    // children by kind, not by this pointer.
    for (auto* i : items) v.kids.emplace_back(nullptr, i);
    return &pool_.emplace_back(std::move(v));
  }
  Kind kind(Node n) override { return value(n).kind; }
  void for_each(Node n, const std::function<void(Node, Node)>& fn) override {
    for (auto [k, v] : value(n).kids) fn(k, v);
  }
  std::u32string str(Node n) override {
    // The scalar "<bad>" stands for a value with no string form, so tests can see how each reader
    // handles a Failure raised halfway through flattening.
    if (value(n).scalar == U"<bad>") throw Failure("no string form");
    return value(n).scalar;
  }
  Node load() override {
    // A fresh FakeData has no document, so it models input that cannot be parsed until a test sets
    // doc.
    if (!doc) throw Failure("cannot parse");
    return doc;
  }
  // An empty scalar and an empty collection are false; the tests rely on an empty mapping being a
  // false document.
  bool truth(Node n) override { return !value(n).scalar.empty() || !value(n).kids.empty(); }
  const FakeValue* doc = nullptr;

 private:
  static const FakeValue& value(Node n) { return *static_cast<const FakeValue*>(n); }
  std::deque<FakeValue> pool_;
};

// Collects every line that flatten emits, in order, so a test can compare the whole walk at once.
std::vector<std::u32string> flat(FakeData& d, const FakeValue* v, std::u32string_view prefix = U"") {
  std::vector<std::u32string> out;
  flatten(d, v, prefix, [&](std::u32string line) { out.push_back(std::move(line)); });
  return out;
}

TEST(Flatten, WorkedExampleLineForms) {
  FakeData d;
  auto* doc = d.map({{U"a", d.map({{U"b", d.list({d.scalar(U"1"), d.scalar(U"x")})}})},
                     {U"c", d.scalar(U"")},
                     {U"d", d.scalar(U"None")},
                     {U"e", d.list({d.scalar(U"True"), d.scalar(U"2.5")})},
                     {U"f", d.scalar(U" v ")},
                     {U"g", d.map({})},
                     {U"h", d.scalar(U" \t\n")}});
  // Traced from the expectation: a nested key adds ".b: " after "a: ", and list items add "[i] ".
  // The empty scalar c, the empty mapping g and the whitespace-only h give no line, while "None"
  // and " v " are kept as written.
  EXPECT_EQ(flat(d, doc), (std::vector<std::u32string>{U"a: .b: [0] 1", U"a: .b: [1] x",
                                                         U"d: None", U"e: [0] True",
                                                         U"e: [1] 2.5", U"f:  v "}));
  // A list at the top gives "[i] " prefixes without a key, and a mapping inside a list starts its
  // key with "." straight after the index.
  auto* top = d.list({d.list({d.scalar(U"1"), d.scalar(U"2")}), d.map({{U"k", d.scalar(U"v")}})});
  EXPECT_EQ(flat(d, top), (std::vector<std::u32string>{U"[0] [0] 1", U"[0] [1] 2", U"[1] .k: v"}));
  // The prefix argument is put before every line, including a bare scalar's single line.
  EXPECT_EQ(flat(d, d.scalar(U"s"), U"p: "), (std::vector<std::u32string>{U"p: s"}));
}

TEST(Flatten, DepthIsBoundedAndFailuresPropagate) {
  FakeData d;
  const FakeValue* v = d.scalar(U"x");
  // Wraps the scalar in kMaxDepth lists, the most that the walk accepts.
  for (int i = 0; i < kMaxDepth; ++i) v = d.list({v});
  EXPECT_EQ(flat(d, v).size(), 1u);  // exactly kMaxDepth levels are walked
  // One more list than the limit must raise TooDeep rather than return truncated output.
  EXPECT_THROW(flat(d, d.list({v})), TooDeep);
  // A Failure from str() must leave flatten unchanged, so the caller decides what it becomes.
  EXPECT_THROW(flat(d, d.map({{U"k", d.scalar(U"<bad>")}})), Failure);
}

TEST(StructuredReaders, YamlRepeatedCollectionsAreBounded) {
  FakeData d;
  const FakeValue* x = d.scalar(U"x");
  const FakeValue* shared = d.list({x, x, x, x, x, x, x, x, x});  // ten values with itself
  // one walk through the shared list, then the repeats: kMaxRepeatedValues values in all
  std::vector<const FakeValue*> uses(kMaxRepeatedValues / 10 + 1, shared);
  // Each entry of the outer list is the same shared list, so a walk would print nine lines for
  // every entry. kMaxRepeatedValues / 10 + 1 entries stay exactly within the bound.
  d.doc = d.list(uses);
  const std::optional<Outcome> all = read_yaml(d);
  ASSERT_TRUE(all);
  // Lines are counted from newlines, so the text must hold one "x" line for every item of every
  // repeated list.
  EXPECT_EQ(std::count(all->text.begin(), all->text.end(), U'\n') + 1, 9 * uses.size());
  // One more repeat passes the bound, and the YAML reader must give no outcome.
  uses.push_back(shared);
  d.doc = d.list(uses);
  EXPECT_FALSE(read_yaml(d));  // read as plain text instead
  EXPECT_EQ(flat(d, d.doc).size(), 9 * uses.size());  // other formats never share: no count
}

// JSON always answers with an Outcome whose name carries the status. YAML and TOML answer with an
// optional, where an empty result means that the caller reads the file as plain text.
TEST(StructuredReaders, StatusesAndFallbacks) {
  FakeData d;
  // With no document, load fails, and the status is "json_error: " followed by the Failure's own
  // message.
  EXPECT_EQ(read_json(d).name, U"json_error: cannot parse");
  EXPECT_FALSE(read_yaml(d));
  EXPECT_FALSE(read_toml(d));
  // An empty mapping parses but is false under truth().
  d.doc = d.map({});
  EXPECT_EQ(read_json(d).name, U"json");
  EXPECT_FALSE(read_yaml(d));  // a false document is read as plain text
  // TOML, unlike YAML, accepts the empty document and reports plain "toml".
  EXPECT_EQ(read_toml(d)->name, U"toml");
  d.doc = d.map({{U"k", d.scalar(U"<bad>")}});
  EXPECT_EQ(read_json(d).name, U"json_error: no string form");
  EXPECT_FALSE(read_yaml(d));
  EXPECT_THROW(read_toml(d), Failure);  // flattening is outside the TOML reader's guard
  const FakeValue* deep = d.scalar(U"v");
  // The loop runs kMaxDepth + 1 times, so the mapping nests one level past what flattening walks.
  for (int i = 0; i <= kMaxDepth; ++i) deep = d.map({{U"k", deep}});
  d.doc = deep;  // but a document too deep to walk is a status, as for JSON
  EXPECT_EQ(read_json(d).name, U"json_error: nesting deeper than 1000 levels");
  const std::optional<Outcome> t = read_toml(d);
  ASSERT_TRUE(t);
  // For TOML, too deep is not a fallback: the outcome is present, with empty text and an error
  // name.
  EXPECT_EQ(t->text + U"|" + t->name, U"|toml_error: nesting deeper than 1000 levels");
  d.doc = d.map({{U"k", d.scalar(U"v")}});
  Outcome j = read_json(d);
  // A one-key mapping flattens to the single line "k: v" with the status "json".
  EXPECT_EQ(j.text + U"|" + j.name, U"k: v|json");
  EXPECT_EQ(read_yaml(d)->name, U"yaml");
}

TEST(StructuredReaders, YamlFlowDepth) {
  // A run of exactly kMaxDepth opening brackets, never closed, is still within the limit.
  EXPECT_NO_THROW(check_yaml_flow_depth(std::u32string(kMaxDepth, U'[')));
  // Braces count toward the same depth as brackets, and one past the limit raises TooDeep.
  EXPECT_THROW(check_yaml_flow_depth(std::u32string(kMaxDepth + 1, U'{')), TooDeep);
  std::u32string balanced;
  // Five thousand closed pairs must not add up, because depth falls back after each "]". The four
  // extra closing brackets at the end must not raise either.
  for (int i = 0; i < 5000; ++i) balanced += U"[a] ";
  EXPECT_NO_THROW(check_yaml_flow_depth(balanced + U"]]]]"));
}

// ---- a fake XML tree ----

struct FakeElem {
  // Text and tail are optional so that a test can tell an element with no text from one whose text
  // is blank.
  std::u32string tag;
  std::optional<std::u32string> text, tail;
  std::vector<FakeElem> kids;
};

// Children are held by value inside kids; a pointer to each one is the Node given to the reader.
class FakeXml : public XmlSource {
 public:
  std::u32string tag(Node e) override { return elem(e).tag; }
  std::optional<std::u32string> text(Node e) override { return elem(e).text; }
  std::optional<std::u32string> tail(Node e) override { return elem(e).tail; }
  void for_each_child(Node e, const std::function<void(Node)>& fn) override {
    for (const auto& k : elem(e).kids) fn(&k);
  }
  Node load() override {
    // With no root set, load fails with a parser-style message, which the test expects inside the
    // xml_error status.
    if (!root) throw Failure("not well-formed (invalid token): line 1, column 0");
    return root;
  }
  const FakeElem* root = nullptr;

 private:
  static const FakeElem& elem(Node e) { return *static_cast<const FakeElem*>(e); }
};

TEST(XmlText, OwnTextThenTailThenChildren) {
  // <a><b>x<c>y</c>z</b>w</a>, with a namespaced element and blank texts
  FakeElem c{U"c", U"y", U"z", {}};
  FakeElem b{U"b", U"x", U"w", {c}};
  FakeElem ns{U"{urn:x}title", U"  T \n", U" ", {}};
  FakeElem a{U"a", U"\n ", std::nullopt, {b, ns}};
  FakeXml x;
  EXPECT_EQ(read_xml(x).name, U"xml_error: not well-formed (invalid token): line 1, column 0");
  x.root = &a;
  Outcome o = read_xml(x);
  // Expected order for b: its own text "x", then its tail "w", then its child c with "y" and c's
  // tail "z". The namespaced tag loses its "{urn:x}" part, its text is trimmed to "T", and the
  // blank texts of a and of title's tail give no line.
  EXPECT_EQ(o.text, U"b: x\nw\nc: y\nz\ntitle: T");
  EXPECT_EQ(o.name, U"xml");
}

TEST(XmlText, DepthIsBounded) {
  FakeElem e{U"e", U"x", std::nullopt, {}};
  // The loop starts at 1, so with the innermost element there are kMaxDepth elements in all, the
  // deepest that is accepted.
  for (int i = 1; i < kMaxDepth; ++i) e = FakeElem{U"e", std::nullopt, std::nullopt, {e}};
  FakeXml x;
  x.root = &e;
  // Elements with no text give no line, so only the innermost one shows.
  EXPECT_EQ(read_xml(x).text, U"e: x");
  FakeElem deeper{U"e", std::nullopt, std::nullopt, {e}};
  x.root = &deeper;
  // One level more is reported as a status, not thrown, for XML.
  EXPECT_EQ(read_xml(x).name, U"xml_error: nesting deeper than 1000 levels");
}

// ---- a fake zip archive ----

class FakeArchive : public EpubSource {
 public:
  // Names may repeat; each add keeps its own entry in order, as a zip listing can.
  void add(std::u32string name, std::string data) { members_.emplace_back(name, data); }
  std::set<std::u32string> failing;      // members whose read fails
  std::map<std::u32string, uint64_t> listed;  // sizes the listing claims instead of the real ones
  std::map<std::u32string, std::string> extra;  // bytes a member yields past its real ones
  bool open_fails = false;
  size_t piece = kArchivePieceBytes;     // most bytes handed over at once
  std::vector<std::u32string> reads;     // members read, in order
  uint64_t streamed = 0;                 // bytes handed over, all members together

  // The open_fails flag lets a test check the status word for an archive that will not open.
  void open() override {
    if (open_fails) throw Failure("File is not a zip file");
  }
  // Lists every entry, duplicates included, in the order they were added.
  std::vector<std::u32string> names() override {
    std::vector<std::u32string> out;
    for (const auto& m : members_) out.push_back(m.first);
    return out;
  }
  // A name in listed reports that size in place of the real length, so a test can make the listing
  // claim more or less than the member holds.
  uint64_t size_of(std::u32string_view name) override {
    if (auto it = listed.find(std::u32string(name)); it != listed.end()) return it->second;
    return find(name).size();
  }
  void stream(std::u32string_view name, const std::function<void(std::string_view)>& sink) override {
    // The read is recorded before any failure, so a member whose stream fails still shows in
    // reads.
    reads.emplace_back(name);
    if (failing.count(std::u32string(name))) throw Failure("Bad CRC-32");
    std::string data = find(name);
    if (auto it = extra.find(std::u32string(name)); it != extra.end()) data += it->second;
    // Hands the data over in slices of at most piece bytes, so readers see sequences cut at every
    // possible place.
    for (size_t at = 0; at < data.size(); at += piece) {
      std::string_view p = std::string_view(data).substr(at, piece);
      // Counted before the sink sees the slice, so a slice the reader rejects still adds to
      // streamed.
      streamed += p.size();
      sink(p);
    }
  }
  // Fake XML: "tag attr=value attr=value;" per element.
  std::vector<XmlElem> elements(std::u32string_view xml) override {
    // A leading "<" is how the tests mark XML that does not parse.
    if (xml.substr(0, 1) == U"<") throw Failure("syntax error");
    std::vector<XmlElem> out;
    size_t start = 0;
    while (start < xml.size()) {
      // On the last element, end is npos; end - start then reaches past the string, and substr
      // keeps the rest.
      size_t end = xml.find(U';', start);
      std::u32string_view el = xml.substr(start, end - start);
      XmlElem e;
      // The tag runs up to the first space, and each space-separated word after it is one
      // name=value attribute.
      size_t sp = el.find(U' ');
      e.tag = el.substr(0, sp);
      while (sp != std::u32string_view::npos) {
        size_t next = el.find(U' ', sp + 1);
        std::u32string_view kv = el.substr(sp + 1, next - sp - 1);
        size_t eq = kv.find(U'=');
        e.attrs.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
        sp = next;
      }
      out.push_back(std::move(e));
      start = end == std::u32string_view::npos ? xml.size() : end + 1;
    }
    return out;
  }
  // Only the angle brackets are removed, so "<A>" reads as "A" and a test can see which markup
  // went through it.
  std::string strip_html(std::string_view html) override {
    std::string out;
    for (char c : html)
      if (c != '<' && c != '>') out += c;
    return out;
  }

 private:
  // Scans every entry and keeps the last match, so a duplicated name always reads as its later
  // data.
  std::string find(std::u32string_view name) {
    std::string found;
    bool any = false;
    for (const auto& [n, d] : members_)
      if (n == name) found = d, any = true;  // the later of equal names, as a lookup by name
    if (!any) throw Failure("There is no item named in the archive");
    return found;
  }
  std::vector<std::pair<std::u32string, std::string>> members_;
};

// Exact lowercase suffixes. ".env" only matters for names like prod.env, because suffix_of gives a
// bare ".env" no suffix.
bool text_suffix(std::u32string_view s) { return s == U".txt" || s == U".md" || s == U".env"; }

// Zip-family readers answer in UTF-8; tests compare their text as code points.
std::u32string text_of(const Utf8Outcome& o) { return vesk::text::from_utf8(o.text); }

TEST(Zip, MembersBlocksAndSkips) {
  FakeArchive z;
  z.add(U"docs/", "");
  z.add(U"docs/Readme.TXT", "hi\n");
  z.add(U"logo.png", "x");
  z.add(U".env", "A=1");
  z.add(U"prod.env", "B=2");
  z.add(U"blank.md", " \n");
  z.add(U"bad.txt", "never");
  z.add(U"bytes.md", "a\xff" "b");
  z.add(U"dup.md", "one");
  z.add(U"dup.md", "two");
  z.add(U"gone.txt", "");
  z.failing.insert(U"bad.txt");
  z.extra[U"gone.txt"] = "past the end";  // yields more than it lists: lost at the first piece
  Utf8Outcome o = read_zip(z, text_suffix, kZipLimits);
  EXPECT_EQ(o.name, U"zip");
  // Each readable member is a block "[name]\n" plus its text, with blocks joined by "\n\n", so
  // "hi\n" is followed by three newlines. The directory, the png, the bare .env, the blank,
  // failing and overlong members give nothing, and each dup.md entry reads as the later data.
  EXPECT_EQ(text_of(o), U"[docs/Readme.TXT]\nhi\n\n\n[prod.env]\nB=2\n\n[bytes.md]\na\uFFFDb\n\n"
                        U"[dup.md]\ntwo\n\n[dup.md]\ntwo");
}

// Pieces of any size, cutting sequences anywhere, give the whole member's decoding.
TEST(Zip, PiecesDecodeAsTheWhole) {
  const std::string bytes =
      "a\xe2\x82\xac b\xf0\x9f\x98\x80\xf0\x9f\x98 c\xed\xa0\x80\xe0\x80\xc3\xa9\x80\xff"
      "\xef\xbb\xbf\xe2\x82";
  // The reference is the whole member decoded in one go, under its block header.
  const std::u32string whole = U"[m.txt]\n" + vesk::text::decode_utf8(bytes);
  // Every slice size, from one byte up to the whole member, must produce that same text.
  for (size_t piece = 1; piece <= bytes.size(); ++piece) {
    FakeArchive z;
    z.add(U"m.txt", bytes);
    z.piece = piece;
    EXPECT_EQ(text_of(read_zip(z, text_suffix, kZipLimits)), whole) << piece;
  }
  for (std::string blank : {" \t\n", "\xe3\x80\x80\n", ""}) {  // U+3000 is whitespace too
    FakeArchive z;
    z.add(U"b.txt", blank);
    z.add(U"c.txt", "c");
    z.piece = 1;
    // A member that is empty or only whitespace gives no block, even when read one byte at a time.
    EXPECT_EQ(text_of(read_zip(z, text_suffix, kZipLimits)), U"[c.txt]\nc");
  }
}

TEST(Zip, LimitsSkipAMemberAndRefuseTheArchiveBeforeReading) {
  FakeArchive z;
  z.add(U"huge.txt", "claims more than it holds");
  z.add(U"a.txt", std::string(60, 'a'));
  z.add(U"b.txt", std::string(60, 'b'));
  z.listed[U"huge.txt"] = 1ull << 40;
  // Limits are per member and then per archive. huge.txt claims 2^40 bytes, past the 100 allowed
  // for one member, so it is skipped; the two 60-byte members fit.
  Utf8Outcome o = read_zip(z, text_suffix, ZipLimits{100, 1000});
  EXPECT_EQ(text_of(o).substr(0, 10), U"[a.txt]\naa");
  EXPECT_EQ(std::count(z.reads.begin(), z.reads.end(), U"huge.txt"), 0);  // never decompressed
  z.reads.clear();
  // a.txt and b.txt alone list 120 bytes, past an archive limit of 100, so the whole archive is
  // refused.
  o = read_zip(z, text_suffix, ZipLimits{100, 100});
  EXPECT_EQ(o.text + "|" + vesk::text::to_utf8(o.name),
            "|zip_error: archive expands beyond 100 bytes");
  EXPECT_TRUE(z.reads.empty());  // refused from the listing alone
  z.open_fails = true;
  // An archive that will not open becomes a zip_error status carrying the Failure's message.
  EXPECT_EQ(read_zip(z, text_suffix, kZipLimits).name, U"zip_error: File is not a zip file");
}

// A member that yields more than it lists is stopped at the first piece past its size: it costs
// no more than its admission allowed, and the archive's other members are read.
TEST(Zip, AMemberLongerThanListedIsStoppedAtItsSize) {
  FakeArchive z;
  z.add(U"liar.txt", "short");
  z.add(U"ok.txt", "ok");
  z.extra[U"liar.txt"] = std::string(1000, 'x');
  z.piece = 16;
  // liar.txt lists 5 bytes but streams 1005 in 16-byte slices. Its first slice already passes 5,
  // so it is dropped.
  EXPECT_EQ(text_of(read_zip(z, text_suffix, ZipLimits{100, 100})), U"[ok.txt]\nok");
  // That one 16-byte slice, plus the 2 bytes of ok.txt, is all that is ever streamed.
  EXPECT_EQ(z.streamed, 16u + 2u);
}

TEST(Suffix, PathlibRule) {
  // The suffix is taken from the last dot of the final path part only. A name that starts with its
  // only dot, ends in a dot, or has a dot only in a directory has none.
  for (auto [name, suffix] : std::vector<std::pair<std::u32string, std::u32string>>{
           {U"a/b.TXT", U".TXT"}, {U".env", U""}, {U"x/.gitignore", U""}, {U"README", U""},
           {U"a.b.c", U".c"}, {U"end.", U""}, {U"d.x/readme", U""}})
    EXPECT_EQ(suffix_of(name), suffix) << std::string(name.begin(), name.end());
}

// ---- EPUB ----

TEST(Epub, ContainerSpineAndDuplicates) {
  FakeArchive e;
  // The fake container names the package by full-path; the namespaced tag still counts as a
  // rootfile.
  e.add(U"META-INF/container.xml", "{urn}rootfiles;{urn}rootfile full-path=OEBPS/c.opf");
  e.add(U"OEBPS/c.opf",
        "item id=a href=a.xhtml media-type=application/xhtml+xml;"
        "{opf}item id=b href=b.xhtml media-type=application/xhtml+xml;"
        "item id=css href=s.css media-type=text/css;"
        "itemref idref=b;itemref idref=a;{opf}itemref idref=b;itemref idref=css;itemref idref=zz");
  e.add(U"OEBPS/a.xhtml", "<A>");
  e.add(U"OEBPS/b.xhtml", "<B>");
  Utf8Outcome o = read_epub(e, kZipLimits);
  // The spine order b, a, b gives B, A, B, so repeats are read again. The css item and the unknown
  // idref zz give nothing, and hrefs resolve against the package's directory, OEBPS/.
  EXPECT_EQ(text_of(o) + U"|" + o.name, U"B\n\nA\n\nB|epub");
}

TEST(Epub, FallbacksAndStatuses) {
  FakeArchive none;  // a container naming a missing package: the sorted content list
  none.add(U"META-INF/container.xml", "rootfile full-path=gone.opf");
  none.add(U"z.html", "Z");
  none.add(U"a.xhtml", "A");
  none.add(U"META-INF/n.html", "N");
  none.add(U"C.XHTML", "C");
  // With the package missing, the expected fallback is the HTML-type members in sorted name order.
  // Nothing under META-INF is taken, and neither is C.XHTML, so only a.xhtml and z.html remain.
  EXPECT_EQ(text_of(read_epub(none, kZipLimits)), U"A\n\nZ");
  none.add(U"b.htm", "\xe3\x80\x80<>");    // blank (U+3000) once stripped: left out
  none.add(U"c.htm", "<c\xff\xe2\x82>");  // read with replacement characters
  none.piece = 1;
  // .htm members join the sorted list; b.htm sits between A and c but leaves no trace.
  EXPECT_EQ(text_of(read_epub(none, kZipLimits)), U"A\n\nc\uFFFD\uFFFD\n\nZ");

  FakeArchive opf;  // malformed container: the first .opf; an unreadable spine member is skipped
  opf.add(U"META-INF/container.xml", "<oops");
  // Items typed "html" and "xml" are both read when the spine names them.
  opf.add(U"p.opf", "item id=a href=a.xhtml media-type=html;item id=b href=b.xhtml media-type=xml;"
                    "itemref idref=a;itemref idref=b");
  opf.add(U"a.xhtml", "A");
  opf.add(U"b.xhtml", "B");
  opf.failing.insert(U"a.xhtml");
  // The failing a.xhtml is skipped, and b.xhtml still gives its text.
  EXPECT_EQ(text_of(read_epub(opf, kZipLimits)), U"B");
  opf.failing.insert(U"b.xhtml");
  EXPECT_EQ(read_epub(opf, kZipLimits).name, U"epub_empty");  // no fallback once a spine exists

  FakeArchive bomb;
  bomb.add(U"p.opf", "item id=a href=a.xhtml media-type=html;itemref idref=a;itemref idref=a");
  bomb.add(U"a.xhtml", std::string(80, 'a'));
  // Spine references are charged by their listed size before any is read. Two reads of the 80-byte
  // chapter plus the 70-byte package make 230 bytes, past 200.
  EXPECT_EQ(read_epub(bomb, ZipLimits{100, 200}).name,
            U"epub_error: archive expands beyond 200 bytes");
  EXPECT_EQ(std::count(bomb.reads.begin(), bomb.reads.end(), U"a.xhtml"), 0);  // from the spine
  bomb.open_fails = true;
  // The open failure is reported under the epub word.
  EXPECT_EQ(read_epub(bomb, kZipLimits).name, U"epub_error: File is not a zip file");
}

// ---- OpenDocument ----

struct FakeOdfNode {
  // Text nodes carry data and have element set to false; elements carry children and no data.
  std::optional<std::u32string> data;
  bool element = true;
  std::vector<FakeOdfNode> kids;
  bool paragraph = false;  // a text:p
};

// The package member reads, the XML scan and the library load are kept apart so that tests can
// check what each one received.
class FakeOdf : public OdfSource {
 public:
  FakeArchive zip;
  std::vector<const FakeOdfNode*> paragraphs;
  std::vector<std::string> scanned;
  // Holds the exact parts passed to load, for comparison after a read.
  OdfParts loaded;
  bool load_fails = false;
  Archive& package() override { return zip; }
  void scan_xml(std::string_view xml) override { scanned.emplace_back(xml); }
  void load(const OdfParts& parts) override {
    if (load_fails) throw Failure("File is not a zip file");
    loaded = parts;
  }
  void for_each_paragraph(const std::function<void(Node)>& fn) override {
    for (auto* p : paragraphs) fn(p);
  }
  std::optional<std::u32string> data(Node n) override { return node(n).data; }
  bool is_element(Node n) override { return node(n).element; }
  bool is_paragraph(Node n) override { return node(n).paragraph; }
  void for_each_child(Node n, const std::function<void(Node)>& fn) override {
    for (const auto& k : node(n).kids) fn(&k);
  }

 private:
  static const FakeOdfNode& node(Node n) { return *static_cast<const FakeOdfNode*>(n); }
};

// Builds a text node.
FakeOdfNode txt(std::u32string s) { return {std::move(s), false, {}}; }
// Builds an element around copies of the given children.
FakeOdfNode el(std::vector<FakeOdfNode> kids) { return {std::nullopt, true, std::move(kids)}; }

// A paragraph nested in another (a footnote's) is given once, as a paragraph of its own, and is no
// part of the text of the paragraph around it; _odf_element_text still gives all below an element.
TEST(Odf, NestedParagraphsOnceBlanksDroppedFormatName) {
  FakeOdfNode inner = el({txt(U"inner")});
  inner.paragraph = true;
  FakeOdfNode outer = el({txt(U"Outer "), el({el({inner}), txt(U"1")}), el({}), {std::nullopt, false, {}},
                          txt(U" after")});
  outer.paragraph = true;
  FakeOdfNode blank = el({txt(U"  ")});
  FakeOdf odf;
  odf.zip.add(U"content.xml", "<c/>");
  odf.zip.add(U"mimetype", "m");
  // el copies inner into outer's tree, so the second paragraph must point at that copy; the local
  // inner is a separate object.
  odf.paragraphs = {&outer, &outer.kids[1].kids[0].kids[0], &blank};
  Outcome o = read_odf(odf, U"ods", kZipLimits);
  // The outer paragraph leaves out the nested paragraph's text but keeps the "1" beside it.
  // Paragraphs join with "\n\n", the blank one is dropped, and the status is the format word
  // passed in.
  EXPECT_EQ(o.text + U"|" + o.name, U"Outer 1 after\n\ninner|ods");
  EXPECT_EQ(odf_element_text(odf, &outer), U"Outer inner1 after");
  // Only content.xml goes to the scan, once.
  EXPECT_EQ(odf.scanned, std::vector<std::string>{"<c/>"});
  odf.load_fails = true;
  EXPECT_EQ(read_odf(odf, U"odt", kZipLimits).name, U"odf_error: File is not a zip file");
  // A mimetype listing 1000 bytes passes the 100-byte member limit, and the error names the
  // member.
  odf.zip.listed[U"mimetype"] = 1000;
  EXPECT_EQ(read_odf(odf, U"odt", ZipLimits{100, 1000}).name,
            U"odf_error: member mimetype expands beyond 100 bytes");
}

TEST(Odf, OnlyTheMembersTheLibraryParsesCount) {
  // Only fixed part names, and the same names under "Object N/" with one or two digits, are read;
  // anything deeper or elsewhere is not.
  for (auto [name, read] : std::vector<std::pair<std::u32string, bool>>{
           {U"mimetype", true}, {U"META-INF/manifest.xml", true}, {U"content.xml", true},
           {U"styles.xml", true}, {U"meta.xml", true}, {U"settings.xml", true},
           {U"Object 1/content.xml", true}, {U"Object 12/styles.xml", true},
           {U"Object 123/content.xml", false}, {U"Object 1/sub/content.xml", false},
           {U"Pictures/video.mp4", false}, {U"Thumbnails/thumbnail.png", false},
           {U"Configurations2/accelerator/current.xml", false}, {U"manifest.rdf", false},
           {U"x/content.xml", false}})
    EXPECT_EQ(odf_reads(name), read) << std::string(name.begin(), name.end());
  FakeOdfNode p = el({txt(U"text")});
  FakeOdf odf;
  odf.zip.add(U"mimetype", "m");
  odf.zip.add(U"Pictures/video.mp4", "never read");
  odf.zip.add(U"content.xml", "<c/>");
  odf.zip.add(U"content.xml", "<later/>");
  odf.zip.add(U"Configurations2/x.xml", "<never/>");
  odf.zip.listed[U"Pictures/video.mp4"] = 70ull << 20;
  odf.paragraphs = {&p};
  // Limits of 64 MiB per member and 256 MiB per archive.
  Outcome o = read_odf(odf, U"odt", ZipLimits{64ull << 20, 256ull << 20});
  EXPECT_EQ(o.text + U"|" + o.name, U"text|odt");
  EXPECT_EQ(std::count(odf.zip.reads.begin(), odf.zip.reads.end(), U"Pictures/video.mp4"), 0);
  // Members the library does not parse are still passed to load, with empty data. The duplicate
  // content.xml is passed once, as its later data.
  EXPECT_EQ(odf.loaded, (OdfParts{{U"mimetype", "m"}, {U"Pictures/video.mp4", ""},
                                  {U"content.xml", "<later/>"}, {U"Configurations2/x.xml", ""}}));
  // The video's 70 MiB listing is over the member limit, but it is never read, so it causes no
  // error.
  EXPECT_EQ(odf.scanned, std::vector<std::string>{"<later/>"});
  odf.zip.listed[U"content.xml"] = 65ull << 20;  // the text itself past the limit: refused
  odf.zip.reads.clear();
  EXPECT_EQ(read_odf(odf, U"odt", ZipLimits{64ull << 20, 256ull << 20}).name,
            U"odf_error: member content.xml expands beyond 67108864 bytes");
  EXPECT_TRUE(odf.zip.reads.empty());  // from the listing, before the mimetype is read
}

TEST(Odf, ElementTextDepthIsBounded) {
  FakeOdfNode n = txt(U"x");
  // Wraps the text node in kMaxDepth elements, the deepest that element text accepts.
  for (int i = 0; i < kMaxDepth; ++i) n = el({n});
  FakeOdf odf;
  EXPECT_EQ(odf_element_text(odf, &n), U"x");
  FakeOdfNode deeper = el({n});
  // The direct call raises, while read_odf turns the same depth into a status.
  EXPECT_THROW(odf_element_text(odf, &deeper), TooDeep);
  odf.paragraphs = {&deeper};
  EXPECT_EQ(read_odf(odf, U"odt", kZipLimits).name, U"odf_error: nesting deeper than 1000 levels");
}

// ---- mail ----

struct FakePart : MailPart {
  // The content type decides whether a part is text, HTML or neither.
  std::u32string type;
  // An empty optional models a part with no payload, such as a multipart container.
  std::optional<std::string> bytes;
  std::optional<std::u32string> named;  // the charset parameter
  std::u32string content_type() override { return type; }
  std::optional<std::string> payload() override { return bytes; }
  std::optional<std::u32string> charset() override { return named; }
};

// Builds a part in one expression; the charset defaults to none.
FakePart part(std::u32string type, std::optional<std::string> payload,
              std::optional<std::u32string> charset = std::nullopt) {
  FakePart p;
  p.type = std::move(type), p.bytes = std::move(payload), p.named = std::move(charset);
  return p;
}

class FakeMessage : public Message {
 public:
  std::map<std::u32string, std::u32string> headers;
  bool multipart = false;
  // Read through whole() when multipart is false.
  std::vector<FakePart> parts;  // walk order; parts[0] is the message when not multipart
  std::u32string header(std::u32string_view name, std::u32string_view fallback) override {
    auto it = headers.find(std::u32string(name));
    return it == headers.end() ? std::u32string(fallback) : it->second;
  }
  bool is_multipart() override { return multipart; }
  void walk(const std::function<void(MailPart&)>& fn) override {
    for (FakePart& p : parts) fn(p);
  }
  MailPart& whole() override {
    // A message given no parts reads as one text/plain part whose body is "b". The mbox tests rely
    // on this for every message.
    if (parts.empty()) parts.push_back(part(U"text/plain", "b"));
    return parts[0];
  }
};

// Codecs that know UTF-8 and Latin-1 and decode strict base64.
std::optional<std::u32string> fake_decode(std::string_view bytes, std::u32string_view charset, bool strict) {
  // Latin-1 maps each byte to the code point of the same value.
  if (charset == U"latin-1") {
    std::u32string out;
    for (unsigned char c : bytes) out += c;
    return out;
  }
  // Only the two charsets above are known; any other name counts as unknown.
  if (charset != U"utf-8") return std::nullopt;
  std::u32string out = vesk::text::decode_utf8(bytes);
  // Strict decoding rejects any replacement character, so invalid bytes fail instead of being
  // replaced.
  if (strict && out.find(U'\uFFFD') != std::u32string::npos) return std::nullopt;
  return out;
}
std::optional<std::string> fake_base64(std::u32string_view t) {
  static const std::u32string kAlphabet =
      U"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // This fake requires padding, so the unpadded header case passing shows that the caller pads
  // before decoding.
  if (t.size() % 4) return std::nullopt;
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char32_t c : t) {
    if (c == U'=') break;
    size_t v = kAlphabet.find(c);
    if (v == std::u32string::npos) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v), bits += 6;
    // Each time 8 bits have gathered, the oldest 8 form one byte; bits left over at the end are
    // dropped.
    if (bits >= 8) bits -= 8, out.push_back(static_cast<char>((acc >> bits) & 0xFF));
  }
  return out;
}
// The fake codecs on any of the mail sources.
template <class Base>
class WithFakeCodecs : public Base {
 public:
  // The fake codecs are mixed into each source type below, so every mail reader decodes with the
  // same rules.
  std::optional<std::u32string> decode(std::string_view b, std::u32string_view c, bool strict) override {
    return fake_decode(b, c, strict);
  }
  std::optional<std::string> base64(std::u32string_view t) override { return fake_base64(t); }
};
using FakeCodecs = WithFakeCodecs<Codecs>;

TEST(HeaderWords, DecodedWhereTheyCanBe) {
  FakeCodecs codecs;
  // From these cases: encoded words separated only by blanks or folds are joined, with their bytes
  // decoded together. A word whose charset, encoding or base64 is bad is left as written, and a
  // word never crosses a line end.
  const std::vector<std::pair<std::u32string, std::u32string>> cases = {
      {U"plain subject", U"plain subject"},
      {U"=?utf-8?q?caf=C3=A9?=", U"caf\u00e9"},
      {U"=?UTF-8?Q?a_b?= and =?utf-8?B?w6k=?=", U"a b and \u00e9"},
      {U"=?utf-8?b?w6k?=", U"\u00e9"},                           // padding supplied
      {U"=?utf-8?q?a?=  \n =?utf-8?q?b?=", U"ab"},               // blanks and folds between words go
      {U"=?utf-8?q?=C3?= =?utf-8?q?=A9?=", U"\u00e9"},           // one character over two words
      {U"=?latin-1?q?=E9?= =?utf-8?q?=C3=A9?=", U"\u00e9\u00e9"},
      {U"=?x-unknown?q?abc?= and =?utf-8?q?ok?=", U"=?x-unknown?q?abc?= and ok"},
      {U"=?utf-8?b?!!!?= =?utf-8?q?ok?=", U"=?utf-8?b?!!!?=ok"},  // malformed base64 stays
      {U"=?utf-8?q?=FF?=", U"=?utf-8?q?=FF?="},                   // invalid in its charset
      {U"=?utf-8*en?q?x?=", U"x"},                                // RFC 2231 language
      {U"=?utf-8?x?abc?= =?utf-8?q?a", U"=?utf-8?x?abc?= =?utf-8?q?a"},  // no word at all
      {U"=?utf-8?q?a\n?=", U"=?utf-8?q?a\n?="},                   // a word never spans lines
      {U"Re: =?utf-8?q?x?=, folded\n\tline", U"Re: x, folded\n\tline"},
      // a candidate that fails leaves the next one its own "?=" and line end
      {U"=?utf-8?q?a\n=?utf-8?q?b?= =?utf-8?q?c?=", U"=?utf-8?q?a\nbc"},
      {U"=?utf-8?q?a =?utf-8?q?b?= =?utf-8?q?c?=", U"a =?utf-8?q?bc"},
      {U"=?utf-8?q?a\n\n=?utf-8?x?b?= x?= =?utf-8?q?c\n?=", U"=?utf-8?q?a\n\n=?utf-8?x?b?= x?= =?utf-8?q?c\n?="},
      {U"=?utf-8?q?=?utf-8?q?b?=?= =?utf-8?q?c?=", U"=?utf-8?q?b?= c"},
  };
  // The input is printed on failure so the failing case can be found.
  for (const auto& [value, want] : cases)
    EXPECT_EQ(decode_header_words(value, codecs), want) << vesk::text::to_utf8(value);
}

class FakeEml : public WithFakeCodecs<EmlSource> {
 public:
  FakeMessage msg;
  bool parse_fails = false;
  // Each parse returns a fresh copy of msg, so a test can read the same message twice.
  std::unique_ptr<Message> parse() override {
    if (parse_fails) throw Failure("[Errno 2] No such file or directory: 'm.eml'");
    return std::make_unique<FakeMessage>(msg);
  }
  // The prefix shows which text went through HTML stripping.
  std::u32string strip_html(std::u32string_view html) override { return U"stripped:" + std::u32string(html); }
};

TEST(Eml, HeadersThenTextPartsInWalkOrder) {
  FakeEml e;
  e.msg.headers = {{U"Subject", U"=?utf-8?q?s=C3=A9?="}, {U"From", U"a@x"}, {U"Cc", U""},
                   {U"X-Other", U"no"}};
  e.msg.multipart = true;
  e.msg.parts = {part(U"multipart/mixed", std::nullopt), part(U"text/plain", "plain"),
                 part(U"text/html", "<p>"), part(U"image/png", "png"), part(U"text/plain", "")};
  Outcome o = read_eml(e);
  // From comes before Subject regardless of map order; the empty Cc and X-Other are not shown. The
  // multipart container, the png and the empty plain part give nothing, and parts join with
  // "\n\n".
  EXPECT_EQ(o.text, U"From: a@x\n\nSubject: s\u00e9\n\nplain\n\nstripped:<p>");
  EXPECT_EQ(o.name, U"eml");
}

TEST(Eml, EveryPartIsReadWhateverItsCharset) {
  FakeEml e;
  e.msg.headers = {{U"Subject", U"s"}};
  e.msg.multipart = true;
  // An unknown charset and a bad byte under utf-8 each give a replacement character, not a dropped
  // part. An empty charset reads as UTF-8, and "default" on HTML is still stripped.
  e.msg.parts = {part(U"text/plain", "caf\xe9", U"latin-1"), part(U"text/plain", "a\xe9", U"x-bogus"),
                 part(U"text/plain", "b\xc3\xa9", U""), part(U"text/html", "<c>", U"default"),
                 part(U"text/plain", "d\xff", U"utf-8")};
  EXPECT_EQ(read_eml(e).text + U"|" + read_eml(e).name,
            U"Subject: s\n\ncaf\u00e9\n\na\uFFFD\n\nb\u00e9\n\nstripped:<c>\n\nd\uFFFD|eml");
}

TEST(Eml, SinglePartAnyTypeAndFailures) {
  FakeEml e;
  e.msg.parts = {part(U"application/pdf", "%PDF")};
  // A single-part message gives its payload as text whatever its type, and only HTML is stripped.
  EXPECT_EQ(read_eml(e).text, U"%PDF");
  e.msg.parts = {part(U"text/html", "<b>")};
  EXPECT_EQ(read_eml(e).text, U"stripped:<b>");
  e.msg.parts = {part(U"text/plain", "")};
  // An empty body is not a status: the text is empty and the name stays "eml".
  EXPECT_EQ(read_eml(e).text + U"|" + read_eml(e).name, U"|eml");
  e.parse_fails = true;
  EXPECT_EQ(read_eml(e).name, U"eml_error: [Errno 2] No such file or directory: 'm.eml'");
}

// An mbox file served a few bytes at a time; every message parses as the template.
class FakeMailbox : public WithFakeCodecs<Mailbox> {
 public:
  // The whole mbox file, served by read().
  std::string data;
  // fail_at is the count of messages parsed so far at which parse fails; SIZE_MAX never matches.
  size_t piece = 7, fail_at = SIZE_MAX;
  bool open_fails = false, closed = false;
  FakeMessage templ;
  std::vector<std::pair<std::string, std::string>> parsed;  // (From line, text)
  void open() override {
    if (open_fails) throw Failure("no such mailbox: a.mbox");
  }
  // Gives at most min(piece, max_bytes) bytes and an empty string once the data is used up.
  std::string read(size_t max_bytes) override {
    std::string out = data.substr(at_, std::min(piece, max_bytes));
    at_ += out.size();
    return out;
  }
  // Records each split and answers with a copy of the template, so every message reads alike
  // whatever its text.
  std::unique_ptr<Message> parse(std::string_view from_line, std::string_view text) override {
    if (parsed.size() == fail_at) throw Failure("broken message");
    parsed.emplace_back(from_line, text);
    return std::make_unique<FakeMessage>(templ);
  }
  void close() override { closed = true; }

 private:
  size_t at_ = 0;
};

// Each message is a From line, one body line and a blank line.
std::string messages(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += "From x\nbody\n\n";
  return out;
}

TEST(Mbox, SplitAsTheMailboxModuleSplits) {
  using Split = std::vector<std::pair<std::string, std::string>>;
  // Expected splits: text before the first From line is dropped, and one blank line before the
  // next From line is removed from the message. A ">From" line stays in the body, and a carriage
  // return stays in the From line.
  const std::vector<std::pair<std::string, Split>> cases = {
      {"", {}},
      {"no From line at all\n", {}},
      {"before\nFrom a\nx\n\nFrom b\ny\n", {{"From a", "x\n"}, {"From b", "y\n"}}},
      {"From a\nx\nFrom b\n", {{"From a", "x\n"}, {"From b", ""}}},  // no blank line before
      {"From a\n\n\nFrom b\ny\n\n", {{"From a", "\n"}, {"From b", "y\n"}}},
      {"From a\nx\n>From quoted\nlast", {{"From a", "x\n>From quoted\nlast"}}},
      {"From a\n\nFrom b", {{"From a", ""}, {"From b", ""}}},
      {"From a\r\nx\r\n\r\n", {{"From a\r", "x\r\n\r\n"}}},  // only "\n" ends a line
  };
  // Every case runs with one-byte, seven-byte and one-mebibyte reads, so a separator cut across
  // reads must split the same way.
  for (size_t piece : {size_t{1}, size_t{7}, size_t{1} << 20}) {
    for (const auto& [data, want] : cases) {
      FakeMailbox box;
      box.data = data, box.piece = piece;
      Split got;
      // The callback returns true on every message, so the whole file is split.
      split_mbox(box, [&](std::string_view f, std::string_view t) {
        got.emplace_back(f, t);
        return true;
      });
      EXPECT_EQ(got, want) << data << " in pieces of " << piece;
    }
  }
}

TEST(Mbox, SummaryLinesBodiesAndTheCap) {
  FakeMailbox box;
  box.data = messages(2);
  box.templ.headers = {{U"From", U"a"}, {U"Date", U"d"}};
  box.templ.multipart = true;
  box.templ.parts = {part(U"multipart/mixed", std::nullopt), part(U"text/plain", "b\xff"),
                     part(U"text/html", "<p>"), part(U"text/plain", "c", U"latin-1")};
  Outcome o = read_mbox(box);
  // Each message is a summary line with "(no subject)" when Subject is missing, then its text
  // parts one per line. The HTML part is left out, the bad byte is replaced, and messages are
  // joined by "\n\n---\n\n".
  EXPECT_EQ(o.text, U"From: a | Subject: (no subject) | Date: d\nb\uFFFD\nc\n\n---\n\n"
                    U"From: a | Subject: (no subject) | Date: d\nb\uFFFD\nc");
  EXPECT_TRUE(box.closed);
  FakeMailbox encoded;
  encoded.data = messages(1);
  encoded.templ.headers = {{U"Subject", U"=?utf-8?q?caf=C3=A9?="}, {U"From", U"=?x?q?y?="}};
  // Subject is decoded; the From word with an unknown charset stays as written.
  EXPECT_EQ(read_mbox(encoded).text, U"From: =?x?q?y?= | Subject: caf\u00e9 | Date: \nb");

  // Checks the cap, one past it and several past it.
  for (size_t n : {kMboxCap, kMboxCap + 1, kMboxCap + 7}) {
    FakeMailbox many;
    many.data = messages(n);
    many.piece = 1 << 20;
    std::u32string text = read_mbox(many).text;
    size_t seps = 0;
    for (size_t at = text.find(U"\n\n---\n\n"); at != std::u32string::npos;
         at = text.find(U"\n\n---\n\n", at + 1))
      ++seps;
    // 31 is the length of the marker literal compared here.
    bool marker = text.size() >= 31 && text.substr(text.size() - 31) ==
                                           U"[...truncated at 5000 messages]";
    // Up to the cap every message appears; past it the marker adds one more separated section.
    EXPECT_EQ(seps + 1, std::min(n, kMboxCap) + (n > kMboxCap)) << n;
    EXPECT_EQ(marker, n > kMboxCap) << n;
    EXPECT_EQ(many.parsed.size(), std::min(n, kMboxCap + 1)) << n;  // the rest is never parsed
  }
}

// An open failure becomes an mbox_error status.
TEST(Mbox, FailuresEndTheRead) {
  FakeMailbox box;
  box.open_fails = true;
  EXPECT_EQ(read_mbox(box).name, U"mbox_error: no such mailbox: a.mbox");
  FakeMailbox broken;
  broken.data = messages(5);
  broken.fail_at = 3;
  Outcome o = read_mbox(broken);
  // A failure on the fourth message ends the read: its text is empty, so the three messages
  // already read are not given.
  EXPECT_EQ(o.text + o.name, U"mbox_error: broken message");
  FakeMailbox empty;
  // An empty mailbox gives empty text with the plain "mbox" name.
  EXPECT_EQ(read_mbox(empty).text + read_mbox(empty).name, U"mbox");
}

class FakeOle : public OleFile {
 public:
  // Stream contents, indexed by stream name.
  std::map<std::u32string, std::string> streams;
  std::set<std::u32string> failing;
  bool open_fails = false;
  void open() override {
    if (open_fails) throw Failure("not an OLE2 structured storage file");
  }
  // Reports only whether a stream name is present, so a missing stream is checked before read.
  bool exists(std::u32string_view s) override { return streams.count(std::u32string(s)); }
  std::string read(std::u32string_view s) override {
    if (failing.count(std::u32string(s))) throw Failure("incomplete OLE stream");
    return streams.at(std::u32string(s));
  }
  void close() override {}
};

// Writes the low 16 bits of each code point, low byte first, which covers the strings used in
// these tests.
std::string u16(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) out += static_cast<char>(c & 0xFF), out += static_cast<char>(c >> 8);
  return out;
}

TEST(Msg, FieldsBodyFallThroughAndFailures) {
  FakeOle ole;
  ole.streams = {{U"__substg1.0_0C1F001F", u16(U"\0a@x \0"sv)},
                 {U"__substg1.0_0037001F", u16(U"x\0\0  "sv)},
                 {U"__substg1.0_0E04001F", u16(U"broken")},
                 {U"__substg1.0_1000001F", u16(U"\0 \t\0"sv)},
                 {U"__substg1.0_1000001E", "8-bit body \xff"}};
  ole.failing.insert(U"__substg1.0_0E04001F");
  Outcome o = read_msg(ole);
  // From the expectations: NULs and blanks around a field are trimmed, but NULs inside Subject
  // stay. The failing field is left out, and a UTF-16 body that is only NULs and blanks yields to
  // the 8-bit body, decoded with replacement.
  EXPECT_EQ(o.text, U"From: a@x\n\nSubject: x\0\0\n\n8-bit body \uFFFD"s);
  EXPECT_EQ(o.name, U"msg");
  ole.failing.insert(U"__substg1.0_1000001E");
  // With both body streams unusable, no body text is given.
  EXPECT_EQ(read_msg(ole).text.find(U"body"), std::u32string::npos);
  FakeOle empty;
  // A file with no streams at all is reported as empty, not as an error.
  EXPECT_EQ(read_msg(empty).name, U"msg_empty");
  empty.open_fails = true;
  EXPECT_EQ(read_msg(empty).name, U"msg_error: not an OLE2 structured storage file");
  EXPECT_EQ(needs(U"olefile").name, U"needs: pip install olefile");
}

TEST(Msg, Utf16Replacement) {
  // A high/low pair of surrogate halves gives one code point; the cases below cover an unpaired
  // half and an odd final byte.
  EXPECT_EQ(decode_utf16le(std::string("a\0\x3d\xd8\x00\xde", 6)), U"a\U0001F600");
  EXPECT_EQ(decode_utf16le(std::string("\x3d\xd8" "a\0", 4)), U"\uFFFDa");  // lone high
  EXPECT_EQ(decode_utf16le(std::string("\x00\xde" "a\0", 4)), U"\uFFFDa");  // lone low
  EXPECT_EQ(decode_utf16le(std::string("a\0\x3d\xd8", 4)), U"a\uFFFD");     // high at the end
  // An odd final byte gives one replacement character.
  EXPECT_EQ(decode_utf16le(std::string("a\0b", 3)), U"a\uFFFD");            // truncated
  EXPECT_EQ(decode_utf16le(""), U"");
}

// ---- the text budget ----

// Every reader of this family charges each character of its answer once: with a budget of exactly
// the answer's length it is given whole, with one character less it is the reader's
// "<word>_error: text passes the budget of N characters" (YAML: the plain text instead).
TEST(TextBudget, EveryReaderChargesItsAnswerOnce) {
  // The label for failure output, the status word in error names, and a closure that runs the
  // reader afresh.
  struct Case {
    const char* name;
    std::u32string word;
    std::function<Outcome()> read;
  };
  // Converts a UTF-8 outcome so that every case compares code points.
  auto utf8 = [](const Utf8Outcome& o) { return Outcome{text_of(o), o.name}; };
  FakeData d;
  d.doc = d.map({{U"a", d.list({d.scalar(U"1"), d.scalar(U"x")})}, {U"b", d.scalar(U" ")}, {U"c", d.scalar(U"v")}});
  FakeElem c{U"c", U"y", U"z", {}};
  FakeElem root{U"a", std::nullopt, std::nullopt, {FakeElem{U"b", U"x", U"w", {c}}}};
  FakeOdfNode inner = el({txt(U"inner")});
  inner.paragraph = true;
  FakeOdfNode outer = el({txt(U"Outer "), el({inner}), txt(U"1")});
  // Each closure builds its own fakes, so every call starts from a clean state.
  const Case cases[] = {
      {"json", U"json", [&] { return read_json(d); }},
      {"toml", U"toml", [&] { return *read_toml(d); }},
      {"xml", U"xml", [&] {
         FakeXml x;
         x.root = &root;
         return read_xml(x);
       }},
      {"zip", U"zip", [&] {  // blank and failing members charged and given back
         FakeArchive z;
         z.add(U"a.txt", "one");
         z.add(U"blank.md", " \n ");
         z.add(U"bad.txt", "never");
         z.add(U"b.md", "caf\xc3\xa9");
         z.failing.insert(U"bad.txt");
         return utf8(read_zip(z, text_suffix, kZipLimits));
       }},
      {"epub", U"epub", [&] {
         FakeArchive e;
         e.add(U"c.opf", "item id=a href=a.xhtml media-type=application/xhtml+xml;itemref idref=a;itemref idref=a");
         e.add(U"a.xhtml", "<A chapter>");
         return utf8(read_epub(e, kZipLimits));
       }},
      {"odf", U"odf", [&] {
         FakeOdf odf;
         odf.zip.add(U"content.xml", "<c/>");
         odf.paragraphs = {&outer, &outer.kids[1].kids[0]};
         return read_odf(odf, U"odt", kZipLimits);
       }},
      {"eml", U"eml", [&] {
         FakeEml e;
         e.msg.headers = {{U"From", U"a@x"}, {U"Subject", U"s"}};
         e.msg.multipart = true;
         e.msg.parts = {part(U"text/plain", "plain"), part(U"text/html", "<p>")};
         return read_eml(e);
       }},
      {"msg", U"msg", [&] {
         FakeOle ole;
         ole.streams = {{U"__substg1.0_0C1F001F", u16(U"a@x")}, {U"__substg1.0_1000001F", u16(U"body")}};
         return read_msg(ole);
       }},
  };
  for (const Case& k : cases)
    vesk::testing::expect_charged_once(k.name, k.word, [&] {
      const Outcome o = k.read();
      return std::make_pair(o.text, o.name);
    });
  // One character short of the JSON answer; YAML flattens the same document to the same text.
  vesk::budget::TextBudget short_by_one(read_json(d).text.size() - 1);
  // The budget covers the reads in this block while the scope lives.
  const vesk::budget::Scope scope(short_by_one);
  EXPECT_FALSE(read_yaml(d));  // the plain text instead, as for any document it cannot flatten
}

// An mbox gives the messages that fit with the marker's room kept, then the marker.
TEST(TextBudget, MboxGivesTheMessagesThatFitAndTheMarker) {
  // Reads five messages under a budget of limit characters.
  auto read = [](uint64_t limit) {
    FakeMailbox box;
    box.data = messages(5);
    box.templ.headers = {{U"From", U"a"}};
    vesk::budget::TextBudget budget(limit);
    const vesk::budget::Scope scope(budget);
    const Outcome o = read_mbox(box);
    // The budget is charged exactly the characters given back.
    EXPECT_EQ(budget.used(), o.text.size());
    // The mailbox is closed only on the reads that give text.
    EXPECT_EQ(box.closed, !o.text.empty());
    return o;
  };
  // The template has From only, so Subject shows "(no subject)" and Date is empty; the body comes
  // from the default part, "b".
  const std::u32string one = U"From: a | Subject: (no subject) | Date: \nb", sep = U"\n\n---\n\n";
  const std::u32string five = one + sep + one + sep + one + sep + one + sep + one;
  EXPECT_EQ(read(five.size()).text, five);
  const std::u32string marker = vesk::readers::truncation_marker(100);  // as long as for 100 to 999
  // Room for two messages, both separators and the marker.
  const uint64_t two = 2 * one.size() + sep.size() + sep.size() + marker.size();
  // Both limits give two messages: the second is one character short of fitting a third message
  // and its separator.
  for (uint64_t limit : {two, two + one.size() + sep.size() - 1}) {
    const Outcome o = read(limit);
    // The marker names the budget that was in force.
    EXPECT_EQ(o.text + U"|" + o.name, one + sep + one + sep + vesk::readers::truncation_marker(limit) + U"|mbox");
  }
  // With room for the marker alone, no message is given.
  EXPECT_EQ(read(marker.size()).text, U"[...truncated at the text budget of " +
                                          vesk::text::from_utf8(std::to_string(marker.size())) + U" characters]");
  EXPECT_EQ(read(10).name, U"mbox_error: text passes the budget of 10 characters");  // not even the marker
}

// The key path is one buffer: 990 levels of 1,000-character keys give their one line, and within a
// read the path is checked against the budget as it grows, before any line below it is made.
TEST(TextBudget, FlatteningHoldsOneKeyPath) {
  FakeData d;
  const std::u32string key(1000, U'k');
  const FakeValue* v = d.scalar(U"leaf");
  // 990 nested mappings, each with the same 1000-character key.
  for (int i = 0; i < 990; ++i) v = d.map({{key, v}});
  std::u32string want;
  // The expected single line is every key joined by ".", each followed by ": ", then the leaf.
  for (int i = 0; i < 990; ++i) want += (i ? U"." : U"") + key + U": ";
  EXPECT_EQ(flat(d, v), (std::vector<std::u32string>{want + U"leaf"}));
  vesk::budget::TextBudget budget(500000);
  const vesk::budget::Scope scope(budget);
  // The path passes 500000 characters long before the leaf is reached, so the read stops while the
  // path grows.
  EXPECT_THROW(flat(d, v), vesk::budget::Exceeded);
  d.doc = v;
  EXPECT_EQ(read_json(d).name, U"json_error: text passes the budget of 500000 characters");
  // Nothing is charged, because no line was completed.
  EXPECT_EQ(budget.used(), 0u);
}

// ---- subtitles ----

TEST(Subtitles, LineRules) {
  struct Case {
    const char32_t* name;
    std::u32string in, out;
  };
  // From the cases: index and timing lines, the WEBVTT line and tags are dropped. A line emptied
  // by tag removal goes, while one left holding a space stays. "<" not forming a tag is kept.
  for (const Case& c : std::vector<Case>{
           {U"srt", U"1\n00:00:01,000 --> 00:00:04,000\n<i>Hello</i> there.\n\n2\n- Yes.", U"Hello there.\n- Yes."},
           {U"vtt", U"WEBVTT Title\nKind: captions\n\n00:01.000 --> 00:04.000\n<v Roger>Hi", U"Kind: captions\nHi"},
           {U"tags", U"<b></b>\n<i>Hi</i> <b></b>\n<i></i> <b></b>\na < b\nx <> y\n<<a>b", U"Hi \n \na < b\nx <> y\nb"},
           {U"digits", U"\u00b2\u00b3\n\u0661\u0662:\u0663\u0664 x\n0:00:01.000\n1984 was", U"0:00:01.000\n1984 was"},
           {U"bom", U"\uFEFF1\nWEBVTT", U"\uFEFF1"},
           {U"blank", U"  \n\t\n", U""},
       })
    EXPECT_EQ(subtitle_text(c.in), c.out) << std::u32string(c.name).size();
}

}  // namespace
