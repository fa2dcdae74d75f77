// Web intake's pure logic: constants, URL path rules (extension, base name, the temporary file's
// suffix), page kinds by Content-Type, href filtering and the link set, and the bookkeeping of the
// breadth-first same-host crawl (limits, queue, visited set, progress line). Called by the
// `page_grabber` binding (src/page_grabber/bind.cpp), which does the HTTP, URL parsing and HTML
// tokenizing through Python's standard library.
#pragma once

#include <array>
#include <cstddef>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace vesk::page_grabber {

inline constexpr std::string_view kVersion = "0.3";
inline constexpr long long kMaxBytes = 50LL * 1048576;  // largest response body accepted, bytes
inline constexpr size_t kMetaScanBytes = 4096;          // a meta charset is looked for only here

// Elements whose text is dropped, and elements that break lines.
inline constexpr std::array<const char*, 6> kSkipTags{"script", "style",  "nav",
                                                      "footer", "header", "noscript"};
inline constexpr std::array<const char*, 16> kBlockTags{
    "p",  "br", "div", "h1",         "h2",  "h3",  "h4",      "h5",
    "h6", "li", "tr",  "blockquote", "pre", "hr",  "section", "article"};
// Path extensions that make a URL a downloadable document (read by the readers, not parsed).
inline constexpr std::array<const char*, 31> kFileExtensions{
    ".pdf", ".txt", ".md",  ".csv", ".tsv", ".docx", ".doc", ".xlsx", ".xls", ".pptx", ".ppt",
    ".rtf", ".epub", ".json", ".xml", ".yaml", ".yml", ".toml", ".py",  ".js",  ".ts",   ".java",
    ".c",   ".cpp", ".go",  ".rs",  ".rb",  ".sh",   ".sql", ".css", ".log"};
// hrefs that are never links to pages (plain, case-sensitive prefix test).
inline constexpr std::array<std::u32string_view, 5> kSkippedHrefPrefixes{
    U"mailto:", U"tel:", U"javascript:", U"#", U"data:"};

// The charset parameter of a Content-Type ("charset=" in any letter case), its quotes stripped
// from both ends (so it may be empty); nullopt when there is none.
std::optional<std::u32string> header_charset(std::u32string_view content_type);
// The charset of the first meta tag that names one within the first kMetaScanBytes bytes of a page
// (short and long form), decoded as ASCII with U+FFFD for any other byte; nullopt when none.
std::optional<std::u32string> meta_charset(std::string_view html_bytes);
// The extracted text's clean-up: runs of blanks and tabs become one blank, three or more newlines
// become two, whitespace is stripped from both ends (no-break spaces inside are kept).
std::u32string tidy_text(std::u32string_view joined);

// Only these schemes are fetched, followed after a redirect, or kept as links.
bool is_web_scheme(std::string_view scheme);

// The extension of a URL path as os.path.splitext finds it on POSIX: the last segment's final dot
// and what follows; empty when that segment has no dot or only leading dots before it.
std::string_view path_extension(std::string_view path);
// The last segment of a URL path (os.path.basename): what follows the last "/".
std::string_view path_basename(std::string_view path);

// The suffix a downloaded document's temporary file gets. No extension: ".pdf" when the
// lower-cased Content-Type mentions pdf, else ".txt". An extension that is not plain (a dot and up
// to kMaxSuffixChars ASCII letters and digits) gives no suffix at all: no reader knows it, and it
// must not shape the temporary file's name.
inline constexpr size_t kMaxSuffixChars = 16;
bool is_plain_suffix(std::string_view ext);
std::string temp_suffix(std::string_view url_extension, std::string_view content_type_lower);

// What a fetched non-document response is, by its lower-cased Content-Type.
enum class PageKind {
  kWeb,    // mentions "html", or no Content-Type at all: parsed for text and links
  kText,   // mentions "text/": the body decoded as UTF-8, no links
  kOther,  // dropped
};
PageKind page_kind(std::u32string_view content_type_lower);

bool is_skipped_href(std::u32string_view href);

// Links of one page: first occurrence kept, returned in code-point order.
class LinkSet {
 public:
  void add(std::u32string url) { links_.insert(std::move(url)); }
  std::vector<std::u32string> sorted() const { return {links_.begin(), links_.end()}; }

 private:
  std::set<std::u32string> links_;  // std::u32string orders by code point
};

// Crawl limits after clamping: depth 0..3 link levels, budget 1..5000 records.
struct CrawlLimits {
  long max_depth;  // link levels followed below the start page
  long max_pages;  // records collected at most
};
inline constexpr long kDepthCeiling = 3;
inline constexpr long kPagesCeiling = 5000;
CrawlLimits clamp_limits(long long max_depth, long long max_pages);

// The crawl's queue and visited set. URLs are compared as exact strings (UTF-8 here).
struct QueuedUrl {
  std::string url;
  long depth;
};
class CrawlFrontier {
 public:
  CrawlFrontier(std::string start_url, CrawlLimits limits);

  // The next URL not yet visited, now marked visited; nullopt when the queue is empty or
  // `collected` has reached the budget.
  std::optional<QueuedUrl> next(size_t collected);
  // A final URL after a redirect counts as visited too.
  void mark_visited(const std::string& url) { visited_.insert(url); }
  bool is_visited(const std::string& url) const { return visited_.count(url) > 0; }
  // Links are followed only below the depth limit and while the budget is not reached.
  bool wants_links(long depth, size_t collected) const;
  // Queues a page's links one level deeper, skipping those visited at this moment.
  void enqueue_links(const std::vector<std::string>& links, long page_depth);
  // A one-page fetch (depth 0, nothing collected) prints nothing.
  bool reports_progress(size_t collected) const;
  // "  Fetching page <collected + 1>/<max_pages>: <url>"
  std::string progress_line(size_t collected, std::string_view url) const;

  const CrawlLimits& limits() const { return limits_; }

 private:
  CrawlLimits limits_;
  std::deque<QueuedUrl> queue_;
  std::unordered_set<std::string> visited_;
};

}  // namespace vesk::page_grabber
