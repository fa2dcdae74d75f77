// Web intake's logic; see page_grabber.h. Runs on the caller's thread, but for the deadline's
// watcher thread.
#include "src/page_grabber/page_grabber.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <string>
#include <type_traits>

#include "core/markup.h"
#include "core/pyre.h"
#include "core/text.h"

namespace vesk::page_grabber {

namespace re = vesk::re;

namespace {

// Compiled once, on first use; a compiled pattern is safe to share between threads.
const re::Pattern& header_charset_re() {
  // Captures everything after "charset=" up to whitespace or a semicolon, in any case, so a quoted
  // value such as charset="UTF-8" comes back with its quotes, which header_charset then strips.
  static const re::Pattern p(U"charset=([^\\s;]+)", re::kIgnoreCase);
  return p;
}
// A bytes pattern in Python; here over the bytes as code points 0-255, with ASCII-only classes and
// case folding, which is what a bytes pattern has.
const re::Pattern& meta_charset_re() {
  // The value may sit in optional quotes and stops at a quote, whitespace, semicolon or '>'.
  static const re::Pattern p(U"<meta[^>]+charset=[\"\']?([^\"\'\\s;>]+)",
                             re::kIgnoreCase | re::kAscii);
  return p;
}

}  // namespace

std::optional<std::u32string> header_charset(std::u32string_view content_type) {
  auto m = header_charset_re().search(content_type);
  if (!m) return std::nullopt;
  // Strips double and single quotes from both ends: "\"UTF-8\"" becomes "UTF-8".
  return std::u32string(vesk::text::strip(m->group(1), U"\"'"));
}

std::optional<std::u32string> meta_charset(std::string_view html_bytes) {
  // Only the first kMetaScanBytes bytes are searched; a declaration further into the page is not
  // seen.
  std::string_view head = html_bytes.substr(0, std::min(html_bytes.size(), kMetaScanBytes));
  std::u32string wide;
  wide.reserve(head.size());
  // Each byte is widened to the code point of the same value, so byte 0xE9 becomes U+00E9 and no
  // decoding is needed before matching.
  for (unsigned char b : head) wide.push_back(b);
  auto m = meta_charset_re().search(wide);
  if (!m) return std::nullopt;
  std::u32string value(m->group(1));
  // Any non-ASCII code point in the captured name becomes U+FFFD, so the name returned is plain
  // ASCII apart from replacement marks.
  for (char32_t& c : value)
    if (c >= 0x80) c = 0xFFFD;  // ASCII decoding with replacement
  return value;
}

namespace {

// One pass: a run of blanks and tabs waits as one blank, a run of newlines as its count (two at
// most); each is written when something else comes, so a blank between newlines keeps both runs.
template <class Str>
Str tidy(std::basic_string_view<typename Str::value_type> joined) {
  using Ch = typename Str::value_type;
  // Trace: "x \n\n\n y" gives 'x'; the blank waits; the first '\n' flushes it as ' '; the three
  // newlines wait; the second blank flushes them as two '\n'; 'y' flushes the last blank. The
  // result is "x \n\n y".
  Str out;
  out.reserve(joined.size());
  bool blank = false;
  size_t newlines = 0;
  auto flush = [&] {
    if (blank) out.push_back(Ch(' '));
    out.append(std::min<size_t>(newlines, 2), Ch('\n'));
    blank = false;
    newlines = 0;
  };
  for (Ch c : joined) {
    if (c == Ch(' ') || c == Ch('\t')) {
      // A blank after newlines writes the waiting newlines first, so the order of the two runs is
      // kept.
      if (newlines) flush();
      blank = true;
    } else if (c == Ch('\n')) {
      if (blank) flush();
      ++newlines;
    } else {
      flush();
      out.push_back(c);
    }
  }
  flush();
  // The first and last flushes can leave a blank or newlines at the ends; strip removes them.
  return Str(vesk::text::strip(std::basic_string_view<Ch>(out)));
}

}  // namespace

std::u32string tidy_text(std::u32string_view joined) { return tidy<std::u32string>(joined); }
std::string tidy_text(std::string_view joined) { return tidy<std::string>(joined); }

bool has_visible(std::u32string_view text) {
  // Empty text, or text made only of what is_space accepts, gives false.
  return std::any_of(text.begin(), text.end(), [](char32_t c) { return !vesk::text::is_space(c); });
}

HostRef decode_page(PageDecoder& decoder) {
  // The UTF-8 decoding is tried only when the named decoding gives no result.
  if (std::optional<HostRef> text = decoder.decode_as_named()) return *text;
  return decoder.decode_utf8();
}

namespace {

constexpr bool is_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
// The largest code point, 1114111, has 7 digits; any longer number (leading zeros dropped) is past it.
constexpr size_t kCodePointDigits = 7;

}  // namespace

template <class Ch>
std::optional<std::u32string> decodable_references(std::basic_string_view<Ch> text) {
  // The result stays empty (nullopt) unless some reference is rewritten, so a caller can keep its
  // own text when nothing changed.
  std::optional<std::u32string> out;
  const size_t n = text.size();
  size_t kept = 0;  // text before this index is in `out`
  auto keep_until = [&](size_t end) {
    for (size_t k = kept; k < end; ++k) out->push_back(static_cast<char32_t>(text[k]));
    kept = end;
  };
  // A reference needs at least "&#" and one digit, so scanning stops two characters before the
  // end. Hex references ("&#x") never match, because the third character must be a digit.
  for (size_t i = 0; i + 2 < n;) {
    if (text[i] != Ch('&') || text[i + 1] != Ch('#') || !is_digit(text[i + 2])) {
      ++i;
      continue;
    }
    const size_t start = i + 2;
    size_t end = start;
    while (end < n && is_digit(text[end])) ++end;
    // Scanning resumes after the digit run, so no digit is seen twice.
    i = end;
    // Runs of at most kMaxReferenceDigits digits are left in the text and copied later by
    // keep_until.
    if (end - start <= kMaxReferenceDigits) continue;
    if (!out) {
      out.emplace();
      out->reserve(n);
    }
    // Copies the text through "&#" of this reference. Everything before it that was not yet kept
    // is copied too.
    keep_until(start);
    size_t first = start;  // the first significant digit (the last one when all are zeros)
    while (first + 1 < end && text[first] == Ch('0')) ++first;
    if (end - first <= kCodePointDigits) {
      // Moving kept past the zeros drops them: a long run such as "00000000065" becomes "65".
      kept = first;  // the zeros are dropped
      keep_until(end);
    } else {
      // More than seven significant digits is past the largest code point. The number is replaced
      // by "1114112", one above that code point, so it stays out of range with a short run.
      out->append(U"1114112");
    }
    // Skips the original digits, which were either copied above or replaced.
    kept = end;
  }
  if (out) keep_until(n);
  return out;
}

template std::optional<std::u32string> decodable_references(std::basic_string_view<char8_t>);
template std::optional<std::u32string> decodable_references(std::basic_string_view<char16_t>);
template std::optional<std::u32string> decodable_references(std::basic_string_view<char32_t>);

void parse_page(PageParser& parser) {
  try {
    // close runs only if feed returned normally.
    parser.feed();
    parser.close();
  } catch (...) {
    // Errors the parser classes as its own are swallowed, and whatever the parser built before the
    // error is kept. Any other exception propagates.
    if (!parser.is_error(std::current_exception())) throw;
  }
}

// On success, each parameter maps to an index into the combined argument list. Positionals are
// 0..nargs-1, and keyword k is at nargs+k. With params (a, b, c), nargs 1 and keywords ["c", "b"],
// the result is [0, 2, 1].
std::variant<std::vector<size_t>, std::string> bind_arguments(
    std::string_view function, const std::vector<std::string_view>& params, size_t nargs,
    const std::vector<std::string>& keywords) {
  const std::string fn(function);
  // Too many positional arguments is reported before any keyword is looked at.
  if (nargs > params.size())
    return fn + "() takes " + std::to_string(params.size()) + " positional arguments but " +
           std::to_string(nargs) + " were given";
  constexpr size_t kNone = SIZE_MAX;
  std::vector<size_t> bound(params.size(), kNone);
  for (size_t i = 0; i < nargs; ++i) bound[i] = i;
  for (size_t k = 0; k < keywords.size(); ++k) {
    auto at = std::find(params.begin(), params.end(), keywords[k]);
    size_t j = static_cast<size_t>(at - params.begin());
    // A keyword that names no parameter, or one already filled by position or by an earlier
    // keyword, is an error. The end check comes first, so bound is never indexed with
    // params.size().
    if (at == params.end() || bound[j] != kNone)
      return fn + "() got an unexpected or repeated argument '" + keywords[k] + "'";
    bound[j] = nargs + k;
  }
  for (size_t j = 0; j < params.size(); ++j)
    if (bound[j] == kNone) return fn + "() missing required argument '" + std::string(params[j]) + "'";
  return bound;
}

void check_redirect(Redirect& redirect) {
  std::optional<std::u32string> location = redirect.header("location");
  // The "uri" header is consulted only when there is no "location" header; with neither, the
  // redirect passes.
  if (!location) location = redirect.header("uri");
  if (!location) return;
  std::u32string target = redirect.resolve(*location);
  // The resolved target must use http or https. Otherwise the response is closed before
  // RefusedRedirect carries the target out.
  if (is_web_scheme(redirect.scheme(target))) return;
  redirect.close();
  throw RefusedRedirect(std::move(target));
}

bool is_document_path(std::string_view url_path,
                      const std::function<bool(std::string_view extension)>& is_document_extension) {
  // Lower-casing first makes the extension test case-insensitive: "/A/REPORT.PDF" is tested as
  // ".pdf".
  std::string lower = vesk::text::lower(url_path);
  return is_document_extension(path_extension(lower));
}

size_t read_response(OpenResponse& response, long long max_bytes) {
  size_t got = 0;
  try {
    // The response is closed on both the normal path and the exception path, and the exception is
    // rethrown unchanged.
    response.keep_head();
    got = response.read(max_bytes);
  } catch (...) {
    response.close();
    throw;
  }
  response.close();
  return got;
}

bool is_web_scheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

std::string_view path_extension(std::string_view path) {
  // The extension is looked for only in the last path segment. In "/x.y/z" the dot precedes the
  // last '/', so the result is empty.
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
  // A path ending in '/' gives an empty basename.
  return sep == std::string_view::npos ? path : path.substr(sep + 1);
}

bool is_plain_suffix(std::string_view ext) {
  // The length counts the dot, so a suffix has 1 to kMaxSuffixChars ASCII letters or digits after
  // it.
  if (ext.size() < 2 || ext.size() > kMaxSuffixChars + 1 || ext[0] != '.') return false;
  return std::all_of(ext.begin() + 1, ext.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

std::string temp_suffix(std::string_view url_extension, std::string_view content_type_lower) {
  if (url_extension.empty())
    return content_type_lower.find("pdf") != std::string_view::npos ? ".pdf" : ".txt";
  // An extension that is not plain, such as ".tar-gz", gives no suffix at all, not a fallback.
  return is_plain_suffix(url_extension) ? std::string(url_extension) : std::string();
}

PageKind page_kind(std::u32string_view ct) {
  // An empty content type counts as a web page. "html" is tested before "text/", so "text/html" is
  // kWeb and "text/plain" is kText.
  if (ct.empty() || ct.find(U"html") != std::u32string_view::npos) return PageKind::kWeb;
  if (ct.find(U"text/") != std::u32string_view::npos) return PageKind::kText;
  return PageKind::kOther;
}

bool is_skipped_href(std::u32string_view href) {
  return std::any_of(kSkippedHrefPrefixes.begin(), kSkippedHrefPrefixes.end(),
                     [&](std::u32string_view p) { return href.starts_with(p); });
}

CrawlLimits clamp_limits(long long max_depth, long long max_pages) {
  // Pages are clamped to [1, kPagesCeiling] and depth to [0, kDepthCeiling]. The fetch budget
  // grows with the clamped page count: kFetchesPerPage fetches per page plus kSpareFetches.
  long pages = static_cast<long>(std::clamp<long long>(max_pages, 1, kPagesCeiling));
  return {static_cast<long>(std::clamp<long long>(max_depth, 0, kDepthCeiling)), pages,
          kFetchesPerPage * pages + kSpareFetches};
}

CrawlFrontier::CrawlFrontier(std::string start_url, CrawlLimits limits) : limits_(limits) {
  queue_.push_back({std::move(start_url), 0});
}

std::optional<QueuedUrl> CrawlFrontier::next(size_t collected) {
  // The loop ends on whichever comes first: an empty queue, enough pages collected, or the fetch
  // budget spent.
  while (!queue_.empty() && collected < static_cast<size_t>(limits_.max_pages) &&
         fetches_ < limits_.max_fetches) {
    QueuedUrl item = std::move(queue_.front());
    queue_.pop_front();
    // A URL is marked visited when it is taken from the queue, so a URL queued twice costs one
    // fetch. Skipped duplicates do not count against the budget.
    if (!visited_.insert(item.url).second) continue;  // queued twice, fetched once
    ++fetches_;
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
  // Progress is suppressed only for the start page of a crawl with depth 0, that is, a single-page
  // fetch.
  return collected > 0 || limits_.max_depth > 0;
}

std::string CrawlFrontier::progress_line(size_t collected, std::string_view url) const {
  std::string line = "  Fetching page ";
  // The page number is one past the count collected: with 2 collected and 10 allowed, the line
  // reads "  Fetching page 3/10: <url>".
  line += std::to_string(collected + 1);
  line += '/';
  line += std::to_string(limits_.max_pages);
  line += ": ";
  line += url;
  return line;
}

// ---- tokenizer event rules ----

void text_tag(std::u32string_view raw_tag, bool start, TagTables& tables, TextFields& fields) {
  // The tests run in a fixed order: skip tags, then title, then block tags. A name in the skip set
  // never toggles the title state.
  std::u32string tag = vesk::text::lower(raw_tag);
  if (tables.is_skip_tag(tag)) {
    long long depth = fields.skip_depth();
    if (start)
      fields.set_skip_depth(depth < LLONG_MAX ? depth + 1 : depth);
    else
      fields.set_skip_depth(depth > 0 ? depth - 1 : 0);
  } else if (tag == U"title") {
    fields.set_in_title(start);
  } else if (tables.is_block_tag(tag)) {
    fields.add_line_break();
  }
}

void text_data(TextFields& fields) {
  // Text inside any skipped element is dropped, including title text.
  if (fields.skip_depth() > 0) return;
  fields.add_data(fields.in_title());
}

namespace {

// The text extractor's fields and rules (text_tag, text_data) over the kernel's events, the tag
// sets read once per page.
template <class S>
class ExtractedText final : public vesk::markup::HtmlEvents<S> {
 public:
  using Str = std::basic_string<typename S::value_type>;
  explicit ExtractedText(const TagNames& tags) : tags_(tags) {}

  void start_tag(std::string_view name) override { tag(name, true); }
  void end_tag(std::string_view name) override { tag(name, false); }
  void text(S run, bool raw) override {
    if (skip_depth_ > 0) return;
    // from marks where this run begins in parts_, so the title takes only this run's text, after
    // unescaping. Title text therefore appears in the body as well.
    const size_t from = parts_.size();
    if (raw)
      parts_.append(run);
    else
      vesk::markup::unescape_into(run, parts_);
    if (in_title_) title_.append(parts_, from, Str::npos);
  }

  StrippedPage<Str> result() const {
    if constexpr (std::is_same_v<Str, std::string>)
      return {Str(vesk::text::strip(std::string_view(title_))), tidy_text(std::string_view(parts_))};
    else
      return {Str(vesk::text::strip(std::u32string_view(title_))),
              tidy_text(std::u32string_view(parts_))};
  }

 private:
  static bool in(const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  }
  // text_tag's order of rules, on a name already lower case.
  void tag(std::string_view name, bool start) {
    // The names are compared exactly, so the kernel must report them in lower case, like the sets
    // in tags_.
    if (in(tags_.skip, name)) {
      if (start)
        skip_depth_ += skip_depth_ < LLONG_MAX;
      else
        skip_depth_ -= skip_depth_ > 0;
    } else if (name == "title") {
      in_title_ = start;
    } else if (in(tags_.block, name)) {
      // A block tag adds a newline on both its start and end; tidy_text later folds runs of them
      // to at most two.
      parts_.push_back(typename Str::value_type('\n'));
    }
  }

  // A reference: the TagNames passed in must outlive this object, which strip_with_kernel's scope
  // ensures.
  const TagNames& tags_;
  Str parts_, title_;
  long long skip_depth_ = 0;
  bool in_title_ = false;
};

template <class S>
auto strip_with_kernel(S html, const TagNames& tags)
    -> std::optional<StrippedPage<std::basic_string<typename S::value_type>>> {
  ExtractedText<S> page(tags);
  // When the kernel reports failure, no partial text is returned.
  if (!vesk::markup::html_events(html, page)) return std::nullopt;
  return page.result();
}

}  // namespace

std::optional<StrippedPage<std::string>> strip_page(std::string_view html, const TagNames& tags) {
  return strip_with_kernel(html, tags);
}
std::optional<StrippedPage<std::u32string>> strip_page(std::u32string_view html,
                                                       const TagNames& tags) {
  return strip_with_kernel(html, tags);
}

bool is_anchor_tag(std::u32string_view tag) { return vesk::text::lower(tag) == U"a"; }

void link_start_tag(std::u32string_view tag, AnchorAttrs& attrs) {
  if (!is_anchor_tag(tag)) return;
  // Attribute names are compared case-insensitively. Every href that has a value is added, so a
  // tag with two hrefs yields two links.
  for (size_t i = 0, n = attrs.size(); i < n; ++i)
    if (vesk::text::lower(attrs.name(i)) == U"href" && attrs.has_value(i)) attrs.add_link(i);
}

// ---- same-host links ----

std::vector<std::u32string> same_host_links(std::u32string_view base_url,
                                            const std::vector<std::u32string>& hrefs,
                                            UrlParser& parser) {
  // The host is compared case-insensitively, but the port is part of the netloc:
  // "example.com:8080" differs from "example.com".
  std::u32string base_host = vesk::text::lower(parser.netloc(base_url));
  LinkSet links;
  for (const auto& href : hrefs) {
    if (is_skipped_href(href)) continue;
    std::optional<ResolvedUrl> url = parser.resolve(base_url, href);
    if (!url || vesk::text::lower(url->netloc) != base_host) continue;
    std::string scheme;
    // Non-ASCII scheme characters become '?', so such a scheme can never pass is_web_scheme.
    for (char32_t c : url->scheme) scheme.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    if (!is_web_scheme(scheme)) continue;
    links.add(std::move(url->clean));
  }
  return links.sorted();
}

// ---- the crawl ----

namespace {

std::string lower_utf8(const std::string& s) { return vesk::text::lower(std::string_view(s)); }

}  // namespace

std::vector<CrawledPage> crawl(const std::string& start_url, CrawlLimits limits, Site& site) {
  CrawlFrontier frontier(start_url, limits);
  std::vector<CrawledPage> results;
  std::string host;  // where the start page was served from
  // The collected count passed on each turn is the number of results so far, which drives both the
  // page limit and the progress numbering.
  while (auto item = frontier.next(results.size())) {
    if (frontier.reports_progress(results.size()))
      site.progress(frontier.progress_line(results.size(), item->url));

    auto fetched = site.fetch(item->url);
    if (auto* failure = std::get_if<FetchFailure>(&fetched)) {
      // While nothing has been collected, a failed fetch ends the crawl with CrawlFailed. After
      // that, a failure only skips the page.
      if (results.empty()) throw CrawlFailed(item->url, std::move(*failure));
      continue;  // later failures only lose that page
    }
    const Response& page = std::get<Response>(fetched);
    // Marking the redirect target stops a later link to it from being fetched again.
    if (page.final_url != item->url) frontier.mark_visited(page.final_url);

    std::string page_host = lower_utf8(site.netloc(page.final_url));
    // The host is taken from where the start page finally landed, after any redirects, and later
    // pages are measured against it.
    if (item->depth == 0) host = page_host;
    const bool on_host = page_host == host;

    // The check is made on both the requested and the final URL, so a redirect into a document, or
    // out of one, is still read as a document.
    if (site.is_file_url(page.final_url) || site.is_file_url(item->url)) {
      PageText doc = site.read_document(page);
      if (!doc.empty) {
        std::string name(path_basename(site.path(page.final_url)));
        // The title is the basename of the final URL's path, or the whole URL when that basename
        // is empty.
        results.push_back({page.final_url, name.empty() ? page.final_url : name, doc.text});
      }
      continue;  // a document is never searched for links
    }

    switch (page_kind(vesk::text::lower(page.content_type))) {
      case PageKind::kWeb: {
        PageText text = site.strip_html(page);
        // A page with no visible text is not collected, but its links are still followed.
        if (!text.blank)
          results.push_back(
              {page.final_url, text.title.empty() ? page.final_url : text.title, text.text});
        if (frontier.wants_links(item->depth, results.size())) {
          std::vector<std::string> links = site.extract_links(page);
          // A redirect may land on another host: that page is taken, but the crawl does not
          // spread from there over a site it was never asked to walk.
          if (!on_host)
            std::erase_if(links, [&](const std::string& link) { return lower_utf8(site.netloc(link)) != host; });
          frontier.enqueue_links(links, item->depth);
        }
        break;
      }
      case PageKind::kText: {
        PageText text = site.decode_text(page);  // any charset is ignored
        if (!text.blank) results.push_back({page.final_url, page.final_url, text.text});
        break;
      }
      case PageKind::kOther:
        break;
    }
  }
  return results;
}

// ---- a deadline for one request ----

RequestDeadline::RequestDeadline(std::chrono::duration<double> timeout)
    : deadline_(std::chrono::steady_clock::now() +
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout)),
      thread_([this] { run(); }) {}

// The watcher is stopped and joined before the duplicated descriptors are closed, so run never
// shuts a descriptor after it is closed.
RequestDeadline::~RequestDeadline() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
  for (int fd : fds_) ::close(fd);
}

void RequestDeadline::run() {
  std::unique_lock<std::mutex> lock(mu_);
  // Returns early when stop_ is set before the deadline. Otherwise the deadline has passed with
  // the lock held, and every watched socket is shut.
  if (cv_.wait_until(lock, deadline_, [this] { return stop_; })) return;
  expired_ = true;
  shut_all();
}

void RequestDeadline::shut_all() {
  // Callers must hold mu_. shutdown wakes a read blocked on the socket, which close alone may not.
  for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
}

void RequestDeadline::watch(int fd) {
  // The duplicate keeps a descriptor open that this object owns until its destructor, independent
  // of when the client closes its own.
  int dup = ::dup(fd);
  if (dup < 0) return;  // out of descriptors: the per-operation time-out still holds
  std::lock_guard<std::mutex> lock(mu_);
  fds_.push_back(dup);
  // A socket watched after expiry is shut at once, so a late connect cannot outlive the deadline.
  if (expired_) ::shutdown(dup, SHUT_RDWR);
}

bool RequestDeadline::expired() {
  std::lock_guard<std::mutex> lock(mu_);
  return expired_;
}

double RequestDeadline::remaining_seconds() const {
  std::chrono::duration<double> left = deadline_ - std::chrono::steady_clock::now();
  // Clamped at 0, so a passed deadline reads as no time left, never as negative.
  return std::max(0.0, left.count());
}

std::optional<double> RequestDeadline::connect_timeout(std::optional<double> requested) const {
  double left = remaining_seconds();
  if (left <= 0) return std::nullopt;
  // The smaller of the requested time and the time left wins. With 2.5 s left, a request of 5
  // gives 2.5, and no request also gives 2.5.
  return requested && *requested < left ? *requested : left;
}

std::u32string page_encoding(std::optional<std::u32string_view> content_type,
                             const std::function<std::string()>& head) {
  // Precedence: header charset, then the meta tag, then "utf-8".
  if (content_type)
    if (auto name = header_charset(*content_type)) return *name;
  // head is called only when the header names no charset, so the body is read only when needed.
  if (auto name = meta_charset(head())) return *name;
  return U"utf-8";
}

std::optional<HostRef> read_document(DocumentFile& file, std::string_view url, std::string_view url_path,
                                     std::string_view content_type_lower) {
  // The guard removes the temporary file on every exit, including the rethrow below.
  struct Remove {
    DocumentFile& file;
    ~Remove() { file.remove(); }
  } remove{file};
  try {
    file.write(temp_suffix(path_extension(url_path), content_type_lower));
    // The temp file's suffix comes from the URL's extension, or from the content type when the URL
    // has none.
    return file.read();
  } catch (...) {
    std::exception_ptr failure = std::current_exception();
    if (!file.is_error(failure)) throw;
    // Only errors the file classes as its own become a warning and nullopt; anything else
    // propagates.
    file.print("  Warning: failed to read " + std::string(url) + ": " + file.message(failure));
    return std::nullopt;
  }
}

ResponseTooLarge::ResponseTooLarge(long long max_bytes)
    : std::runtime_error("Response exceeds " + std::to_string(max_bytes / 1048576) + " MB limit") {}

std::optional<double> deadline_seconds(std::optional<double> timeout) {
  // Missing, zero, negative, NaN (which fails "> 0") and infinite timeouts all mean no deadline.
  if (!timeout || !(*timeout > 0) || !std::isfinite(*timeout)) return std::nullopt;
  return timeout;
}

namespace {
// Each thread sees only the deadline installed on that thread, so connect_in_time finds the one
// set up by fetch_in_time on the same call path.
thread_local RequestDeadline* t_deadline = nullptr;
}  // namespace

// The previous value is saved and restored, so scopes can nest.
DeadlineScope::DeadlineScope(RequestDeadline* deadline) : saved_(t_deadline) { t_deadline = deadline; }
DeadlineScope::~DeadlineScope() { t_deadline = saved_; }
RequestDeadline* DeadlineScope::current() { return t_deadline; }

void connect_in_time(Connector& connector, std::optional<double> requested) {
  RequestDeadline* deadline = DeadlineScope::current();
  if (!deadline) {
    // Without a deadline, the connection is made with no time limit.
    connector.connect(std::nullopt);
    return;
  }
  std::optional<double> allowed = deadline->connect_timeout(requested);
  // When the deadline has already passed, the request fails before any connection is attempted.
  if (!allowed) throw TimedOut();
  connector.connect(*allowed);
  // The socket is handed to the watcher only after it connects, so a deadline that passes later
  // still interrupts the reads.
  deadline->watch(connector.fd());
}

void fetch_in_time(Transfer& transfer, long long max_bytes, std::optional<double> timeout) {
  std::optional<RequestDeadline> deadline;
  if (auto seconds = deadline_seconds(timeout)) deadline.emplace(std::chrono::duration<double>(*seconds));
  // The scope is declared after the deadline, so it is destroyed first and no thread-local pointer
  // outlives the RequestDeadline.
  DeadlineScope scope(deadline ? &*deadline : nullptr);
  size_t got = 0;
  try {
    // One byte over the cap tells an oversized body without reading the rest of it.
    got = transfer.run(max_bytes < LLONG_MAX ? max_bytes + 1 : max_bytes);
  } catch (...) {
    // A socket shut by the deadline surfaces as whatever the client makes of a closed peer; and a
    // socket time-out (per operation, the time left) may fire a moment before the deadline does:
    // either way it is the caller's time-out.
    std::exception_ptr failure = std::current_exception();
    // Errors outside the transfer's own kind pass through unchanged, as do all errors when no
    // deadline was set.
    if (deadline && transfer.is_error(failure) && (deadline->expired() || transfer.is_timeout(failure)))
      throw TimedOut();
    throw;
  }
  // The body may have been cut short when the deadline passed during the read.
  if (deadline && deadline->expired()) throw TimedOut();
  // Reading max_bytes + 1 lets any body over the cap show as got > max_bytes: with a cap of 100,
  // reading 101 bytes throws, and reading 100 passes.
  if (static_cast<long long>(got) > max_bytes) throw ResponseTooLarge(max_bytes);
}

}  // namespace vesk::page_grabber
