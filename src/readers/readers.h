// The document readers' spine: the optional-package probe list, the suffix tables, the reader
// registry table, the dispatch rule of read_file, the plain-text file read with its Latin-1
// fallback, and markup-to-text. Called by the `readers` binding (src/readers/bind.cpp), which owns
// the Python-visible tables built from these lists; the format readers join through kReaderTable.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/regular_file.h"
#include "core/text.h"

namespace vesk::readers {

// The most bytes of one file a reader reads (readers.MAX_READ_BYTES, read when a reader starts; a
// caller may raise it, None: no limit). Judged once, when the file is opened, by the size of what
// was opened (files::open_for_reading): a larger file answers its reader's error status at once,
// naming its size and the limit, without a byte read. A reader holds a file's bytes and its text
// at once, and its library often more (a 270 MiB text peaks at 0.9 GB while read), so a file at
// the limit costs about 2 GB; 512 MiB is twice the folder walk's cap (chunker.MAX_FILE_BYTES), so
// every file a walk yields is read, and leaves room for the large texts read by hand (a log, a
// dump).
inline constexpr uint64_t kMaxReadBytes = uint64_t{512} << 20;
// The words of a file refused when it was opened for being larger than its reader's limit
// (files::Opened::kTooLarge), as files::message gives them; nullopt for any other file.
std::optional<std::string> refused_for_size(const files::File& file);

// One feature flag, set at load from an import probe. When `fallback` is non-null it is probed
// only if `module` is missing (the TOML reader of older interpreters).
struct Probe {
  const char* flag;      // module attribute, e.g. "HAS_PYPDF"
  const char* module;    // import name probed first
  const char* fallback;  // import name probed when `module` is missing, or nullptr
};

// In the order the flags are set (the order is visible: each probe imports its package).
inline constexpr std::array<Probe, 17> kProbes{{
    {"HAS_PYPDF", "pypdf", nullptr},
    {"HAS_DOCX", "docx", nullptr},
    {"HAS_OPENPYXL", "openpyxl", nullptr},
    {"HAS_PPTX", "pptx", nullptr},
    {"HAS_STRIPRTF", "striprtf", nullptr},
    {"HAS_ODF", "odf", nullptr},
    {"HAS_RAPIDOCR", "rapidocr", nullptr},
    {"HAS_PILLOW", "PIL", nullptr},
    {"HAS_YAML", "yaml", nullptr},
    {"HAS_TOML", "tomllib", "toml"},
    {"HAS_XLRD", "xlrd", nullptr},
    {"HAS_OLEFILE", "olefile", nullptr},
    {"HAS_TESSERACT", "pytesseract", nullptr},
    {"HAS_PADDLEOCR", "paddleocr", nullptr},
    {"HAS_FLORENCE", "transformers", nullptr},  // the tensor library is not probed
    {"HAS_FITZ", "fitz", nullptr},
    {"HAS_SKIMAGE", "skimage", nullptr},
}};

// Any one OCR package makes OCR possible.
inline constexpr std::array<const char*, 3> kOcrFlags{"HAS_RAPIDOCR", "HAS_PADDLEOCR",
                                                     "HAS_TESSERACT"};

// Suffix sets, lower case with the leading dot, in the order they are written down.
inline constexpr std::array<const char*, 49> kTextExtensions{
    ".txt", ".md",    ".log",  ".ini",  ".cfg",   ".csv",   ".tsv",   ".json",      ".xml",
    ".yaml", ".yml",  ".py",   ".js",   ".ts",    ".jsx",   ".tsx",   ".java",      ".c",
    ".cpp", ".hpp",   ".h",    ".go",   ".rs",    ".rb",    ".sh",    ".bash",      ".zsh",
    ".fish", ".sql",  ".html", ".htm",  ".css",   ".scss",  ".less",  ".swift",     ".kt",
    ".scala", ".r",   ".m",    ".pl",   ".lua",   ".toml",  ".env",   ".gitignore", ".dockerfile",
    ".tex", ".bib",   ".srt",  ".vtt"};
inline constexpr std::array<const char*, 15> kDocumentExtensions{
    ".pdf", ".docx", ".doc", ".xlsx", ".xls", ".pptx", ".ppt", ".rtf",
    ".odt", ".ods",  ".odp", ".epub", ".eml", ".msg",  ".mbox"};
inline constexpr std::array<const char*, 8> kImageExtensions{".png", ".jpg", ".jpeg", ".tiff",
                                                            ".tif", ".bmp", ".gif",  ".webp"};
inline constexpr std::array<const char*, 1> kArchiveExtensions{".zip"};
// The four sets together (ALL_EXTENSIONS).
std::vector<std::string_view> all_extensions();

// The dispatch table: suffix -> name of the module-level reader operation, in the registry's
// insertion order. The binding enters a row only when its reader exists in the module, so a format
// reader joins the registry by being defined; ".html", ".htm" and ".ppt" never have a row.
struct ReaderEntry {
  const char* suffix;
  const char* reader;
};
inline constexpr std::array<ReaderEntry, 32> kReaderTable{{
    {".pdf", "read_pdf"},         {".docx", "read_docx"},     {".doc", "read_doc"},
    {".xlsx", "read_xlsx"},       {".xls", "read_xls"},       {".pptx", "read_pptx"},
    {".rtf", "read_rtf"},         {".epub", "read_epub"},     {".odt", "read_odf"},
    {".ods", "read_odf"},         {".odp", "read_odf"},       {".eml", "read_eml"},
    {".msg", "read_msg"},         {".mbox", "read_mbox"},     {".csv", "read_csv_file"},
    {".tsv", "read_csv_file"},    {".json", "read_json"},     {".xml", "read_xml"},
    {".yaml", "read_yaml"},       {".yml", "read_yaml"},      {".toml", "read_toml"},
    {".png", "read_image"},       {".jpg", "read_image"},     {".jpeg", "read_image"},
    {".tiff", "read_image"},      {".tif", "read_image"},     {".bmp", "read_image"},
    {".gif", "read_image"},       {".webp", "read_image"},    {".srt", "read_subtitle"},
    {".vtt", "read_subtitle"},    {".zip", "read_zip"},
}};

// OCR tuning shared by the OCR layer: a reading at or above kConfAccept is taken as it is, one
// below kConfRetry is read again at another angle; kIsoAngles are the coarse sweep angles.
inline constexpr double kConfAccept = 0.85;
inline constexpr double kConfRetry = 0.7;
inline constexpr std::array<int, 12> kIsoAngles{0, 30, 60, 90, 120, 150, 180, 210, 240, 270, 300, 330};

// The last line of a text cut at its file's text budget of `limit` characters (a sheet past its
// share, an mbox's messages past the budget): "[...truncated at the text budget of N characters]".
std::u32string truncation_marker(uint64_t limit);

// Status words of the plain-text path.
inline constexpr std::string_view kUnsupported = "unsupported";
inline constexpr std::string_view kReadError = "read_error";
inline constexpr std::string_view kEncodingError = "encoding_error";
inline constexpr std::string_view kHtmlFormat = "html";

// ---- loading ----

// What setting the flags reaches of the module: the probe (an import) and the module attribute.
// A probe's error propagates and ends the load, with the flags set so far left as they are.
class FlagSink {
 public:
  virtual ~FlagSink() = default;
  virtual bool available(const char* module) = 0;           // imports without an ImportError
  virtual void set_flag(const char* flag, bool value) = 0;  // the module attribute
};
// The probes in the order of kProbes (a fallback only when its module is missing), each flag set
// as soon as its probe returns, then the fixed flags and HAS_OCR.
void set_flags(FlagSink& sink);

// The rows of kReaderTable whose reader the module defines, in the table's order.
std::vector<ReaderEntry> registry_rows(const std::function<bool(const char* reader)>& defined);

// ---- read_file ----

// What read_file reaches through the module, each looked up when it is used so that callers may
// replace it. The answer (a ReadResult, or whatever a replaced reader returns) stays on the other
// side: the dispatch ends with exactly one call that sets it.
class Dispatch {
 public:
  virtual ~Dispatch() = default;
  virtual bool has_reader(std::u32string_view lower_suffix) = 0;  // a key of _READERS
  virtual bool is_text(std::u32string_view lower_suffix) = 0;     // a member of TEXT_EXTENSIONS
  virtual void call_reader(std::u32string_view lower_suffix) = 0;  // answer: the reader's result
  // answer: _read_text(path); returns whether its text is true (non-empty)
  virtual bool read_text() = 0;
  // answer: (_strip_html(text of the answer), format)
  virtual void strip_html(std::string_view format) = 0;
  virtual void status(std::string_view word) = 0;  // answer: ("", word)
  // The file is about to be read by its reader: it is opened and judged once, here, and every
  // open of it while the reader runs is that one file (files::Hold). The text read needs no hold:
  // it is one open of its own, judged the same way.
  virtual void hold_file() = 0;
};

// The dispatch of read_file for a path whose text (the path object's str) is `path_text`: the
// lower-cased suffix (pathlib's rule) finds a registered reader first, then markup (read as text,
// stripped when there is text), then the plain-text set; anything else is unsupported without
// touching the file. A file its reader reads is held first (hold_file). Nothing is caught: an
// error of a reader or a lookup propagates.
void read_file(std::u32string_view path_text, Dispatch& d);

// A whole file read as text: strict UTF-8 first, Latin-1 when that fails to decode, universal
// newlines either way. A byte-order mark is kept (it becomes U+FEFF).
enum class TextStatus {
  kUtf8,           // text holds the file decoded as UTF-8
  kLatin1,         // text holds the file decoded as Latin-1 (re-encoded as UTF-8)
  kReadError,      // the file could not be read (missing, a directory, no permission ...)
  kEncodingError,  // the Latin-1 retry failed (only for want of memory)
  kTooLarge,       // larger than max_bytes when opened: not read
};
struct TextFile {
  TextStatus status;
  std::string text;  // UTF-8; empty unless status is kUtf8 or kLatin1; for kTooLarge, why
};
// fs_path: the path as the file system spells it (bytes, no NUL inside; a NUL is a read error);
// max_bytes: the readers' limit (kMaxReadBytes unless raised).
TextFile read_text_file(const std::string& fs_path, uint64_t max_bytes);

// _read_text's answer: (text, the suffix as written without its dot) or ("", status word).
struct TextAnswer {
  std::string text;     // UTF-8
  std::u32string name;  // the suffix without its dot, or the status word
};
// fs_path: the file system's bytes of the path, nullopt when the name cannot be spelled there
// (unreadable); path_text: the path object's str, for the suffix. A file larger than max_bytes
// is "read_error: " and why (refused_for_size), the one status of the plain-text path that says
// more than its word.
TextAnswer read_text(const std::optional<std::string>& fs_path, std::u32string_view path_text,
                     uint64_t max_bytes);

using text::is_strict_utf8;  // core/text.h
// "\r\n" and a lone "\r" become "\n"; works on UTF-8 and Latin-1 bytes alike.
std::string translate_newlines(std::string_view bytes);
std::string latin1_to_utf8(std::string_view bytes);

// Markup to text in one linear pass and without the interpreter, with the results of
// strip_html(html, Unescape&) below over html.unescape: script and style blocks dropped (the same
// block rule as drop_markup), other tags to blanks, references decoded by html.unescape's rules
// and tables (generated from the target interpreter at build time), whitespace runs collapsed and
// the ends stripped.
std::u32string strip_html(std::u32string_view html);
// The same over valid UTF-8, in UTF-8 (a file's text, without widening it first).
std::string strip_html_utf8(std::string_view html);
// html.unescape alone, under the same tables.
std::u32string unescape(std::u32string_view text);

// What read_file answers for a suffix without a registered reader, computed without the
// interpreter: the UTF-8 text of a plain-text file, the stripped text of a markup file with text,
// an empty text for an unreadable or empty file (one larger than max_bytes among them) or an
// unsupported suffix (never opened). fs_path: the file system's bytes; name: the file's name as
// text, for its suffix.
using NativeText = std::variant<std::string, std::u32string>;
NativeText read_native(const std::string& fs_path, std::u32string_view name, uint64_t max_bytes);

// Markup to text: drop_markup removes script and style blocks (an opening tag without its closing
// tag is no block) and turns every other tag into a blank; then references are decoded (html.unescape,
// whose HTML5 rules are the contract, reached through `Unescape`); collapse_whitespace turns runs of
// whitespace (str.isspace) into one blank and strips the ends. References are decoded after the
// tags went, so an escaped tag survives as text.
class Unescape {
 public:
  virtual ~Unescape() = default;
  virtual std::u32string unescape(std::u32string_view text) = 0;
};
std::u32string strip_html(std::u32string_view html, Unescape& unescape);
std::u32string drop_markup(std::u32string_view html);
std::u32string collapse_whitespace(std::u32string_view text);

}  // namespace vesk::readers
