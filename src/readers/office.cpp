// The office-format readers' decisions (office.h): layouts, filters, statuses, the antiword child
// process and the zip central-directory check. Runs on the caller's thread; the binding holds the
// GIL around every call except the antiword run.
#include "src/readers/office.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "core/text.h"
#include "core/text_budget.h"
#include "src/readers/images.h"
#include "src/readers/readers.h"

extern char** environ;

namespace vesk::readers::office {

namespace {

namespace tx = vesk::text;

std::u32string num(uint64_t n) {
  std::u32string out;
  for (char c : std::to_string(n)) out.push_back(static_cast<char32_t>(c));
  return out;
}

std::u32string join(const std::vector<std::u32string>& parts, std::u32string_view sep) {
  return text::join(sep, parts);
}

// A reader's body: its Failure, or text past the read's budget, becomes
// ("", "<word>_error: " + message); no partial text survives.
template <class F>
Result guarded(std::u32string_view word, F&& body) {
  try {
    return body();
  } catch (const Failure& e) {
    return {U"", std::u32string(word) + U"_error: " + e.message()};
  } catch (const budget::Exceeded& e) {
    return {U"", std::u32string(word) + U"_error: " + tx::from_utf8(e.what())};
  }
}

Result needs(std::u32string_view what) { return {U"", U"needs: " + std::u32string(what)}; }

}  // namespace

bool has_text(std::u32string_view s) { return !tx::strip(s).empty(); }

bool any_text(const std::vector<std::u32string>& cells) {
  return std::any_of(cells.begin(), cells.end(), [](const std::u32string& c) { return has_text(c); });
}

std::u32string row_line(const std::vector<std::u32string>& cells) { return join(cells, U" | "); }

// ---- archives ----

namespace {

uint64_t le(const std::string& b, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

constexpr uint32_t kEocdSig = 0x06054b50, kLocatorSig = 0x07064b50, kEocd64Sig = 0x06064b50,
                   kEntrySig = 0x02014b50;
constexpr size_t kEocdSize = 22, kLocatorSize = 20, kEocd64Size = 56, kEntrySize = 46;

}  // namespace

bool streamed_member(Package package, std::string_view name) {
  constexpr std::string_view kSheets = "xl/worksheets/", kXml = ".xml";
  return package == Package::kXlsx && name.starts_with(kSheets) && name.ends_with(kXml) &&
         name.find('/', kSheets.size()) == std::string_view::npos;
}

// Finds the central directory as the zip reader does (the last end record within the final 64 KiB
// plus its own size, the zip64 record when a locator precedes it) and sums the sizes it declares.
std::optional<std::u32string> zip_refusal(uint64_t file_size, const ReadAt& read_at,
                                          const ZipLimits& limits, Package package) {
  if (file_size < kEocdSize) return std::nullopt;
  const size_t tail_len = static_cast<size_t>(std::min<uint64_t>(file_size, kEocdSize + 0x10000));
  const uint64_t tail_at = file_size - tail_len;
  const std::string tail = read_at(tail_at, tail_len);
  if (tail.size() != tail_len) return std::nullopt;
  size_t e = tail_len - kEocdSize + 1;
  do {
    if (e == 0) return std::nullopt;
    --e;
  } while (le(tail, e, 4) != kEocdSig);
  uint64_t end_at = tail_at + e;  // where the end record (or the zip64 one) stands
  uint64_t cd_size = le(tail, e + 12, 4);
  if (end_at >= kLocatorSize + kEocd64Size) {
    const std::string loc = read_at(end_at - kLocatorSize, kLocatorSize);
    if (loc.size() == kLocatorSize && le(loc, 0, 4) == kLocatorSig) {
      // The zip reader takes the record just before the locator, whatever offset the locator
      // names, and keeps the end record's figures when no such record stands there.
      const uint64_t rec_at = end_at - kLocatorSize - kEocd64Size;
      const std::string rec = read_at(rec_at, kEocd64Size);
      if (rec.size() == kEocd64Size && le(rec, 0, 4) == kEocd64Sig) {
        cd_size = le(rec, 40, 8);
        end_at = rec_at;
      }
    }
  }
  if (cd_size > end_at) return std::nullopt;
  const std::string cd = read_at(end_at - cd_size, static_cast<size_t>(cd_size));
  if (cd.size() != cd_size) return std::nullopt;

  uint64_t members = 0, total = 0;
  for (size_t at = 0; at + kEntrySize <= cd.size();) {
    if (le(cd, at, 4) != kEntrySig) break;
    const size_t name_len = le(cd, at + 28, 2), extra_len = le(cd, at + 30, 2),
                 comment_len = le(cd, at + 32, 2);
    // The zip reader takes an entry cut short by the directory's end with its name and extra
    // field as far as they go, and with the size it declares.
    const size_t name_at = at + kEntrySize, extra_at = std::min(name_at + name_len, cd.size());
    const size_t extra_end = std::min(extra_at + extra_len, cd.size());
    uint64_t size = le(cd, at + 24, 4), packed = le(cd, at + 20, 4);
    if (size == 0xFFFFFFFFu || packed == 0xFFFFFFFFu) {
      for (size_t x = extra_at; x + 4 <= extra_end;) {
        const size_t id = le(cd, x, 2), len = le(cd, x + 2, 2);
        if (id == 1) {  // the zip64 sizes, each present only where its field is saturated
          size_t f = x + 4;
          const size_t end = std::min(x + 4 + len, extra_end);
          for (uint64_t* field : {&size, &packed}) {
            if (*field != 0xFFFFFFFFu) continue;
            if (f + 8 > end) break;
            *field = le(cd, f, 8);
            f += 8;
          }
          break;
        }
        x += 4 + len;
      }
    }
    if (++members > limits.members)
      return U"archive holds more than " + num(limits.members) + U" members";
    const std::string_view name = std::string_view(cd).substr(name_at, name_len);
    const uint64_t cap = streamed_member(package, name) ? limits.sheet_bytes : limits.member_bytes;
    // The bytes the file can hold for the member: a declared compressed size past the file's end
    // would let a small file pass for a large one.
    const unsigned __int128 held = std::min(packed, file_size);
    if (size > cap && size > held * limits.ratio)
      return U"archive member " + tx::decode_utf8(name) + U" expands to " + num(size) +
             U" bytes, over the limit of " + num(cap);
    total += size;
    if (total > limits.total_bytes)
      return U"archive expands to more than " + num(limits.total_bytes) + U" bytes";
    at = name_at + name_len + extra_len + comment_len;
  }
  return std::nullopt;
}

namespace {

// Reads a file at offsets for the checks; a read past its end gives fewer bytes.
class FileAt {
 public:
  explicit FileAt(const std::string& fs_path) : in_(fs_path, std::ios::binary) {
    if (!in_) return;
    in_.seekg(0, std::ios::end);
    end_ = in_.tellg();
  }
  bool ok() const { return end_ >= 0; }
  uint64_t size() const { return static_cast<uint64_t>(end_); }
  std::string operator()(uint64_t offset, size_t size) {
    std::string buf;
    if (offset >= this->size()) return buf;
    buf.resize(static_cast<size_t>(std::min<uint64_t>(size, this->size() - offset)));
    in_.clear();
    in_.seekg(static_cast<std::streamoff>(offset));
    in_.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    buf.resize(static_cast<size_t>(std::max<std::streamsize>(in_.gcount(), 0)));
    return buf;
  }

 private:
  std::ifstream in_;
  std::streamoff end_ = -1;
};

}  // namespace

std::optional<std::u32string> zip_refusal(const std::string& fs_path, const ZipLimits& limits,
                                          Package package) {
  FileAt file(fs_path);
  if (!file.ok()) return std::nullopt;
  return zip_refusal(file.size(), std::ref(file), limits, package);
}

namespace {

constexpr uint32_t kLocalSig = 0x04034b50;
constexpr size_t kLocalSize = 30;
constexpr int kStored = 0, kDeflated = 8, kLzma = 14;
// Raw bytes handed to a decompressor at once: at deflate's ceiling of about 1,000 to 1 they
// expand to some 64 MiB, which the decompressor gives back a bounded piece at a time.
constexpr size_t kRawPiece = 64 << 10;
// The most a decompressor gives back at once.
constexpr size_t kOutPiece = 1 << 20;

// The bytes a member yields, up to the first piece past `limit`; stops early on data that ends
// or cannot be read.
uint64_t expansion(const PackageMember& m, const ReadAt& read_at, const MakeInflater& make,
                   uint64_t limit) {
  const std::string local = read_at(m.header_offset, kLocalSize);
  if (local.size() != kLocalSize || le(local, 0, 4) != kLocalSig) return 0;
  uint64_t at = m.header_offset + kLocalSize + le(local, 26, 2) + le(local, 28, 2);
  uint64_t left = m.packed;
  Codec codec{m.method};
  if (m.method == kLzma) {
    // version (2 bytes), the properties' size (2), then LZMA1's 5 bytes of properties
    const std::string head = read_at(at, 4);
    if (head.size() != 4) return 0;
    const uint64_t props_len = le(head, 2, 2);
    const std::string props = read_at(at + 4, 5);
    if (props_len != 5 || props.size() != 5 || left < 9) return 0;
    uint32_t d = static_cast<unsigned char>(props[0]);
    if (d >= 9 * 5 * 5) return 0;
    codec.lc = d % 9;
    d /= 9;
    codec.lp = d % 5;
    codec.pb = d / 5;
    codec.dict_size = static_cast<uint32_t>(le(props, 1, 4));
    at += 9;
    left -= 9;
  }
  std::unique_ptr<Inflater> inflater = make(codec);
  if (!inflater) return 0;
  uint64_t seen = 0;
  while (left > 0 && !inflater->finished()) {
    const std::string raw = read_at(at, static_cast<size_t>(std::min<uint64_t>(left, kRawPiece)));
    if (raw.empty()) break;
    at += raw.size();
    left -= raw.size();
    std::string_view in = raw;
    for (;;) {
      const std::string out = inflater->inflate(in, kOutPiece);
      in = {};
      seen += out.size();
      if (seen > limit) return seen;
      if (inflater->finished()) break;
      // a full piece may leave more behind; otherwise more comes only with more input
      if (out.size() < kOutPiece && inflater->wants_input()) break;
    }
  }
  return seen;
}

}  // namespace

bool needs_expansion_check(Package package, const PackageMember& m) {
  if (m.encrypted || m.method == kStored) return false;  // stored: read as the file holds it
  return !streamed_member(package, m.name) || m.method != kDeflated;
}

std::optional<std::u32string> overlong_member(const std::vector<PackageMember>& members,
                                              const ReadAt& read_at, Package package,
                                              const MakeInflater& make) {
  for (const PackageMember& m : members) {
    if (!needs_expansion_check(package, m)) continue;
    uint64_t seen = 0;
    try {
      seen = expansion(m, read_at, make, m.size);
    } catch (const Failure&) {
      continue;  // damaged data: the library's own read reports it
    }
    if (seen > m.size)
      return U"archive member " + tx::decode_utf8(m.name) + U" expands past its declared " +
             num(m.size) + U" bytes";
  }
  return std::nullopt;
}

std::optional<std::u32string> package_refusal(
    uint64_t file_size, const ReadAt& read_at, const ZipLimits& limits, Package package,
    const std::function<std::vector<PackageMember>()>& listing, const MakeInflater& make) {
  if (auto why = zip_refusal(file_size, read_at, limits, package)) return why;
  std::vector<PackageMember> members;
  try {
    members = listing();
  } catch (const Failure&) {
    return std::nullopt;  // no zip the reader can list: its library says why
  }
  return overlong_member(members, read_at, package, make);
}

// ---- embedded images ----

std::u32string ocr_images(Images& images) {
  std::vector<std::u32string> texts;
  while (images.next()) {
    try {
      images.open();
      std::u32string t = images.ocr();
      if (has_text(t)) texts.push_back(std::move(t));
    } catch (const Failure&) {
      // an unreadable picture costs only itself
    }
  }
  return join(texts, U"\n");
}

std::u32string caption_images(Images& images, bool word_blocks) {
  std::vector<std::u32string> out;
  while (images.next()) {
    if (word_blocks && images.kind().find(U"image") == std::u32string::npos) continue;
    try {
      images.open();
      const auto [w, h] = images.size();
      if (w < kCaptionFloor || h < kCaptionFloor) continue;
      std::u32string d = images.caption();
      if (has_text(d)) out.push_back(word_blocks ? U"[VISUAL]\n" + d : std::move(d));
    } catch (const Failure&) {
      // an unreadable picture costs only itself
    }
  }
  return join(out, word_blocks ? U"\n\n" : U"\n");
}

// ---- PDF ----

Result read_pdf(const PdfFlags& flags, PdfDocument& doc) {
  if (!flags.pypdf) return needs(U"pip install pypdf");
  return guarded(U"pdf", [&]() -> Result {
    doc.open();
    bool ocr_used = false, visual_used = false;
    budget::Parts blocks(U"\n\n");
    for (uint64_t number = 1; doc.next_page(); ++number) {  // an empty page still takes its number
      std::vector<std::u32string> parts;
      std::u32string t = doc.page_text();
      if (tx::strip(t).size() >= kMinPageText) {
        parts.push_back(std::move(t));
      } else if (flags.ocr && flags.pillow) {
        std::u32string o = doc.ocr_page();
        if (!o.empty()) {
          parts.push_back(std::move(o));
          ocr_used = true;
        }
      }
      if (flags.florence && flags.pillow) {
        std::u32string c = doc.caption_page();
        if (!c.empty()) {
          parts.push_back(U"[VISUAL]\n" + c);
          visual_used = true;
        }
      }
      if (!parts.empty()) blocks.add(U"[Page " + num(number) + U"]\n" + join(parts, U"\n\n"));
    }
    std::u32string format = U"pdf";
    if (ocr_used) format += U"+ocr";
    if (visual_used) format += U"+visual";
    return {blocks.joined(), format};
  });
}

// ---- Word ----

namespace {

// A Unicode decimal digit's value: digits come in runs of ten from their zero.
int digit_value(char32_t c) {
  char32_t zero = c;
  while (zero > 0 && tx::is_decimal(zero - 1)) --zero;
  return static_cast<int>((c - zero) % 10);
}

// No real document nests headings this deep (Word's styles stop at 9). A deeper level is written
// as this one: repeated on every paragraph of its style, a vast level would make a small file's
// text as large as any memory, and refusing it would lose the document's text.
constexpr uint64_t kMaxHeadingLevel = 100;

}  // namespace

std::optional<std::u32string> heading_prefix(const std::optional<std::u32string>& style) {
  if (!style || style->rfind(U"Heading", 0) != 0) return std::nullopt;
  const std::u32string level(tx::strip(tx::replace(*style, U"Heading ", U"")));
  const bool digits = !level.empty() && std::all_of(level.begin(), level.end(), tx::is_decimal);
  if (!digits) return U"#";
  uint64_t n = 0;
  for (char32_t c : level) {
    n = n * 10 + static_cast<uint64_t>(digit_value(c));
    if (n > kMaxHeadingLevel) return std::u32string(kMaxHeadingLevel, U'#');
  }
  return std::u32string(n, U'#');
}

std::optional<std::u32string> table_width_refusal(uint64_t columns) {
  if (columns <= kMaxTableColumns) return std::nullopt;
  std::string n = std::to_string(columns);
  return U"table row spans " + std::u32string(n.begin(), n.end()) + U" columns";
}

std::u32string table_text(const std::vector<std::vector<std::u32string>>& rows) {
  std::vector<std::u32string> lines;
  for (const auto& row : rows) {
    std::vector<std::u32string> cells;
    cells.reserve(row.size());
    for (const auto& c : row) cells.emplace_back(tx::strip(c));
    if (any_text(cells)) lines.push_back(row_line(cells));
  }
  return join(lines, U"\n");
}

Result read_docx(const DocxFlags& flags, DocxDocument& doc) {
  if (!flags.docx) return needs(U"pip install python-docx");
  return guarded(U"docx", [&]() -> Result {
    doc.open();
    budget::Parts parts(U"\n\n");
    Paragraph p;
    while (doc.next_paragraph(p)) {
      const std::u32string t(tx::strip(p.text));
      if (t.empty()) continue;
      const auto prefix = heading_prefix(p.style);
      parts.add(prefix ? *prefix + U" " + t : t);
    }
    std::u32string table;
    while (doc.next_table(table))  // every table after every paragraph
      if (!table.empty()) parts.add(std::move(table));
    if (flags.florence && flags.pillow) {
      std::u32string v = doc.caption_images();
      if (!v.empty()) {
        parts.add(std::move(v));
        return {parts.joined(), U"docx+visual"};
      }
    }
    return {parts.joined(), U"docx"};
  });
}

// ---- .doc ----

std::string absolute_path(const std::string& fs_path) {
  if (!fs_path.empty() && fs_path[0] == '/') return fs_path;
  std::string cwd(4096, '\0');
  while (!getcwd(cwd.data(), cwd.size())) {
    if (errno != ERANGE) throw std::system_error(errno, std::generic_category(), "getcwd");
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(cwd.find('\0'));
  return cwd + "/" + fs_path;
}

ProgramRun run_program(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                       int input, uint64_t max_output) {
  // The program would see an argument only up to its NUL: another path than the one given.
  for (const auto& a : argv)
    if (a.find('\0') != std::string::npos) throw std::invalid_argument("embedded null byte");
  // dup2 onto itself would leave descriptor 0 to close at exec: give the child a copy instead
  int input_copy = -1;
  if (input == 0) {
    input_copy = fcntl(input, F_DUPFD_CLOEXEC, 3);
    if (input_copy < 0) throw std::system_error(errno, std::generic_category(), "dup");
    input = input_copy;
  }
  struct CloseCopy {
    int fd;
    ~CloseCopy() {
      if (fd >= 0) close(fd);
    }
  } close_copy{input_copy};
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input >= 0)
    posix_spawn_file_actions_adddup2(&actions, input, 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Its own process group, so that a time-out also ends whatever the program started.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = 0;
  const int err = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  ProgramRun run;
  if (err != 0) {
    close(fds[0]);
    if (err == ENOENT) {
      run.end = ProgramRun::End::kMissing;
      return run;
    }
    throw std::system_error(err, std::generic_category(), argv[0]);
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto left_ms = [&] {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(left.count(), 1 << 30)));
  };
  bool timed_out = false, too_long = false;
  char buf[65536];
  for (;;) {  // read until the child closes its output, the time is up or the output too long
    pollfd p{fds[0], POLLIN, 0};
    const int ready = poll(&p, 1, left_ms());
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      timed_out = true;
      break;
    }
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (static_cast<uint64_t>(n) > max_output - run.output.size()) {
      too_long = true;
      break;
    }
    run.output.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  for (;;) {  // the child may outlive its output: wait for it within the same time
    const pid_t r = timed_out || too_long ? 0 : waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) break;
    if (timed_out || too_long || left_ms() == 0) {
      kill(-pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      run.end = too_long ? ProgramRun::End::kTooLong : ProgramRun::End::kTimedOut;
      run.output.clear();
      return run;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

ProgramRun SpawnedAntiword::run(const std::string& abs_path, uint64_t max_output) {
  // UTF-8 output, so that no character of the document is lost to a narrower map.
  return run_program({"antiword", "-m", "UTF-8.txt", abs_path}, timeout_, input_, max_output);
}

std::u32string printable_runs(std::string_view stream) {
  std::u32string out;
  out.reserve(stream.size());
  size_t blanks = 0;
  auto flush = [&] {
    if (blanks >= 3) out.push_back(U'\n');
    else out.append(blanks, U' ');
    blanks = 0;
  };
  for (unsigned char b : stream) {  // Latin-1: one character per byte
    const bool keep = (b >= 0x20 && b <= 0x7E) || b == '\n' || b == '\r' || b == '\t';
    if (!keep || b == ' ') {
      ++blanks;
      continue;
    }
    flush();
    out.push_back(static_cast<char32_t>(b));
  }
  flush();
  return std::u32string(tx::strip(out));
}

// The fallback reads printable runs; fewer than this many characters are taken as noise.
constexpr size_t kMinFallbackChars = 20;

Result read_doc(const std::string& fs_path, Antiword& antiword, OleFile* olefile,
                const std::optional<std::string>& refused) {
  if (refused) return {U"", U"doc_error: " + tx::from_utf8(*refused)};
  try {
    // A character is at most 4 bytes of UTF-8 (and an undecodable byte one U+FFFD): output of
    // more than 4 bytes a character left is more text than the budget allows.
    const uint64_t left = budget::left();
    const uint64_t max_output = left > UINT64_MAX / 4 ? UINT64_MAX : 4 * left;
    const ProgramRun run = antiword.run(absolute_path(fs_path), max_output);
    if (run.end == ProgramRun::End::kTooLong)  // only with a budget: else nothing is too long
      throw budget::Exceeded(budget::current()->limit());
    if (run.end == ProgramRun::End::kExited && run.status == 0) {
      std::u32string text = tx::decode_utf8(translate_newlines(run.output));  // bad bytes: U+FFFD
      if (has_text(text)) {
        budget::charge(text.size());
        return {std::move(text), U"doc"};
      }
    }
    if (olefile) {
      try {
        if (const auto stream = olefile->word_document()) {
          std::u32string text = printable_runs(*stream);
          if (text.size() > kMinFallbackChars) {
            budget::charge(text.size());
            return {std::move(text), U"doc"};
          }
        }
      } catch (const Failure&) {
        // a damaged compound file only ends the fallback
      }
    }
  } catch (const budget::Exceeded& e) {
    return {U"", U"doc_error: " + tx::from_utf8(e.what())};
  }
  return needs(U"antiword or pip install olefile");
}

// ---- spreadsheets ----

Result read_workbook(bool available, std::u32string_view format, std::u32string_view hint,
                     Workbook& book, size_t max_padded_columns) {
  if (!available) return {U"", std::u32string(hint)};
  return guarded(format, [&]() -> Result {
    book.open();
    budget::TextBudget unbounded;  // a read without a budget of its own (none was set)
    budget::TextBudget& text_budget = budget::current() ? *budget::current() : unbounded;
    const budget::Scope scope(text_budget);
    const std::u32string marker = truncation_marker(text_budget.limit());
    const uint64_t sheets = book.sheet_count();
    std::vector<std::u32string> blocks;
    std::u32string name;
    std::vector<std::u32string> row;
    for (uint64_t index = 0; book.next_sheet(name); ++index) {
      const std::u32string header = U"[Sheet: " + name + U"]\n";
      const uint64_t opening = header.size() + (blocks.empty() ? 0 : 2);  // with its separator
      std::vector<std::u32string> lines;
      // what a line costs after `lines`: the first comes with the block's separator and header
      auto cost = [&](std::u32string_view line) { return line.size() + (lines.empty() ? opening : 1); };
      bool cut = false;
      {
        const uint64_t later = sheets > index + 1 ? sheets - index - 1 : 0;
        const budget::TextBudget::Share part(text_budget, text_budget.share(sheets, later));
        try {
          while (book.next_row(row)) {
            if (!any_text(row)) continue;
            const size_t room_left = max_padded_columns > row.size() ? max_padded_columns - row.size() : 0;
            row.resize(row.size() + std::min(book.trailing_empty(), room_left));
            uint64_t length = 3 * (row.size() - 1);  // the separators
            for (const std::u32string& cell : row) length += cell.size();
            text_budget.charge(length + cost(U""));
            lines.push_back(row_line(row));
          }
        } catch (const budget::Exceeded&) {
          cut = true;  // the rest of this sheet is not read; the sheets after it are
        }
      }
      if (cut) {
        // the marker is the sheet's last line, in place of as many of its lines as it needs
        while (!lines.empty() && !text_budget.fits(1 + marker.size())) {
          const std::u32string last = std::move(lines.back());
          lines.pop_back();
          text_budget.release(cost(last));
        }
        text_budget.charge(cost(marker));  // not even the header and marker: the read's failure
        lines.push_back(marker);
      }
      if (!lines.empty()) blocks.push_back(header + join(lines, U"\n"));
    }
    book.close();
    return {join(blocks, U"\n\n"), std::u32string(format)};
  });
}

// ---- presentations ----

Result read_pptx(bool available, Presentation& deck) {
  if (!available) return needs(U"pip install python-pptx");
  return guarded(U"pptx", [&]() -> Result {
    deck.open();
    std::vector<std::u32string> blocks;
    Shape shape;
    for (uint64_t number = 1; deck.next_slide(); ++number) {
      // the items are charged as they come; the block's header and separator when it is made
      budget::Parts items(U"\n");
      while (deck.next_shape(shape)) {
        if (shape.paragraphs)
          for (const auto& p : *shape.paragraphs)
            if (auto t = tx::strip(p); !t.empty()) items.add(std::u32string(t));
        if (shape.table)  // its rows as lines: the same rule as a Word table
          if (auto rows = table_text(*shape.table); !rows.empty()) items.add(std::move(rows));
      }
      if (const auto notes = deck.notes())
        if (auto t = tx::strip(*notes); !t.empty()) items.add(U"[Notes] " + std::u32string(t));
      if (items.empty()) continue;
      std::u32string header = U"[Slide " + num(number) + U"]\n";
      budget::charge(header.size() + (blocks.empty() ? 0 : 2));
      blocks.push_back(header + items.joined());
    }
    return {join(blocks, U"\n\n"), U"pptx"};
  });
}

// ---- delimited text ----

namespace {

bool is_quote(char32_t c) { return c == U'"' || c == U'\''; }
// re's [^\w\n"']
bool delimiter_like(char32_t c) { return c != U'\n' && !is_quote(c) && !tx::is_word(c); }

// Counts by character in the order first seen; the first of equal counts wins, as max() over a
// dict does.
class Tally {
 public:
  void add(char32_t c) {
    for (auto& [k, n] : counts_)
      if (k == c) return void(++n);
    counts_.emplace_back(c, 1);
  }
  std::optional<char32_t> most() const {
    const auto it = std::max_element(counts_.begin(), counts_.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });
    return it == counts_.end() ? std::nullopt : std::optional<char32_t>(it->first);
  }

 private:
  std::vector<std::pair<char32_t, size_t>> counts_;
};

// The sniffer's first guess: text between two equal quotes, opened after a delimiter (followed by
// at most one blank) or at a line's start, and closed before the same delimiter, any delimiter, or
// a line's end. The four patterns are tried in this order and the first that matches anywhere
// decides; their matches are found left to right without overlap, each body the shortest there
// is, as re's findall finds them:
//   (?P<delim>[^\w\n"'])(?P<space> ?)(?P<quote>["']).*?(?P=quote)(?P=delim)
//   (?:^|\n)(?P<quote>["']).*?(?P=quote)(?P<delim>[^\w\n"'])(?P<space> ?)
//   (?P<delim>[^\w\n"'])(?P<space> ?)(?P<quote>["']).*?(?P=quote)(?:$|\n)
//   (?:^|\n)(?P<quote>["']).*?(?P=quote)(?:$|\n)
// Each start looks ahead at most to the sample's end, so a sample of n characters costs O(n^2) at
// worst; the sniffer's check for doubled quotes, whose pattern backtracks for hours on a few
// hundred quotes, is not made: only the delimiter is used.
std::optional<char32_t> quoted_delimiter(std::u32string_view s) {
  const size_t n = s.size();
  enum class Open { kDelimiter, kLine };
  enum class Close { kSameDelimiter, kAnyDelimiter, kLineEnd };
  const std::pair<Open, Close> patterns[] = {{Open::kDelimiter, Close::kSameDelimiter},
                                             {Open::kLine, Close::kAnyDelimiter},
                                             {Open::kDelimiter, Close::kLineEnd},
                                             {Open::kLine, Close::kLineEnd}};
  for (const auto& [open, close] : patterns) {
    Tally delims;
    bool matched = false;
    // the end of the match whose quote opens at q and whose body starts at body, or 0
    auto closing = [&](size_t body, char32_t quote, char32_t delim, char32_t* found) -> size_t {
      for (size_t j = body; j < n; ++j) {
        if (s[j] != quote) continue;
        switch (close) {
          case Close::kSameDelimiter:
            if (j + 1 < n && s[j + 1] == delim) return j + 2;
            break;
          case Close::kAnyDelimiter:
            if (j + 1 < n && delimiter_like(s[j + 1])) {
              *found = s[j + 1];
              return j + 2 + (j + 2 < n && s[j + 2] == U' ');
            }
            break;
          case Close::kLineEnd:
            if (j + 1 == n || s[j + 1] == U'\n') return j + 1;
            break;
        }
      }
      return 0;
    };
    for (size_t i = 0; i < n;) {
      size_t end = 0;
      char32_t delim = 0;
      if (open == Open::kDelimiter) {
        // a blank after the delimiter is taken when it can be; without it, the quote would have
        // to be that blank
        const size_t quote_at = i + 1 + (i + 1 < n && s[i + 1] == U' ');
        if (delimiter_like(s[i]) && quote_at < n && is_quote(s[quote_at])) {
          delim = s[i];
          end = closing(quote_at + 1, s[quote_at], delim, &delim);
        }
      } else {
        if ((i == 0 || s[i - 1] == U'\n') && is_quote(s[i]))
          end = closing(i + 1, s[i], 0, &delim);
        if (!end && s[i] == U'\n' && i + 1 < n && is_quote(s[i + 1]))
          end = closing(i + 2, s[i + 1], 0, &delim);
      }
      if (!end) {
        ++i;
        continue;
      }
      matched = true;
      if (delim) delims.add(delim);
      i = end;
    }
    if (matched) return delims.most();
  }
  return std::nullopt;
}

// The sniffer's second guess, over the sample's non-empty lines taken ten at a time: the ASCII
// character (below 127) that occurs the same number of times on the most lines, judged as
// csv.Sniffer judges it (modes of per-line counts, a consistency falling from 1.0 by 0.01 to 0.9,
// then the preferred delimiters, then the largest mode).
std::optional<char32_t> frequent_delimiter(std::u32string_view s) {
  constexpr size_t kAscii = 127;
  std::vector<std::u32string_view> lines;
  for (size_t i = 0; i <= s.size();) {
    const size_t j = std::min(s.find(U'\n', i), s.size());
    if (j > i) lines.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  struct Mode {
    int64_t freq, count;
    bool operator<(const Mode& o) const { return freq != o.freq ? freq < o.freq : count < o.count; }
  };
  // per character: (count on a line, lines with that count), in the order first seen
  std::vector<std::vector<std::pair<int64_t, int64_t>>> meta(kAscii);
  std::vector<std::pair<char32_t, Mode>> modes, delims;
  auto set = [](std::vector<std::pair<char32_t, Mode>>& v, char32_t c, Mode m) {
    for (auto& [k, x] : v)
      if (k == c) return void(x = m);
    v.emplace_back(c, m);
  };
  const size_t chunk = std::min<size_t>(10, lines.size());
  for (size_t start = 0, iteration = 1; start < lines.size(); start += chunk, ++iteration) {
    for (size_t l = start; l < std::min(start + chunk, lines.size()); ++l) {
      std::array<int64_t, kAscii> counts{};
      for (char32_t c : lines[l])
        if (c < kAscii) ++counts[c];
      for (size_t c = 0; c < kAscii; ++c) {
        auto& m = meta[c];
        auto it = std::find_if(m.begin(), m.end(), [&](const auto& e) { return e.first == counts[c]; });
        if (it == m.end()) m.emplace_back(counts[c], 1);
        else ++it->second;
      }
    }
    for (size_t c = 0; c < kAscii; ++c) {
      const auto& m = meta[c];
      if (m.size() == 1 && m[0].first == 0) continue;
      auto best = m.begin();
      int64_t all = 0;
      for (auto it = m.begin(); it != m.end(); ++it) {
        all += it->second;
        if (it->second > best->second) best = it;
      }
      set(modes, static_cast<char32_t>(c), Mode{best->first, 2 * best->second - all});
    }
    const double total = static_cast<double>(std::min(chunk * iteration, lines.size()));
    for (double consistency = 1.0; delims.empty() && consistency >= 0.9; consistency -= 0.01) {
      for (const auto& [c, m] : modes)
        if (m.freq > 0 && m.count > 0 && static_cast<double>(m.count) / total >= consistency)
          set(delims, c, m);
    }
    if (delims.size() == 1) return delims[0].first;
  }
  if (delims.empty()) return std::nullopt;
  for (char32_t preferred : {U',', U'\t', U';', U' ', U':'})
    for (const auto& [c, m] : delims)
      if (c == preferred) return c;
  return std::max_element(delims.begin(), delims.end(), [](const auto& a, const auto& b) {
           return a.second < b.second || (!(b.second < a.second) && a.first < b.first);
         })->first;
}

}  // namespace

std::optional<char32_t> sniff_delimiter(std::u32string_view sample) {
  if (const auto quoted = quoted_delimiter(sample)) return quoted;
  return frequent_delimiter(sample);
}

Result read_csv(CsvFile& file) {
  return guarded(U"csv", [&]() -> Result {
    const std::u32string path = file.path_text();
    char32_t delimiter = tx::lower(tx::path_suffix(path)) == U".tsv" ? U'\t' : U',';
    file.open();
    if (const auto sniffed = sniff_delimiter(file.sample(kSniffChars))) delimiter = *sniffed;
    file.start(delimiter);
    // Only what the text can show is kept: the header and the first kSummaryDataRows data rows.
    std::vector<std::vector<std::u32string>> kept;
    std::vector<std::u32string> row;
    uint64_t n = 0;
    while (file.next_row(row)) {
      if (kept.size() <= kSummaryDataRows) kept.push_back(row);
      ++n;
    }
    file.close();
    if (n == 0) return {U"", U"csv_empty"};
    budget::Parts lines(U"\n");
    size_t first = 0;
    if (n > kFullLayoutRows) {
      lines.add(U"Headers: " + row_line(kept[0]));
      lines.add(U"(" + num(n - 1) + U" rows)");
      first = 1;
    }
    for (size_t i = first; i < kept.size(); ++i)
      if (any_text(kept[i])) lines.add(row_line(kept[i]));
    if (n > kSummaryDataRows + 1)
      lines.add(U"[..." + num(n - 1 - kSummaryDataRows) + U" more rows truncated]");
    return {lines.joined(), U"csv"};
  });
}

// ---- RTF ----

Result read_rtf(bool available, RtfFile& file) {
  if (!available) return needs(U"pip install striprtf");
  return guarded(U"rtf", [&]() -> Result {
    const std::u32string content = file.read();
    std::u32string text = file.convert(content);
    budget::charge(text.size());
    return {std::move(text), U"rtf"};
  });
}

// ---- format report and command line ----

Report supported_formats(const FlagOf& flag, const std::vector<std::u32string>& text_suffixes,
                         const std::vector<std::u32string>& image_suffixes) {
  Report r;
  for (const auto& s : text_suffixes) r.emplace_back(s, U"supported");
  auto by = [&](const char* f, std::u32string_view hint, std::u32string_view yes = U"supported") {
    return std::u32string(flag(f) ? yes : hint);
  };
  r.emplace_back(U".pdf", by("HAS_PYPDF", U"needs: pip install pypdf"));
  r.emplace_back(U".docx", by("HAS_DOCX", U"needs: pip install python-docx"));
  r.emplace_back(U".doc",
                 by("HAS_OLEFILE", U"needs: antiword or pip install olefile", U"supported (basic)"));
  r.emplace_back(U".xlsx", by("HAS_OPENPYXL", U"needs: pip install openpyxl"));
  r.emplace_back(U".xls", by("HAS_XLRD", U"needs: pip install xlrd"));
  r.emplace_back(U".pptx", by("HAS_PPTX", U"needs: pip install python-pptx"));
  r.emplace_back(U".rtf", by("HAS_STRIPRTF", U"needs: pip install striprtf"));
  r.emplace_back(U".epub", U"supported");
  for (const char32_t* s : {U".odt", U".ods", U".odp"})
    r.emplace_back(s, by("HAS_ODF", U"needs: pip install odfpy"));
  r.emplace_back(U".eml", U"supported");
  r.emplace_back(U".msg", by("HAS_OLEFILE", U"needs: pip install olefile"));
  r.emplace_back(U".mbox", U"supported");
  std::u32string image = flag("HAS_PADDLEOCR")   ? U"supported (PaddleOCR)"
                         : flag("HAS_RAPIDOCR")  ? U"supported (rapidocr)"
                         : flag("HAS_TESSERACT") ? U"supported (Tesseract)"
                                                 : U"needs: pip install getvesk[ocr]  (pytesseract + Tesseract binary)";
  if (flag("HAS_SKIMAGE")) image += U" + deskew (angled text)";
  if (flag("HAS_FLORENCE")) image += U" + visual captioning (Florence-2)";
  for (const auto& s : image_suffixes) r.emplace_back(s, image);
  r.emplace_back(U".zip", U"supported");
  return r;
}

namespace {

constexpr size_t kPreviewChars = 500;
constexpr size_t kSuffixField = 8;

void print_report(Console& console) {
  Report report = console.report();
  std::sort(report.begin(), report.end());
  std::vector<std::u32string> ready;
  Report missing;
  for (auto& [suffix, status] : report) {
    if (status.rfind(U"supported", 0) == 0) ready.push_back(suffix);
    else missing.emplace_back(suffix, status);
  }
  console.print(U"");
  console.print(U"Ready to search (" + num(ready.size()) + U" formats):");
  console.print(U"  " + join(ready, U"  "));
  if (!missing.empty()) {
    console.print(U"");
    console.print(U"Install to unlock (" + num(missing.size()) + U" more):");
    for (auto& [suffix, status] : missing) {
      std::u32string padded = suffix;
      if (padded.size() < kSuffixField) padded.append(kSuffixField - padded.size(), U' ');
      console.print(U"  " + padded + U" -> " + status);
    }
  }
  // Captions load from local files only, so a report that promises them says where they come from
  // until they can run.
  if (console.captions_ready()) return;
  console.print(U"");
  for (const std::string& line : images::caption_setup_lines(console.caption_classes_built_in()))
    console.print(tx::from_utf8(line));
}

}  // namespace

int command_line(const std::vector<std::u32string>& args, Console& console) {
  // Asked for help, the command says how it is used instead of looking for a file of that name
  // (./--help reads one).
  if (args.empty() || args[0] == U"--help" || args[0] == U"-h") {
    const std::u32string command(kCommand);
    console.print(U"VESK Universal Document Reader");
    console.print(U"  " + command + U" --formats          Show supported formats");
    console.print(U"  " + command + U" /path/to/file       Test reading a file");
    return 0;
  }
  if (args[0] == U"--formats") {
    print_report(console);
    return 0;
  }
  console.print(U"Reading: " + args[0]);  // before the file is opened: stays when reading fails
  const Result r = console.read_file(args[0]);
  console.print(U"Format: " + r.format);
  console.print(U"Length: " + num(r.text.size()) + U" chars");
  console.print(U"Preview: " + r.text.substr(0, kPreviewChars));
  // A file that is not there or cannot be opened is also the command's failure, with its reason,
  // so that scripts see it.
  if (const auto why = console.unreadable(args[0])) {
    console.error(std::u32string(kCommand) + U": " + *why);
    return 1;
  }
  // "unsupported" alone does not say that the readers choose by suffix, nor what to do.
  if (r.format == U"unsupported") console.error(std::u32string(kCommand) + U": " + unsupported_reason(args[0]));
  return 0;
}

std::u32string unsupported_reason(std::u32string_view path) {
  const std::u32string suffix = tx::lower(tx::path_suffix(path));
  if (suffix.empty())
    return U"no reader takes a file without a suffix: the readers choose by suffix; give it one, such as "
           U".txt for plain text, to have it read";
  return U"no reader takes " + suffix + U" files; " + std::u32string(kCommand) +
         U" --formats lists the suffixes read";
}

}  // namespace vesk::readers::office
