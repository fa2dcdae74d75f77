// Tests of the built-in model's logic: the address rule, the progress line, the download over fake
// HTTP and hub clients in a real temporary folder (short and long bodies, failing reads, a failing
// callback, leftovers), and LocalBackend over fake models (failures, lazy streams, the lock).
#include "src/onboard_llm/onboard_llm.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "core/test_dir.h"

using namespace vesk::onboard_llm;

// The address rule takes https in any letter case, and plain http only when the host is loopback;
// each case pairs a URL with whether refused_address gives no reason for it.
TEST(OnboardLlmAddress, OnlyHttpsOrLoopbackHttp) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://huggingface.co/x", true},
      {"HTTPS://example.org/x", true},
      {"http://127.0.0.1:8080/x", true},
      {"http://127.9.9.9/x", true},
      {"http://localhost/x", true},
      {"http://[::1]:9000/x", true},
      {"http://example.org/x", false},
      {"http://127.0.0.1.example.org/x", false},
      {"http://127.0.0.1@example.org/x", false},
      {"http://example.org@127.0.0.1/x", true},
      {"http://128.0.0.1/x", false},
      {"http://127.0.0.256/x", false},
      {"ftp://127.0.0.1/x", false},
      {"file:///etc/passwd", false},
      {"no-scheme", false},
  };
  // An empty optional means allowed, so the negated has_value is compared with the flag; the URL
  // is streamed in so a failing case names itself.
  for (const Case& c : cases) EXPECT_EQ(!refused_address(c.url).has_value(), c.allowed) << c.url;
}

TEST(OnboardLlmAddress, UrlOfTheMainRevision) {
  // download_url joins the given base with the repository path, the "resolve/main" revision and
  // the file name; the base keeps its trailing slash, yet the expected text has no doubled slash.
  EXPECT_EQ(download_url("https://hub.test/"),
            "https://hub.test/Qwen/Qwen2.5-1.5B-Instruct-GGUF/resolve/main/qwen2.5-1.5b-instruct-q4_k_m.gguf");
}

namespace {
// The bar's cells are multi-byte characters, so std::string(n, c) cannot repeat them; this appends
// the cell n times.
std::string repeat(const char* cell, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += cell;
  return s;
}
}  // namespace

TEST(OnboardLlmProgress, LineText) {
  // Worked numbers: 262144000 of 1048576000 bytes is 25%, and 25% of 50 cells is 12.5, shown as 12
  // full cells and 38 empty ones; both byte counts are divided by 1048576, giving 250 and 1000 MB.
  EXPECT_EQ(progress_line(262144000, 1048576000),
            "\r  [" + repeat("\u2588", 12) + repeat("\u2591", 38) + "] 25.0% (250/1000 MB)");
  // One byte of one gives 100.0% with all 50 cells full, while both MB counts round down to 0.
  EXPECT_EQ(progress_line(1, 1), "\r  [" + repeat("\u2588", 50) + "] 100.0% (0/0 MB)");
  // More than announced: more than 50 full cells, no empty one.
  EXPECT_EQ(progress_line(3, 2), "\r  [" + repeat("\u2588", 75) + "] 150.0% (0/0 MB)");
}

TEST(OnboardLlmText, BannerAndFailure) {
  // banner_lines gives five lines framed by 60 '=' signs, with a newline before the first frame
  // and after the last.
  std::vector<std::string> b = banner_lines("/h/.vesk/models");
  ASSERT_EQ(b.size(), 5u);
  EXPECT_EQ(b[0], "\n" + std::string(60, '='));
  EXPECT_EQ(b[1], "  VESK \u2014 Downloading built-in AI model (one-time)");
  EXPECT_EQ(b[2], "  Model: Qwen2.5-1.5B-Instruct (1.12 GB)");
  EXPECT_EQ(b[3], "  Saving to: /h/.vesk/models");
  EXPECT_EQ(b[4], std::string(60, '=') + "\n");
  // failure_message spreads the cause, the URL and the target path over five lines, so the user
  // can fetch the file by hand.
  EXPECT_EQ(failure_message("boom", "https://u", "/p/m.gguf"),
            "Failed to download model: boom\nYou can manually download it from:\n  https://u\nAnd place it at:\n  /p/m.gguf");
  // temp_stem drops only a trailing ".gguf"; any other name stays whole.
  EXPECT_EQ(temp_stem("a.b.gguf"), "a.b");
  EXPECT_EQ(temp_stem("model.bin"), "model.bin");
  // The command's report stays one line, whatever the failure's own text holds.
  EXPECT_EQ(unreachable_model("https://u", "/h/.vesk/models", "first\r\nsecond\nthird"),
            "could not download the model from https://u into /h/.vesk/models: first  second third");
}

// threads_for halves the processor count with integer division and never goes below two: 5 gives
// 2, 8 gives 4, 16 gives 8, and 0 or 1 still give 2.
TEST(OnboardLlmThreads, HalfTheProcessorsAtLeastTwo) {
  EXPECT_EQ(threads_for(0), 2);
  EXPECT_EQ(threads_for(1), 2);
  EXPECT_EQ(threads_for(5), 2);
  EXPECT_EQ(threads_for(8), 4);
  EXPECT_EQ(threads_for(16), 8);
}

TEST(OnboardLlmMessages, DefaultsAndContext) {
  // With no system prompt and no context, the messages are the default system prompt and the
  // user's question.
  auto m = build_messages("q", std::nullopt, std::nullopt);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].content, kDefaultSystem);
  // Empty strings count as absent: there are still two messages, and the first is the default
  // system prompt.
  m = build_messages("q", std::string(), std::string());
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].content, kDefaultSystem);
  // A non-empty context adds a second system message, with a fixed heading, between the given
  // system prompt and the question.
  m = build_messages("q", std::string("sys"), std::string("ctx"));
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].content, "sys");
  EXPECT_EQ(m[1].role, "system");
  EXPECT_EQ(m[1].content, "Context (retrieved from user's files):\n\nctx");
  EXPECT_EQ(m[2].role, "user");
  EXPECT_EQ(m[2].content, "q");
}

// ---- the download ----

namespace {

// Recorder keeps whole printed lines apart from written text, so the carriage-return progress
// lines can be checked on their own.
struct Recorder : Console {
  std::vector<std::string> lines;
  std::string written;
  void print(std::string_view line) override { lines.emplace_back(line); }
  void write(std::string_view text) override { written += text; }
};

// Describes one response: the announced length (absent means no header), the pieces returned by
// successive reads, and two ways to fail.
struct FakeBody {
  std::optional<int64_t> length;
  std::vector<std::string> pieces;
  bool fail_after_pieces = false;  // a read error instead of the end
  bool bad_length = false;         // a header that is no whole number
};

// Hands out one piece per read whatever size is asked for, then an empty string for the end or a
// throw. closed points at a flag held by the FakeHttp, so the test can still see the close after
// the response is destroyed.
struct FakeResponse : Response {
  FakeBody body;
  size_t next = 0;
  bool* closed;
  FakeResponse(FakeBody b, bool* c) : body(std::move(b)), closed(c) {}
  std::optional<int64_t> content_length() override {
    // The message copies the text of a failed integer parse, so the test can check that the cause
    // reaches the caller unchanged.
    if (body.bad_length) throw std::invalid_argument("invalid literal for int() with base 10: 'ten'");
    return body.length;
  }
  std::string read(size_t) override {
    if (next < body.pieces.size()) return body.pieces[next++];
    if (body.fail_after_pieces) throw std::runtime_error("connection reset");
    return {};
  }
  void close() override { *closed = true; }
};

// Counts get calls and keeps the last URL, so a test can prove that no request was made; refuse
// makes get throw before any response exists.
struct FakeHttp : Http {
  FakeBody body;
  bool refuse = false;
  int gets = 0;
  bool closed = false;
  std::string url;
  std::unique_ptr<Response> get(const std::string& u, std::string_view, double) override {
    ++gets;
    url = u;
    if (refuse) throw std::runtime_error("connection refused");
    // Each get copies body into a fresh response, so one fake can serve several cases in a row.
    return std::make_unique<FakeResponse>(body, &closed);
  }
};

// Loading throws HubUnavailable, which sends ensure_model down the plain HTTP way; any call to
// download through it fails the test.
struct NoHub : Hub {
  void load() override { throw HubUnavailable(); }
  std::string download(std::string_view, std::string_view, const std::string&) override {
    ADD_FAILURE() << "hub used";
    return {};
  }
};

// Loads without error, records the repository, file and folder it is asked for, and returns a path
// in that folder, or throws when fail is set.
struct RecordingHub : Hub {
  std::vector<std::string> args;
  bool fail = false;
  void load() override {}
  std::string download(std::string_view repo, std::string_view file, const std::string& dir) override {
    args = {std::string(repo), std::string(file), dir};
    if (fail) throw std::runtime_error("hub down");
    return dir + "/from-hub.gguf";
  }
};

class OnboardLlmDownload : public ::testing::Test {
 protected:
  // Each test gets a fresh folder under /tmp; the model folder inside it is not created here, so
  // ensure_model has to create it.
  void SetUp() override {
    char tmpl[] = "/tmp/onboard_llm_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // Both halves of each Path hold the same ASCII text; the tests use fs for file calls and
    // compare text with what is shown and returned.
    plan_.model_dir = {root_ + "/home/.vesk/models", root_ + "/home/.vesk/models"};
    plan_.model_path = {plan_.model_dir.fs + "/" + std::string(kModelFile), plan_.model_dir.fs + "/" + std::string(kModelFile)};
    plan_.url = "https://hub.test/m.gguf";
  }
  // Removes the whole folder through the shell, quoting the path, whatever the test left in it.
  void TearDown() override { std::system(("rm -rf '" + root_ + "'").c_str()); }

  // Lists the model folder, skipping any name that starts with a dot; a missing folder gives an
  // empty list.
  std::vector<std::string> listing() const {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(plan_.model_dir.fs.c_str())) {
      while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') names.emplace_back(e->d_name);
      ::closedir(d);
    }
    return names;
  }
  std::string model_bytes() const {
    std::ifstream in(plan_.model_path.fs, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // The cause a DownloadFailed carries, by its message.
  std::string failure(const std::function<void()>& f) {
    try {
      f();
    } catch (const DownloadFailed& e) {
      try {
        e.rethrow_nested();
      } catch (const std::exception& cause) {
        return cause.what();
      }
    }
    return "no failure";
  }

  std::string root_;

 public:
  DownloadPlan plan_;

 protected:
  Recorder console_;
  FakeHttp http_;
  NoHub no_hub_;
};

}  // namespace

TEST_F(OnboardLlmDownload, PlainWayWithLength) {
  http_.body = {6, {"abc", "def"}};
  EXPECT_EQ(ensure_model(plan_, console_, http_, no_hub_, nullptr), plan_.model_path.text);
  EXPECT_EQ(model_bytes(), "abcdef");
  EXPECT_EQ(listing(), std::vector<std::string>{std::string(kModelFile)});
  EXPECT_TRUE(http_.closed);
  // One progress line is written after each piece: 3 of 6, then 6 of 6.
  EXPECT_EQ(console_.written, progress_line(3, 6) + progress_line(6, 6));
  // The first five printed lines are the banner; then come the source, a wait notice, a newline
  // that ends the progress line, and where the model was saved.
  ASSERT_EQ(console_.lines.size(), 9u);
  EXPECT_EQ(console_.lines[5], "Downloading from https://hub.test/m.gguf");
  EXPECT_EQ(console_.lines[6], "This may take a few minutes on a typical connection...\n");
  EXPECT_EQ(console_.lines[7], "\n");
  EXPECT_EQ(console_.lines[8], "Model saved to: " + plan_.model_path.text);
}

TEST_F(OnboardLlmDownload, CallbackReplacesProgressLineAndSeesZeroTotal) {
  // With no length header, the callback gets the running byte count with a total of zero, and no
  // progress line reaches the console.
  http_.body = {std::nullopt, {"ab", "c"}};
  std::vector<std::pair<int64_t, int64_t>> calls;
  ensure_model(plan_, console_, http_, no_hub_, [&](int64_t d, int64_t t) { calls.emplace_back(d, t); });
  EXPECT_EQ(calls, (std::vector<std::pair<int64_t, int64_t>>{{2, 0}, {3, 0}}));
  EXPECT_EQ(console_.written, "");
  EXPECT_EQ(model_bytes(), "abc");
}

// Each failure, whether before or after bytes were written, must leave the model folder empty,
// with no model and no temporary file.
TEST_F(OnboardLlmDownload, FailuresLeaveNothingBehind) {
  struct Case {
    const char* name;
    FakeBody body;
    bool refuse;
    const char* cause;
  };
  const Case cases[] = {
      {"short body", {10, {"abc"}}, false, "incomplete download: received 3 of 10 bytes"},
      {"long body", {2, {"abc"}}, false, "incomplete download: received 3 of 2 bytes"},
      {"read error", {10, {"abc"}, true}, false, "connection reset"},
      {"bad length", {std::nullopt, {"abc"}, false, true}, false, "invalid literal for int() with base 10: 'ten'"},
      {"refused", {}, true, "connection refused"},
  };
  // The fixture's console and HTTP fake are reused; only body and refuse change between cases.
  for (const Case& c : cases) {
    http_.body = c.body;
    http_.refuse = c.refuse;
    EXPECT_EQ(failure([&] { ensure_model(plan_, console_, http_, no_hub_, nullptr); }), c.cause) << c.name;
    EXPECT_EQ(listing(), std::vector<std::string>{}) << c.name;
  }
}

// A total of zero or less announces nothing: the callback sees it as it is, no line is drawn and
// no count is held against the body.
TEST_F(OnboardLlmDownload, TotalOfZeroOrLessAnnouncesNothing) {
  // Each of the four runs unlinks the model at its end, so the next run downloads again instead of
  // finding it present.
  for (int64_t total : {int64_t{0}, int64_t{-3}}) {
    for (bool with_callback : {true, false}) {
      Recorder console;
      http_.body = {total, {"ab", "c"}};
      std::vector<std::pair<int64_t, int64_t>> calls;
      Progress progress;
      if (with_callback) progress = [&](int64_t d, int64_t t) { calls.emplace_back(d, t); };
      ensure_model(plan_, console, http_, no_hub_, progress);
      EXPECT_EQ(model_bytes(), "abc") << total;
      EXPECT_EQ(console.written, "") << total;
      if (with_callback) EXPECT_EQ(calls, (std::vector<std::pair<int64_t, int64_t>>{{2, total}, {3, total}}));
      ASSERT_EQ(::unlink(plan_.model_path.fs.c_str()), 0);
    }
  }
}

// The callback throws on its first call; that exception is itself the nested cause, and the
// partial file still goes.
TEST_F(OnboardLlmDownload, FailingCallbackLeavesNothingBehind) {
  http_.body = {6, {"abc", "def"}};
  auto boom = [](int64_t, int64_t) { throw std::runtime_error("stop"); };
  EXPECT_EQ(failure([&] { ensure_model(plan_, console_, http_, no_hub_, boom); }), "stop");
  EXPECT_EQ(listing(), std::vector<std::string>{});
}

// The address is checked before the HTTP fake is asked for anything, so gets stays at zero; the
// cause only has to contain "refusing".
TEST_F(OnboardLlmDownload, PlainHttpElsewhereIsRefusedBeforeAnyRequest) {
  plan_.url = "http://example.org/m.gguf";
  EXPECT_NE(failure([&] { ensure_model(plan_, console_, http_, no_hub_, nullptr); }).find("refusing"),
            std::string::npos);
  EXPECT_EQ(http_.gets, 0);
}

TEST_F(OnboardLlmDownload, LeftoverTemporaryFileGoesAndTwoDownloadsDoNotShare) {
  // The folders are made by hand so that a stale temporary file with the fixed name is there
  // before the download starts.
  ASSERT_EQ(::mkdir((root_ + "/home").c_str(), 0777), 0);
  ASSERT_EQ(::mkdir((root_ + "/home/.vesk").c_str(), 0777), 0);
  ASSERT_EQ(::mkdir(plan_.model_dir.fs.c_str(), 0777), 0);
  // The leftover is the stem plus ".tmp", one of the two fixed names that is_partial_name counts
  // as partial.
  const std::string leftover = plan_.model_dir.fs + "/" + temp_stem(kModelFile) + ".tmp";
  std::ofstream(leftover) << "stale stale stale";
  // A second download starts while the first is between two reads: each writes its own file.
  struct Nested : Response {
    OnboardLlmDownload* t;
    bool done = false;
    explicit Nested(OnboardLlmDownload* d) : t(d) {}
    std::optional<int64_t> content_length() override { return 3; }
    std::string read(size_t) override {
      // The second read ends the body, so only one nested download runs.
      if (done) return {};
      done = true;
      Recorder c2;
      FakeHttp inner;
      inner.body = {3, {"xyz"}};
      NoHub hub;
      ensure_model(t->plan_, c2, inner, hub, nullptr);
      return "abc";
    }
    void close() override {}
  };
  struct NestedHttp : Http {
    OnboardLlmDownload* t;
    explicit NestedHttp(OnboardLlmDownload* d) : t(d) {}
    std::unique_ptr<Response> get(const std::string&, std::string_view, double) override {
      return std::make_unique<Nested>(t);
    }
  } http(this);
  ensure_model(plan_, console_, http, no_hub_, nullptr);
  EXPECT_EQ(model_bytes(), "abc");
  auto names = listing();
  std::sort(names.begin(), names.end());
  // Only the model file remains: the leftover and both downloads' temporary files are gone.
  EXPECT_EQ(names, std::vector<std::string>{std::string(kModelFile)});
}

// Partial means the stem, six letters or digits and ".tmp", or one of the two fixed names; a case
// change, an extra suffix, a prefix, five characters, a dash or another stem does not match.
TEST(OnboardLlmNames, PartialDownloads) {
  for (auto [name, partial] : std::vector<std::pair<std::string, bool>>{
           {"qwen2.5-1.5b-instruct-q4_k_m.Ab3dE9.tmp", true},
           {"qwen2.5-1.5b-instruct-q4_k_m.tmp", true},          // one fixed temporary name
           {"qwen2.5-1.5b-instruct-q4_k_m.gguf.tmp", true},     // the other
           {"qwen2.5-1.5b-instruct-q4_k_m.TMP", false},
           {"qwen2.5-1.5b-instruct-q4_k_m.gguf.tmp.1", false},
           {"x.qwen2.5-1.5b-instruct-q4_k_m.tmp", false},
           {".tmp", false},
           {"qwen2.5-1.5b-instruct-q4_k_m.Ab3dE.tmp", false},
           {"qwen2.5-1.5b-instruct-q4_k_m.Ab-dE9.tmp", false},
           {"qwen2.5-1.5b-instruct-q4_k_m.Ab3dE9.tmpx", false},
           {"other.Ab3dE9.tmp", false},
           {std::string(kModelFile), false}})
    EXPECT_EQ(is_partial_name(name, kModelFile), partial) << name;
}

TEST_F(OnboardLlmDownload, StalePartialDownloadsGoBeforeTheNext) {
  // The folder is made with mkdir -p so the test can fill it before the first download.
  ASSERT_EQ(::system(("mkdir -p '" + plan_.model_dir.fs + "'").c_str()), 0);
  const std::string dir = plan_.model_dir.fs + "/", stem = temp_stem(kModelFile);
  // Five of these names count as partial and notes.txt does not; a folder with a partial name is
  // made too, and neither of those two may be removed.
  for (const std::string name : {stem + ".aaaaaa.tmp", stem + ".bbbbbb.tmp", stem + ".held00.tmp",
                                 stem + ".tmp", std::string(kModelFile) + ".tmp", std::string("notes.txt")})
    std::ofstream(dir + name) << "partial";
  ASSERT_EQ(::mkdir((dir + stem + ".folder.tmp").c_str(), 0777), 0);
  // a download still writing its file holds a lock on it
  const int held = ::open((dir + stem + ".held00.tmp").c_str(), O_RDWR);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  http_.body = {1, {"a"}};
  // The download clears stale partial files first, so every unlocked partial file is gone
  // afterwards.
  ensure_model(plan_, console_, http_, no_hub_, nullptr);
  ::close(held);
  auto names = listing();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"notes.txt", stem + ".folder.tmp", std::string(kModelFile),
                                             stem + ".held00.tmp"}));
  // Once the lock is released, a direct call removes the held file and reports a count of one.
  EXPECT_EQ(remove_stale_partials(plan_.model_dir, kModelFile), 1);  // released: now it goes
}

TEST_F(OnboardLlmDownload, HubWayRecordsItsArgumentsAndNeverFallsBack) {
  // Once the hub loads, ensure_model uses only it: neither the HTTP fake nor the progress callback
  // is touched, even when the hub's download throws.
  RecordingHub hub;
  int calls = 0;
  EXPECT_EQ(ensure_model(plan_, console_, http_, hub, [&](int64_t, int64_t) { ++calls; }),
            plan_.model_dir.text + "/from-hub.gguf");
  EXPECT_EQ(hub.args, (std::vector<std::string>{std::string(kModelRepo), std::string(kModelFile),
                                                plan_.model_dir.text}));
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(http_.gets, 0);
  hub.fail = true;
  EXPECT_EQ(failure([&] { ensure_model(plan_, console_, http_, hub, nullptr); }), "hub down");
  EXPECT_EQ(http_.gets, 0);
}

TEST_F(OnboardLlmDownload, SizeFloorOnSparseFiles) {
  // An empty body leaves a zero-byte model file, and truncate then sets its size sparsely without
  // writing any data.
  ensure_model(plan_, console_, http_, no_hub_, nullptr);  // creates the folder (empty body)
  // Presence needs a size strictly above kSizeFloor: exactly the floor counts as absent, and one
  // byte more as present.
  for (auto [size, present] : {std::pair<int64_t, bool>{kSizeFloor, false}, {kSizeFloor + 1, true}}) {
    ASSERT_EQ(::truncate(plan_.model_path.fs.c_str(), size), 0);
    EXPECT_EQ(model_file_present(plan_.model_path.fs), present) << size;
  }
  // Present: nothing is printed and nothing is fetched.
  Recorder quiet;
  FakeHttp untouched;
  // With the file present, ensure_model returns its path at once.
  EXPECT_EQ(ensure_model(plan_, quiet, untouched, no_hub_, nullptr), plan_.model_path.text);
  EXPECT_TRUE(quiet.lines.empty());
  EXPECT_EQ(untouched.gets, 0);
}

TEST_F(OnboardLlmDownload, DeleteModel) {
  // Before any download nothing is at the path, so the delete reports that no model was found.
  delete_model(plan_.model_path, console_);
  EXPECT_EQ(console_.lines.back(), "No model found to delete.");
  http_.body = {1, {"a"}};
  ensure_model(plan_, console_, http_, no_hub_, nullptr);
  delete_model(plan_.model_path, console_);
  EXPECT_EQ(console_.lines.back(), "Deleted: " + plan_.model_path.text);
  EXPECT_EQ(listing(), std::vector<std::string>{});
  // A link counts by its target: gone, there is no model; present, the link goes and the target stays.
  const std::string target = root_ + "/elsewhere.gguf";
  ASSERT_EQ(::symlink(target.c_str(), plan_.model_path.fs.c_str()), 0);
  delete_model(plan_.model_path, console_);
  EXPECT_EQ(console_.lines.back(), "No model found to delete.");
  EXPECT_EQ(listing(), std::vector<std::string>{std::string(kModelFile)});
  std::ofstream(target) << "m";
  delete_model(plan_.model_path, console_);
  EXPECT_EQ(console_.lines.back(), "Deleted: " + plan_.model_path.text);
  EXPECT_EQ(listing(), std::vector<std::string>{});
  // The delete removed only the link; the target file is still there.
  EXPECT_EQ(::access(target.c_str(), F_OK), 0);
}

// ---- the backend ----

namespace {

// Counts overlapping complete calls (inside, with the highest seen kept in most) and opened
// streams, so tests can check the backend's lock and its laziness.
struct FakeModel : ChatModel {
  std::function<Completion()> answer;
  std::vector<std::optional<std::string>> chunks;  // nullopt: a failure there
  bool stream_fails = false;
  std::atomic<int> inside{0}, most{0}, streams{0};
  std::vector<std::vector<Message>> seen;

  Completion complete(const std::vector<Message>& messages, double, int64_t) override {
    // The yield between raising and lowering inside widens the window in which a second caller
    // without the lock would push most above one.
    int now = ++inside;
    most = std::max(most.load(), now);
    std::this_thread::yield();
    seen.push_back(messages);
    --inside;
    return answer();
  }
  struct Chunks : ChunkStream {
    FakeModel* m;
    size_t i = 0;
    explicit Chunks(FakeModel* f) : m(f) {}
    // Replays the model's chunk list in order: a nullopt entry throws ModelFailure, and the end of
    // the list ends the stream.
    std::optional<std::string> next() override {
      if (i == m->chunks.size()) return std::nullopt;
      auto c = m->chunks[i++];
      if (!c) throw ModelFailure("broken pipe");
      return c;
    }
  };
  std::unique_ptr<ChunkStream> stream(const std::vector<Message>&, double, int64_t) override {
    ++streams;
    if (stream_fails) throw ModelFailure("no stream");
    return std::make_unique<Chunks>(this);
  }
};

// Only the prompt is set; every other field keeps its default.
Request ask(std::string prompt) {
  Request r;
  r.prompt = std::move(prompt);
  return r;
}

// Reads a session until next gives nothing.
std::vector<std::string> drain(StreamSession& s) {
  std::vector<std::string> out;
  while (auto p = s.next()) out.push_back(*p);
  return out;
}

}  // namespace

TEST(OnboardLlmBackend, GenerateRecordsAndFailures) {
  auto model = std::make_unique<FakeModel>();
  FakeModel& m = *model;
  LocalBackend b(std::move(model));
  // The token count and finish reason come from the completion when it gives them.
  m.answer = [] { return Completion{" hi ", 7, std::string("length")}; };
  GenerationResult r = b.generate(ask("q"));
  EXPECT_EQ(r.text, " hi ");
  EXPECT_EQ(r.tokens_used, 7);
  EXPECT_EQ(r.finish_reason, "length");
  EXPECT_GE(r.latency_ms, 0.0);
  // An absent token count gives 0, and an absent finish reason gives "stop".
  m.answer = [] { return Completion{"x", std::nullopt, std::nullopt}; };
  r = b.generate(ask("q"));
  EXPECT_EQ(r.tokens_used, 0);
  EXPECT_EQ(r.finish_reason, "stop");
  // A ModelFailure is not thrown on: it becomes a result whose text is "Error: " plus its message,
  // with finish reason "error".
  m.answer = []() -> Completion { throw ModelFailure("context full"); };
  r = b.generate(ask("q"));
  EXPECT_EQ(r.text, "Error: context full");
  EXPECT_EQ(r.tokens_used, 0);
  EXPECT_EQ(r.finish_reason, "error");
  // The failing call still counts as a request, and only the first call's 7 tokens are counted.
  EXPECT_EQ(b.stats().total_requests, 3);
  EXPECT_EQ(b.stats().total_tokens, 7);
}

TEST(OnboardLlmBackend, StreamsAreLazyAndEndWithTheirError) {
  auto model = std::make_unique<FakeModel>();
  FakeModel& m = *model;
  LocalBackend b(std::move(model));
  m.chunks = {std::string("a"), std::string(""), std::string("b"), std::string("c"), std::nullopt, std::string("d")};
  // A stream dropped unread touches neither the model nor the stats; the model's stream opens only
  // when next is first called.
  auto never = b.stream(ask("q"));
  never.reset();
  EXPECT_EQ(b.stats().total_requests, 0);
  EXPECT_EQ(m.streams, 0);
  auto s = b.stream(ask("q"));
  // The empty chunk is skipped, and the failure in the fifth entry ends the stream with an error
  // text, so "d" never arrives.
  EXPECT_EQ(drain(*s), (std::vector<std::string>{"a", "b", "c", "Error: broken pipe"}));
  // After the error the session stays ended.
  EXPECT_EQ(s->next(), std::nullopt);
  m.stream_fails = true;
  auto f = b.stream(ask("q"));
  EXPECT_EQ(drain(*f), (std::vector<std::string>{"Error: no stream"}));
  // Two streams were read, so there are two requests; stream chunks add no tokens.
  EXPECT_EQ(b.stats().total_requests, 2);
  EXPECT_EQ(b.stats().total_tokens, 0);
  // An abandoned stream gives the model back: a generate after it does not wait for ever.
  m.stream_fails = false;
  m.answer = [] { return Completion{"ok", 1, std::nullopt}; };
  // Dropping a half-read stream has to give up the model; without that, the generate below would
  // block.
  auto half = b.stream(ask("q"));
  EXPECT_EQ(half->next(), "a");
  half.reset();
  EXPECT_EQ(b.generate(ask("q")).text, "ok");
  // While a stream is open, this thread's own requests are refused instead of waiting for ever.
  auto open = b.stream(ask("q"));
  EXPECT_EQ(open->next(), "a");
  EXPECT_EQ(b.generate(ask("q")).text, "Error: " + std::string(kOpenStreamOnThisThread));
  auto second = b.stream(ask("q"));
  EXPECT_EQ(drain(*second), std::vector<std::string>{"Error: " + std::string(kOpenStreamOnThisThread)});
  EXPECT_EQ(open->next(), "b");
  open.reset();
  EXPECT_EQ(b.generate(ask("q")).text, "ok");
}

// Four threads make 50 calls each; most stays one only if every complete runs under the backend's
// lock, and the stats add up to 200 requests of 2 tokens.
TEST(OnboardLlmBackend, ConcurrentRequestsRunOneAtATime) {
  auto model = std::make_unique<FakeModel>();
  FakeModel& m = *model;
  m.answer = [] { return Completion{"x", 2, std::nullopt}; };
  LocalBackend b(std::move(model));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) b.generate(ask("q"));
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(m.most, 1);
  EXPECT_EQ(b.stats().total_requests, 200);
  EXPECT_EQ(b.stats().total_tokens, 400);
}

namespace {
// Logs every call in order, printed lines included, so tests can check the order of steps in
// LocalBackend::open and which steps never ran.
struct FakeHost : BackendHost {
  std::vector<std::string> log;
  bool binding = true, present = true;
  // Holds the thread count given to load; -1 means load was never called.
  int threads = -1;
  std::string built_in = "/m/built-in.gguf";
  void load_binding() override {
    log.push_back("binding");
    if (!binding) throw std::runtime_error("no llama");
  }
  Path ensure_model() override {
    log.push_back("ensure");
    return {built_in, built_in};
  }
  bool exists(const std::string& p) override {
    log.push_back("exists " + p);
    return present;
  }
  std::unique_ptr<ChatModel> load(const std::string& p, int64_t, int n) override {
    threads = n;
    log.push_back("load " + p);
    return std::make_unique<FakeModel>();
  }
  void print(std::string_view line) override { log.emplace_back(line); }
};
}  // namespace

TEST(OnboardLlmBackend, OpeningOrder) {
  vesk::testing::TempDir dir;
  std::ofstream(dir.file("built-in.gguf")) << "GGUF";
  std::ofstream(dir.file("y.gguf")) << "GGUF";
  FakeHost h;
  h.built_in = dir.file("built-in.gguf");
  // With no path given, the built-in model is ensured, checked and loaded, and a thread count of 0
  // gives the default one.
  LocalBackend::open(h, std::nullopt, 4096, 0);
  // Six entries: binding, ensure, the exists check, the loading line, the load itself and the
  // timing line.
  ASSERT_EQ(h.log.size(), 6u);
  EXPECT_EQ(h.log[0], "binding");
  EXPECT_EQ(h.log[1], "ensure");
  EXPECT_EQ(h.log[3], "Loading model: built-in.gguf...");
  EXPECT_EQ(h.log[5].rfind("Model loaded in ", 0), 0u);
  EXPECT_EQ(h.threads, default_threads());
  FakeHost given;
  // A given path skips ensure, and an explicit thread count reaches load unchanged.
  LocalBackend::open(given, Path{dir.file("y.gguf"), dir.file("y.gguf")}, 4096, 3);
  EXPECT_EQ(given.threads, 3);
  // something that is no regular file is refused as a missing one is, before anything is printed:
  // the binding would wait for ever on a FIFO without a writer
  ASSERT_EQ(::mkfifo(dir.file("pipe.gguf").c_str(), 0600), 0);
  // A FIFO and a character device give EINVAL and a folder gives EISDIR, each raised after the
  // exists check and before anything is printed or loaded.
  for (const std::string& p : {dir.file("pipe.gguf"), std::string("/dev/zero"), dir.path()}) {
    FakeHost special;
    try {
      LocalBackend::open(special, Path{p, p}, 4096, 1);
      ADD_FAILURE() << p << " was loaded";
    } catch (const FileError& e) {
      EXPECT_EQ(e.err, p == dir.path() ? EISDIR : EINVAL) << p;
      EXPECT_EQ(e.path_text, p);
    }
    EXPECT_EQ(special.log, (std::vector<std::string>{"binding", "exists " + p}));
  }
  FakeHost missing;
  missing.present = false;
  // A missing file throws ModelNotFound right after the exists check.
  EXPECT_THROW(LocalBackend::open(missing, Path{"/nope", "/nope"}, 4096, std::nullopt), ModelNotFound);
  EXPECT_EQ(missing.log, (std::vector<std::string>{"binding", "exists /nope"}));
  FakeHost no_binding;
  no_binding.binding = false;
  // When the binding cannot load, nothing else is tried and its error reaches the caller.
  EXPECT_THROW(LocalBackend::open(no_binding, std::nullopt, 4096, std::nullopt), std::runtime_error);
  EXPECT_EQ(no_binding.log, std::vector<std::string>{"binding"});
}

// A model file whose name is not UTF-8 is loaded through a UTF-8 name that reaches its bytes (an
// open descriptor of it), and the console shows each undecodable byte as U+FFFD.
TEST(OnboardLlmBackend, ModelNameThatIsNotUtf8) {
  char tmpl[] = "/tmp/onboard_llm_test.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  // The byte 0xff makes the file name invalid UTF-8; Path gets that name for file calls and a
  // separate byte string as its text.
  const std::string dir = tmpl, fs = dir + "/m\xff.gguf";
  std::ofstream(fs) << "GGUF model";
  // Reading opens the path it is handed and keeps the first line, which shows that the name given
  // to load leads to the file's bytes.
  struct Reading : FakeHost {
    std::string seen;
    std::unique_ptr<ChatModel> load(const std::string& p, int64_t n_ctx, int n) override {
      std::ifstream in(p);
      std::getline(in, seen);
      return FakeHost::load(p, n_ctx, n);
    }
  } h;
  LocalBackend::open(h, Path{fs, dir + "/m\xed\xb3\xbf.gguf"}, 4096, 1);
  EXPECT_EQ(h.seen, "GGUF model");
  // The loading line shows the file name with the replacement character in place of the
  // undecodable byte.
  EXPECT_EQ(h.log[2], "Loading model: m\xef\xbf\xbd.gguf...");
  EXPECT_EQ(h.log[3].rfind("load /dev/fd/", 0), 0u);
  // The descriptor number is read from the /dev/fd path given to load, and once open has returned
  // it must no longer be valid.
  const int fd = std::stoi(h.log[3].substr(std::string("load /dev/fd/").size()));
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // closed once loaded
  FakeHost utf8;  // a UTF-8 name goes as it is
  std::ofstream(dir + "/m.gguf") << "GGUF model";
  LocalBackend::open(utf8, Path{dir + "/m.gguf", dir + "/m.gguf"}, 4096, 1);
  // A UTF-8 name goes to load as it is, with no descriptor.
  EXPECT_EQ(utf8.log[3], "load " + dir + "/m.gguf");
  std::system(("rm -rf '" + dir + "'").c_str());
}
