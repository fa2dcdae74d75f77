// The office-format readers' decisions: PDF pages, Word paragraphs, headings and tables, the .doc
// path through antiword and the compound-file fallback, spreadsheets, presentations, delimited
// text, RTF, the format report and the readers' command line. Called by the `readers` binding
// (src/readers/bind_office.cpp), which implements the small classes below over the Python
// libraries that parse each format; every step order, filter, layout and status lives here.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::readers::office {

// An ordinary failure of an outside step (a library, a file), carrying its message. A reader turns
// it into its "<format>_error: " status or skips the one item it hit; anything else thrown through
// these interfaces (an interrupt, say) is never caught here.
class Failure : public std::exception {
 public:
  explicit Failure(std::u32string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return "reader failure"; }
  const std::u32string& message() const { return message_; }

 private:
  std::u32string message_;
};

// (text, format name): the text is empty when the name is a status.
struct Result {
  std::u32string text;
  std::u32string format;
  bool operator==(const Result&) const = default;
};

// ---- shared rules ----

// A field or cell counts when it holds something other than white space (str.isspace).
bool has_text(std::u32string_view s);
bool any_text(const std::vector<std::u32string>& cells);
// Cells joined by " | ", untrimmed, empty ones included.
std::u32string row_line(const std::vector<std::u32string>& cells);

// ---- archives (docx, xlsx, pptx are zip packages) ----

// What a package may declare before its library reads it. The zip reader never yields more than a
// member's declared size, so these bound what a small hostile package can make the reader hold.
// A member's size limit follows what its library does with it: a workbook's sheets are streamed
// row by row, every other part is held whole. Expansion alone cannot tell a bomb from an honest
// sheet (both reach deflate's ceiling of about 1,000 to 1), but a member that expands at most
// `ratio` times the bytes the file holds for it costs no more than the file itself (a stored or
// already compressed picture or film) and is read whatever its size.
struct ZipLimits {
  uint64_t member_bytes = 256ull << 20;  // one member held whole, uncompressed
  uint64_t total_bytes = 2ull << 30;     // all members together, uncompressed
  uint64_t members = 100000;             // entries of the central directory
  uint64_t sheet_bytes = 1ull << 30;     // one streamed member (a workbook's sheet), uncompressed
  uint64_t ratio = 2;                    // uncompressed per compressed byte that is never a bomb
};
// Which package a check is for: it decides which members its library streams.
enum class Package { kDocx, kXlsx, kPptx };
// openpyxl reads a workbook's worksheets row by row in read-only mode; nothing else is streamed.
bool streamed_member(Package package, std::string_view name);
// The central directory at the end of `data` (the last bytes of a file whose whole size is
// `file_size`; `data` may be all of it): the reason the package is refused, or nullopt when it is
// within the limits or is no readable zip (then its library reports what is wrong).
// `read_at(offset, size)` reads the file; a failed read gives fewer bytes.
using ReadAt = std::function<std::string(uint64_t offset, size_t size)>;
std::optional<std::u32string> zip_refusal(uint64_t file_size, const ReadAt& read_at,
                                          const ZipLimits& limits = {},
                                          Package package = Package::kDocx);
// The same for a file on disk (fs_path: the file system's bytes); an unreadable file is nullopt.
std::optional<std::u32string> zip_refusal(const std::string& fs_path, const ZipLimits& limits = {},
                                          Package package = Package::kDocx);

// A member as the zip reader lists it (its local header at `header_offset`).
struct PackageMember {
  std::string name;  // UTF-8
  uint64_t size = 0;    // declared, uncompressed
  uint64_t packed = 0;  // declared, compressed
  uint64_t header_offset = 0;
  int method = 0;  // 0 stored, 8 deflate, 12 bzip2, 14 LZMA
  bool encrypted = false;
};
// How a member's raw data is decompressed; the LZMA fields come from the header the zip format
// puts before an LZMA member's stream.
struct Codec {
  int method = 0;
  uint32_t lc = 0, lp = 0, pb = 0, dict_size = 0;
};
// One member's decompressor. inflate() takes the next raw bytes (possibly none) and gives at most
// `most` bytes of output; what it could not take yet it keeps for the next call.
class Inflater {
 public:
  virtual ~Inflater() = default;
  virtual std::string inflate(std::string_view raw, size_t most) = 0;  // throws Failure
  virtual bool wants_input() = 0;  // everything given has been consumed and nothing is pending
  virtual bool finished() = 0;     // the compressed stream has ended
};
// The decompressor for a codec, or null when the zip reader cannot read that method (its library
// then fails on the member itself).
using MakeInflater = std::function<std::unique_ptr<Inflater>(const Codec&)>;
// The zip reader cuts a member to its declared size, but its whole-member read first decompresses
// all of the member's data: a member that declares a few bytes can expand to gigabytes. Whether
// the library's read of `m` could go past its declared size that way: every compressed member it
// holds whole, and a streamed one (an xlsx sheet) unless its method is deflate, which the zip
// reader streams in bounded pieces.
bool needs_expansion_check(Package package, const PackageMember& m);
// Decompresses, in bounded pieces, every member needs_expansion_check names, counting against the
// declared size: the refusal for the first that yields more, or nullopt. A member whose data
// cannot be located or decoded is left to the library, which reports it.
std::optional<std::u32string> overlong_member(const std::vector<PackageMember>& members,
                                              const ReadAt& read_at, Package package,
                                              const MakeInflater& make);
// Every check a package passes before its library opens it: the declared sizes of the central
// directory (zip_refusal), then, with `listing` (the zip reader's members; it throws Failure for
// a file it cannot read, left to the library), each member's real expansion (overlong_member).
// The file is `file_size` bytes read by `read_at` (the opened file, as its library is handed it).
std::optional<std::u32string> package_refusal(
    uint64_t file_size, const ReadAt& read_at, const ZipLimits& limits, Package package,
    const std::function<std::vector<PackageMember>()>& listing, const MakeInflater& make);

// ---- embedded images (PDF pages, Word relationships) ----

// The images of one page, or the relationships of a Word document, one at a time. next() and
// kind() failing is a failure of the document; the other steps' failures skip that image only.
class Images {
 public:
  virtual ~Images() = default;
  virtual bool next() = 0;                      // moves to the next entry; false at the end
  virtual std::u32string kind() { return U"image"; }  // a Word relationship's type
  virtual void open() = 0;                      // the entry's bytes opened as a picture
  virtual std::pair<int64_t, int64_t> size() = 0;  // width, height in pixels
  virtual std::u32string ocr() = 0;             // the text of _ocr_image's result
  virtual std::u32string caption() = 0;         // _caption_image's description
};
// Images narrower or lower than this are never described.
inline constexpr int64_t kCaptionFloor = 100;
// OCR texts of every image that reads as something, joined by "\n".
std::u32string ocr_images(Images& images);
// Descriptions of the images of at least kCaptionFloor by kCaptionFloor pixels. PDF pages: joined
// by "\n". Word (`word_blocks`): only "image" relationships, each "[VISUAL]\n" + description,
// joined by "\n\n".
std::u32string caption_images(Images& images, bool word_blocks);

// ---- PDF ----

struct PdfFlags {
  bool pypdf = false, ocr = false, pillow = false, florence = false;
};
class PdfDocument {
 public:
  virtual ~PdfDocument() = default;
  virtual void open() = 0;
  virtual bool next_page() = 0;
  virtual std::u32string page_text() = 0;      // "" when extraction gives nothing
  virtual std::u32string ocr_page() = 0;       // _ocr_page_images(page)
  virtual std::u32string caption_page() = 0;   // _caption_page_images(page)
};
// A page's own text counts when it holds at least this many characters after trimming.
inline constexpr size_t kMinPageText = 20;
Result read_pdf(const PdfFlags& flags, PdfDocument& doc);

// ---- Word ----

struct DocxFlags {
  bool docx = false, florence = false, pillow = false;
};
struct Paragraph {
  std::u32string text;
  std::optional<std::u32string> style;  // the style's name; nullopt without style or name
};
class DocxDocument {
 public:
  virtual ~DocxDocument() = default;
  virtual void open() = 0;
  virtual bool next_paragraph(Paragraph& out) = 0;  // body paragraphs, document order
  virtual bool next_table(std::u32string& text) = 0;  // _extract_table of the next body table
  virtual std::u32string caption_images() = 0;      // _caption_docx_images(document)
};
// "#"s for a heading style ("Heading 3" gives "###"), nullopt for a paragraph that is no heading.
std::optional<std::u32string> heading_prefix(const std::optional<std::u32string>& style);
// _extract_table: rows with some text, cells trimmed, joined by " | ", lines by "\n".
std::u32string table_text(const std::vector<std::vector<std::u32string>>& rows);
// Word lets a table row span at most 63 grid columns; a row spanning more than kMaxTableColumns is
// refused before its cells are listed, since the library repeats a spanning cell once per column.
inline constexpr uint64_t kMaxTableColumns = 10000;
// The refusal's message for a row spanning `columns` grid columns, or nullopt when it may be read.
std::optional<std::u32string> table_width_refusal(uint64_t columns);
Result read_docx(const DocxFlags& flags, DocxDocument& doc);

// The antiword run of a .doc: the program's output and how it ended.
struct ProgramRun {
  // kTooLong: the output passed the bytes asked for, and the program was stopped
  enum class End { kExited, kMissing, kTimedOut, kTooLong } end = End::kExited;
  int status = 0;      // exit status when kExited (-1 when killed by a signal)
  std::string output;  // standard output, bytes (empty unless kExited)
};
class Antiword {
 public:
  virtual ~Antiword() = default;
  // Runs antiword on `abs_path` (never read as an option). A failure to start other than the
  // program's absence throws std::system_error; a path holding a NUL, std::invalid_argument.
  // Output past `max_output` bytes stops the program (kTooLong).
  virtual ProgramRun run(const std::string& abs_path, uint64_t max_output) = 0;
};
// The real program: found on PATH, asked for UTF-8, standard error discarded; killed and reaped
// when `timeout` passes. With an `input` descriptor (the checked file), that is its standard input.
class SpawnedAntiword final : public Antiword {
 public:
  explicit SpawnedAntiword(std::chrono::milliseconds timeout, int input = -1)
      : timeout_(timeout), input_(input) {}
  ProgramRun run(const std::string& abs_path, uint64_t max_output) override;

 private:
  std::chrono::milliseconds timeout_;
  int input_;  // the child's standard input, or -1 for an empty one
};
// Runs argv[0] (looked up on PATH) without a shell, standard input empty (or the descriptor
// `input`), standard error discarded; at `timeout`, or once its output passes `max_output` bytes,
// the child is killed and reaped. An argument holding a NUL throws std::invalid_argument.
ProgramRun run_program(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                       int input = -1, uint64_t max_output = UINT64_MAX);
inline constexpr std::chrono::milliseconds kAntiwordTimeout{30000};

// The compound-file side of a .doc.
class OleFile {
 public:
  virtual ~OleFile() = default;
  // The whole "WordDocument" stream, nullopt when the file has none; a failure throws Failure.
  virtual std::optional<std::string> word_document() = 0;
};
// `fs_path`: the file system's bytes of the path (made absolute against the working folder);
// `olefile` is null when the package is not installed; `refused`: why the file was refused when it
// was opened (larger than the readers' limit, refused_for_size), and then the answer is
// "doc_error: " and why, neither antiword nor olefile run.
Result read_doc(const std::string& fs_path, Antiword& antiword, OleFile* olefile,
                const std::optional<std::string>& refused = std::nullopt);
// The fallback's text: printable runs of the stream, trimmed.
std::u32string printable_runs(std::string_view stream);
// An absolute form of a path, so that a name beginning with "-" is never taken as an option.
std::string absolute_path(const std::string& fs_path);

// ---- spreadsheets ----

class Workbook {
 public:
  virtual ~Workbook() = default;
  virtual void open() = 0;
  virtual uint64_t sheet_count() = 0;  // the sheets next_sheet gives, once open
  virtual bool next_sheet(std::u32string& name) = 0;
  virtual bool next_row(std::vector<std::u32string>& cells) = 0;  // of the current sheet
  // Empty cells the library gives after the cells of the row just read (its padding to the
  // width the sheet declares); next_row may leave them out.
  virtual size_t trailing_empty() { return 0; }
  virtual void close() {}
};
// A sheet may declare 16,384 columns for a row that holds one value: its rows are padded with
// empty cells to at most this many columns (Excel's own limit until 2007, so that older sheets
// read as they always did). Cells up to a row's last value are always written.
inline constexpr size_t kMaxPaddedColumns = 256;
// `format`: "xlsx" or "xls"; `hint`: the install hint used when `available` is false. Each sheet
// is held to its share of the read's text budget (budget::TextBudget::share, among
// sheet_count() sheets): a sheet that would pass it ends with the line truncation_marker gives
// and the rest of it is not read, while the sheets after it are read as ever.
Result read_workbook(bool available, std::u32string_view format, std::u32string_view hint,
                     Workbook& book, size_t max_padded_columns = kMaxPaddedColumns);

// ---- presentations ----

struct Shape {
  std::optional<std::vector<std::u32string>> paragraphs;  // when the shape has a text frame
  std::optional<std::vector<std::vector<std::u32string>>> table;  // when it has a table
};
class Presentation {
 public:
  virtual ~Presentation() = default;
  virtual void open() = 0;
  virtual bool next_slide() = 0;
  virtual bool next_shape(Shape& out) = 0;  // the current slide's own top-level shapes
  virtual std::optional<std::u32string> notes() = 0;  // the notes frame's text, when there is one
};
Result read_pptx(bool available, Presentation& deck);

// ---- delimited text ----

class CsvFile {
 public:
  virtual ~CsvFile() = default;
  virtual std::u32string path_text() = 0;            // the path's str, for its suffix
  virtual void open() = 0;                           // decoded UTF-8 with replacement
  virtual std::u32string sample(size_t chars) = 0;   // then back to the start
  virtual void start(char32_t delimiter) = 0;        // the parser over the whole file
  virtual bool next_row(std::vector<std::u32string>& fields) = 0;
  virtual void close() {}
};
inline constexpr size_t kSniffChars = 4096;
// The delimiter csv.Sniffer().sniff(sample) names, nullopt where it raises csv.Error, found
// without the sniffer's regular expressions, one of which backtracks for hours on a few hundred
// quotes: at most O(n^2) steps for a sample of n characters.
std::optional<char32_t> sniff_delimiter(std::u32string_view sample);
inline constexpr size_t kFullLayoutRows = 200;   // up to this many rows: every row written
inline constexpr size_t kSummaryDataRows = 5000;  // data rows written in the summary layout
// A ".tsv" suffix defaults to tabs, any other to commas; the sniffer's answer wins.
Result read_csv(CsvFile& file);

// ---- RTF ----

class RtfFile {
 public:
  virtual ~RtfFile() = default;
  virtual std::u32string read() = 0;                          // the decoded content
  virtual std::u32string convert(std::u32string_view rtf) = 0;  // rtf_to_text
};
Result read_rtf(bool available, RtfFile& file);

// ---- format report and command line ----

// Flags by name (HAS_PYPDF ...), read when the report is built.
using FlagOf = std::function<bool(const char* flag)>;
using Report = std::vector<std::pair<std::u32string, std::u32string>>;  // suffix, status
// In insertion order: the text suffixes and the image suffixes in the order given (the sets' own).
Report supported_formats(const FlagOf& flag, const std::vector<std::u32string>& text_suffixes,
                         const std::vector<std::u32string>& image_suffixes);

class Console {
 public:
  virtual ~Console() = default;
  virtual void print(std::u32string_view line) = 0;
  virtual void error(std::u32string_view line) = 0;      // to standard error
  virtual Report report() = 0;                           // get_supported_formats()
  virtual Result read_file(std::u32string_view path) = 0;  // read_file(path)
  // Why the file cannot be opened for reading (the system's message), nullopt when it can.
  virtual std::optional<std::u32string> unreadable(std::u32string_view path) = 0;
  // The captioning framework has built-in Florence-2 classes, or is not installed at all.
  virtual bool caption_classes_built_in() = 0;
  virtual bool captions_ready() = 0;  // image captions can run here (images::captions_ready)
};
inline constexpr std::u32string_view kCommand = U"vesk-readers";  // the installed command
// `args`: the arguments after the program's name. Returns the exit status: 1 for a file that
// cannot be opened, after the reader's lines, with the reason on standard error; a file no reader
// takes is read as nothing (status 0), with unsupported_reason on standard error. The format
// report ends with what captions need when they cannot run here.
int command_line(const std::vector<std::u32string>& args, Console& console);
// Why no reader takes the file at path (read_file's "unsupported"): its suffix, or that it has none
// and how to have it read.
std::u32string unsupported_reason(std::u32string_view path);

}  // namespace vesk::readers::office
