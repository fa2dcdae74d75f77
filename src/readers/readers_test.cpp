// Tests of the readers' spine: tables, dispatch rule and the plain-text read with its fallbacks,
// against what Python's strict decoder and text mode give for the same bytes.
#include "src/readers/readers.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>

#include <unistd.h>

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

TEST(ReadersRoute, ReaderThenMarkupThenTextThenUnsupported) {
  EXPECT_EQ(route(".csv", true, true), Route::kReader);
  EXPECT_EQ(route(".html", false, true), Route::kHtml);
  EXPECT_EQ(route(".htm", false, false), Route::kHtml);
  EXPECT_EQ(route(".txt", false, true), Route::kText);
  EXPECT_EQ(route(".ppt", false, false), Route::kUnsupported);
  EXPECT_EQ(route("", false, false), Route::kUnsupported);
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
  TextFile utf = read_text_file(write("u.txt", "\xEF\xBB\xBFl1\r\nl2"));
  EXPECT_EQ(utf.status, TextStatus::kUtf8);
  EXPECT_EQ(utf.text, "\xEF\xBB\xBFl1\nl2");
  TextFile latin = read_text_file(write("l.txt", "\x93q\r"));
  EXPECT_EQ(latin.status, TextStatus::kLatin1);
  EXPECT_EQ(latin.text, "\xC2\x93q\n");
  EXPECT_EQ(read_text_file(write("e.txt", "")).status, TextStatus::kUtf8);
  EXPECT_EQ(read_text_file((dir / "missing.txt").string()).status, TextStatus::kReadError);
  EXPECT_EQ(read_text_file((dir / "folder.txt").string()).status, TextStatus::kReadError);
  EXPECT_EQ(read_text_file(std::string("u.txt\0x", 7)).status, TextStatus::kReadError);
  EXPECT_EQ(read_text_file("").status, TextStatus::kReadError);
  fs::remove_all(dir);
}

TEST(ReadersMarkup, ScriptStyleBlocksTagsAndWhitespace) {
  EXPECT_EQ(drop_markup(U"<SCRIPT a=1>x</script>y"), U"y");
  EXPECT_EQ(drop_markup(U"<style>a</style>b<style>c</STYLE>"), U"b");
  EXPECT_EQ(drop_markup(U"<script>x"), U" x");  // no closing tag: not a block, only the tag goes
  EXPECT_EQ(drop_markup(U"<script>a</style>b</script>c"), U"c");
  EXPECT_EQ(drop_markup(U"a<br\n/>b"), U"a b");
  EXPECT_EQ(drop_markup(U"&lt;b&gt;"), U"&lt;b&gt;");
  EXPECT_EQ(collapse_whitespace(U" \t\na\u00a0\u2003 b\u3000"), U"a b");
  EXPECT_EQ(collapse_whitespace(U"\u200b"), U"\u200b");  // not whitespace in Python
}
