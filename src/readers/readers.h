// The document readers' spine: the optional-package probe list, the suffix tables, the reader
// registry table, the dispatch rule of read_file, the plain-text file read with its Latin-1
// fallback, and markup-to-text. Called by the `readers` binding (src/readers/bind.cpp), which owns
// the Python-visible tables built from these lists; the format readers join through kReaderTable.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace vesk::readers {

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

// Status words of the plain-text path.
inline constexpr std::string_view kUnsupported = "unsupported";
inline constexpr std::string_view kReadError = "read_error";
inline constexpr std::string_view kEncodingError = "encoding_error";
inline constexpr std::string_view kHtmlFormat = "html";

// How read_file answers for a lower-cased suffix: a registered reader wins, then markup, then the
// plain-text set; anything else is unsupported without touching the file.
enum class Route { kReader, kHtml, kText, kUnsupported };
Route route(std::string_view lower_suffix, bool has_reader, bool in_text_set);

// A whole file read as text: strict UTF-8 first, Latin-1 when that fails to decode, universal
// newlines either way. A byte-order mark is kept (it becomes U+FEFF).
enum class TextStatus {
  kUtf8,           // text holds the file decoded as UTF-8
  kLatin1,         // text holds the file decoded as Latin-1 (re-encoded as UTF-8)
  kReadError,      // the file could not be read (missing, a directory, no permission ...)
  kEncodingError,  // the Latin-1 retry failed (only for want of memory)
};
struct TextFile {
  TextStatus status;
  std::string text;  // UTF-8; empty unless status is kUtf8 or kLatin1
};
// fs_path: the path as the file system spells it (bytes, no NUL inside; a NUL is a read error).
TextFile read_text_file(const std::string& fs_path);

// Python's strict "utf-8" decoder accepts exactly these byte strings (no surrogates, no overlongs).
bool is_strict_utf8(std::string_view bytes);
// "\r\n" and a lone "\r" become "\n"; works on UTF-8 and Latin-1 bytes alike.
std::string translate_newlines(std::string_view bytes);
std::string latin1_to_utf8(std::string_view bytes);

// Markup to text around the binding's html.unescape: drop_markup removes script and style blocks
// (an opening tag without its closing tag is no block) and turns every other tag into a blank;
// collapse_whitespace turns runs of whitespace (str.isspace) into one blank and strips the ends.
// References are decoded in between, so an escaped tag survives as text.
std::u32string drop_markup(std::u32string_view html);
std::u32string collapse_whitespace(std::u32string_view text);

}  // namespace vesk::readers
