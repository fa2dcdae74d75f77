// Web intake's logic: constants, URL path rules (extension, base name, the temporary file's
// suffix, documents by extension), page kinds by Content-Type, page decoding and parsing steps,
// how a callback's arguments fill its parameters, the tokenizer event rules of the text and link
// extractors, the same-host link filter, the redirect rule and the opener's handlers, the
// breadth-first same-host crawl, a whole-request deadline for fetches with the fetch, connection
// and response flows under it, and the read of a downloaded document. Called by the `page_grabber`
// binding (src/page_grabber/bind.cpp), which does the HTTP, URL parsing and HTML tokenizing through
// Python's standard library and implements the small interfaces below (`PageDecoder`,
// `PageParser`, `TagTables`, `TextFields`, `AnchorAttrs`, `UrlParser`, `Redirect`, `Site`,
// `Connector`, `Transfer`, `OpenResponse`, `DocumentFile`) over the module's replaceable
// attributes and the standard library.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <variant>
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
// A page's encoding: the Content-Type's charset (when a Content-Type is given), else a meta
// charset in the body's first kMetaScanBytes bytes (asked of `head` only then), else "utf-8".
std::u32string page_encoding(std::optional<std::u32string_view> content_type,
                             const std::function<std::string()>& head);
// The extracted text's clean-up: runs of blanks and tabs become one blank, three or more newlines
// become two, whitespace is stripped from both ends (no-break spaces inside are kept).
std::u32string tidy_text(std::u32string_view joined);
// Whether a text holds a character that is not whitespace as str.isspace() defines it.
bool has_visible(std::u32string_view text);

// A value of the binding's language that the core hands back to it unread (a response, a text).
struct HostValue {
  virtual ~HostValue() = default;
};
using HostRef = std::shared_ptr<const HostValue>;

// A page's body as the host's codecs decode it, errors replaced.
class PageDecoder {
 public:
  virtual ~PageDecoder() = default;
  // With the encoding the page names; none when the codec registry refuses that name (unknown,
  // not a text encoding) or its codec cannot replace.
  virtual std::optional<HostRef> decode_as_named() = 0;
  virtual HostRef decode_utf8() = 0;
};
// Decoding never fails: the page's own encoding, else UTF-8.
HostRef decode_page(PageDecoder& decoder);

// The host's HTML tokenizer with one extractor's callbacks.
class PageParser {
 public:
  virtual ~PageParser() = default;
  virtual void feed() = 0;   // the whole text at once
  virtual void close() = 0;  // hands over what the tokenizer still holds back
  virtual bool is_error(const std::exception_ptr& failure) = 0;  // ordinary, not an interrupt
};
// html.parser decodes references with html.unescape, whose int() refuses a decimal reference of
// more digits than the interpreter allows (4,300 by default) and raises out of the parse: the rest
// of the page would be lost. Before the parse, every decimal reference of more than
// kMaxReferenceDigits digits is rewritten to one html.unescape decodes alike: its leading zeros
// dropped, and a number past U+10FFFF (all of them decode to U+FFFD) written as 1114112. Other
// text is kept as it is. One pass; none when nothing needed rewriting. (Only the text of
// script and style, which is raw and dropped, could show the shorter form.)
inline constexpr size_t kMaxReferenceDigits = 32;
template <class Ch>  // char8_t (code points up to U+00FF), char16_t (up to U+FFFF) or char32_t
std::optional<std::u32string> decodable_references(std::basic_string_view<Ch> text);

// One feed of the whole text, then close, so text the tokenizer holds back while it waits for more
// input (an unfinished reference such as "AT&T", an unfinished tag) is handed over; an ordinary
// parse error keeps what was gathered until then, anything else propagates.
void parse_page(PageParser& parser);

// ---- calls into the extractors' callbacks ----

// Which argument fills each parameter of a callback called with nargs positional arguments and
// these keyword names (positional ones first, then the keywords in order); or the TypeError's text
// when they do not fit: too many positional arguments, a keyword unknown or given twice, a
// parameter left without one.
std::variant<std::vector<size_t>, std::string> bind_arguments(
    std::string_view function, const std::vector<std::string_view>& params, size_t nargs,
    const std::vector<std::string>& keywords);

// Only these schemes are fetched, followed after a redirect, or kept as links.
bool is_web_scheme(std::string_view scheme);

// A redirect response, as the HTTP client's redirect handler sees it.
class Redirect {
 public:
  virtual ~Redirect() = default;
  virtual std::optional<std::u32string> header(const char* name) = 0;  // none when absent
  virtual std::u32string resolve(std::u32string_view location) = 0;     // against the request's URL
  virtual std::string scheme(std::u32string_view url) = 0;             // as the URL splitter finds it
  virtual void close() = 0;                                            // the response's body
};
// The redirect's target is not http or https: the client must not follow it.
class RefusedRedirect : public std::runtime_error {
 public:
  explicit RefusedRedirect(std::u32string target)
      : std::runtime_error("refused redirect"), target_(std::move(target)) {}
  const std::u32string& target() const { return target_; }

 private:
  std::u32string target_;
};
// Redirects are followed as the client does, but only to http and https (the client would follow
// one to ftp, and refuse file: and data: with an HTTP error rather than say why): the target, from
// Location or else URI, resolved against the request's URL, is checked; RefusedRedirect, the
// response closed first, when it is not a web address. No header: the client's own rule applies.
void check_redirect(Redirect& redirect);

// The web-only opener: these handlers of urllib's, then the module's own (its connections under
// the fetch's deadline, its redirects checked). Others (file, ftp, data) are left out.
inline constexpr std::array<const char*, 4> kClientHandlers{
    "ProxyHandler", "UnknownHandler", "HTTPDefaultErrorHandler", "HTTPErrorProcessor"};
inline constexpr std::array<const char*, 3> kOwnHandlers{
    "_DeadlineHTTPHandler", "_DeadlineHTTPSHandler", "_WebOnlyRedirectHandler"};

// Whether a URL's path names a document (read by the readers rather than parsed): its extension,
// lower-cased, is one `is_document_extension` knows.
bool is_document_path(std::string_view url_path,
                      const std::function<bool(std::string_view extension)>& is_document_extension);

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

// ---- tokenizer event rules ----
//
// html.parser tokenizes; these rules decide what each event does. The binding's extractor
// classes call them from their callbacks with the extractor's fields behind `TextFields` and the
// module's tag sets behind `TagTables` (looked up when used, so callers may replace them).

class TagTables {
 public:
  virtual ~TagTables() = default;
  virtual bool is_skip_tag(std::u32string_view tag) = 0;   // _SKIP_TAGS: text dropped
  virtual bool is_block_tag(std::u32string_view tag) = 0;  // _BLOCK_TAGS: lines broken
};

// The fields of one text extractor, wherever they are kept.
class TextFields {
 public:
  virtual ~TextFields() = default;
  virtual long long skip_depth() = 0;  // skip elements open
  virtual void set_skip_depth(long long depth) = 0;
  virtual bool in_title() = 0;
  virtual void set_in_title(bool on) = 0;
  virtual void add_line_break() = 0;  // a newline to the parts
  // The data run being handled to the parts, and first to the title when also_title.
  virtual void add_data(bool also_title) = 0;
};

// A start or end tag (the name is lower-cased again: callers may call the callbacks directly).
// A skip element moves the depth (up at its start; down at its end, never below 0, so a stray end
// tag changes nothing), a title switches title mode, a block element breaks the line. The rule
// ignores the depth: a block inside a skipped element still breaks lines.
void text_tag(std::u32string_view tag, bool start, TagTables& tables, TextFields& fields);
// A run of text: dropped inside a skip element, else to the parts (and the title while in one).
void text_data(TextFields& fields);

// The text extractor's rules over the markup kernel's events (core/markup.h), without the
// interpreter's tokenizer: (title, text) as strip_html returns them for a page's decoded text,
// given the names of the module's skip and block tag sets; nullopt when the kernel declines the
// page (the caller then parses it with html.parser). UTF-8 in, UTF-8 out, or code points alike.
struct TagNames {
  std::vector<std::string> skip, block;  // UTF-8
};
template <class Str>
struct StrippedPage {
  Str title, text;
};
std::optional<StrippedPage<std::string>> strip_page(std::string_view html, const TagNames& tags);
std::optional<StrippedPage<std::u32string>> strip_page(std::u32string_view html,
                                                       const TagNames& tags);
// tidy_text over UTF-8.
std::string tidy_text(std::string_view joined);

// The attributes of one start tag, as the tokenizer reported them.
class AnchorAttrs {
 public:
  virtual ~AnchorAttrs() = default;
  virtual size_t size() = 0;
  virtual std::u32string name(size_t i) = 0;
  virtual bool has_value(size_t i) = 0;  // neither absent nor empty
  virtual void add_link(size_t i) = 0;   // keeps attribute i's value as a link
};
bool is_anchor_tag(std::u32string_view tag);  // "a" in any letter case
// An anchor's every non-empty href (two hrefs give two links); other tags give none.
void link_start_tag(std::u32string_view tag, AnchorAttrs& attrs);

// ---- same-host links ----

// One link as the URL parser resolved and split it.
struct ResolvedUrl {
  std::u32string scheme;  // lower-cased by the parser
  std::u32string netloc;  // user information, host and port, as written
  std::u32string clean;   // the URL rebuilt without its fragment
};
// urllib.parse, as the binding reaches it.
class UrlParser {
 public:
  virtual ~UrlParser() = default;
  virtual std::u32string netloc(std::u32string_view url) = 0;
  // href resolved against base and split; nullopt when the parser rejects it.
  virtual std::optional<ResolvedUrl> resolve(std::u32string_view base,
                                             std::u32string_view href) = 0;
};
// The distinct same-host http(s) links among a page's hrefs, in code-point order. Same host: the
// whole network location, compared after lower-casing both sides.
std::vector<std::u32string> same_host_links(std::u32string_view base_url,
                                            const std::vector<std::u32string>& hrefs,
                                            UrlParser& parser);

// ---- the crawl ----

// Crawl limits after clamping: depth 0..3 link levels, budget 1..5000 records. Fetches are
// bounded too: pages that yield no record (blank, off-host, failing) still cost a request and,
// for web pages, still bring links, so without this bound a site of empty pages is crawled whole.
struct CrawlLimits {
  long max_depth;    // link levels followed below the start page
  long max_pages;    // records collected at most
  long max_fetches;  // fetch_url calls at most, failed ones included
};
inline constexpr long kDepthCeiling = 3;
inline constexpr long kPagesCeiling = 5000;
inline constexpr long kFetchesPerPage = 4;  // fetch budget: kFetchesPerPage * max_pages + kSpareFetches
inline constexpr long kSpareFetches = 16;
CrawlLimits clamp_limits(long long max_depth, long long max_pages);

// The crawl's queue and visited set. URLs are compared as exact strings (UTF-8 here).
struct QueuedUrl {
  std::string url;
  long depth;
};
class CrawlFrontier {
 public:
  CrawlFrontier(std::string start_url, CrawlLimits limits);

  // The next URL not yet visited, now marked visited and counted as a fetch; nullopt when the
  // queue is empty, `collected` has reached the page budget or the fetch budget is spent.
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
  long fetches() const { return fetches_; }

 private:
  CrawlLimits limits_;
  long fetches_ = 0;
  std::deque<QueuedUrl> queue_;
  std::unordered_set<std::string> visited_;
};

struct Response {
  HostRef handle;              // the fetched response (body, Content-Type, final URL) as the host has it
  std::string final_url;       // after redirects
  std::u32string content_type; // as received, "" when absent
};
struct FetchFailure {
  std::string message;  // the text of the fetcher's error
  HostRef error;        // the error itself, kept as the cause of the crawl's own
};
// A text some reader produced, with what the crawl decides on.
struct PageText {
  HostRef text;       // handed to the record unread
  bool empty = true;  // no character at all
  bool blank = true;  // no character but whitespace (str.isspace)
  std::string title;  // strip_html's title ("" when none or for other readers)
};
// Everything the crawl reaches of the module: its replaceable functions and the URL parser.
class Site {
 public:
  virtual ~Site() = default;
  // One fetch_url call. A failure the crawl may survive is returned; anything else is thrown.
  virtual std::variant<Response, FetchFailure> fetch(const std::string& url) = 0;
  virtual bool is_file_url(const std::string& url) = 0;
  virtual PageText read_document(const Response& r) = 0;  // _read_file_url(body, final URL, type)
  virtual PageText strip_html(const Response& r) = 0;     // (title, text)
  virtual PageText decode_text(const Response& r) = 0;    // the body as UTF-8 with replacement
  virtual std::vector<std::string> extract_links(const Response& r) = 0;
  virtual std::string netloc(const std::string& url) = 0;  // urlparse(url).netloc
  virtual std::string path(const std::string& url) = 0;    // urlparse(url).path
  virtual void progress(const std::string& line) = 0;      // one console line
};

struct CrawledPage {
  std::string url;    // the final URL
  std::string title;
  HostRef text;
};

// The first fetch failure before any record: "Failed to fetch <url>: <message>".
class CrawlFailed : public std::runtime_error {
 public:
  CrawlFailed(const std::string& url, FetchFailure failure)
      : std::runtime_error("Failed to fetch " + url + ": " + failure.message),
        cause_(std::move(failure.error)) {}
  const HostRef& cause() const { return cause_; }

 private:
  HostRef cause_;
};

// Breadth first from start_url: documents (by path extension) go to the readers, web pages give
// their text and same-host links, text pages their body. A page that a redirect took to another
// host than the one the start page was served from gives its record under its final URL, but of
// its links only those on the start host are followed.
std::vector<CrawledPage> crawl(const std::string& start_url, CrawlLimits limits, Site& site);

// ---- a deadline for one request ----

// The HTTP client's time-out bounds each socket operation, so a peer that sends a few bytes now
// and then keeps a request alive forever. A RequestDeadline bounds the request as a whole: at
// expiry every socket handed to watch() is shut down, which ends any read or write on it. One
// watcher thread per deadline, stopped and joined by the destructor; it never touches Python.
class RequestDeadline {
 public:
  explicit RequestDeadline(std::chrono::duration<double> timeout);
  ~RequestDeadline();
  RequestDeadline(const RequestDeadline&) = delete;
  RequestDeadline& operator=(const RequestDeadline&) = delete;

  // Watches a connected socket (through a duplicate, so a descriptor the caller closes and the
  // system reuses is never touched); shut down at once when the deadline has passed.
  void watch(int fd);
  bool expired();
  double remaining_seconds() const;  // 0 once passed
  // The time a new connection may take: the client's own time-out, cut to what is left; nullopt
  // when nothing is left.
  std::optional<double> connect_timeout(std::optional<double> requested) const;

 private:
  void run();
  void shut_all();  // needs mu_

  std::chrono::steady_clock::time_point deadline_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;     // needs mu_
  bool expired_ = false;  // needs mu_
  std::vector<int> fds_;  // duplicates, owned; needs mu_
  std::thread thread_;
};

// ---- a downloaded document ----

// The temporary file a downloaded document is read from, made and removed by the host.
class DocumentFile {
 public:
  virtual ~DocumentFile() = default;
  // Creates the file with this suffix and writes the body into it, closing it on every path.
  virtual void write(const std::string& suffix) = 0;
  virtual HostRef read() = 0;          // the readers' text of the file
  virtual void remove() noexcept = 0;  // deletes the file if one was made; a refusal is ignored
  // Whether a failure is an ordinary error (not an interrupt or an exit), and its message.
  virtual bool is_error(const std::exception_ptr& failure) = 0;
  virtual std::string message(const std::exception_ptr& failure) = 0;
  virtual void print(const std::string& line) = 0;
};

// A downloaded document's text, read through a temporary file whose suffix comes from the URL
// path's extension and the lower-cased Content-Type (temp_suffix); the file is removed on every
// path. An ordinary failure is printed as "  Warning: failed to read <url>: <message>" and reads
// as no text (none); others propagate.
std::optional<HostRef> read_document(DocumentFile& file, std::string_view url, std::string_view url_path,
                                     std::string_view content_type_lower);

// ---- fetching ----

// A request's whole time ran out: the caller sees the interpreter's TimeoutError "timed out".
class TimedOut : public std::runtime_error {
 public:
  TimedOut() : std::runtime_error("timed out") {}
};

// A response body over the cap: "Response exceeds <cap in whole MB> MB limit".
class ResponseTooLarge : public std::runtime_error {
 public:
  explicit ResponseTooLarge(long long max_bytes);
};

// The whole-request deadline's length for the client's time-out in seconds: only a positive
// finite number gets one; none (no number the deadline can use) and the rest are left to the HTTP
// client, which deals with them as it does.
std::optional<double> deadline_seconds(std::optional<double> timeout);

// Makes `deadline` the one of the fetch running on this thread for its life (redirects open their
// connections on the same thread), restoring the previous one after.
class DeadlineScope {
 public:
  explicit DeadlineScope(RequestDeadline* deadline);
  ~DeadlineScope();
  DeadlineScope(const DeadlineScope&) = delete;
  DeadlineScope& operator=(const DeadlineScope&) = delete;
  static RequestDeadline* current();

 private:
  RequestDeadline* saved_;
};

// One connection the HTTP client asks for, made by the host (socket.create_connection).
class Connector {
 public:
  virtual ~Connector() = default;
  // Connects with this time-out in seconds, or with the client's own value when none.
  virtual void connect(std::optional<double> timeout) = 0;
  virtual int fd() = 0;  // the connected socket's descriptor
};

// Connects for the fetch running on this thread: within what is left of its deadline (the
// client's own time-out, `requested`, when that is shorter), the socket then watched by it;
// TimedOut when nothing is left. Without a deadline, as the client asked.
void connect_in_time(Connector& connector, std::optional<double> requested);

// One GET through the host's HTTP client.
class Transfer {
 public:
  virtual ~Transfer() = default;
  // Opens the request, takes the response's Content-Type and final URL and reads at most
  // `max_bytes` of its body, closing the response on every path; returns the bytes read.
  virtual size_t run(long long max_bytes) = 0;
  // Whether a failure of run() is an ordinary error (not an interrupt or an exit)...
  virtual bool is_error(const std::exception_ptr& failure) = 0;
  // ...and whether it is a socket time-out (as raised, or as the reason of the client's error).
  virtual bool is_timeout(const std::exception_ptr& failure) = 0;
};

// A response the host's HTTP client opened.
class OpenResponse {
 public:
  virtual ~OpenResponse() = default;
  virtual void keep_head() = 0;                  // its Content-Type and final URL, for the caller
  virtual size_t read(long long max_bytes) = 0;  // at most max_bytes of its body; the bytes read
  virtual void close() = 0;
};
// Keeps the head and reads the body, closing the response on every path; the bytes read.
size_t read_response(OpenResponse& response, long long max_bytes);

// Runs one transfer under a whole-request deadline of `timeout` seconds (see deadline_seconds),
// its body capped at max_bytes: TimedOut when the deadline cut it short, ResponseTooLarge past
// the cap; other failures as they are.
void fetch_in_time(Transfer& transfer, long long max_bytes, std::optional<double> timeout);

}  // namespace vesk::page_grabber
