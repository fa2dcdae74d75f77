// Tests of web intake's logic: URL path rules as os.path.splitext and basename give them, page
// kinds, href prefixes, the tokenizer event rules over fake event streams, the same-host link
// filter over a fake URL parser, the crawl over a fake site (failing fetches, redirects, pages
// without text), the request deadline over a socket pair, and the fetch and connection flows
// under it over fake transfers and connectors, and the steps the binding hands over: argument
// fitting, the redirect rule, parsing, decoding and closing a response over fakes.
#include "src/page_grabber/page_grabber.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <map>
#include <set>

#include "core/text.h"

using namespace vesk::page_grabber;

// Each case follows os.path.splitext on POSIX: "..x" has only leading dots before its last
// segment's text, so there is no extension. ".x.y" gives ".y" because its final dot is not a
// leading one. "b." gives "." since a trailing dot still counts. "/dir/" and "" give an empty
// basename and no extension.
TEST(PageGrabberPaths, ExtensionAndBasenameFollowPosixpath) {
  struct Case {
    const char* path;
    const char* ext;
    const char* base;
  };
  // Paths are given as they come from the URL splitter, so no leading "/" ("name.txt") is handled
  // like any other segment.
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

// With no URL extension the Content-Type decides, and only "pdf" in it gives ".pdf". A plain
// extension is kept in its own letter case (".PDF") even when no reader knows it (".php").
// Anything with another character, a non-ASCII byte or more than kMaxSuffixChars characters gives
// "".
TEST(PageGrabberPaths, TemporaryFileSuffixIsPlainOrAbsent) {
  EXPECT_EQ(temp_suffix("", "application/pdf"), ".pdf");
  EXPECT_EQ(temp_suffix("", "text/html"), ".txt");
  EXPECT_EQ(temp_suffix("", ""), ".txt");
  EXPECT_EQ(temp_suffix(".PDF", "text/html"), ".PDF");
  EXPECT_EQ(temp_suffix(".php", ""), ".php");
  // A dot with no letters or digits after it is not plain: the suffix needs at least one
  // character.
  EXPECT_EQ(temp_suffix(".", ""), "");
  EXPECT_EQ(temp_suffix(".a%2F..", ""), "");
  EXPECT_EQ(temp_suffix(".t x", ""), "");
  EXPECT_EQ(temp_suffix(".\xC3\xA9", ""), "");
  // Exactly kMaxSuffixChars letters after the dot is still plain; one more (the next case) gives
  // no suffix.
  EXPECT_EQ(temp_suffix("." + std::string(kMaxSuffixChars, 'a'), ""),
            "." + std::string(kMaxSuffixChars, 'a'));
  EXPECT_EQ(temp_suffix("." + std::string(kMaxSuffixChars + 1, 'a'), ""), "");
}

// page_kind expects an already lower-cased type, so every value here is lower case. An absent type
// ("") is treated as a web page, and "xhtml" counts because it contains "html".
TEST(PageGrabberPages, KindsAndSkippedHrefs) {
  EXPECT_EQ(page_kind(U""), PageKind::kWeb);
  EXPECT_EQ(page_kind(U"text/html; charset=utf-8"), PageKind::kWeb);
  EXPECT_EQ(page_kind(U"application/xhtml+xml"), PageKind::kWeb);
  EXPECT_EQ(page_kind(U"text/plain"), PageKind::kText);
  EXPECT_EQ(page_kind(U"application/pdf"), PageKind::kOther);
  EXPECT_TRUE(is_skipped_href(U"#top"));
  EXPECT_TRUE(is_skipped_href(U"mailto:a@b"));
  EXPECT_FALSE(is_skipped_href(U"MAILTO:a@b"));  // plain, case-sensitive prefixes
  // A leading blank defeats the prefix test, so this href is not skipped here.
  EXPECT_FALSE(is_skipped_href(U" javascript:x"));
  EXPECT_TRUE(is_web_scheme("https"));
  EXPECT_FALSE(is_web_scheme("ftp"));
  LinkSet links;
  for (auto u : {U"http://h/b", U"http://h/B", U"http://h/a", U"http://h/b"}) links.add(u);
  EXPECT_EQ(links.sorted(), (std::vector<std::u32string>{U"http://h/B", U"http://h/a", U"http://h/b"}));
}

// clamp_limits takes long long, so even LLONG_MIN and LLONG_MAX land on the bounds without
// overflow. Depth -1 becomes 0, a page count of 0 becomes 1, and 9 and 100000 become 3 and 5000.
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

// Limits (2, 3): max_pages 3 is the denominator in the progress line. Depth 2 means pages at depth
// 2 are fetched but give no links.
TEST(PageGrabberCrawl, FrontierVisitsOnceInQueueOrderWithinBudget) {
  CrawlFrontier f("http://h/", clamp_limits(2, 3));
  EXPECT_TRUE(f.reports_progress(0));
  auto first = f.next(0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->url, "http://h/");
  EXPECT_EQ(first->depth, 0);
  EXPECT_EQ(f.progress_line(0, first->url), "  Fetching page 1/3: http://h/");
  // The start page's final URL after a redirect is marked so that a link to it is not queued.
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

  // With max_depth 0 only the first report is silent. Once one record exists (collected 1),
  // progress is printed again.
  CrawlFrontier single("http://h/", clamp_limits(0, 500));
  EXPECT_FALSE(single.reports_progress(0));
  EXPECT_TRUE(single.reports_progress(1));
}

TEST(PageGrabberCharset, HeaderAndMetaAsPythonReFindsThem) {
  EXPECT_EQ(header_charset(U"text/html; CHARSET=\"ISO-8859-1\""), U"ISO-8859-1");
  // An empty quoted charset is an empty string, not nullopt, so the caller sees that a charset was
  // named.
  EXPECT_EQ(header_charset(U"text/html; charset=\"\""), U"");
  // The parameter's value ends at the next ";", leaving "x=y" out.
  EXPECT_EQ(header_charset(U"text/html;charset=utf-8;x=y"), U"utf-8");
  EXPECT_EQ(header_charset(U"text/html"), std::nullopt);
  EXPECT_EQ(meta_charset("<META content='text/html; Charset=koi8-r'>"), U"koi8-r");
  // The byte 0xE9 is not ASCII, so it becomes U+FFFD in the name while the other letters stay.
  EXPECT_EQ(meta_charset("<meta charset=\"x\xE9y\">"), U"x\uFFFDy");
  EXPECT_EQ(meta_charset("<meta\ncharset=a>"), U"a");  // [^>]+ crosses lines
  // "charset=" must be inside the meta tag's brackets: here the tag closes before it.
  EXPECT_EQ(meta_charset("<meta>charset=a"), std::nullopt);
  // 4091 blanks leave only "<meta" (5 bytes) inside the first 4096, so the tag is cut before its
  // charset.
  EXPECT_EQ(meta_charset(std::string(4091, ' ') + "<meta charset=a>"), std::nullopt);
  // 4070 blanks plus the 18-byte tag end at byte 4088, inside the scanned head.
  EXPECT_EQ(meta_charset(std::string(4070, ' ') + "<meta charset=abc>"), U"abc");
}

// body_read checks that the head is fetched lazily: only once the header has named no charset.
TEST(PageGrabberCharset, EncodingTriesHeaderThenMetaThenUtf8) {
  struct Case {
    const char* name;
    std::optional<std::u32string> content_type;
    const char* body;
    std::u32string encoding;
    bool body_read;  // the head is asked for only when the header names no charset
  };
  const Case cases[] = {
      {"header", U"text/html; charset=latin-1", "<meta charset=koi8-r>", U"latin-1", false},
      {"header without charset", U"text/html", "<meta charset=koi8-r>", U"koi8-r", true},
      {"no header", std::nullopt, "<meta charset=koi8-r>", U"koi8-r", true},
      {"neither", U"text/html", "<p>plain</p>", U"utf-8", true},
  };
  for (const Case& c : cases) {
    bool read = false;
    std::optional<std::u32string_view> ct;
    if (c.content_type) ct = *c.content_type;
    // The lambda marks the head as asked for and hands back the case's body bytes.
    EXPECT_EQ(page_encoding(ct, [&] {
                read = true;
                return std::string(c.body);
              }),
              c.encoding)
        << c.name;
    EXPECT_EQ(read, c.body_read) << c.name;
  }
}

TEST(PageGrabberText, TidyMergesBlanksAndNewlineRuns) {
  EXPECT_EQ(tidy_text(U"\n\n a \t\t b\n\n\n\nc \u00a0 \n"), U"a b\n\nc");
  EXPECT_EQ(tidy_text(U"a \u00a0 \u00a0b"), U"a \u00a0 \u00a0b");  // no-break spaces stay
  // The blank between the newline pairs breaks the run, so neither pair reaches three and both
  // stay.
  EXPECT_EQ(tidy_text(U"a\n\n \n\nb"), U"a\n\n \n\nb");  // a blank line keeps the runs apart
  // Carriage returns are whitespace too, so the whole leading "\r\n\r\n\r\n" is stripped.
  EXPECT_EQ(tidy_text(U"\r\n\r\n\r\nx"), U"x");
  EXPECT_EQ(tidy_text(U""), U"");
  // The 3- and 4-newline runs each become two, with the blank line between them kept. The trailing
  // U+2003 (UTF-8 E2 80 83) is stripped like ASCII whitespace.
  EXPECT_EQ(tidy_text(std::string_view("\n a\t\t\xc2\xa0b\n\n\n \n\n\n\nc\xe2\x80\x83")),
            "a \xc2\xa0b\n\n \n\nc");  // UTF-8 alike, an em space stripped at the end
}

// ---- tokenizer event rules, driven by a fake event stream ----

namespace {

// Lookups are exact and lower case, so the upper-case tags in the cases below show that text_tag
// lower-cases names before asking. "td" and "span" are in neither set.
struct SetTables final : TagTables {
  std::set<std::u32string> skip{U"script", U"style", U"nav", U"footer", U"header", U"noscript"};
  std::set<std::u32string> block{U"p", U"br", U"div", U"li", U"tr"};
  bool is_skip_tag(std::u32string_view t) override { return skip.count(std::u32string(t)) > 0; }
  bool is_block_tag(std::u32string_view t) override { return block.count(std::u32string(t)) > 0; }
};

// The extractor's fields as plain members; `data` is the run the next text_data call hands over.
struct MemoryFields final : TextFields {
  std::u32string parts, title, data;
  long long depth = 0;
  bool title_on = false;
  long long skip_depth() override { return depth; }
  void set_skip_depth(long long d) override { depth = d; }
  bool in_title() override { return title_on; }
  void set_in_title(bool on) override { title_on = on; }
  void add_line_break() override { parts += U'\n'; }
  // also_title comes from text_data, which passes whether title mode is on.
  void add_data(bool also_title) override {
    if (also_title) title += data;
    parts += data;
  }
};

// One tokenizer event: '<' start tag, '>' end tag, '.' text.
struct Event {
  char kind;
  std::u32string value;
};

// depth seeds the skip depth so that the clamping at both extremes can be driven from outside.
MemoryFields replay(const std::vector<Event>& events, long long depth = 0) {
  SetTables tables;
  MemoryFields f;
  f.depth = depth;
  for (const auto& e : events) {
    if (e.kind == '.') {
      f.data = e.value;
      text_data(f);
    } else {
      text_tag(e.value, e.kind == '<', tables, f);
    }
  }
  return f;
}

}  // namespace

// Blocks break at both start and end: p gives "\n" before "One" and "\n" after, then P gives one
// more, hence "\nOne\n\nTwo". For the skip nesting, nav nav makes depth 2, so "a" and "b" are
// dropped and only "c" survives after both ends.
TEST(PageGrabberEvents, TextRulesOverEventStreams) {
  struct Case {
    const char* name;
    std::vector<Event> events;
    std::u32string parts, title;
    long long depth;
  };
  // In title_inside_skip_sets_mode_only, "s" is dropped from both parts and title while depth is
  // 1. Title mode stays on after </script>, so "t" reaches both.
  const Case cases[] = {
      {"paragraphs", {{'<', U"p"}, {'.', U"One"}, {'>', U"p"}, {'<', U"P"}, {'.', U"Two"}},
       U"\nOne\n\nTwo", U"", 0},
      {"title_in_text_and_title",
       {{'<', U"title"}, {'.', U"T"}, {'.', U"i"}, {'>', U"TITLE"}, {'.', U"x"}}, U"Tix", U"Ti", 0},
      {"skips_nest_by_count",
       {{'<', U"nav"}, {'<', U"nav"}, {'.', U"a"}, {'>', U"nav"}, {'.', U"b"}, {'>', U"nav"},
        {'.', U"c"}},
       U"c", U"", 0},
      {"stray_skip_end_changes_nothing", {{'>', U"script"}, {'.', U"a"}}, U"a", U"", 0},
      {"blocks_inside_skips_still_break", {{'<', U"nav"}, {'<', U"li"}, {'.', U"x"}, {'>', U"li"}},
       U"\n\n", U"", 1},
      {"title_inside_skip_sets_mode_only",
       {{'<', U"script"}, {'<', U"title"}, {'.', U"s"}, {'>', U"script"}, {'.', U"t"}}, U"t", U"t",
       0},
      {"inline_and_cells_add_nothing", {{'<', U"span"}, {'.', U"a"}, {'<', U"td"}, {'.', U"b"}},
       U"ab", U"", 0},
  };
  for (const auto& c : cases) {
    MemoryFields f = replay(c.events);
    EXPECT_EQ(f.parts, c.parts) << c.name;
    EXPECT_EQ(f.title, c.title) << c.name;
    EXPECT_EQ(f.depth, c.depth) << c.name;
  }
  // A depth set from outside never overflows and never goes below 0.
  EXPECT_EQ(replay({{'<', U"nav"}}, LLONG_MAX).depth, LLONG_MAX);
  // An end tag at a negative depth brings it to 0, not -6.
  EXPECT_EQ(replay({{'>', U"nav"}}, -5).depth, 0);
}

// strip_page must agree in both widths. In the first case the title is stripped but keeps its
// inner double blank. The text joins " My  Page " with the p breaks, and tidy_text collapses the
// blanks to "My Page " before "\n".
TEST(PageGrabberText, KernelAppliesTheExtractorRules) {
  const TagNames tags{{"script", "style", "nav", "footer", "header", "noscript"},
                      {"p", "br", "div", "li", "tr", "section"}};
  struct Case {
    std::string html;
    std::optional<std::pair<std::string, std::string>> want;
  } cases[] = {
      {"<title> My  Page </title><p>One</p><p>Two</p>", {{"My  Page", "My Page \nOne\n\nTwo"}}},
      {"<nav><p>N</p><nav>a</nav>b</nav>c</nav>d<br/>e", {{"", "cd\n\ne"}}},
      {"<header><title>t</title></header>x", {{"", "x"}}},  // title mode set, text dropped
      {"<script>a<p>b</script><style>s</style>&amp;", {{"", "&"}}},
      {"<title>a</title><svg><title>b</title></svg>", {{"ab", "ab"}}},
      {"<p>a</p><p", std::nullopt},  // declined: html.parser's own recovery is needed
  };
  for (const Case& c : cases) {
    auto narrow = strip_page(std::string_view(c.html), tags);
    auto wide = strip_page(std::u32string_view(vesk::text::from_utf8(c.html)), tags);
    ASSERT_EQ(narrow.has_value(), c.want.has_value()) << c.html;
    ASSERT_EQ(wide.has_value(), c.want.has_value()) << c.html;
    if (!c.want) continue;
    EXPECT_EQ(narrow->title, c.want->first) << c.html;
    EXPECT_EQ(narrow->text, c.want->second) << c.html;
    EXPECT_EQ(vesk::text::to_utf8(wide->title), c.want->first) << c.html;
    EXPECT_EQ(vesk::text::to_utf8(wide->text), c.want->second) << c.html;
  }
}

// The tag "A" matches in any letter case, and attribute names do too ("HREF" at index 1 is kept).
// An href with no value (index 3) is skipped. Tags that merely begin with "a" or also carry hrefs
// give nothing.
TEST(PageGrabberEvents, AnchorsGiveEveryNonEmptyHref) {
  struct Attrs final : AnchorAttrs {
    std::vector<std::pair<std::u32string, bool>> items;
    std::vector<size_t> kept;
    size_t size() override { return items.size(); }
    std::u32string name(size_t i) override { return items[i].first; }
    bool has_value(size_t i) override { return items[i].second; }
    void add_link(size_t i) override { kept.push_back(i); }
  };
  Attrs a;
  a.items = {{U"href", true}, {U"HREF", true}, {U"class", true}, {U"href", false}};
  link_start_tag(U"A", a);
  EXPECT_EQ(a.kept, (std::vector<size_t>{0, 1}));
  Attrs other;
  other.items = {{U"href", true}};
  for (auto tag : {U"link", U"area", U"base", U"abbr"}) link_start_tag(tag, other);
  EXPECT_TRUE(other.kept.empty());
}

// ---- same-host links over a fake URL parser ----

namespace {

// Enough of urllib.parse for these cases: "scheme://netloc/path?query#fragment", hrefs that are
// absolute, start with "/", or are rejected when they hold '['.
struct TinyUrls final : UrlParser {
  // The network location runs from just after "//" to the first "/", "?" or "#", or to the end.
  static std::u32string netloc_of(std::u32string_view url) {
    size_t start = url.find(U"//");
    if (start == std::u32string_view::npos) return U"";
    start += 2;
    size_t end = url.find_first_of(U"/?#", start);
    return std::u32string(url.substr(start, end == std::u32string_view::npos ? url.npos : end - start));
  }
  std::u32string netloc(std::u32string_view url) override { return netloc_of(url); }
  std::optional<ResolvedUrl> resolve(std::u32string_view base, std::u32string_view href) override {
    if (href.find(U'[') != std::u32string_view::npos) return std::nullopt;
    std::u32string url(href);
    // A root-relative href takes the base's scheme and network location: everything before the
    // first "/" after "//".
    if (href.starts_with(U"/")) url = std::u32string(base.substr(0, base.find(U'/', base.find(U"//") + 2))) + url;
    size_t colon = url.find(U':');
    // The scheme is lower-cased as urllib.parse does, so "HTTP:" links still count as web ones.
    std::u32string scheme = colon == url.npos ? U"" : vesk::text::lower(url.substr(0, colon));
    std::u32string clean = url.substr(0, url.find(U'#'));
    return ResolvedUrl{scheme, netloc_of(url), clean};
  }
};

}  // namespace

TEST(PageGrabberLinks, SameHostDistinctSortedWithoutFragments) {
  TinyUrls urls;
  std::vector<std::u32string> hrefs{
      U"/b#x",         U"http://H.test/b", U"/B",          U"mailto:a@b",    U"#top",
      U"http://[::1",  U"ftp://h.test/f",  U"http://h.test:81/p", U"http://other/x", U"/b"};
  EXPECT_EQ(same_host_links(U"http://h.test/", hrefs, urls),
            (std::vector<std::u32string>{U"http://H.test/b", U"http://h.test/B", U"http://h.test/b"}));
  EXPECT_TRUE(same_host_links(U"http://h.test/", {}, urls).empty());
}

// ---- the crawl over a fake site ----

namespace {

// Fake host values carry a string: a final URL in a response handle, or a text in a PageText.
struct FakeText final : HostValue {
  std::string text;
  explicit FakeText(std::string t) : text(std::move(t)) {}
};

// One page of the fake site.
struct FakePage {
  std::string body;          // text the fake readers return (strip_html's text, a document's text)
  std::string content_type;  // "" for none
  std::vector<std::string> links;
  std::string title;
  std::string redirect;      // the final URL when not empty
};

// Pages are keyed by URL; a page with a redirect stands for a hop whose content comes from its
// target's entry.
class FakeSite final : public Site {
 public:
  std::map<std::string, FakePage> pages;  // a URL missing here fails to fetch
  std::vector<std::string> fetched, lines;

  // Every call is logged in `fetched` before the lookup, failures included, so tests can count
  // fetches.
  std::variant<Response, FetchFailure> fetch(const std::string& url) override {
    fetched.push_back(url);
    auto it = pages.find(url);
    if (it == pages.end())
      return FetchFailure{"HTTP Error 404: Not Found", std::make_shared<FakeText>("404")};
    std::string final_url = it->second.redirect.empty() ? url : it->second.redirect;
    // After a redirect the Content-Type is the final page's, and the handle carries the final URL,
    // so the readers below read the target's entry.
    const FakePage& page = it->second.redirect.empty() ? it->second : pages.at(final_url);
    Response r;
    r.final_url = final_url;
    r.content_type = std::u32string(page.content_type.begin(), page.content_type.end());
    r.handle = std::make_shared<FakeText>(final_url);
    return r;
  }
  // Any extension other than ".html" counts as a document here.
  bool is_file_url(const std::string& url) override {
    return !path_extension(path(url)).empty() && path_extension(path(url)) != ".html";
  }
  PageText read_document(const Response& r) override { return text_of(page(r).body); }
  PageText strip_html(const Response& r) override {
    PageText t = text_of(page(r).body);
    t.title = page(r).title;
    return t;
  }
  PageText decode_text(const Response& r) override { return text_of(page(r).body); }
  std::vector<std::string> extract_links(const Response& r) override { return page(r).links; }
  // The network location runs up to the next "/"; URLs in these tests always have one after the
  // host.
  std::string netloc(const std::string& url) override {
    size_t start = url.find("//") + 2;
    return url.substr(start, url.find('/', start) - start);
  }
  std::string path(const std::string& url) override {
    size_t start = url.find('/', url.find("//") + 2);
    return start == std::string::npos ? "" : url.substr(start);
  }
  void progress(const std::string& line) override { lines.push_back(line); }

 private:
  const FakePage& page(const Response& r) {
    return pages.at(static_cast<const FakeText&>(*r.handle).text);
  }
  // blank only checks blanks, newlines and tabs, which is enough for the bodies below.
  static PageText text_of(const std::string& s) {
    PageText t;
    t.empty = s.empty();
    t.blank = s.find_first_not_of(" \n\t") == std::string::npos;
    t.text = std::make_shared<FakeText>(s);
    return t;
  }
};

std::vector<std::string> urls_of(const std::vector<CrawledPage>& pages) {
  std::vector<std::string> out;
  for (const auto& p : pages) out.push_back(p.url);
  return out;
}

const std::string kHtml = "text/html";

}  // namespace

// Limits (2, 500). Traced: "/" queues b, a, doc.pdf, plain and pic at depth 1. b is blank, so it
// gives no record but queues c at depth 2. doc.pdf is a document by its extension despite
// text/html, and is recorded though its text is a blank. "TEXT/plain" is a text page once
// lower-cased. The image is dropped. c's link to d is not followed because depth 2 is the limit.
TEST(PageGrabberCrawl, BreadthFirstWithKindsTitlesAndProgress) {
  FakeSite site;
  site.pages["http://h/"] = {"home", kHtml, {"http://h/b", "http://h/a", "http://h/doc.pdf",
                                             "http://h/plain", "http://h/pic"}, "Home"};
  site.pages["http://h/a"] = {"a", "", {"http://h/c", "http://h/"}, ""};
  site.pages["http://h/b"] = {" ", kHtml, {"http://h/a", "http://h/c"}, "B"};  // blank: no record
  site.pages["http://h/c"] = {"c", kHtml, {"http://h/d"}, "C"};
  site.pages["http://h/doc.pdf"] = {" ", "text/html", {"http://h/x"}, ""};  // a document, whatever its type
  site.pages["http://h/plain"] = {"words", "TEXT/plain", {"http://h/x"}, ""};
  site.pages["http://h/pic"] = {"bytes", "image/png", {}, ""};
  auto pages = crawl("http://h/", clamp_limits(2, 500), site);
  EXPECT_EQ(urls_of(pages), (std::vector<std::string>{"http://h/", "http://h/a", "http://h/doc.pdf",
                                                       "http://h/plain", "http://h/c"}));
  EXPECT_EQ(pages[0].title, "Home");
  EXPECT_EQ(pages[1].title, "http://h/a");         // no title: the URL
  EXPECT_EQ(pages[2].title, "doc.pdf");            // documents: the path's last segment
  EXPECT_EQ(pages[3].title, "http://h/plain");     // text pages: the URL
  EXPECT_EQ(static_cast<const FakeText&>(*pages[2].text).text, " ");  // whitespace documents count
  EXPECT_EQ(site.fetched, (std::vector<std::string>{"http://h/", "http://h/b", "http://h/a",
                                                     "http://h/doc.pdf", "http://h/plain",
                                                     "http://h/pic", "http://h/c"}));
  ASSERT_EQ(site.lines.size(), 7u);
  EXPECT_EQ(site.lines[0], "  Fetching page 1/500: http://h/");
  // lines[1] was also "page 2/500", for the blank b, since collected stays 1 until a record is
  // made.
  EXPECT_EQ(site.lines[2], "  Fetching page 2/500: http://h/a");  // the blank page took no number
}

TEST(PageGrabberCrawl, FetchFailures) {
  // Before the first record a failure ends the crawl, naming the URL and keeping the cause.
  FakeSite site;
  // The start page is blank, so no record exists when "/gone" fails at depth 1.
  site.pages["http://h/"] = {" ", kHtml, {"http://h/gone", "http://h/ok"}, ""};
  site.pages["http://h/ok"] = {"ok", kHtml, {}, ""};
  try {
    crawl("http://h/", clamp_limits(1, 500), site);
    FAIL() << "no error";
  } catch (const CrawlFailed& e) {
    EXPECT_STREQ(e.what(), "Failed to fetch http://h/gone: HTTP Error 404: Not Found");
    EXPECT_EQ(static_cast<const FakeText&>(*e.cause()).text, "404");
  }
  // After it, failures only lose their page, and are not tried again.
  site.pages["http://h/"].body = "home";
  // "/gone" is listed twice; the count of 3 fetches shows a failed URL stays visited and is not
  // tried again.
  site.pages["http://h/"].links = {"http://h/gone", "http://h/ok", "http://h/gone"};
  site.fetched.clear();
  EXPECT_EQ(urls_of(crawl("http://h/", clamp_limits(1, 500), site)),
            (std::vector<std::string>{"http://h/", "http://h/ok"}));
  EXPECT_EQ(site.fetched.size(), 3u);
}

// The start page's final host "h" becomes the start host. "/home" is marked visited as a final
// URL, so its own link to it is never fetched. "/alias" is fetched and, landing on "/home", gives
// a second record there. "far/paper.pdf" is read as a document by its final URL's path, since
// "/paper" itself has no extension.
TEST(PageGrabberCrawl, RedirectsMarkVisitedAndLinksStayOnTheStartHost) {
  FakeSite site;
  site.pages["http://start/"] = {"", "", {}, "", "http://h/home"};  // the start page's host counts
  site.pages["http://h/home"] = {"home", kHtml,
                                 {"http://h/alias", "http://h/home", "http://h/jump",
                                  "http://h/paper"}, ""};
  site.pages["http://h/alias"] = {"", "", {}, "", "http://h/home"};
  site.pages["http://h/jump"] = {"", "", {}, "", "http://far/away"};
  site.pages["http://far/away"] = {"away", kHtml, {"http://far/deep", "http://h/more"}, "Away"};
  site.pages["http://far/deep"] = {"deep", kHtml, {}, ""};
  site.pages["http://h/more"] = {"more", kHtml, {}, ""};
  site.pages["http://h/paper"] = {"", "", {}, "", "http://far/paper.pdf"};
  site.pages["http://far/paper.pdf"] = {"words", "application/pdf", {}, ""};
  auto pages = crawl("http://start/", clamp_limits(3, 500), site);
  // /alias fetched and recorded under its final URL; /home never fetched as a link; the pages a
  // redirect took far away are recorded under their final URLs, and of their links only the one
  // back to the start host is followed.
  EXPECT_EQ(urls_of(pages), (std::vector<std::string>{"http://h/home", "http://h/home", "http://far/away",
                                                       "http://far/paper.pdf", "http://h/more"}));
  EXPECT_EQ(pages[2].title, "Away");
  EXPECT_EQ(pages[3].title, "paper.pdf");
  EXPECT_EQ(site.fetched, (std::vector<std::string>{"http://start/", "http://h/alias", "http://h/jump",
                                                     "http://h/paper", "http://h/more"}));
}

// Three link levels of ten below the start make 1 + 10 + 100 + 1000 = 1111 pages.
TEST(PageGrabberCrawl, FetchesAreBoundedWhenPagesHaveNoText) {
  // Every page is blank and links to ten new ones: without a fetch budget a crawl for one record
  // would fetch all 1,111 pages of three levels.
  FakeSite site;
  std::vector<std::string> level{"http://h/"};
  for (int depth = 0; depth <= 3; ++depth) {
    std::vector<std::string> next;
    for (const auto& url : level) {
      FakePage& p = site.pages[url];
      p.content_type = kHtml;
      // depth < 3 leaves the last level without links, so the site is finite.
      for (int i = 0; i < 10 && depth < 3; ++i) p.links.push_back(url + std::to_string(i) + "/");
      next.insert(next.end(), p.links.begin(), p.links.end());
    }
    level = next;
  }
  // The fetch budgets are 4 * 1 + 16 = 20 and 4 * 7 + 16 = 44. The crawl spends each exactly and
  // makes no record.
  for (long pages : {1L, 7L}) {
    site.fetched.clear();
    CrawlLimits limits = clamp_limits(3, pages);
    EXPECT_TRUE(crawl("http://h/", limits, site).empty());
    EXPECT_EQ(static_cast<long>(site.fetched.size()), limits.max_fetches);
    EXPECT_LT(limits.max_fetches, 100);
  }
}

// ---- the request deadline ----

namespace {

// A connected pair of sockets: the deadline watches one end, the test reads from it.
struct SocketPair {
  // fd[0] is the end handed to the deadline; the destructor closes both, after any deadline using
  // them is gone.
  int fd[2];
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
  ~SocketPair() {
    ::close(fd[0]);
    ::close(fd[1]);
  }
  // True when a read on fd[0] sees the end of the stream within the wait.
  bool shut_within(int ms) {
    // A shut-down peer makes the socket readable, so poll returns and recv then reads 0 bytes,
    // meaning end of stream. MSG_DONTWAIT keeps a readable-but-empty socket from blocking.
    pollfd p{fd[0], POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return false;
    char c;
    return ::recv(fd[0], &c, 1, MSG_DONTWAIT) == 0;
  }
};

}  // namespace

// The first deadline of 50 ms is left to expire; its destructor then joins the watcher.
TEST(PageGrabberDeadline, ShutsWatchedSocketsAtExpiryOnly) {
  {
    SocketPair s;
    RequestDeadline d(std::chrono::milliseconds(50));
    d.watch(s.fd[0]);
    EXPECT_TRUE(s.shut_within(5000));  // generous: a hang guard, not a timing
    EXPECT_TRUE(d.expired());
    EXPECT_EQ(d.remaining_seconds(), 0.0);
    EXPECT_EQ(d.connect_timeout(5.0), std::nullopt);
    SocketPair late;
    // shut_within(0) polls without waiting, so the shutdown must happen inside watch itself.
    d.watch(late.fd[0]);  // handed over after expiry: shut at once
    EXPECT_TRUE(late.shut_within(0));
  }
  // This pair outlives the deadline, so the test can show that destroying an unexpired deadline
  // leaves the socket working.
  SocketPair s;
  {
    RequestDeadline d(std::chrono::hours(1));
    d.watch(s.fd[0]);
    EXPECT_FALSE(d.expired());
    EXPECT_GT(d.remaining_seconds(), 0.0);
    // 2.5 s is shorter than the hour left, so it is kept.
    EXPECT_EQ(d.connect_timeout(2.5), 2.5);
    EXPECT_GT(d.connect_timeout(std::nullopt).value_or(0), 3000.0);  // no value of its own: what is left
    // A requested 1e9 s is cut to what is left, at most 3600 s.
    EXPECT_LE(d.connect_timeout(1e9).value_or(1e9), 3600.0);
  }  // finished in time: the socket stays usable
  ASSERT_EQ(::send(s.fd[1], "x", 1, 0), 1);
  char c = 0;
  EXPECT_EQ(::recv(s.fd[0], &c, 1, 0), 1);
  EXPECT_EQ(c, 'x');
}

// ---- fetches and connections under the deadline ----

TEST(PageGrabberDeadline, OnlyPositiveFiniteTimeOutsGetOne) {
  // Zero, negative, NaN and infinite time-outs get no deadline: only 2.5 does.
  const std::pair<std::optional<double>, std::optional<double>> cases[] = {
      {std::nullopt, std::nullopt}, {0.0, std::nullopt},          {-1.0, std::nullopt},
      {NAN, std::nullopt},          {INFINITY, std::nullopt},     {2.5, 2.5},
  };
  for (const auto& [timeout, seconds] : cases)
    EXPECT_EQ(deadline_seconds(timeout), seconds) << timeout.value_or(-99);
}

namespace {

// Whether a failure is an E.
template <class E>
bool thrown_as(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const E&) {
    return true;
  } catch (...) {
    return false;
  }
}

// Connects to one end of a socket pair, recording the time-out it was given.
struct FakeConnector final : Connector {
  SocketPair pair;
  std::vector<std::optional<double>> timeouts;
  void connect(std::optional<double> timeout) override { timeouts.push_back(timeout); }
  int fd() override { return pair.fd[0]; }
};

// A transfer that connects through connect_in_time, then fails, blocks or returns as told.
struct FakeTransfer final : Transfer {
  enum class Then { kReturn, kThrowError, kThrowTimeout, kThrowOther, kWaitForShutdown };
  Then then = Then::kReturn;
  size_t size = 10;
  long long asked = -1;
  RequestDeadline* seen = nullptr;
  FakeConnector connector;

  struct Error : std::runtime_error {
    Error() : std::runtime_error("client error") {}
  };
  // Timeout derives from Error, so a socket time-out is also an ordinary client error. Without a
  // deadline it therefore surfaces as "client error".
  struct Timeout : Error {};

  // Records the cap asked for and the deadline current on this thread, then connects through
  // connect_in_time as the client's handlers would.
  size_t run(long long max_bytes) override {
    asked = max_bytes;
    seen = DeadlineScope::current();
    connect_in_time(connector, 30.0);
    switch (then) {
      case Then::kThrowError: throw Error();
      case Then::kThrowTimeout: throw Timeout();
      case Then::kThrowOther: throw std::logic_error("not an ordinary error");
      // Waits up to 5 s for the deadline to shut the watched socket, then fails as a client does
      // on a closed peer.
      case Then::kWaitForShutdown:
        if (!connector.pair.shut_within(5000)) throw std::logic_error("never shut");  // hang guard
        throw Error();  // what a client makes of a closed peer
      case Then::kReturn: break;
    }
    return size;
  }
  bool is_error(const std::exception_ptr& failure) override { return thrown_as<Error>(failure); }
  bool is_timeout(const std::exception_ptr& failure) override { return thrown_as<Timeout>(failure); }
};

}  // namespace

// With no DeadlineScope, connect_in_time passes no time-out, even though 5.0 was requested, and
// the connector falls back to the client's own value.
TEST(PageGrabberDeadline, ConnectionsTakeTheTimeLeft) {
  FakeConnector plain;
  connect_in_time(plain, 5.0);  // no fetch running: the client's own value
  EXPECT_EQ(plain.timeouts, (std::vector<std::optional<double>>{std::nullopt}));

  {
    RequestDeadline d(std::chrono::hours(1));
    DeadlineScope scope(&d);
    FakeConnector c;
    connect_in_time(c, 2.5);
    connect_in_time(c, std::nullopt);
    ASSERT_EQ(c.timeouts.size(), 2u);
    EXPECT_EQ(c.timeouts[0], 2.5);
    // A missing requested time-out becomes the time left, just under an hour.
    EXPECT_GT(c.timeouts[1].value_or(0), 3000.0);
  }
  EXPECT_EQ(DeadlineScope::current(), nullptr);

  // The 1 ms deadline is waited on through a watched socket, so it has surely expired before the
  // scope is set.
  RequestDeadline passed(std::chrono::milliseconds(1));
  SocketPair guard;
  passed.watch(guard.fd[0]);
  ASSERT_TRUE(guard.shut_within(5000));  // hang guard: wait until it has passed
  DeadlineScope scope(&passed);
  FakeConnector late;
  EXPECT_THROW(connect_in_time(late, 5.0), TimedOut);
  EXPECT_TRUE(late.timeouts.empty());  // no connection attempted
}

// The cap is 2 * 1048576 = 2097152 bytes. A body of exactly that fits; one byte more gives
// "Response exceeds 2 MB limit" (2097152 / 1048576 = 2). A socket time-out under a deadline
// becomes "timed out" even with time left. The 0.05 s case is cut by the deadline, so its client
// error also becomes "timed out".
TEST(PageGrabberDeadline, FetchOutcomes) {
  using Then = FakeTransfer::Then;
  struct Case {
    const char* name;
    Then then;
    std::optional<double> timeout;
    size_t size;
    const char* error;  // what the caller sees: "" for nothing
  };
  const Case cases[] = {
      {"fits", Then::kReturn, 30.0, 100, ""},
      {"at the cap", Then::kReturn, 30.0, 2 * 1048576, ""},
      {"over the cap", Then::kReturn, 30.0, 2 * 1048576 + 1, "Response exceeds 2 MB limit"},
      {"client error", Then::kThrowError, 30.0, 0, "client error"},
      {"socket time-out", Then::kThrowTimeout, 30.0, 0, "timed out"},
      {"time-out without a deadline", Then::kThrowTimeout, std::nullopt, 0, "client error"},
      {"not an ordinary error", Then::kThrowOther, 30.0, 0, "not an ordinary error"},
      {"cut by the deadline", Then::kWaitForShutdown, 0.05, 0, "timed out"},
  };
  for (const Case& c : cases) {
    FakeTransfer t;
    t.then = c.then;
    t.size = c.size;
    std::string error;
    try {
      fetch_in_time(t, 2 * 1048576, c.timeout);
    } catch (const std::exception& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_EQ(t.asked, 2 * 1048576 + 1) << c.name;  // one byte over tells an oversized body
    EXPECT_EQ(t.seen != nullptr, c.timeout.has_value()) << c.name;
    // Every outcome, throwing ones included, leaves no deadline current on the thread.
    EXPECT_EQ(DeadlineScope::current(), nullptr) << c.name;
  }
}

// ---- a downloaded document ----

namespace {

struct Text final : HostValue {
  std::string text;
  explicit Text(std::string t) : text(std::move(t)) {}
};

// A document file whose write or read fails as told; records the suffix, the printed lines and
// the removals.
struct FakeDocument final : DocumentFile {
  struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  enum class Fail { kNone, kWrite, kRead, kInterrupt };
  Fail fail = Fail::kNone;
  std::vector<std::string> suffixes, lines;
  int removed = 0;

  void write(const std::string& suffix) override {
    suffixes.push_back(suffix);
    if (fail == Fail::kWrite) throw Error("disk full");
  }
  HostRef read() override {
    if (fail == Fail::kRead) throw Error("not a PDF");
    if (fail == Fail::kInterrupt) throw std::logic_error("interrupted");
    return std::make_shared<Text>("the text");
  }
  void remove() noexcept override { ++removed; }
  bool is_error(const std::exception_ptr& failure) override { return thrown_as<Error>(failure); }
  std::string message(const std::exception_ptr& failure) override {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      return e.what();
    }
  }
  void print(const std::string& line) override { lines.push_back(line); }
};

}  // namespace

// "Report.PDF" keeps its upper-case suffix. A bare path takes its suffix from the type. "x.p$d"
// has a non-plain extension, so the file gets no suffix but is still written, read and removed
// once.
TEST(PageGrabberDocument, SuffixFromPathAndType) {
  struct Case {
    const char* path;
    const char* content_type;
    const char* suffix;
  };
  const Case cases[] = {
      {"/a/Report.PDF", "", ".PDF"},
      {"/a/report", "application/pdf", ".pdf"},
      {"/a/report", "text/plain", ".txt"},
      {"/a/x.p$d", "", ""},
  };
  for (const Case& c : cases) {
    FakeDocument doc;
    std::optional<HostRef> text = read_document(doc, "http://h/x", c.path, c.content_type);
    ASSERT_TRUE(text.has_value()) << c.path;
    EXPECT_EQ(static_cast<const Text&>(**text).text, "the text");
    EXPECT_EQ(doc.suffixes, (std::vector<std::string>{c.suffix})) << c.path;
    EXPECT_EQ(doc.removed, 1) << c.path;
  }
}

// The warning names the URL, not the path. The file is removed once even when the write itself
// failed. An interrupt propagates unprinted, after the removal.
TEST(PageGrabberDocument, FailuresWarnAndAlwaysRemoveTheFile) {
  using Fail = FakeDocument::Fail;
  const std::pair<Fail, const char*> warned[] = {{Fail::kWrite, "disk full"}, {Fail::kRead, "not a PDF"}};
  for (const auto& [fail, message] : warned) {
    FakeDocument doc;
    doc.fail = fail;
    EXPECT_EQ(read_document(doc, "http://h/a.pdf", "/a.pdf", ""), std::nullopt);
    EXPECT_EQ(doc.lines, (std::vector<std::string>{std::string("  Warning: failed to read http://h/a.pdf: ") + message}));
    EXPECT_EQ(doc.removed, 1);
  }
  FakeDocument doc;
  doc.fail = Fail::kInterrupt;
  EXPECT_THROW(read_document(doc, "http://h/a.pdf", "/a.pdf", ""), std::logic_error);
  EXPECT_TRUE(doc.lines.empty());
  EXPECT_EQ(doc.removed, 1);
}

// ---- what the binding asks of the core for its callbacks, redirects and responses ----

TEST(PageGrabberCalls, ArgumentsFillTheParametersOrSayWhyNot) {
  // Parameters self, tag and attrs. With one positional argument and keywords attrs then tag, self
  // takes argument 0, tag takes argument 2 (the second keyword) and attrs takes argument 1, so {0,
  // 2, 1}.
  const std::vector<std::string_view> params{"self", "tag", "attrs"};
  using Fit = std::variant<std::vector<size_t>, std::string>;
  struct Case {
    const char* name;
    size_t nargs;
    std::vector<std::string> keywords;
    Fit want;
  };
  // In "given twice", two positional arguments already fill self and tag, so the keyword tag
  // repeats one.
  const Case cases[] = {
      {"positional", 3, {}, std::vector<size_t>{0, 1, 2}},
      {"keywords in any order", 1, {"attrs", "tag"}, std::vector<size_t>{0, 2, 1}},
      {"too many", 4, {}, "handle_starttag() takes 3 positional arguments but 4 were given"},
      {"unknown keyword", 2, {"attrz"}, "handle_starttag() got an unexpected or repeated argument 'attrz'"},
      {"given twice", 2, {"tag"}, "handle_starttag() got an unexpected or repeated argument 'tag'"},
      {"missing", 2, {}, "handle_starttag() missing required argument 'attrs'"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(bind_arguments("handle_starttag", params, c.nargs, c.keywords), c.want) << c.name;
}

namespace {

struct FakeRedirect final : Redirect {
  std::map<std::string, std::u32string> headers;
  bool closed = false;
  std::optional<std::u32string> header(const char* name) override {
    auto it = headers.find(name);
    if (it == headers.end()) return std::nullopt;
    return it->second;
  }
  std::u32string resolve(std::u32string_view location) override {
    return location.find(U':') == std::u32string_view::npos ? U"http://h" + std::u32string(location)
                                                             : std::u32string(location);
  }
  std::string scheme(std::u32string_view url) override {
    return vesk::text::to_utf8(url.substr(0, url.find(U':')));
  }
  void close() override { closed = true; }
};

}  // namespace

// URI is consulted only when Location is absent: in "Location before URI" the refusable URI is
// never looked at. The response is closed only on a refusal, and with no header nothing is checked
// or closed.
TEST(PageGrabberRedirects, OnlyWebTargetsAreFollowed) {
  struct Case {
    const char* name;
    std::map<std::string, std::u32string> headers;
    const char32_t* refused;  // the refused target, or nullptr when it may be followed
  };
  const Case cases[] = {
      {"relative", {{"location", U"/next"}}, nullptr},
      {"https", {{"location", U"https://other/"}}, nullptr},
      {"ftp", {{"location", U"ftp://h/f"}}, U"ftp://h/f"},
      {"URI when no Location", {{"uri", U"file:///etc/passwd"}}, U"file:///etc/passwd"},
      {"Location before URI", {{"location", U"/ok"}, {"uri", U"data:x"}}, nullptr},
      {"no header", {}, nullptr},
  };
  for (const Case& c : cases) {
    FakeRedirect r;
    r.headers = c.headers;
    std::optional<std::u32string> refused;
    try {
      check_redirect(r);
    } catch (const RefusedRedirect& e) {
      refused = e.target();
    }
    EXPECT_EQ(refused.has_value(), c.refused != nullptr) << c.name;
    if (c.refused) EXPECT_EQ(*refused, c.refused) << c.name;
    EXPECT_EQ(r.closed, c.refused != nullptr) << c.name;
  }
}

namespace {

// One fake stands for the parser, the decoder and the response, recording each step in order.
// fail_at names the step that throws: Failure when ordinary, logic_error when not.
struct Steps final : PageParser, PageDecoder, OpenResponse {
  std::vector<std::string> done;
  std::string fail_at;  // the step that throws
  bool ordinary = true;
  struct Failure : std::runtime_error {
    Failure() : std::runtime_error("step failed") {}
  };
  void step(const char* name) {
    done.push_back(name);
    if (fail_at == name) {
      if (ordinary) throw Failure();
      throw std::logic_error("interrupted");
    }
  }
  void feed() override { step("feed"); }
  void close() override { step("close"); }
  bool is_error(const std::exception_ptr& failure) override { return thrown_as<Failure>(failure); }
  std::optional<HostRef> decode_as_named() override {  // none: the codec refused the name
    done.push_back("named");
    if (fail_at == "named") return std::nullopt;
    return std::make_shared<Text>("named");
  }
  HostRef decode_utf8() override {
    done.push_back("utf-8");
    return std::make_shared<Text>("utf-8");
  }
  void keep_head() override { step("head"); }
  size_t read(long long max_bytes) override {
    step("read");
    return static_cast<size_t>(max_bytes);
  }
};

}  // namespace

// When feed fails, close is never called and the failure is swallowed. A non-ordinary failure in
// close propagates.
TEST(PageGrabberSteps, ParsingKeepsWhatWasGatheredOnAnOrdinaryError) {
  Steps ok;
  parse_page(ok);
  EXPECT_EQ(ok.done, (std::vector<std::string>{"feed", "close"}));
  Steps broken;
  broken.fail_at = "feed";
  parse_page(broken);  // no exception: what the extractor gathered stands
  EXPECT_EQ(broken.done, std::vector<std::string>{"feed"});
  Steps interrupted;
  interrupted.fail_at = "close";
  interrupted.ordinary = false;
  EXPECT_THROW(parse_page(interrupted), std::logic_error);
}

// The bound is 32 digits, so at_bound's 32 ones stay. 40 nines exceed U+10FFFF and become 1114112.
// 40 zeros then 65 become 65. All zeros keep one "0", and no ";" is added where none was. Seven
// significant digits (1114111 is U+10FFFF) stay as they are, while 10000000 is past it.
TEST(PageGrabberSteps, LongDecimalReferencesAreRewrittenToDecodeAlike) {
  const std::u32string nines(40, U'9'), zeros(40, U'0');
  const std::u32string at_bound = U"&#" + std::u32string(kMaxReferenceDigits, U'1') + U";";
  struct Case {
    const char* name;
    std::u32string text;
    std::optional<std::u32string> expected;  // none: kept as it is
  };
  const Case cases[] = {
      {"short", U"a &#65; &#1114112; b", std::nullopt},
      {"at_the_bound", at_bound, std::nullopt},
      {"past_code_points", U"x&#" + nines + U";y", U"x&#1114112;y"},
      {"zeros_dropped", U"&#" + zeros + U"65;", U"&#65;"},
      {"all_zeros", U"&#" + zeros, U"&#0"},
      {"seven_significant", U"&#" + zeros + U"1114111", U"&#1114111"},
      {"eight_significant", U"&#" + zeros + U"10000000;", U"&#1114112;"},
      {"several", U"&#" + nines + U"&#" + zeros + U"9<&&#" + nines + U"x",
       U"&#1114112&#9<&&#1114112x"},
      {"hexadecimal", U"&#x" + zeros + U"41;", std::nullopt},
      {"no_digits", U"&#;&#a" + nines, std::nullopt},
      {"cut_short", U"&#", std::nullopt},
      {"wide_text_kept", U"\u00e9\u20ac\U0001F600&#" + nines + U"\U0001F600",
       U"\u00e9\u20ac\U0001F600&#1114112\U0001F600"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(decodable_references(std::u32string_view(c.text)), c.expected) << c.name;
}

// In char8_t text each unit is one code point, so 0xE9 reads as U+00E9. 50 zeros before 233 are
// dropped. In char16_t text the euro sign survives and 50 nines become 1114112.
TEST(PageGrabberSteps, LongReferencesAreFoundInEveryWidth) {
  // one unit a code point, up to U+00FF
  const std::u8string narrow = u8"caf" + std::u8string(1, char8_t{0xE9}) + u8" &#" +
                               std::u8string(50, u8'0') + u8"233;";
  EXPECT_EQ(decodable_references(std::u8string_view(narrow)), U"caf\u00e9 &#233;");
  const std::u16string wide = u"\u20ac&#" + std::u16string(50, u'9');
  EXPECT_EQ(decodable_references(std::u16string_view(wide)), U"\u20ac&#1114112");
  EXPECT_EQ(decodable_references(std::u16string_view(u"\u20ac&#12;")), std::nullopt);
}

// The named codec's result is used as is; only when it is refused is UTF-8 tried, as the recorded
// steps show.
TEST(PageGrabberSteps, DecodingFallsBackToUtf8) {
  Steps named;
  EXPECT_EQ(static_cast<const Text&>(*decode_page(named)).text, "named");
  EXPECT_EQ(named.done, std::vector<std::string>{"named"});
  Steps refused;
  refused.fail_at = "named";
  EXPECT_EQ(static_cast<const Text&>(*decode_page(refused)).text, "utf-8");
  EXPECT_EQ(refused.done, (std::vector<std::string>{"named", "utf-8"}));
}

// The fake's read returns max_bytes, so 7 comes back. A failure at head or read still ends with
// close and rethrows the same Failure.
TEST(PageGrabberSteps, AResponseIsClosedOnEveryPath) {
  Steps ok;
  EXPECT_EQ(read_response(ok, 7), 7u);
  EXPECT_EQ(ok.done, (std::vector<std::string>{"head", "read", "close"}));
  for (const char* at : {"head", "read"}) {
    Steps failing;
    failing.fail_at = at;
    EXPECT_THROW(read_response(failing, 7), Steps::Failure) << at;
    EXPECT_EQ(failing.done.back(), "close") << at;
  }
}

// The extension is lower-cased before the lookup, so ".PDF" matches ".pdf". In "/a.pdf/b" only the
// last segment counts, and it has none. U+00A0 and U+3000 are whitespace as str.isspace sees it,
// so only "x" is visible.
TEST(PageGrabberPaths, DocumentsByTheirLowerCasedExtension) {
  const std::set<std::string> known{".pdf", ".docx"};
  auto is_doc = [&](std::string_view ext) { return known.count(std::string(ext)) > 0; };
  EXPECT_TRUE(is_document_path("/A/REPORT.PDF", is_doc));
  EXPECT_TRUE(is_document_path("/a/b.docx", is_doc));
  EXPECT_FALSE(is_document_path("/a/b.html", is_doc));
  EXPECT_FALSE(is_document_path("/a.pdf/b", is_doc));
  EXPECT_TRUE(has_visible(U" \u00a0x\n"));
  EXPECT_FALSE(has_visible(U" \t\u3000\n"));
}
