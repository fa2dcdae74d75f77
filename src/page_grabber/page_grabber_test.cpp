// Tests of web intake's pure logic: URL path rules as os.path.splitext and basename give them,
// page kinds, href prefixes and the crawl's queue, visited set and limits.
#include "src/page_grabber/page_grabber.h"

#include <gtest/gtest.h>

#include <climits>

using namespace vesk::page_grabber;

TEST(PageGrabberPaths, ExtensionAndBasenameFollowPosixpath) {
  struct Case {
    const char* path;
    const char* ext;
    const char* base;
  };
  const Case cases[] = {
      {"/docs/Report.PDF", ".PDF", "Report.PDF"},
      {"/release-2.1/page", "", "page"},
      {"/a/.profile", "", ".profile"},
      {"/a/..x", "", "..x"},
      {"/a/.x.y", ".y", ".x.y"},
      {"/a/b.", ".", "b."},
      {"/a/b.tar.gz", ".gz", "b.tar.gz"},
      {"/dir/", "", ""},
      {"", "", ""},
      {"name.txt", ".txt", "name.txt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_extension(c.path), c.ext) << c.path;
    EXPECT_EQ(path_basename(c.path), c.base) << c.path;
  }
}

TEST(PageGrabberPaths, TemporaryFileSuffixIsPlainOrAbsent) {
  EXPECT_EQ(temp_suffix("", "application/pdf"), ".pdf");
  EXPECT_EQ(temp_suffix("", "text/html"), ".txt");
  EXPECT_EQ(temp_suffix("", ""), ".txt");
  EXPECT_EQ(temp_suffix(".PDF", "text/html"), ".PDF");
  EXPECT_EQ(temp_suffix(".php", ""), ".php");
  EXPECT_EQ(temp_suffix(".", ""), "");
  EXPECT_EQ(temp_suffix(".a%2F..", ""), "");
  EXPECT_EQ(temp_suffix(".t x", ""), "");
  EXPECT_EQ(temp_suffix(".\xC3\xA9", ""), "");
  EXPECT_EQ(temp_suffix("." + std::string(kMaxSuffixChars, 'a'), ""),
            "." + std::string(kMaxSuffixChars, 'a'));
  EXPECT_EQ(temp_suffix("." + std::string(kMaxSuffixChars + 1, 'a'), ""), "");
}

TEST(PageGrabberPages, KindsAndSkippedHrefs) {
  EXPECT_EQ(page_kind(U""), PageKind::kWeb);
  EXPECT_EQ(page_kind(U"text/html; charset=utf-8"), PageKind::kWeb);
  EXPECT_EQ(page_kind(U"application/xhtml+xml"), PageKind::kWeb);
  EXPECT_EQ(page_kind(U"text/plain"), PageKind::kText);
  EXPECT_EQ(page_kind(U"application/pdf"), PageKind::kOther);
  EXPECT_TRUE(is_skipped_href(U"#top"));
  EXPECT_TRUE(is_skipped_href(U"mailto:a@b"));
  EXPECT_FALSE(is_skipped_href(U"MAILTO:a@b"));  // plain, case-sensitive prefixes
  EXPECT_FALSE(is_skipped_href(U" javascript:x"));
  EXPECT_TRUE(is_web_scheme("https"));
  EXPECT_FALSE(is_web_scheme("ftp"));
  LinkSet links;
  for (auto u : {U"http://h/b", U"http://h/B", U"http://h/a", U"http://h/b"}) links.add(u);
  EXPECT_EQ(links.sorted(), (std::vector<std::u32string>{U"http://h/B", U"http://h/a", U"http://h/b"}));
}

TEST(PageGrabberCrawl, LimitsAreClamped) {
  struct Case {
    long long depth, pages;
    long want_depth, want_pages;
  };
  const Case cases[] = {{-1, 0, 0, 1}, {9, 100000, 3, 5000}, {2, 7, 2, 7}, {LLONG_MIN, LLONG_MAX, 0, 5000}};
  for (const auto& c : cases) {
    CrawlLimits l = clamp_limits(c.depth, c.pages);
    EXPECT_EQ(l.max_depth, c.want_depth);
    EXPECT_EQ(l.max_pages, c.want_pages);
  }
}

TEST(PageGrabberCrawl, FrontierVisitsOnceInQueueOrderWithinBudget) {
  CrawlFrontier f("http://h/", clamp_limits(2, 3));
  EXPECT_TRUE(f.reports_progress(0));
  auto first = f.next(0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->url, "http://h/");
  EXPECT_EQ(first->depth, 0);
  EXPECT_EQ(f.progress_line(0, first->url), "  Fetching page 1/3: http://h/");
  f.mark_visited("http://h/final");
  EXPECT_TRUE(f.wants_links(0, 1));
  f.enqueue_links({"http://h/a", "http://h/", "http://h/final", "http://h/b", "http://h/a"}, 0);
  auto a = f.next(1);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->url, "http://h/a");
  EXPECT_EQ(a->depth, 1);
  EXPECT_FALSE(f.wants_links(2, 1));  // no links below the depth limit
  EXPECT_FALSE(f.wants_links(1, 3));  // nor once the budget is reached
  auto b = f.next(1);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->url, "http://h/b");
  EXPECT_FALSE(f.next(1));  // the second http://h/a was dropped as visited
  f.enqueue_links({"http://h/c"}, 1);
  EXPECT_FALSE(f.next(3));  // budget reached: the queue is abandoned

  CrawlFrontier single("http://h/", clamp_limits(0, 500));
  EXPECT_FALSE(single.reports_progress(0));
  EXPECT_TRUE(single.reports_progress(1));
}

TEST(PageGrabberCharset, HeaderAndMetaAsPythonReFindsThem) {
  EXPECT_EQ(header_charset(U"text/html; CHARSET=\"ISO-8859-1\""), U"ISO-8859-1");
  EXPECT_EQ(header_charset(U"text/html; charset=\"\""), U"");
  EXPECT_EQ(header_charset(U"text/html;charset=utf-8;x=y"), U"utf-8");
  EXPECT_EQ(header_charset(U"text/html"), std::nullopt);
  EXPECT_EQ(meta_charset("<META content='text/html; Charset=koi8-r'>"), U"koi8-r");
  EXPECT_EQ(meta_charset("<meta charset=\"x\xE9y\">"), U"x\uFFFDy");
  EXPECT_EQ(meta_charset("<meta\ncharset=a>"), U"a");  // [^>]+ crosses lines
  EXPECT_EQ(meta_charset("<meta>charset=a"), std::nullopt);
  EXPECT_EQ(meta_charset(std::string(4091, ' ') + "<meta charset=a>"), std::nullopt);
  EXPECT_EQ(meta_charset(std::string(4070, ' ') + "<meta charset=abc>"), U"abc");
}

TEST(PageGrabberText, TidyMergesBlanksAndNewlineRuns) {
  EXPECT_EQ(tidy_text(U"\n\n a \t\t b\n\n\n\nc \u00a0 \n"), U"a b\n\nc");
  EXPECT_EQ(tidy_text(U"a \u00a0 \u00a0b"), U"a \u00a0 \u00a0b");  // no-break spaces stay
  EXPECT_EQ(tidy_text(U"a\n\n \n\nb"), U"a\n\n \n\nb");  // a blank line keeps the runs apart
  EXPECT_EQ(tidy_text(U"\r\n\r\n\r\nx"), U"x");
  EXPECT_EQ(tidy_text(U""), U"");
}
