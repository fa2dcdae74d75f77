// Tests of the readers' spine: tables, dispatch rule and the plain-text read with its fallbacks,
// against what Python's strict decoder and text mode give for the same bytes.
#include "src/readers/readers.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "core/text.h"
#include "src/readers/mail_data.h"

using namespace vesk::readers;

TEST(ReadersTables, SuffixSetsAreDisjointAndRegistryRowsAreKnownSuffixes) {
  std::set<std::string> all;
  size_t total = 0;
  auto add = [&](const auto& table) {
    for (const char* s : table) all.insert(s), ++total;
  };
  add(kTextExtensions);
  add(kDocumentExtensions);
  add(kImageExtensions);
  add(kArchiveExtensions);
  EXPECT_EQ(total, 73u);
  EXPECT_EQ(all.size(), 73u);
  std::set<std::string> registered;
  for (const auto& e : kReaderTable) {
    EXPECT_TRUE(all.count(e.suffix)) << e.suffix;
    EXPECT_TRUE(registered.insert(e.suffix).second) << e.suffix;
  }
  for (const char* none : {".html", ".htm", ".ppt"}) EXPECT_FALSE(registered.count(none)) << none;
}

namespace {

// The module as read_file sees it, with a log of what was asked; `text` is what _read_text reads.
struct FakeDispatch : Dispatch {
  std::set<std::u32string> readers{U".csv", U".pdf"}, text_set{U".txt", U".csv", U".html"};
  std::string text = "body";
  bool fail_reader = false;
  std::vector<std::string> log;
  std::string answer;

  static std::string s(std::u32string_view t) { return std::string(t.begin(), t.end()); }
  bool has_reader(std::u32string_view x) override {
    log.push_back("has_reader " + s(x));
    return readers.count(std::u32string(x)) > 0;
  }
  bool is_text(std::u32string_view x) override {
    log.push_back("is_text " + s(x));
    return text_set.count(std::u32string(x)) > 0;
  }
  void call_reader(std::u32string_view x) override {
    log.push_back("reader " + s(x));
    if (fail_reader) throw std::runtime_error("reader failed");
    answer = "from reader";
  }
  bool read_text() override {
    log.push_back("read_text");
    answer = text;
    return !text.empty();
  }
  void strip_html(std::string_view format) override { answer = "stripped " + answer + " " + std::string(format); }
  void status(std::string_view word) override { answer = std::string(word); }
  void hold_file() override { log.push_back("hold"); }
};

std::string dispatch(FakeDispatch& d, std::u32string_view path) {
  read_file(path, d);
  return d.answer;
}

}  // namespace

TEST(ReadersDispatch, ReaderThenMarkupThenTextThenUnsupported) {
  struct Case {
    const char* name;
    std::u32string path;
    std::string text;  // what _read_text reads
    std::string answer;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {"reader_wins_over_text", U"d/T.CSV", "x", "from reader", {"has_reader .csv", "hold", "reader .csv"}},
      {"markup_stripped", U"p.HTM", "x", "stripped x html", {"has_reader .htm", "read_text"}},
      {"empty_markup_kept", U"p.html", "", "", {"has_reader .html", "read_text"}},
      {"plain_text", U"a.txt", "x", "x", {"has_reader .txt", "is_text .txt", "read_text"}},
      {"unsupported", U"a.ppt", "x", "unsupported", {"has_reader .ppt", "is_text .ppt"}},
      {"no_suffix", U".bashrc", "x", "unsupported", {"has_reader ", "is_text "}},
      {"suffix_of_the_last_name", U"a.txt/b", "x", "unsupported", {"has_reader ", "is_text "}},
  };
  for (const auto& c : cases) {
    FakeDispatch d;
    d.text = c.text;
    EXPECT_EQ(dispatch(d, c.path), c.answer) << c.name;
    EXPECT_EQ(d.log, c.log) << c.name;
  }
}

TEST(ReadersDispatch, AReadersFailurePropagates) {
  FakeDispatch d;
  d.fail_reader = true;
  EXPECT_THROW(read_file(U"a.pdf", d), std::runtime_error);
}

namespace {

struct FakeFlags : FlagSink {
  std::set<std::string> installed;
  std::string broken;  // a package whose import fails with another error
  std::vector<std::string> log;
  bool available(const char* module) override {
    log.push_back(std::string("probe ") + module);
    if (module == broken) throw std::runtime_error("broken package");
    return installed.count(module) > 0;
  }
  void set_flag(const char* flag, bool value) override {
    log.push_back(std::string(flag) + (value ? "=1" : "=0"));
  }
};

}  // namespace

TEST(ReadersFlags, ProbesInOrderFallbackOnlyWhenMissingThenDerivedFlags) {
  FakeFlags f;
  f.installed = {"toml", "pytesseract"};
  set_flags(f);
  ASSERT_EQ(f.log.size(), 2 * kProbes.size() + 1 + 4);
  EXPECT_EQ(f.log[0], "probe pypdf");
  EXPECT_EQ(f.log[1], "HAS_PYPDF=0");
  auto at = [&](const std::string& entry) { return std::find(f.log.begin(), f.log.end(), entry) - f.log.begin(); };
  EXPECT_EQ(at("probe toml"), at("probe tomllib") + 1);
  EXPECT_EQ(at("HAS_TOML=1"), at("probe toml") + 1);
  EXPECT_EQ(std::vector<std::string>(f.log.end() - 4, f.log.end()),
            (std::vector<std::string>{"HAS_TROCR=0", "HAS_XML=1", "HAS_MBOX=1", "HAS_OCR=1"}));

  FakeFlags g;
  g.installed = {"tomllib"};
  set_flags(g);
  EXPECT_EQ(std::count(g.log.begin(), g.log.end(), "probe toml"), 0);
  EXPECT_EQ(g.log.back(), "HAS_OCR=0");
}

TEST(ReadersFlags, AFailingProbeEndsTheLoadWithEarlierFlagsSet) {
  FakeFlags f;
  f.broken = "pptx";
  EXPECT_THROW(set_flags(f), std::runtime_error);
  EXPECT_EQ(f.log, (std::vector<std::string>{"probe pypdf", "HAS_PYPDF=0", "probe docx", "HAS_DOCX=0",
                                             "probe openpyxl", "HAS_OPENPYXL=0", "probe pptx"}));
}

TEST(ReadersTables, RegistryTakesDefinedReadersInTableOrder) {
  auto rows = registry_rows([](const char* reader) { return std::string(reader) == "read_odf"; });
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_STREQ(rows[0].suffix, ".odt");
  EXPECT_STREQ(rows[2].suffix, ".odp");
  EXPECT_EQ(all_extensions().size(), 73u);
}

TEST(ReadersText, StrictUtf8AcceptsWhatPythonAccepts) {
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
  };
  const Case cases[] = {
      {"ascii", "plain", true},
      {"bom", "\xEF\xBB\xBFx", true},
      {"two_byte", "\xC3\xA9", true},
      {"emoji", "\xF0\x9F\x98\x80", true},
      {"max", "\xF4\x8F\xBF\xBF", true},
      {"cp1252_quote", "\x93quoted\x94", false},
      {"overlong_slash", "\xC0\xAF", false},
      {"overlong_three", "\xE0\x80\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"above_max", "\xF4\x90\x80\x80", false},
      {"truncated", "\xE2\x82", false},
      {"lone_continuation", "\x80", false},
      {"f5", "\xF5\x80\x80\x80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_strict_utf8(c.bytes), c.ok) << c.name;
}

TEST(ReadersText, NewlinesAndLatin1) {
  EXPECT_EQ(translate_newlines("a\r\nb\rc\n\r\n\r"), "a\nb\nc\n\n\n");
  EXPECT_EQ(latin1_to_utf8("\x93" "a\xff"), "\xC2\x93" "a\xC3\xBF");
}

TEST(ReadersText, ReadsFilesWithFallbackAndStatuses) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("vesk_readers_test_" + std::to_string(::getpid()));
  fs::create_directories(dir / "folder.txt");
  auto write = [&](const char* name, const std::string& bytes) {
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return (dir / name).string();
  };
  TextFile utf = read_text_file(write("u.txt", "\xEF\xBB\xBFl1\r\nl2"), kMaxReadBytes);
  EXPECT_EQ(utf.status, TextStatus::kUtf8);
  EXPECT_EQ(utf.text, "\xEF\xBB\xBFl1\nl2");
  TextFile latin = read_text_file(write("l.txt", "\x93q\r"), kMaxReadBytes);
  EXPECT_EQ(latin.status, TextStatus::kLatin1);
  EXPECT_EQ(latin.text, "\xC2\x93q\n");
  EXPECT_EQ(read_text_file(write("e.txt", ""), kMaxReadBytes).status, TextStatus::kUtf8);
  EXPECT_EQ(read_text_file((dir / "missing.txt").string(), kMaxReadBytes).status, TextStatus::kReadError);
  EXPECT_EQ(read_text_file((dir / "folder.txt").string(), kMaxReadBytes).status, TextStatus::kReadError);
  EXPECT_EQ(read_text_file(std::string("u.txt\0x", 7), kMaxReadBytes).status, TextStatus::kReadError);
  EXPECT_EQ(read_text_file("", kMaxReadBytes).status, TextStatus::kReadError);
  // no regular file behind the name: never read (a FIFO without a writer would block, a device
  // never ends), a read error as for a missing file; the native read and subtitles likewise
  ASSERT_EQ(::mkfifo((dir / "pipe.txt").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "zero.txt");
  fs::create_symlink("/dev/urandom", dir / "random.srt");
  for (const fs::path& p : {dir / "pipe.txt", dir / "zero.txt", dir / "random.srt", fs::path("/dev/zero")}) {
    EXPECT_EQ(read_text_file(p.string(), kMaxReadBytes).status, TextStatus::kReadError) << p;
    EXPECT_EQ(std::get<std::string>(read_native(p.string(), U"x.txt", kMaxReadBytes)), "") << p;
    EXPECT_EQ(read_subtitle_file(p.string(), kMaxReadBytes), std::nullopt) << p;
  }
  TextAnswer answer = read_text((dir / "u.txt").string(), U"x/u.TXT", kMaxReadBytes);
  EXPECT_EQ(answer.text, "\xEF\xBB\xBFl1\nl2");
  EXPECT_EQ(answer.name, U"TXT");  // the suffix as written
  EXPECT_EQ(read_text((dir / "e.txt").string(), U"e", kMaxReadBytes).name, U"");
  EXPECT_EQ(read_text((dir / "missing.txt").string(), U"m.txt", kMaxReadBytes).name, U"read_error");
  EXPECT_EQ(read_text(std::nullopt, U"n.txt", kMaxReadBytes).name, U"read_error");
  fs::remove_all(dir);
}

// The readers' limit is judged when the file is opened, by the size of what was opened: a file
// larger than it is not read at all, and the plain-text path says why after its status word; a
// file no larger reads whole, and one appended to after it was opened still reads within the
// slack (the limit is not the reads' bound).
TEST(ReadersText, ALimitIsJudgedWhenTheFileIsOpened) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("vesk_readers_limit_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string path = (dir / "five.txt").string();
  std::ofstream(path, std::ios::binary) << "abcde";
  const std::u32string why = U"File of 5 bytes is larger than the read limit of 4 bytes";
  TextFile refused = read_text_file(path, 4);
  EXPECT_EQ(refused.status, TextStatus::kTooLarge);
  EXPECT_EQ(vesk::text::from_utf8(refused.text), why);
  EXPECT_EQ(read_text(path, U"five.txt", 4).text, "");
  EXPECT_EQ(read_text(path, U"five.txt", 4).name, U"read_error: " + why);
  EXPECT_EQ(std::get<std::string>(read_native(path, U"five.txt", 4)), "");
  EXPECT_EQ(read_subtitle_file(path, 4), std::nullopt);
  EXPECT_EQ(read_text(path, U"five.txt", 5).text, "abcde");
  EXPECT_EQ(read_text(path, U"five.txt", 5).name, U"txt");
  EXPECT_EQ(std::get<std::string>(read_native(path, U"five.txt", 5)), "abcde");
  EXPECT_EQ(read_subtitle_file(path, 5), U"abcde");
  {  // opened at the limit, appended to before it is read: read whole
    vesk::files::Hold held(path);
    std::ofstream(path, std::ios::app) << "fgh";
    EXPECT_EQ(read_text(path, U"five.txt", 5).text, "abcdefgh");
  }
  // a sparse file of 100 GB is judged from its size alone
  ASSERT_EQ(::truncate(path.c_str(), int64_t{100} << 30), 0);
  EXPECT_EQ(read_text(path, U"five.txt", kMaxReadBytes).name,
            U"read_error: File of 107374182400 bytes is larger than the read limit of 536870912 bytes");
  fs::remove_all(dir);
}

TEST(ReadersMarkup, ScriptStyleBlocksTagsAndWhitespace) {
  EXPECT_EQ(drop_markup(U"<SCRIPT a=1>x</script>y"), U"y");
  EXPECT_EQ(drop_markup(U"<style>a</style>b<style>c</STYLE>"), U"b");
  EXPECT_EQ(drop_markup(U"<script>x"), U" x");  // no closing tag: not a block, only the tag goes
  EXPECT_EQ(drop_markup(U"<script>a</style>b</script>c"), U"c");
  EXPECT_EQ(drop_markup(U"a<br\n/>b"), U"a b");
  // an opening whose name had no closing tag is skipped later; other names are still tried
  EXPECT_EQ(drop_markup(U"<script>1<SCRIPT>2<style>3</style>4"), U" 1 24");
  EXPECT_EQ(drop_markup(U"<style>1<script>2</script>3</STYLE>4"), U"4");
  EXPECT_EQ(drop_markup(U"<script"), U"<script");
  EXPECT_EQ(drop_markup(U"&lt;b&gt;"), U"&lt;b&gt;");
  EXPECT_EQ(collapse_whitespace(U" \t\na\u00a0\u2003 b\u3000"), U"a b");
  struct Unescaped : Unescape {
    std::u32string seen;
    std::u32string unescape(std::u32string_view t) override {
      seen = t;
      return vesk::text::replace(t, U"&lt;", U"<");
    }
  } un;
  // references are decoded after the tags went, before the blanks are collapsed
  EXPECT_EQ(strip_html(U"<style>x</style><b>a</b>\n&lt;i>", un), U"a <i>");
  EXPECT_EQ(un.seen, U" a \n&lt;i>");
  EXPECT_EQ(collapse_whitespace(U"\u200b"), U"\u200b");  // not whitespace in Python
}

TEST(ReadersMarkup, ReferencesAsHtmlUnescapeDecodesThem) {
  struct Case {
    const char* name;
    std::u32string text, expected;
  };
  const std::vector<Case> cases = {
      {"named_with_and_without_semicolon", U"&amp;&amp&AMP;", U"&&&"},
      {"longest_legacy_prefix", U"&notit; &ampx", U"\u00acit; &x"},
      {"two_code_points", U"&NotEqualTilde;", U"\u2242\u0338"},
      {"unknown_name_kept", U"&zzz; &", U"&zzz; &"},
      {"names_end_at_these", U"&amp\t&amp<&lt#", U"&\t&<<#"},
      {"at_most_32_name_characters", U"&" + std::u32string(40, U'a'),
       U"&" + std::u32string(40, U'a')},
      {"decimal_and_hex", U"&#65;&#x42&#X43;", U"ABC"},
      {"replaced_numbers", U"&#0;&#128;&#x81;&#13;", U"\ufffd\u20ac\u0081\r"},
      {"surrogates_and_beyond", U"&#xD800;&#1114112;&#x" + std::u32string(30, U'F') + U";",
       U"\ufffd\ufffd\ufffd"},
      {"dropped_code_points", U"a&#x1;&#xFFFF;&#11;b", U"ab"},
      {"not_a_number", U"&#;&#x;&#xg", U"&#;&#x;&#xg"},
      // numbers longer than Python's int() converts: read all the same
      {"thousands_of_digits", U"&#" + std::u32string(6000, U'1') + U";x", U"\ufffdx"},
      {"thousands_of_leading_zeros", U"&#" + std::u32string(6000, U'0') + U"65", U"A"},
  };
  for (const Case& c : cases) EXPECT_EQ(unescape(c.text), c.expected) << c.name;
  EXPECT_EQ(strip_html(U"<p>&#" + std::u32string(6000, U'9')), U"\ufffd");
}

// The one pass, over characters and over UTF-8, against the steps it fuses: the pattern-based
// block and tag removal, then unescape, then the whitespace collapse. The pieces put characters of
// two, three and four UTF-8 bytes where the pass decides: in block names (the long s, the dotless
// i), in closing tags, in reference names (past 32 characters or not), as whitespace.
TEST(ReadersMarkup, OnePassEqualsTheStepsOverGeneratedMarkup) {
  const std::vector<std::u32string> pieces = {
      U"<script>", U"<SCRIPT a=1>", U"</script>", U"</Script >", U"<style>", U"</STYLE>",
      U"<\u017fcript>", U"</\u017fcript>", U"<SCR\u0130PT>", U"<scr\u0131pt>", U"</scr\u0131pt>",
      U"<b>", U"<", U">", U"<>", U"</", U"x", U" ", U"\n", U"\u00a0", U"\u2003", U"\u0085",
      U"\u3000", U"&lt;", U"&amp", U"&nbsp;", U"&#32;", U"&#x3c;", U"&#x1F600;", U"&notit;", U"&",
      U"#", U";", U"\u00e9", U"\u20ac", U"\U0001F600", U"&" + std::u32string(20, U'\u00e9') + U"amp;",
      U"&" + std::u32string(31, U'a') + U"\u00e9;", U"&" + std::u32string(40, U'a')};
  std::mt19937 random(17);
  for (int round = 0; round < 20000; ++round) {
    std::u32string html;
    const int n = static_cast<int>(random() % 24);
    for (int i = 0; i < n; ++i) html += pieces[random() % pieces.size()];
    const std::u32string steps = collapse_whitespace(unescape(drop_markup(html)));
    const std::string utf8 = vesk::text::to_utf8(html);
    EXPECT_EQ(strip_html(html), steps) << utf8;
    EXPECT_EQ(strip_html_utf8(utf8), vesk::text::to_utf8(steps)) << utf8;
  }
}
