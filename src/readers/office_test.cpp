// Tests of the office readers' decisions with fake documents (failing ones included), the zip
// central-directory limits on hand-built archives, and the antiword child process with small
// shell-script stand-ins.
#include "src/readers/office.h"
#include "src/readers/images.h"
#include "core/text.h"
#include "core/test_text_budget.h"
#include "core/text_budget.h"
#include "src/readers/readers.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>

using namespace vesk::readers::office;

namespace {

using Rows = std::vector<std::vector<std::u32string>>;
using Row = std::vector<std::u32string>;
namespace tx = vesk::text;

// ---- PDF ----

struct FakePage {
  std::u32string text, ocr, caption;
  bool fail_text = false;
};

class FakePdf final : public PdfDocument {
 public:
  explicit FakePdf(std::vector<FakePage> pages) : pages_(std::move(pages)) {}
  void open() override {
    // open fails only when fail_open is set, before any page is touched, so a test can see how
    // read_pdf turns a Failure from opening into its status.
    if (fail_open) throw Failure(U"EOF marker not found");
  }
  // The cursor starts at -1, so the first next_page moves to page 0; page_text, ocr_page and
  // caption_page all read the page under the cursor and are valid only after a next_page that
  // returned true.
  bool next_page() override { return ++at_ < static_cast<long>(pages_.size()); }
  std::u32string page_text() override {
    if (pages_[at_].fail_text) throw Failure(U"bad page");
    return pages_[at_].text;
  }
  // The comma operator counts the OCR request first, then gives the page's OCR text.
  std::u32string ocr_page() override { return ++ocr_calls, pages_[at_].ocr; }
  std::u32string caption_page() override { return pages_[at_].caption; }
  bool fail_open = false;
  int ocr_calls = 0;

 private:
  std::vector<FakePage> pages_;
  long at_ = -1;
};

// All four PdfFlags on; the ReadPdf cases switch single flags off to see which parts of the answer
// go with them.
constexpr PdfFlags kAllPdf{true, true, true, true};

TEST(ReadPdf, PagesNumberedByPositionAndParts) {
  const std::u32string long_text = U"  twenty characters here  ";  // 22 after trimming, kept whole
  struct Case {
    const char* name;
    PdfFlags flags;
    std::vector<FakePage> pages;
    Result want;
  };
  // Worked threshold: a page whose trimmed text has 19 characters is replaced by its OCR text and
  // the format gains "+ocr", while 20 characters keep the text and OCR is not used ("never" would
  // show otherwise). A blank page gets no block, yet the next page keeps its position number,
  // "[Page 3]". Captions follow the page's text in a "[VISUAL]" block. With the third flag false,
  // neither OCR nor captions appear.
  const Case cases[] = {
      {"blank middle page leaves a gap", {true, false, false, false},
       {{long_text}, {U""}, {long_text}},
       {U"[Page 1]\n" + long_text + U"\n\n[Page 3]\n" + long_text, U"pdf"}},
      {"nothing at all is no error", {true, false, false, false}, {{U""}, {U" "}}, {U"", U"pdf"}},
      {"19 characters go the OCR way", kAllPdf, {{U"0123456789012345678", U"scanned"}},
       {U"[Page 1]\nscanned", U"pdf+ocr"}},
      {"20 characters are kept", kAllPdf, {{U"01234567890123456789", U"never"}},
       {U"[Page 1]\n01234567890123456789", U"pdf"}},
      {"descriptions on a text page", kAllPdf, {{long_text, U"", U"a\nb"}},
       {U"[Page 1]\n" + long_text + U"\n\n[VISUAL]\na\nb", U"pdf+visual"}},
      {"ocr before visual", kAllPdf, {{U"", U"read", U"seen"}},
       {U"[Page 1]\nread\n\n[VISUAL]\nseen", U"pdf+ocr+visual"}},
      {"no pillow: no ocr, no captions", {true, true, false, true}, {{U"", U"read", U"seen"}},
       {U"", U"pdf"}},
  };
  // Each case builds its own FakePdf, because the page cursor is used up by one read.
  for (const auto& c : cases) {
    FakePdf doc(c.pages);
    EXPECT_EQ(read_pdf(c.flags, doc), c.want) << c.name;
  }
}

TEST(ReadPdf, StatusesAndFailures) {
  FakePdf untouched({});
  untouched.fail_open = true;
  // With default flags read_pdf gives the missing-library status without opening anything; with
  // all flags on, the open's Failure message becomes "pdf_error: ...".
  EXPECT_EQ(read_pdf({}, untouched), (Result{U"", U"needs: pip install pypdf"}));
  EXPECT_EQ(read_pdf(kAllPdf, untouched), (Result{U"", U"pdf_error: EOF marker not found"}));
  FakePage late{U""};
  late.fail_text = true;
  // The second page fails after the first gave a long text: the earlier text is dropped and only
  // the error is returned.
  FakePdf partial({{U"a page with more than twenty characters"}, late});
  EXPECT_EQ(read_pdf(kAllPdf, partial), (Result{U"", U"pdf_error: bad page"}));
}

// ---- images ----

struct FakeImage {
  // The default is a 640×480 image of kind "image", which passes the 100×100 floor used by
  // caption_images.
  std::u32string kind = U"image";
  int64_t w = 640, h = 480;
  std::u32string text;
  bool fail_open = false;
};

class FakeImages final : public Images {
 public:
  explicit FakeImages(std::vector<FakeImage> images) : images_(std::move(images)) {}
  // Same cursor pattern as FakePdf: starting at -1, next moves onto each image in turn, and the
  // other calls read the image under it.
  bool next() override { return ++at_ < static_cast<long>(images_.size()); }
  std::u32string kind() override { return images_[at_].kind; }
  void open() override {
    if (images_[at_].fail_open) throw Failure(U"cannot identify image file");
  }
  std::pair<int64_t, int64_t> size() override { return {images_[at_].w, images_[at_].h}; }
  std::u32string ocr() override { return images_[at_].text; }
  // captions counts each caption() call, so a test can tell images skipped before captioning from
  // images captioned.
  std::u32string caption() override { return ++captions, images_[at_].text; }
  int captions = 0;

 private:
  std::vector<FakeImage> images_;
  long at_ = -1;
};

TEST(Images, OcrSkipsBrokenAndBlankImagesButNotSmallOnes) {
  FakeImage broken;
  broken.fail_open = true;
  FakeImages images({{U"image", 10, 10, U"tiny"}, broken, {U"image", 640, 480, U" \n"},
                     {U"image", 640, 480, U" kept "}});
  // The 10×10 image is still read by OCR. The one that fails to open and the one whose text is
  // only whitespace are dropped. Kept texts are joined by "\n" untrimmed, so " kept " keeps its
  // spaces.
  EXPECT_EQ(ocr_images(images), U"tiny\n kept ");
}

TEST(Images, CaptionsKeepTheFloorAndWordBlocks) {
  const std::vector<FakeImage> list{{U"image", 100, 100, U"square"},
                                    {U"image", 120, 80, U"too low"},
                                    {U"image", 99, 400, U"too narrow"},
                                    {U"http://x/relationships/hyperlink", 640, 480, U"link"},
                                    {U"http://x/relationships/image", 640, 480, U"photo"}};
  FakeImages pdf(list);
  // Worked floor: 100×100 passes, while 120×80 and 99×400 do not, so both sides must be at least
  // 100. With false, every remaining caption is joined by "\n", the hyperlink relationship
  // included.
  EXPECT_EQ(caption_images(pdf, false), U"square\nlink\nphoto");
  FakeImages word(list);
  // With true, each caption gets its own "[VISUAL]" block, blocks are parted by a blank line, and
  // the hyperlink relationship is left out. The count of 2 shows that skipped images are never
  // captioned.
  EXPECT_EQ(caption_images(word, true), U"[VISUAL]\nsquare\n\n[VISUAL]\nphoto");
  EXPECT_EQ(word.captions, 2);
}

// ---- Word ----

class FakeDocx final : public DocxDocument {
 public:
  // Paragraphs and tables are queues taken from the front, so a FakeDocx can be read only once.
  // fail_tables throws on the first next_table call.
  std::deque<Paragraph> paragraphs;
  std::deque<std::u32string> tables;
  std::u32string images;
  bool fail_tables = false;
  void open() override {}
  bool next_paragraph(Paragraph& out) override {
    if (paragraphs.empty()) return false;
    out = paragraphs.front();
    paragraphs.pop_front();
    return true;
  }
  bool next_table(std::u32string& text) override {
    if (fail_tables) throw Failure(U"broken table");
    if (tables.empty()) return false;
    text = tables.front();
    tables.pop_front();
    return true;
  }
  std::u32string caption_images() override { return images; }
};

TEST(ReadDocx, HeadingsTablesAfterParagraphsAndImagesLast) {
  FakeDocx doc;
  doc.paragraphs = {{U"Intro", U"Heading 1"}, {U"  body  ", U"Normal"}, {U"   ", U"Heading 2"},
                    {U"Detail", U"Heading 3"}, {U"plain", std::nullopt}};
  doc.tables = {U"a | b", U"", U"c"};
  doc.images = U"[VISUAL]\nx";
  // Heading styles become "#" prefixes, " body " is trimmed, the blank Heading 2 paragraph is
  // dropped and a paragraph with no style is plain. Tables come after all paragraphs and the empty
  // one is skipped. With the second flag false, the images are left out.
  EXPECT_EQ(read_docx({true, false, true}, doc),
            (Result{U"# Intro\n\nbody\n\n### Detail\n\nplain\n\na | b\n\nc", U"docx"}));
  FakeDocx pictured;
  pictured.images = U"[VISUAL]\nx";
  // Images alone still make an answer, and the format gains "+visual".
  EXPECT_EQ(read_docx({true, true, true}, pictured), (Result{U"[VISUAL]\nx", U"docx+visual"}));
  FakeDocx broken;
  broken.fail_tables = true;
  // A table failure gives "docx_error: ..."; with default flags the missing-library status wins
  // before anything is read.
  EXPECT_EQ(read_docx({true, true, true}, broken), (Result{U"", U"docx_error: broken table"}));
  EXPECT_EQ(read_docx({}, broken), (Result{U"", U"needs: pip install python-docx"}));
}

TEST(ReadDocx, HeadingPrefix) {
  // Matching is case-sensitive and needs the "Heading" start. A level number gives that many '#',
  // and "Heading" with no number, or with another word after the number, gives a single '#'.
  const std::pair<std::optional<std::u32string>, std::optional<std::u32string>> cases[] = {
      {U"Heading 1", U"#"},      {U"Heading 3", U"###"},    {U"Heading", U"#"},
      {U"Heading 2 Char", U"#"}, {U"Heading 12", std::u32string(12, U'#')},
      {U"heading 1", std::nullopt}, {U"Title", std::nullopt}, {std::nullopt, std::nullopt},
      {U"Heading \u0663", U"###"},  // an Arabic-Indic three, as int() reads it
  };
  for (const auto& [style, want] : cases) EXPECT_EQ(heading_prefix(style), want);
  EXPECT_EQ(heading_prefix(U"Heading 100"), std::u32string(100, U'#'));
  // Deeper levels keep their paragraph, with the deepest prefix written.
  EXPECT_EQ(heading_prefix(U"Heading 101"), std::u32string(100, U'#'));
  // A number too large for any integer type still gives the 100 '#' cap instead of a failure.
  EXPECT_EQ(heading_prefix(U"Heading 99999999999999999999999"), std::u32string(100, U'#'));
}

TEST(ReadDocx, TableText) {
  // Cells are trimmed and joined by " | ", keeping an empty middle cell as "a |  | c". A row blank
  // after trimming is dropped, and a newline inside a cell stays.
  EXPECT_EQ(table_text(Rows{{U" a ", U"", U"c"}, {U" ", U"\t"}, {U"x\ny"}}), U"a |  | c\nx\ny");
  // Only blank or empty rows leave the empty string.
  EXPECT_EQ(table_text(Rows{{U" "}, {}}), U"");
}

// ---- .doc ----

class FakeAntiword final : public Antiword {
 public:
  ProgramRun answer;
  std::string seen;
  uint64_t max_output = 0;
  // Records the path and the output cap it was given, then returns the preset answer; seen stays
  // "" when run is never called.
  ProgramRun run(const std::string& abs_path, uint64_t most) override {
    max_output = most;
    return seen = abs_path, answer;
  }
};

class FakeOle final : public OleFile {
 public:
  std::optional<std::string> stream;
  bool fail = false;
  // stream is the WordDocument stream's bytes, or none; fail makes the call throw instead.
  std::optional<std::string> word_document() override {
    if (fail) throw Failure(U"not an OLE2 structured storage file");
    return stream;
  }
};

TEST(ReadDoc, AntiwordFirstThenTheCompoundFile) {
  const Result needs{U"", U"needs: antiword or pip install olefile"};
  FakeAntiword aw;
  aw.answer = {ProgramRun::End::kExited, 0, "caf\xc3\xa9\r\nline \xff\n"};
  // antiword's output is decoded as UTF-8. The invalid byte \xff becomes U+FFFD, "\r\n" becomes
  // "\n", and the trailing newline stays.
  EXPECT_EQ(read_doc("/d/x.doc", aw, nullptr), (Result{U"caf\u00e9\nline \ufffd\n", U"doc"}));
  EXPECT_EQ(aw.seen, "/d/x.doc");

  FakeOle ole;
  // Two control bytes, 21 printable characters, then five NULs: printable_runs leaves exactly
  // "twenty-one characters".
  ole.stream = std::string("\x01\x02") + "twenty-one characters" + std::string(5, '\0');
  // A missing or timed-out antiword falls back to the compound file. With no OleFile at all
  // (nullptr), the answer is the needs status.
  for (auto end : {ProgramRun::End::kMissing, ProgramRun::End::kTimedOut}) {
    aw.answer = {end, 0, ""};
    EXPECT_EQ(read_doc("x.doc", aw, &ole), (Result{U"twenty-one characters", U"doc"}));
    EXPECT_EQ(read_doc("x.doc", aw, nullptr), needs);
  }
  // A non-zero exit falls back as well, and its output is not used.
  aw.answer = {ProgramRun::End::kExited, 1, "ignored"};
  EXPECT_EQ(read_doc("x.doc", aw, &ole).format, U"doc");
  // Blank antiword output falls back too. "  exactly twenty chars  " trims to 20 characters, which
  // is not enough, so the answer is the needs status.
  aw.answer = {ProgramRun::End::kExited, 0, " \n "};
  ole.stream = "  exactly twenty chars  ";
  EXPECT_EQ(read_doc("x.doc", aw, &ole), needs);
  // No stream, and then a stream that cannot be opened, both end in the needs status.
  ole.stream.reset();
  EXPECT_EQ(read_doc("x.doc", aw, &ole), needs);
  ole.fail = true;
  EXPECT_EQ(read_doc("x.doc", aw, &ole), needs);
}

// A file refused when it was opened (past the readers' limit) says why; nothing runs on it.
TEST(ReadDoc, AFileRefusedWhenOpenedSaysWhyAndRunsNothing) {
  FakeAntiword aw;
  aw.answer = {ProgramRun::End::kExited, 0, "text"};
  FakeOle ole;
  ole.fail = true;
  // The fourth argument is the reason the file was refused at open. It becomes "doc_error:
  // <reason>", and neither antiword nor the compound file is consulted.
  EXPECT_EQ(read_doc("x.doc", aw, &ole, "File of 9 bytes is larger than the read limit of 8 bytes"),
            (Result{U"", U"doc_error: File of 9 bytes is larger than the read limit of 8 bytes"}));
  EXPECT_EQ(aw.seen, "");
}

// antiword's output is asked for no more bytes than the text the read's budget leaves can take (4
// a character); past that, or past the budget once decoded, the read is "doc_error".
TEST(ReadDoc, OutputWithinTheBudget) {
  FakeAntiword aw;
  FakeOle ole;
  ole.stream = "twenty-one characters and more of them";
  aw.answer = {ProgramRun::End::kExited, 0, "0123456789"};
  EXPECT_EQ(read_doc("x.doc", aw, &ole).text, U"0123456789");
  EXPECT_EQ(aw.max_output, UINT64_MAX);  // no budget: no cap
  // While a Scope lives, its TextBudget bounds the reads made. Worked: 10 characters at 4 bytes a
  // character gives antiword a cap of 40 bytes.
  vesk::budget::TextBudget budget(10);
  const vesk::budget::Scope scope(budget);
  EXPECT_EQ(read_doc("x.doc", aw, &ole), (Result{U"0123456789", U"doc"}));
  EXPECT_EQ(aw.max_output, 40u);
  // The same 10 characters again now fail, because the first read in this scope already charged
  // all 10; the budget is shared across reads.
  aw.answer = {ProgramRun::End::kExited, 0, "0123456789"};
  EXPECT_EQ(read_doc("x.doc", aw, &ole), (Result{U"", U"doc_error: text passes the budget of 10 characters"}));
  vesk::budget::TextBudget roomy(100);
  // An inner Scope takes over: the messages below name 100, not 10.
  const vesk::budget::Scope inner(roomy);
  // Output past its cap (kTooLong) is a budget error, not a reason to fall back to the compound
  // file.
  aw.answer = {ProgramRun::End::kTooLong, 0, ""};
  EXPECT_EQ(read_doc("x.doc", aw, &ole), (Result{U"", U"doc_error: text passes the budget of 100 characters"}));
  // Only a missing program falls back here; the 38 characters from the compound file are charged
  // to the budget of 100.
  aw.answer = {ProgramRun::End::kMissing, 0, ""};
  EXPECT_EQ(read_doc("x.doc", aw, &ole).text, U"twenty-one characters and more of them");
  ole.stream = std::string(200, 'x');  // the fallback is charged too
  EXPECT_EQ(read_doc("x.doc", aw, &ole).format, U"doc_error: text passes the budget of 100 characters");
}

TEST(ReadDoc, PathsBecomeAbsolute) {
  FakeAntiword aw;
  aw.answer = {ProgramRun::End::kMissing, 0, ""};
  // The answer is kMissing and there is no OleFile, so the read ends in the needs status; only the
  // path handed to antiword is checked.
  read_doc("-h.doc", aw, nullptr);
  // A relative name is prefixed with the current directory, so the program gets a path starting
  // with "/" and never a leading dash.
  EXPECT_EQ(aw.seen, std::filesystem::current_path().string() + "/-h.doc");
}

TEST(ReadDoc, PrintableRuns) {
  // A NUL becomes a space, a run of control bytes a newline, two spaces stay while four part the
  // text as a newline, and the trailing \xe9 is dropped.
  EXPECT_EQ(printable_runs(std::string("a\0b\0c", 5)), U"a b c");
  EXPECT_EQ(printable_runs(std::string("one\x01\x02\x03two  three    four\xe9", 26)), U"one\ntwo  three\nfour");
  // Whitespace controls alone leave nothing.
  EXPECT_EQ(printable_runs("\t\r\n"), U"");
}

// ---- the child process ----

class Scripts : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory is named after the process id, so test processes running at the same time get
    // separate directories.
    dir_ = std::filesystem::temp_directory_path() / ("vesk_office_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  // Removes the directory together with every script written into it.
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string script(const std::string& name, const std::string& body) {
    const auto p = dir_ / name;
    // Writes a shell script under a "#!/bin/sh" line; chmod 0755 then makes it executable so
    // run_program can start it directly.
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    chmod(p.c_str(), 0755);
    return p.string();
  }
  std::filesystem::path dir_;
};

TEST_F(Scripts, OutputStatusAndMissingProgram) {
  const auto echo = script("echo_args", "printf '%s|' \"$@\"; echo oops >&2; exit 3");
  // Arguments after the program reach it as "$@", giving "-m|x|". The stderr line "oops" is not
  // part of the output, and exit 3 is reported as kExited with status 3.
  const ProgramRun r = run_program({echo, "-m", "x"}, std::chrono::seconds(10));
  EXPECT_EQ(r.end, ProgramRun::End::kExited);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.output, "-m|x|");
  // A program that does not exist is the kMissing ending, not an exception.
  EXPECT_EQ(run_program({(dir_ / "absent").string()}, std::chrono::seconds(10)).end,
            ProgramRun::End::kMissing);
  std::ofstream(dir_ / "not_executable") << "#!/bin/sh\n";
  // A file that exists but cannot be executed throws std::system_error.
  EXPECT_THROW(run_program({(dir_ / "not_executable").string()}, std::chrono::seconds(10)),
               std::system_error);
  // An argument holding a NUL byte cannot be passed to a program, and run_program throws
  // std::invalid_argument.
  EXPECT_THROW(run_program({echo, std::string("a\0b", 3)}, std::chrono::seconds(10)),
               std::invalid_argument);
}

// The checked file goes to the program as its standard input, named /proc/self/fd/0 there (a
// descriptor 0 of our own included); without one the input is empty.
TEST_F(Scripts, TheInputDescriptorIsTheProgramsStandardInput) {
  const auto cat = script("cat_input", "cat /proc/self/fd/0");
  std::ofstream(dir_ / "doc.txt") << "the checked file";
  // O_CLOEXEC on the test's own descriptor: the child must still get the file as its standard
  // input.
  const int fd = open((dir_ / "doc.txt").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(run_program({cat}, std::chrono::seconds(10), fd).output, "the checked file");
  // Without an input descriptor, the child's standard input reads as empty.
  EXPECT_EQ(run_program({cat}, std::chrono::seconds(10)).output, "");
  // Keep a copy of our own standard input, then put the file on descriptor 0 with close-on-exec
  // set. Passing 0 itself must still reach the child.
  const int saved = dup(0);
  ASSERT_EQ(dup3(fd, 0, O_CLOEXEC), 0);
  EXPECT_EQ(run_program({cat}, std::chrono::seconds(10), 0).output, "the checked file");
  // Restore the original standard input and close both extra descriptors.
  dup2(saved, 0);
  close(saved);
  close(fd);
}

TEST_F(Scripts, TimeOutKillsAndReapsTheChild) {
  // The child keeps its output open and sleeps; its grandchild must not hold the read either.
  const auto slow = script("slow", "echo partial; exec sleep 30");
  // 300 ms against a 30 s sleep: only the timeout can end this run.
  const ProgramRun r = run_program({slow}, std::chrono::milliseconds(300));
  EXPECT_EQ(r.end, ProgramRun::End::kTimedOut);
  // Output read before the timeout ("partial") is not returned.
  EXPECT_EQ(r.output, "");
  // errno is cleared so that ECHILD can only come from this waitpid.
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);  // nothing left to reap
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(Scripts, OutputPastItsCapStopsTheChild) {
  const auto endless = script("endless", "exec yes");
  // The 60 s timeout is far longer than yes takes to write 100,000 bytes, so only the output cap
  // can end this run.
  const ProgramRun r = run_program({endless}, std::chrono::seconds(60), -1, 100000);
  EXPECT_EQ(r.end, ProgramRun::End::kTooLong);
  // As with a timeout, output past the cap is not returned.
  EXPECT_EQ(r.output, "");
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);  // reaped
  EXPECT_EQ(errno, ECHILD);
  const auto echo = script("short", "printf 12345");
  // Worked cap: 5 bytes of output with a cap of 5 are kept whole, while a cap of 4 ends the run as
  // kTooLong.
  EXPECT_EQ(run_program({echo}, std::chrono::seconds(10), -1, 5).output, "12345");
  EXPECT_EQ(run_program({echo}, std::chrono::seconds(10), -1, 4).end, ProgramRun::End::kTooLong);
}

// A process that is gone or a zombie waiting for its reaper.
bool ended(const std::string& pid) {
  // Reads /proc/<pid>/stat. If it cannot be read, the process is gone, which counts as ended.
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // The state letter comes two characters after the last ')', because the command name in
  // parentheses may itself hold ')'. "Z" is a zombie.
  return line.substr(line.rfind(')') + 2, 1) == "Z";
}

TEST_F(Scripts, TimeOutEndsWhatTheProgramStarted) {
  const auto pid_file = (dir_ / "pid").string();
  // The script starts sleep in the background, writes its pid to a file and waits for it, so the
  // sleep is a grandchild of run_program.
  const auto parent = script("parent", "sleep 30 & echo $! > " + pid_file + "; wait");
  EXPECT_EQ(run_program({parent}, std::chrono::milliseconds(300)).end, ProgramRun::End::kTimedOut);
  std::string pid;
  std::ifstream(pid_file) >> pid;
  ASSERT_FALSE(pid.empty());
  // Polls at most 200 × 10 ms = 2 s for the grandchild to be gone or a zombie.
  for (int i = 0; i < 200 && !ended(pid); ++i) usleep(10000);
  EXPECT_TRUE(ended(pid));
}

// ---- archives ----

void put(std::string& b, uint64_t v, int bytes) {
  // Appends the low `bytes` bytes of v, least significant first; put(b, 0x0102, 2) appends 0x02
  // then 0x01.
  for (int i = 0; i < bytes; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

struct Entry {
  std::string name;
  uint64_t size;        // uncompressed
  uint64_t packed = 0;  // compressed
};

// A zip's central directory and end record only: what the check reads.
std::string archive(const std::vector<Entry>& members, bool zip64) {
  // Ten bytes before the directory make its offset 10, not 0; the cut_short offsets below count on
  // this.
  std::string b = "local data";
  const uint64_t cd_at = b.size();
  for (const auto& [name, size, packed] : members) {
    // A size at or above 0xFFFFFFFF goes into a zip64 extra field, and its 32-bit field then holds
    // 0xFFFFFFFF.
    const bool big = size >= 0xFFFFFFFFu, big_packed = packed >= 0xFFFFFFFFu;
    // Each 46-byte central directory header is: signature, 16 zero bytes, compressed size,
    // uncompressed size, name length, extra length, and 14 zero bytes that leave the local header
    // offset 0.
    put(b, 0x02014b50, 4);
    b.append(16, '\0');
    put(b, big_packed ? 0xFFFFFFFFu : packed, 4);
    put(b, big ? 0xFFFFFFFFu : size, 4);
    put(b, name.size(), 2);
    // Worked: one big size gives an extra field of 4 + 8 = 12 bytes, and both give 4 + 16 = 20.
    put(b, (big || big_packed) ? 4 + 8 * (big + big_packed) : 0, 2);
    b.append(14, '\0');
    b += name;
    // The zip64 extra field is header id 1 and its data size, then the uncompressed size before
    // the compressed one.
    if (big || big_packed) put(b, 1, 2), put(b, 8 * (big + big_packed), 2);
    if (big) put(b, size, 8);
    if (big_packed) put(b, packed, 8);
  }
  const uint64_t cd_size = b.size() - cd_at;
  // Zip64 adds a 56-byte record holding the 64-bit directory size and offset, then a 20-byte
  // locator pointing at that record. The classic end record's fields then hold 0xFFFFFFFF.
  if (zip64) {
    const uint64_t rec_at = b.size();
    put(b, 0x06064b50, 4);
    b.append(36, '\0');
    put(b, cd_size, 8);
    put(b, cd_at, 8);
    put(b, 0x07064b50, 4);
    put(b, 0, 4);
    put(b, rec_at, 8);
    put(b, 1, 4);
  }
  // The 22-byte end record: signature, 8 zero bytes, directory size, directory offset and a
  // comment length of 0.
  put(b, 0x06054b50, 4);
  b.append(8, '\0');
  put(b, zip64 ? 0xFFFFFFFFu : cd_size, 4);
  put(b, zip64 ? 0xFFFFFFFFu : cd_at, 4);
  put(b, 0, 2);
  return b;
}

std::optional<std::u32string> check(const std::string& bytes, const ZipLimits& limits) {
  // Reads from the string the way zip_refusal asks, by offset and length; an offset past the end
  // gives an empty string.
  return zip_refusal(bytes.size(), [&](uint64_t at, size_t n) {
    return at > bytes.size() ? std::string() : bytes.substr(at, n);
  }, limits);
}

TEST(ZipLimits, DeclaredSizesAreBounded) {
  // From the messages: 100 bytes a member, 250 in all and 3 members.
  const ZipLimits small{100, 250, 3};
  // Two members of 100 bytes each, 200 in all: nothing is refused.
  EXPECT_EQ(check(archive({{"a", 100}, {"b", 100}}, false), small), std::nullopt);
  EXPECT_EQ(check(archive({{"word/document.xml", 101}}, false), small),
            U"archive member word/document.xml expands to 101 bytes, over the limit of 100");
  EXPECT_EQ(check(archive({{"a", 100}, {"b", 100}, {"c", 100}}, false), small),
            U"archive expands to more than 250 bytes");
  EXPECT_EQ(check(archive({{"a", 1}, {"b", 1}, {"c", 1}, {"d", 1}}, false), small),
            U"archive holds more than 3 members");
  // 5 << 32 is 21,474,836,480, against the default per-member limit of 268,435,456 bytes.
  EXPECT_EQ(check(archive({{"big", 5ull << 32}}, true), ZipLimits{}),
            U"archive member big expands to 21474836480 bytes, over the limit of 268435456");
  EXPECT_EQ(check(archive({{"ok", 10}}, true), ZipLimits{}), std::nullopt);
  // The locator's offset is not what the zip reader follows: a false one hides nothing.
  for (const uint64_t false_offset : {uint64_t{0}, uint64_t{0xFFFFFFFFFFFFull}}) {
    std::string lying = archive({{"big", 5ull << 32}}, true);
    // Worked: the end record is the last 22 bytes and the locator the 20 before it. Its 8-byte
    // offset starts after its 4-byte signature and 4-byte disk number.
    const size_t offset_at = lying.size() - 22 - 20 + 8;
    for (int i = 0; i < 8; ++i)
      lying[offset_at + i] = static_cast<char>((false_offset >> (8 * i)) & 0xFF);
    EXPECT_EQ(check(lying, ZipLimits{}),
              U"archive member big expands to 21474836480 bytes, over the limit of 268435456");
  }
  // The zip reader looks for the end record as far back as 64 KiB and its own size from the end.
  EXPECT_EQ(check(archive({{"a", 101}}, false) + std::string(1 << 16, 'x'), small),
            U"archive member a expands to 101 bytes, over the limit of 100");
  // A last entry whose extra field runs past the directory still declares its size.
  std::string cut_short = archive({{"a", 101}}, false);
  // Ten bytes of "local data", then 30 bytes into the central header, is the extra-length field.
  // Little-endian 0xE8 0x03 is 1000.
  cut_short[10 + 30] = static_cast<char>(0xE8), cut_short[10 + 31] = 0x03;  // 1000 bytes of extra
  EXPECT_EQ(check(cut_short, small), U"archive member a expands to 101 bytes, over the limit of 100");
  // Not a zip, or a truncated one: the library says what is wrong.
  EXPECT_EQ(check("plain text, not an archive at all", small), std::nullopt);
  const std::string cut = archive({{"a", 1000}}, false);
  // Cutting 3 bytes off the end record's tail leaves an archive the check does not refuse.
  EXPECT_EQ(check(cut.substr(0, cut.size() - 3), small), std::nullopt);
}

TEST(ZipLimits, MembersAreJudgedByWhatTheirLibraryDoesWithThem) {
  // From the cases below: 100 bytes for a member in general, 1000 for a worksheet streamed from a
  // workbook, and 2 as the ratio to its compressed size for a member whose compressed data the
  // file holds.
  const ZipLimits limits{100, 1ull << 40, 10, 1000, 2};
  auto over = [](const std::string& name, uint64_t size, uint64_t cap) {
    const std::string why = "archive member " + name + " expands to " + std::to_string(size) +
                            " bytes, over the limit of " + std::to_string(cap);
    return std::optional<std::u32string>(std::u32string(why.begin(), why.end()));
  };
  struct Case {
    const char* what;
    Entry entry;
    Package package;
    std::optional<std::u32string> refusal;
    size_t file_bytes = 0;  // what the file holds besides its directory
  };
  const std::string sheet = "xl/worksheets/sheet1.xml", film = "ppt/media/film.mp4";
  // Worked: a film whose 200 compressed bytes lie in the file may expand to 2 × 200 = 400, so 401
  // is refused. With 2000 compressed bytes the file cannot hold, the general 100 applies. A sheet
  // name counts only in an xlsx package, and only for the worksheet XML itself.
  const Case cases[] = {
      {"a streamed sheet", {sheet, 1000, 1}, Package::kXlsx, std::nullopt},
      {"a sheet past its limit", {sheet, 1001, 1}, Package::kXlsx, over(sheet, 1001, 1000)},
      {"the same name in a document", {sheet, 900, 1}, Package::kDocx, over(sheet, 900, 100)},
      {"shared strings are held whole", {"xl/sharedStrings.xml", 101, 1}, Package::kXlsx,
       over("xl/sharedStrings.xml", 101, 100)},
      {"not a sheet of the workbook", {"xl/worksheets/_rels/sheet1.xml", 101, 1}, Package::kXlsx,
       over("xl/worksheets/_rels/sheet1.xml", 101, 100)},
      {"a film the file holds", {film, 400, 200}, Package::kPptx, std::nullopt, 200},
      {"a film expanding more", {film, 401, 200}, Package::kPptx, over(film, 401, 100), 200},
      {"a compressed size past the file's end", {film, 4000, 2000}, Package::kPptx,
       over(film, 4000, 100), 200},
      {"zip64 sizes in their order", {film, 5ull << 32, (5ull << 32) - 1}, Package::kPptx,
       over(film, 5ull << 32, 100)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string zip =
        std::string(c.file_bytes, 'x') + archive({c.entry}, c.entry.size >= 0xFFFFFFFFu);
    EXPECT_EQ(zip_refusal(
                  zip.size(), [&](uint64_t at, size_t n) { return zip.substr(at, n); }, limits,
                  c.package),
              c.refusal);
  }
}

// Turns every raw byte into `factor` bytes of output, given back at most `most` at a time.
class FakeInflater final : public Inflater {
 public:
  // Counters live in the caller by reference, so they can still be read after overlong_member has
  // discarded its inflater.
  FakeInflater(uint64_t factor, uint64_t& given, size_t& largest, std::string& raw)
      : factor_(factor), given_(given), largest_(largest), raw_(raw) {}
  std::string inflate(std::string_view raw, size_t most) override {
    // A '!' anywhere in a piece throws before any output is given for it, as damaged data would.
    if (raw.find('!') != std::string_view::npos) throw Failure(U"invalid stored block lengths");
    raw_ += raw;
    // Worked: factor 3 and 1000 raw bytes make 3000 bytes pending, handed out at most `most` at a
    // time.
    pending_ += raw.size() * factor_;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(pending_, most));
    pending_ -= n;
    given_ += n;
    largest_ = std::max(largest_, n);
    return std::string(n, 'x');
  }
  // Asks for more input only once all pending output has been handed out. finished is never true,
  // so a read ends when input runs out or the size check stops it.
  bool wants_input() override { return pending_ == 0; }
  bool finished() override { return false; }

 private:
  uint64_t factor_, pending_ = 0;
  uint64_t& given_;
  size_t& largest_;
  std::string& raw_;
};

TEST(ZipLimits, MembersAreDecompressedAgainstTheirDeclaredSize) {
  struct Case {
    const char* what;
    PackageMember member;
    Package package;
    uint64_t factor;
    std::string data;  // the member's raw data after its local header
    std::optional<std::u32string> refusal;
    bool decompressed;
  };
  const std::string raw(1000, 'r'), sheet = "xl/worksheets/sheet1.xml";
  auto past = [](const char* name, uint64_t size) {
    const std::string why = std::string("archive member ") + name + " expands past its declared " +
                            std::to_string(size) + " bytes";
    return std::optional<std::u32string>(std::u32string(why.begin(), why.end()));
  };
  // An LZMA member starts with the zip format's header: version, 5, then lc=3 lp=0 pb=2 and a
  // 64 KiB dictionary.
  const std::string lzma_head("\x09\x14\x05\x00\x5d\x00\x00\x01\x00", 9);
  // A member gives its name, declared size, compressed size, local header offset (7 finds no
  // header), method number and, in one case, an encrypted flag. Worked: factor 3 × 1000 raw bytes
  // = 3000 matches the declared size, so 2999 is refused. Stored, encrypted, streamed xlsx sheets,
  // method 9 and a missing local header are never decompressed.
  const Case cases[] = {
      {"as declared", {"word/document.xml", 3000, 1000, 0, 8}, Package::kDocx, 3, raw,
       std::nullopt, true},
      {"one byte more", {"word/document.xml", 2999, 1000, 0, 8}, Package::kDocx, 3, raw,
       past("word/document.xml", 2999), true},
      {"a bomb", {"word/document.xml", 10, 1000, 0, 8}, Package::kDocx, 1 << 20, raw,
       past("word/document.xml", 10), true},
      {"bzip2", {"ppt/slides/slide1.xml", 10, 1000, 0, 12}, Package::kPptx, 2, raw,
       past("ppt/slides/slide1.xml", 10), true},
      {"lzma", {"word/document.xml", 10, 1009, 0, 14}, Package::kDocx, 2, lzma_head + raw,
       past("word/document.xml", 10), true},
      {"stored: costs what the file holds", {"word/document.xml", 10, 1000, 0, 0},
       Package::kDocx, 2, raw, std::nullopt, false},
      {"encrypted: the library needs a password", {"word/document.xml", 10, 1000, 0, 8, true},
       Package::kDocx, 2, raw, std::nullopt, false},
      {"a deflated sheet streams in bounded pieces", {sheet, 10, 1000, 0, 8}, Package::kXlsx, 2,
       raw, std::nullopt, false},
      {"a bzip2 sheet does not", {sheet, 10, 1000, 0, 12}, Package::kXlsx, 2, raw,
       past(sheet.c_str(), 10), true},
      {"a sheet's name in a document", {sheet, 10, 1000, 0, 8}, Package::kDocx, 2, raw,
       past(sheet.c_str(), 10), true},
      {"a method the zip reader cannot read", {"word/document.xml", 10, 1000, 0, 9},
       Package::kDocx, 2, raw, std::nullopt, false},
      {"damaged data", {"word/document.xml", 10, 1000, 0, 8}, Package::kDocx, 2, raw + "!",
       std::nullopt, true},
      {"no local header there", {"word/document.xml", 10, 1000, 7, 8}, Package::kDocx, 2, raw,
       std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string file;
    // A 30-byte local header: signature, 22 zero bytes, then the name and extra lengths. The
    // member's data starts at byte 33, after "abc".
    put(file, 0x04034b50, 4);
    file.append(22, '\0');
    put(file, 3, 2);  // a name of 3 bytes and no extra field
    put(file, 0, 2);
    file += "abc" + c.data + std::string(100, 'z');  // what follows the member is never read
    uint64_t given = 0;
    size_t largest = 0;
    std::string seen_raw;
    std::optional<Codec> codec;
    // Keeps the Codec of the inflater it builds. Method 9 gets no inflater, which the cases expect
    // to mean neither decompression nor refusal.
    const MakeInflater make = [&](const Codec& k) -> std::unique_ptr<Inflater> {
      if (k.method == 9) return nullptr;
      codec = k;
      return std::make_unique<FakeInflater>(c.factor, given, largest, seen_raw);
    };
    PackageMember m = c.member;
    // The compressed size is always the data actually written, replacing the case's own figure.
    m.packed = c.data.size();
    EXPECT_EQ(overlong_member({m}, [&](uint64_t at, size_t n) {
      return at > file.size() ? std::string() : file.substr(at, n);
    }, c.package, make), c.refusal);
    // Damaged data throws before giving any output, so its trailing '!' counts as decompressed.
    EXPECT_EQ(given > 0 || c.data.back() == '!', c.decompressed);
    // Never more than a piece past the declared size, a piece at a time.
    EXPECT_LE(largest, size_t{1} << 20);
    EXPECT_LE(given, m.size + (1 << 20));
    // The inflater saw only a prefix of the 1000 raw bytes: the LZMA header was taken off first,
    // and none of the trailing 'z' bytes were passed.
    if (c.decompressed) EXPECT_EQ(seen_raw, std::string_view(raw).substr(0, seen_raw.size()));
    if (m.method == 14) {
      ASSERT_TRUE(codec);
      EXPECT_EQ(std::vector<uint32_t>({codec->lc, codec->lp, codec->pb, codec->dict_size}),
                std::vector<uint32_t>({3, 0, 2, 1 << 16}));
    }
  }
}

// ---- spreadsheets and presentations ----

class FakeBook final : public Workbook {
 public:
  std::vector<std::pair<std::u32string, Rows>> sheets;
  bool fail_second_sheet = false;
  bool closed = false;
  void open() override {}
  uint64_t sheet_count() override { return sheets.size(); }
  // Moving to a sheet resets the row cursor. The second sheet can be made to throw as it starts.
  bool next_sheet(std::u32string& name) override {
    if (++sheet_ >= static_cast<long>(sheets.size())) return false;
    if (sheet_ == 1 && fail_second_sheet) throw Failure(U"bad record");
    name = sheets[sheet_].first;
    row_ = -1;
    return true;
  }
  bool next_row(std::vector<std::u32string>& cells) override {
    const Rows& rows = sheets[sheet_].second;
    if (++row_ >= static_cast<long>(rows.size())) return false;
    cells = rows[row_];
    return true;
  }
  // The same count of empty cells is reported after every row.
  size_t trailing_empty() override { return padding; }
  void close() override { closed = true; }
  size_t padding = 0;  // empty cells after every row

 private:
  long sheet_ = -1, row_ = -1;
};

TEST(ReadWorkbook, SheetBlocksOfNonBlankRows) {
  FakeBook book;
  book.sheets = {{U"Q3 Sales", {{U"", U"   ", U"x"}, {U" ", U""}, {U"  lead", U"a\nb"}}},
                 {U"Empty", {{U" "}}},
                 {U"Last", {{U"v", U"", U""}}}};
  // Rows of only whitespace cells are dropped, and the sheet "Empty" leaves no block. Cells are
  // not trimmed, so "" and "   " give " |     | x". The trailing empty cells of "v" stay, giving
  // "v |  | ", and the book is closed afterwards.
  EXPECT_EQ(read_workbook(true, U"xls", U"needs: pip install xlrd", book),
            (Result{U"[Sheet: Q3 Sales]\n |     | x\n  lead | a\nb\n\n[Sheet: Last]\nv |  | ", U"xls"}));
  EXPECT_TRUE(book.closed);
  FakeBook failing;
  failing.sheets = book.sheets;
  failing.fail_second_sheet = true;
  // A failure on the second sheet discards the first sheet's text. The third argument is the
  // status given when the library flag is false.
  EXPECT_EQ(read_workbook(true, U"xlsx", U"h", failing), (Result{U"", U"xlsx_error: bad record"}));
  EXPECT_EQ(read_workbook(false, U"xlsx", U"needs: pip install openpyxl", failing),
            (Result{U"", U"needs: pip install openpyxl"}));
}

TEST(ReadWorkbook, RowsArePaddedToAtMostTheCap) {
  struct Case {
    const char* name;
    size_t padding, cap;
    std::u32string text;
  };
  // Worked: with padding 5 and cap 4, the row "a b _ c" already has 4 cells and gains none, while
  // "d" gains 3. With cap 6 and padding 2, both rows get their 2. A cap below a row's values cuts
  // nothing, and SIZE_MAX gives all 5.
  const Case cases[] = {
      {"no_padding", 0, 4, U"[Sheet: S]\na | b |  | c\nd"},
      {"padded_to_the_cap", 5, 4, U"[Sheet: S]\na | b |  | c\nd |  |  | "},
      {"within_the_cap", 2, 6, U"[Sheet: S]\na | b |  | c |  | \nd |  | "},
      {"cap_below_the_values", 5, 1, U"[Sheet: S]\na | b |  | c\nd"},
      {"no_cap", 5, SIZE_MAX, U"[Sheet: S]\na | b |  | c |  |  |  |  | \nd |  |  |  |  | "},
  };
  for (const Case& c : cases) {
    FakeBook book;
    book.sheets = {{U"S", {{U"a", U"b", U"", U"c"}, {U" "}, {U"d"}}}};
    book.padding = c.padding;
    EXPECT_EQ(read_workbook(true, U"xlsx", U"h", book, c.cap), (Result{c.text, U"xlsx"})) << c.name;
  }
}

// Empty cells before a row's last value are written as they stand, however many: what bounds a
// sheet is the read's text budget. A sheet past its share of it is cut there, its last line the
// marker, and the sheets after it read whole; the text never passes the budget.
TEST(ReadWorkbook, ASheetPastItsShareIsCutAndTheSheetsAfterItRead) {
  auto far_row = [](std::u32string value) {  // one value in the last of 16,384 columns
    // Worked: 16,383 empty cells before the value join into 16,383 × 3 separator characters plus
    // the value, so "v0" gives a line of 49,151.
    Row row(16383);
    row.push_back(std::move(value));
    return row;
  };
  Rows far_rows;
  for (int i = 0; i < 50; ++i) far_rows.push_back(far_row(U"v" + tx::from_utf8(std::to_string(i))));
  // The expected marker is the one truncation_marker gives for a budget of 200,000.
  const std::u32string marker = vesk::readers::truncation_marker(200000);
  struct Case {
    const char* name;
    std::vector<std::pair<std::u32string, Rows>> sheets;
    size_t far_lines;  // lines of the first sheet kept, when it is cut
  } cases[] = {
      // 200,000 characters over 3 sheets: the first may take 200,000 less 2 x 33,333 kept for the
      // others, less the marker's room: 2 lines of 49,151
      {"far_rows_then_small_sheets", {{U"Far", far_rows}, {U"A", {{U"a", U"b"}}}, {U"B", {{U"c"}}}}, 2},
      // alone, a sheet may take all of the budget: 4 lines
      {"far_rows_alone", {{U"Far", far_rows}}, 4},
      // one row longer than the whole budget: the sheet holds only the marker
      {"one_row_past_the_budget", {{U"Far", {Row(100000, U"x")}}, {U"A", {{U"a", U"b"}}}}, 0},
  };
  for (const Case& c : cases) {
    FakeBook book;
    book.sheets = c.sheets;
    vesk::budget::TextBudget budget(200000);
    const vesk::budget::Scope scope(budget);
    // No cell cap, so only the text budget bounds the sheet.
    const Result r = read_workbook(true, U"xlsx", U"h", book, SIZE_MAX);
    std::vector<std::u32string> blocks;
    std::u32string first = U"[Sheet: Far]\n";
    // Worked for 2 lines: 13 for "[Sheet: Far]\n" plus 2 × 49,152 is 98,317, under the 133,334
    // left after 2 × 33,333. A third line would reach 147,469.
    for (size_t i = 0; i < c.far_lines; ++i) first += tx::join(U" | ", far_rows[i]) + U"\n";
    blocks.push_back(first + marker);
    // In every case with more than one sheet, the second sheet is "A".
    if (c.sheets.size() > 1) blocks.push_back(c.sheets[1].first == U"A" ? U"[Sheet: A]\na | b" : U"");
    if (c.sheets.size() > 2) blocks.push_back(U"[Sheet: B]\nc");
    EXPECT_EQ(r, (Result{tx::join(U"\n\n", blocks), U"xlsx"})) << c.name;
    EXPECT_EQ(budget.used(), r.text.size()) << c.name;  // every character charged once
    EXPECT_LE(r.text.size(), 200000u) << c.name;
    EXPECT_TRUE(book.closed) << c.name;
  }
  // far rows within the budget are written whole, as many as there are
  FakeBook book;
  book.sheets = {{U"Far", far_rows}, {U"A", {{U"a"}}}};
  vesk::budget::TextBudget roomy(10000000);
  const vesk::budget::Scope scope(roomy);
  std::vector<std::u32string> lines;
  for (const Row& row : far_rows) lines.push_back(tx::join(U" | ", row));
  EXPECT_EQ(read_workbook(true, U"xlsx", U"h", book),
            (Result{U"[Sheet: Far]\n" + tx::join(U"\n", lines) + U"\n\n[Sheet: A]\na", U"xlsx"}));
  // Worked: 13 characters for "[Sheet: Far]\n" and 14 for "\n\n[Sheet: A]\na".
  EXPECT_EQ(roomy.used(), 13 + tx::join(U"\n", lines).size() + 14);
}

// A sheet whose header would not fit even with its marker: the text passes the budget.
TEST(ReadWorkbook, ASheetNamePastTheBudgetIsTheReadersFailure) {
  FakeBook book;
  // A 500-character sheet name cannot fit under a budget of 100.
  book.sheets = {{std::u32string(500, U'n'), {{U"a"}}}};
  vesk::budget::TextBudget budget(100);
  const vesk::budget::Scope scope(budget);
  EXPECT_EQ(read_workbook(true, U"xlsx", U"h", book),
            (Result{U"", U"xlsx_error: text passes the budget of 100 characters"}));
}

class FakeDeck final : public Presentation {
 public:
  struct Slide {
    std::vector<Shape> shapes;
    std::optional<std::u32string> notes;
  };
  std::vector<Slide> slides;
  void open() override {}
  // Moving to the next slide resets the shape cursor before the slide cursor advances.
  bool next_slide() override { return shape_ = -1, ++slide_ < static_cast<long>(slides.size()); }
  bool next_shape(Shape& out) override {
    if (++shape_ >= static_cast<long>(slides[slide_].shapes.size())) return false;
    out = slides[slide_].shapes[shape_];
    return true;
  }
  std::optional<std::u32string> notes() override { return slides[slide_].notes; }

 private:
  long slide_ = -1, shape_ = -1;
};

TEST(ReadPptx, SlideBlocksWithTablesAndNotes) {
  FakeDeck deck;
  Shape title{std::vector<std::u32string>{U" Title "}, std::nullopt};
  Shape body{std::vector<std::u32string>{U"Alpha", U"  ", U"Beta"}, std::nullopt};
  Shape table{std::nullopt, Rows{{U" a ", U"", U"b"}, {U" ", U""}}};
  deck.slides = {{{title, body}, std::nullopt},
                 {{Shape{}}, U"  "},
                 {{table}, U"first\nsecond "}};
  // Paragraphs are trimmed and blank ones dropped. Slide 2, with an empty shape and blank notes,
  // gives no block, while slide 3 keeps its number. Table rows are written as table_text does, and
  // trimmed notes follow under "[Notes] ".
  EXPECT_EQ(read_pptx(true, deck),
            (Result{U"[Slide 1]\nTitle\nAlpha\nBeta\n\n[Slide 3]\na |  | b\n[Notes] first\nsecond", U"pptx"}));
  // With the library flag false, the needs status is given without reading the deck.
  EXPECT_EQ(read_pptx(false, deck), (Result{U"", U"needs: pip install python-pptx"}));
}

// ---- delimited text ----

class FakeCsv final : public CsvFile {
 public:
  std::u32string path = U"t.csv";
  std::u32string sample_text;  // "": the sniffer cannot decide
  Rows rows;
  char32_t used = 0;
  bool fail_open = false;
  std::u32string path_text() override { return path; }
  void open() override {
    if (fail_open) throw Failure(U"[Errno 2] No such file or directory: 't.csv'");
  }
  // Records how many characters were asked for, then gives the preset sample.
  std::u32string sample(size_t chars) override { return asked = chars, sample_text; }
  // Records the delimiter read_csv chose.
  void start(char32_t delimiter) override { used = delimiter; }
  bool next_row(std::vector<std::u32string>& fields) override {
    if (at_ >= rows.size()) return false;
    fields = rows[at_++];
    return true;
  }
  size_t asked = 0;

 private:
  size_t at_ = 0;
};

// A header row "h1 | h2" and n-1 rows "r<i mod 10> | x", with rows blank_from up to blank_from +
// blanks - 1 holding only whitespace. numbered(3) gives the header, r1 and r2.
Rows numbered(size_t n, size_t blank_from = 0, size_t blanks = 0) {
  Rows rows{{U"h1", U"h2"}};
  for (size_t i = 1; i < n; ++i) {
    const bool blank = i >= blank_from && i < blank_from + blanks;
    rows.push_back(blank ? std::vector<std::u32string>{U" ", U""}
                         : std::vector<std::u32string>{U"r" + std::u32string(1, U'0' + i % 10), U"x"});
  }
  return rows;
}

// Counts lines as newlines plus one, and 0 for the empty string.
size_t lines_of(const std::u32string& s) { return s.empty() ? 0 : std::count(s.begin(), s.end(), U'\n') + 1; }

TEST(ReadCsv, LayoutsByRowCount) {
  struct Case {
    size_t rows, blank_from, blanks;
    size_t want_lines;
    std::u32string first, last;
  };
  // Worked: 200 rows are written plainly. Past 200, a "Headers:" line and a row count come first.
  // At most 5000 data rows follow, then one truncation line, and blank rows take a place among the
  // 5000 without being written. So 6000 rows with 10 blanks give 1 + 1 + 4990 + 1 = 4993 lines and
  // 999 rows truncated.
  const Case cases[] = {
      {200, 0, 0, 200, U"h1 | h2", U"r9 | x"},
      {201, 0, 0, 202, U"Headers: h1 | h2", U"r0 | x"},
      {5001, 0, 0, 5002, U"Headers: h1 | h2", U"r0 | x"},
      {5002, 0, 0, 5003, U"Headers: h1 | h2", U"[...1 more rows truncated]"},
      {6000, 100, 10, 4993, U"Headers: h1 | h2", U"[...999 more rows truncated]"},
  };
  for (const auto& c : cases) {
    FakeCsv f;
    f.rows = numbered(c.rows, c.blank_from, c.blanks);
    const Result r = read_csv(f);
    EXPECT_EQ(r.format, U"csv");
    EXPECT_EQ(lines_of(r.text), c.want_lines) << c.rows;
    EXPECT_EQ(r.text.substr(0, r.text.find(U'\n')), c.first) << c.rows;
    EXPECT_EQ(r.text.substr(r.text.rfind(U'\n') + 1), c.last) << c.rows;
  }
  FakeCsv six;
  six.rows = numbered(6000, 100, 10);
  const std::u32string text = read_csv(six).text;
  // The count covers every row after the header, the 10 blank ones included.
  EXPECT_EQ(text.substr(0, text.find(U'\n', text.find(U'\n') + 1)), U"Headers: h1 | h2\n(5999 rows)");
}

TEST(ReadCsv, DelimiterEmptyBlankAndFailure) {
  struct Case {
    const char* name;
    std::u32string path;
    std::u32string sample;
    char32_t want;
  };
  // A sniffed delimiter beats the suffix's default. The suffix is matched regardless of case
  // ("a.TSV"), and an empty sample means the sniffer cannot decide.
  const Case cases[] = {{"csv default", U"a.csv", U"", U','},
                        {"tsv default", U"a.TSV", U"", U'\t'},
                        {"sniffed wins in tsv", U"a.tsv", U"a,b\n1,2", U','},
                        {"sniffed semicolon", U"a.csv", U"a;b;c\n1;2;3", U';'}};
  for (const auto& c : cases) {
    FakeCsv f;
    f.path = c.path;
    f.sample_text = c.sample;
    f.rows = {{U"a"}};
    read_csv(f);
    EXPECT_EQ(f.used, c.want) << c.name;
    EXPECT_EQ(f.asked, kSniffChars);
  }
  FakeCsv empty;
  // No rows at all give "csv_empty", while rows that are all empty give empty text with the format
  // "csv".
  EXPECT_EQ(read_csv(empty), (Result{U"", U"csv_empty"}));
  FakeCsv blank;
  blank.rows = {{}, {}, {}};
  EXPECT_EQ(read_csv(blank), (Result{U"", U"csv"}));
  FakeCsv untrimmed;
  untrimmed.rows = {{U" a ", U"", U"b"}};
  // Cells are written untrimmed.
  EXPECT_EQ(read_csv(untrimmed).text, U" a  |  | b");
  FakeCsv headless;
  headless.rows = Rows(201, std::vector<std::u32string>{U"v"});
  headless.rows[0] = {};
  // An empty header row still gets its "Headers: " line once there are more than 200 rows.
  EXPECT_EQ(read_csv(headless).text.substr(0, 11), U"Headers: \n(");
  FakeCsv missing;
  missing.fail_open = true;
  EXPECT_EQ(read_csv(missing),
            (Result{U"", U"csv_error: [Errno 2] No such file or directory: 't.csv'"}));
}

// ---- RTF ----

class FakeRtf final : public RtfFile {
 public:
  bool fail = false;
  std::u32string read() override {
    if (fail) throw Failure(U"gone");
    // Whatever convert is given, it returns "hi\n\n", so the tests see only how read_rtf treats
    // its result.
    return U"{\\rtf1 hi}";
  }
  std::u32string convert(std::u32string_view) override { return U"hi\n\n"; }
};

TEST(ReadRtf, ConvertedUntrimmedOrStatus) {
  FakeRtf f;
  // The converted text is returned untrimmed, with its trailing newlines.
  EXPECT_EQ(read_rtf(true, f), (Result{U"hi\n\n", U"rtf"}));
  EXPECT_EQ(read_rtf(false, f), (Result{U"", U"needs: pip install striprtf"}));
  f.fail = true;
  EXPECT_EQ(read_rtf(true, f), (Result{U"", U"rtf_error: gone"}));
}

// ---- the text budget ----

// Every office reader charges each character of its answer once: with a budget of exactly the
// answer's length it is given whole, with one character less it is "<format>_error: text passes
// the budget of N characters" and nothing else.
TEST(TextBudget, EveryOfficeReaderChargesItsAnswerOnce) {
  struct Case {
    const char* name;
    std::u32string word;
    std::function<Result()> read;
  };
  const std::u32string page = U"a page of text, long enough to keep";
  // Each reader is fed a mix of its parts (captions, blank pages, tables, notes, a truncated CSV)
  // so every kind of text is charged.
  const Case cases[] = {
      {"pdf", U"pdf", [&] {
         FakePdf doc({{page, U"", U"seen"}, {U""}, {page}});
         return read_pdf(kAllPdf, doc);
       }},
      {"docx", U"docx", [] {
         FakeDocx doc;
         doc.paragraphs = {{U"Intro", U"Heading 2"}, {U" body ", U"Normal"}};
         doc.tables = {U"a | b\nc | d"};
         doc.images = U"[VISUAL]\nx";
         return read_docx({true, true, true}, doc);
       }},
      {"pptx", U"pptx", [] {
         FakeDeck deck;
         Shape body{std::vector<std::u32string>{U"Alpha", U"Beta"}, Rows{{U"a", U"b"}}};
         deck.slides = {{{body}, U"notes"}, {{Shape{}}, std::nullopt}, {{body}, std::nullopt}};
         return read_pptx(true, deck);
       }},
      {"csv", U"csv", [] {
         FakeCsv f;
         f.rows = numbered(300);
         return read_csv(f);
       }},
      {"rtf", U"rtf", [] {
         FakeRtf f;
         return read_rtf(true, f);
       }},
  };
  for (const Case& c : cases)
    vesk::testing::expect_charged_once(c.name, c.word, [&] {
      const Result r = c.read();
      return std::make_pair(r.text, r.format);
    });
}

// ---- format report and command line ----

const std::vector<std::u32string> kTexts{U".txt", U".csv"};
const std::vector<std::u32string> kPictures{U".png", U".jpg"};

std::u32string status_of(const Report& r, std::u32string_view suffix) {
  for (const auto& [s, st] : r)
    if (s == suffix) return st;
  return U"(absent)";
}

TEST(Formats, StatusesFollowTheFlags) {
  // No flag is set, so every optional reader is reported by what it needs.
  const Report none = supported_formats([](const char*) { return false; }, kTexts, kPictures);
  // The count is the two text suffixes, fourteen more, the two picture suffixes and ".zip" last.
  EXPECT_EQ(none.size(), 2u + 14 + 2 + 1);
  EXPECT_EQ(none.front().first, U".txt");
  EXPECT_EQ(none.back(), (std::pair<std::u32string, std::u32string>{U".zip", U"supported"}));
  EXPECT_EQ(status_of(none, U".doc"), U"needs: antiword or pip install olefile");
  EXPECT_EQ(status_of(none, U".ppt"), U"(absent)");
  EXPECT_EQ(status_of(none, U".png"), U"needs: pip install getvesk[ocr]  (pytesseract + Tesseract binary)");
  // Flags are asked for by name; this set turns on the basic .doc reader, .msg, and OCR with
  // deskew and captioning for pictures.
  const Report some = supported_formats(
      [](const char* f) {
        const std::string s = f;
        return s == "HAS_OLEFILE" || s == "HAS_RAPIDOCR" || s == "HAS_TESSERACT" || s == "HAS_SKIMAGE" ||
               s == "HAS_FLORENCE";
      },
      kTexts, kPictures);
  EXPECT_EQ(status_of(some, U".doc"), U"supported (basic)");
  EXPECT_EQ(status_of(some, U".msg"), U"supported");
  EXPECT_EQ(status_of(some, U".jpg"),
            U"supported (rapidocr) + deskew (angled text) + visual captioning (Florence-2)");
}

class FakeConsole final : public Console {
 public:
  // Records printed and error lines and the path asked for. The tests set the report, the read's
  // result, the reason a file cannot be opened and the two caption states.
  std::vector<std::u32string> lines, errors;
  Report answer;
  Result file{U"twelve chars", U"txt"};
  std::u32string asked;
  std::optional<std::u32string> missing;  // the reason the file cannot be opened
  bool built_in = true;
  bool ready = false;  // captions can run here
  void print(std::u32string_view line) override { lines.emplace_back(line); }
  void error(std::u32string_view line) override { errors.emplace_back(line); }
  Report report() override { return answer; }
  Result read_file(std::u32string_view path) override { return asked = path, file; }
  std::optional<std::u32string> unreadable(std::u32string_view) override { return missing; }
  bool caption_classes_built_in() override { return built_in; }
  bool captions_ready() override { return ready; }
};

std::vector<std::u32string> caption_lines(bool built_in) {
  // The lines expected after a format report: a blank line, then caption_setup_lines converted
  // from UTF-8.
  std::vector<std::u32string> out{U""};
  for (const auto& line : vesk::readers::images::caption_setup_lines(built_in)) out.push_back(vesk::text::from_utf8(line));
  return out;
}

TEST(CommandLine, UsageReportAndFile) {
  // Each of these prints usage, exits 0 and reads no file, even when a path follows "--help".
  for (const std::vector<std::u32string>& args :
       {std::vector<std::u32string>{}, {U"--help"}, {U"-h"}, {U"--help", U"x.txt"}}) {
    FakeConsole usage;
    EXPECT_EQ(command_line(args, usage), 0);
    EXPECT_EQ(usage.lines, (std::vector<std::u32string>{
                               U"VESK Universal Document Reader",
                               U"  vesk-readers --formats          Show supported formats",
                               U"  vesk-readers /path/to/file       Test reading a file"}));
    EXPECT_TRUE(usage.asked.empty());
  }
  FakeConsole report;
  report.answer = {{U".txt", U"supported"}, {U".doc", U"needs: x"}, {U".abcdefghij", U"needs: y"},
                   {U".bmp", U"supported (Tesseract)"}};
  // The argument after "--formats" is ignored. Ready suffixes are sorted on one line.
  EXPECT_EQ(command_line({U"--formats", U"x.txt"}, report), 0);
  // Needs lines are sorted, and suffixes are padded to the longest so the arrows line up: ".doc"
  // takes the 11 characters of ".abcdefghij".
  std::vector<std::u32string> want{U"", U"Ready to search (2 formats):", U"  .bmp  .txt", U"",
                                   U"Install to unlock (2 more):", U"  .abcdefghij -> needs: y",
                                   U"  .doc     -> needs: x"};
  for (const auto& line : caption_lines(true)) want.push_back(line);
  EXPECT_EQ(report.lines, want);
  FakeConsole all;
  all.answer = {{U".txt", U"supported"}};
  all.built_in = false;
  command_line({U"--formats"}, all);
  want = {U"", U"Ready to search (1 formats):", U"  .txt"};
  for (const auto& line : caption_lines(false)) want.push_back(line);
  EXPECT_EQ(all.lines, want);
  all.lines.clear();
  all.ready = true;  // everything installed and captions running: nothing follows the list
  command_line({U"--formats"}, all);
  EXPECT_EQ(all.lines, (std::vector<std::u32string>{U"", U"Ready to search (1 formats):", U"  .txt"}));
  FakeConsole file;
  file.file.text = std::u32string(600, U'x');
  // Options are case-sensitive, so "--FORMATS" is read as a file path. The preview holds 500 of
  // the 600 characters.
  EXPECT_EQ(command_line({U"--FORMATS"}, file), 0);
  EXPECT_EQ(file.asked, U"--FORMATS");
  EXPECT_EQ(file.lines, (std::vector<std::u32string>{U"Reading: --FORMATS", U"Format: txt",
                                                     U"Length: 600 chars",
                                                     U"Preview: " + std::u32string(500, U'x')}));
}

TEST(CommandLine, AFileThatCannotBeReadIsTheCommandsFailure) {
  FakeConsole gone;
  gone.missing = U"[Errno 2] No such file or directory: 'a.txt'";
  gone.file = {U"", U"read_error"};
  // A file that cannot be opened makes the exit status 1. The four report lines still print, and
  // the reason goes to standard error after "vesk-readers: ".
  EXPECT_EQ(command_line({U"a.txt"}, gone), 1);
  EXPECT_EQ(gone.lines, (std::vector<std::u32string>{U"Reading: a.txt", U"Format: read_error",
                                                     U"Length: 0 chars", U"Preview: "}));
  EXPECT_EQ(gone.errors,
            std::vector<std::u32string>{U"vesk-readers: [Errno 2] No such file or directory: 'a.txt'"});
  EXPECT_EQ(gone.asked, U"a.txt");
}

TEST(CommandLine, AFileNoReaderTakesIsSaidWhyOnStandardError) {
  const std::u32string bare =
      U"vesk-readers: no reader takes a file without a suffix: the readers choose by suffix; give it one, "
      U"such as .txt for plain text, to have it read";
  const std::pair<std::u32string, std::u32string> cases[] = {
      {U"books/pg1342", bare},
      {U"trailing.", bare},      // a last dot is no suffix
      {U"conf/.env", bare},      // nor is a first one
      {U"data.XYZ", U"vesk-readers: no reader takes .xyz files; vesk-readers --formats lists the suffixes read"},
      {U"deck.ppt", U"vesk-readers: no reader takes .ppt files; vesk-readers --formats lists the suffixes read"},
  };
  // A file no reader takes still exits 0. The suffix is named in lower case, and a first or last
  // dot is not a suffix.
  for (const auto& [path, said] : cases) {
    FakeConsole none;
    none.file = {U"", U"unsupported"};
    EXPECT_EQ(command_line({path}, none), 0) << vesk::text::to_utf8(path);
    EXPECT_EQ(none.lines, (std::vector<std::u32string>{U"Reading: " + path, U"Format: unsupported",
                                                       U"Length: 0 chars", U"Preview: "}));
    EXPECT_EQ(none.errors, std::vector<std::u32string>{said}) << vesk::text::to_utf8(path);
  }
}

}  // namespace
