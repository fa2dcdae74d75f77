// Web intake's pure logic; see page_grabber.h. Runs on the crawling caller's thread.
#include "src/page_grabber/page_grabber.h"

#include <algorithm>

#include "core/pyre.h"
#include "core/text.h"

namespace vesk::page_grabber {

namespace re = vesk::re;

namespace {

// Compiled once, on first use; a compiled pattern is safe to share between threads.
const re::Pattern& header_charset_re() {
  static const re::Pattern p(U"charset=([^\\s;]+)", re::kIgnoreCase);
  return p;
}
// A bytes pattern in Python; here over the bytes as code points 0-255, with ASCII-only classes and
// case folding, which is what a bytes pattern has.
const re::Pattern& meta_charset_re() {
  static const re::Pattern p(U"<meta[^>]+charset=[\"\']?([^\"\'\\s;>]+)",
                             re::kIgnoreCase | re::kAscii);
  return p;
}
const re::Pattern& blank_run_re() {
  static const re::Pattern p(U"[ \\t]+");
  return p;
}
const re::Pattern& newline_run_re() {
  static const re::Pattern p(U"\\n{3,}");
  return p;
}

}  // namespace

std::optional<std::u32string> header_charset(std::u32string_view content_type) {
  auto m = header_charset_re().search(content_type);
  if (!m) return std::nullopt;
  return std::u32string(vesk::text::strip(m->group(1), U"\"'"));
}

std::optional<std::u32string> meta_charset(std::string_view html_bytes) {
  std::string_view head = html_bytes.substr(0, std::min(html_bytes.size(), kMetaScanBytes));
  std::u32string wide;
  wide.reserve(head.size());
  for (unsigned char b : head) wide.push_back(b);
  auto m = meta_charset_re().search(wide);
  if (!m) return std::nullopt;
  std::u32string value(m->group(1));
  for (char32_t& c : value)
    if (c >= 0x80) c = 0xFFFD;  // ASCII decoding with replacement
  return value;
}

std::u32string tidy_text(std::u32string_view joined) {
  std::u32string text = newline_run_re().sub(U"\n\n", blank_run_re().sub(U" ", joined));
  return std::u32string(vesk::text::strip(text));
}

bool is_web_scheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

std::string_view path_extension(std::string_view path) {
  size_t sep = path.rfind('/');
  size_t dot = path.rfind('.');
  size_t start = sep == std::string_view::npos ? 0 : sep + 1;
  if (dot == std::string_view::npos || dot < start) return {};
  // Leading dots of the segment do not start an extension (".profile", "..x").
  for (size_t i = start; i < dot; ++i)
    if (path[i] != '.') return path.substr(dot);
  return {};
}

std::string_view path_basename(std::string_view path) {
  size_t sep = path.rfind('/');
  return sep == std::string_view::npos ? path : path.substr(sep + 1);
}

bool is_plain_suffix(std::string_view ext) {
  if (ext.size() < 2 || ext.size() > kMaxSuffixChars + 1 || ext[0] != '.') return false;
  return std::all_of(ext.begin() + 1, ext.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

std::string temp_suffix(std::string_view url_extension, std::string_view content_type_lower) {
  if (url_extension.empty())
    return content_type_lower.find("pdf") != std::string_view::npos ? ".pdf" : ".txt";
  return is_plain_suffix(url_extension) ? std::string(url_extension) : std::string();
}

PageKind page_kind(std::u32string_view ct) {
  if (ct.empty() || ct.find(U"html") != std::u32string_view::npos) return PageKind::kWeb;
  if (ct.find(U"text/") != std::u32string_view::npos) return PageKind::kText;
  return PageKind::kOther;
}

bool is_skipped_href(std::u32string_view href) {
  return std::any_of(kSkippedHrefPrefixes.begin(), kSkippedHrefPrefixes.end(),
                     [&](std::u32string_view p) { return href.starts_with(p); });
}

CrawlLimits clamp_limits(long long max_depth, long long max_pages) {
  return {static_cast<long>(std::clamp<long long>(max_depth, 0, kDepthCeiling)),
          static_cast<long>(std::clamp<long long>(max_pages, 1, kPagesCeiling))};
}

CrawlFrontier::CrawlFrontier(std::string start_url, CrawlLimits limits) : limits_(limits) {
  queue_.push_back({std::move(start_url), 0});
}

std::optional<QueuedUrl> CrawlFrontier::next(size_t collected) {
  while (!queue_.empty() && collected < static_cast<size_t>(limits_.max_pages)) {
    QueuedUrl item = std::move(queue_.front());
    queue_.pop_front();
    if (!visited_.insert(item.url).second) continue;  // queued twice, fetched once
    return item;
  }
  return std::nullopt;
}

bool CrawlFrontier::wants_links(long depth, size_t collected) const {
  return depth < limits_.max_depth && collected < static_cast<size_t>(limits_.max_pages);
}

void CrawlFrontier::enqueue_links(const std::vector<std::string>& links, long page_depth) {
  for (const auto& link : links)
    if (!visited_.count(link)) queue_.push_back({link, page_depth + 1});
}

bool CrawlFrontier::reports_progress(size_t collected) const {
  return collected > 0 || limits_.max_depth > 0;
}

std::string CrawlFrontier::progress_line(size_t collected, std::string_view url) const {
  std::string line = "  Fetching page ";
  line += std::to_string(collected + 1);
  line += '/';
  line += std::to_string(limits_.max_pages);
  line += ": ";
  line += url;
  return line;
}

}  // namespace vesk::page_grabber
