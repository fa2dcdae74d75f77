// The ingestion flows driven through fake hosts: the folder filter and its failing reader, the
// pool walk against the sequential one, the order of the citation steps, the checks before git,
// clone or reuse, and a git that fails.
#include "src/chunker/ingest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <variant>
#include <fstream>
#include <map>
#include <mutex>
#include <new>
#include <set>

#include "core/md5.h"
#include "core/regular_file.h"
#include "src/readers/readers.h"

namespace fs = std::filesystem;
using namespace vesk::chunker;

namespace {

class TempTree {
 public:
  // pid and a per-process count: two trees alive in one test must not share a folder
  TempTree()
      : root_(fs::temp_directory_path() / ("vesk_ingest_" + std::to_string(::getpid()) + "_" +
                                           std::to_string(next_id_++))) {
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  ~TempTree() { fs::remove_all(root_); }
  void file(const std::string& rel, const std::string& text = "x") {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << text;
  }
  std::string path() const { return root_.string(); }
  std::string rel(const std::string& p) const { return p.substr(path().size() + 1); }

 private:
  static inline int next_id_ = 0;
  fs::path root_;
};

// Reads the suffixes it is given; "fail" in a name is an unreadable file, "boom" an error of
// another kind, "empty" a file without text.
class FakeReader : public FolderReader {
 public:
  explicit FakeReader(std::set<std::u32string> suffixes) : suffixes_(std::move(suffixes)) {}
  bool reads_suffix(std::u32string_view suffix) override {
    return suffixes_.count(std::u32string(suffix)) > 0;
  }
  size_t chunk_file(const std::string& path) override {
    asked.push_back(path);
    if (path.find("fail") != std::string::npos) throw FileFailed("cannot read");
    if (path.find("boom") != std::string::npos) throw std::logic_error("reader broke");
    return path.find("empty") != std::string::npos ? 0 : 1;
  }
  void file_done(const std::string& path, size_t records) override {
    done.emplace_back(path, records);
  }
  void file_raised(const std::string& path) override { raised.push_back(path); }
  std::vector<std::string> asked, raised;
  std::vector<std::pair<std::string, size_t>> done;

 private:
  std::set<std::u32string> suffixes_;
};

}  // namespace

TEST(IngestFolder, FilterBibFilesAndFailingFiles) {
  TempTree tree;
  for (const char* f : {"a.txt", "B.TXT", "refs.bib", "REFS.BIB", ".bib", "fail.txt", "empty.txt",
                        "x.ppt", "archive.tar.gz", ".env", "prod.env", "sub/c.txt"})
    tree.file(f);
  FakeReader reader({U".txt", U".bib", U".env"});
  FolderFiles found = ingest_folder(tree.path(), reader);
  std::vector<std::string> asked, sources, bibs;
  for (const auto& p : reader.asked) asked.push_back(tree.rel(p));
  for (const auto& p : found.sources) sources.push_back(tree.rel(p));
  for (const auto& p : found.bib_files) bibs.push_back(tree.rel(p));
  // suffixes lower-cased; ".bib" and ".env" alone have no suffix; archive.tar.gz is ".gz"
  EXPECT_EQ(asked, (std::vector<std::string>{"B.TXT", "REFS.BIB", "a.txt", "empty.txt",
                                             "fail.txt", "prod.env", "refs.bib", "sub/c.txt"}));
  EXPECT_EQ(sources, (std::vector<std::string>{"B.TXT", "REFS.BIB", "a.txt", "prod.env",
                                               "refs.bib", "sub/c.txt"}));
  EXPECT_EQ(bibs, (std::vector<std::string>{".bib", "REFS.BIB", "refs.bib"}));
  // progress: every file taken, unreadable and empty ones with no records, in walk order
  ASSERT_EQ(reader.done.size(), reader.asked.size());
  for (size_t i = 0; i < reader.done.size(); ++i) {
    EXPECT_EQ(reader.done[i].first, reader.asked[i]);
    const bool gives = reader.asked[i].find("fail") == std::string::npos &&
                       reader.asked[i].find("empty") == std::string::npos;
    EXPECT_EQ(reader.done[i].second, gives ? 1u : 0u) << reader.asked[i];
  }

  FakeReader no_bib_suffix({U".txt"});  // .bib files are collected even when not read as text
  EXPECT_EQ(ingest_folder(tree.path(), no_bib_suffix).bib_files.size(), 3u);
}

TEST(IngestFolder, OtherReaderErrorsEndTheIngestAndRulesApply) {
  TempTree tree;
  tree.file("a.txt");
  tree.file("boom.txt");
  FakeReader reader({U".txt"});
  EXPECT_THROW(ingest_folder(tree.path(), reader), std::logic_error);
  ASSERT_EQ(reader.raised.size(), 1u);  // the caller learns which file it was
  EXPECT_EQ(tree.rel(reader.raised[0]), "boom.txt");
  ASSERT_EQ(reader.done.size(), 1u);
  EXPECT_EQ(tree.rel(reader.done[0].first), "a.txt");
  FakeReader unreadable({U".txt"});
  TempTree failing;
  failing.file("fail.txt");
  EXPECT_TRUE(ingest_folder(failing.path(), unreadable).sources.empty());
  EXPECT_TRUE(unreadable.raised.empty());  // passed over: nothing ended

  TempTree small;
  small.file("fits.txt", "1234");
  small.file("big.txt", "12345");
  small.file("big.bib", "12345");
  ASSERT_EQ(mkfifo((small.path() + "/pipe.bib").c_str(), 0600), 0);
  FakeReader capped({U".txt", U".bib"});
  FolderFiles found = ingest_folder(small.path(), capped, vesk::walk::FileRules{4});
  ASSERT_EQ(found.sources.size(), 1u);
  EXPECT_EQ(small.rel(found.sources[0]), "fits.txt");
  EXPECT_TRUE(found.bib_files.empty());  // too large, or not a regular file
}

TEST(Ids, FileIdPrefixHashesTheBytesOfThePath) {
  EXPECT_EQ(file_id_prefix("a/b.txt", "b.txt"), vesk::md5_hex("a/b.txt").substr(0, 8) + ":b.txt:");
  EXPECT_EQ(hash8("bad\xff.txt"), vesk::md5_hex("bad\xff.txt").substr(0, 8));
}

// ---- citations -------------------------------------------------------------------------------

namespace {

// A .bib text "n" holds n entries; matching maps source 0; a name guess exists for source 1 only.
class FakeCitations : public CitationServices {
 public:
  std::optional<size_t> failing_guess;  // a service that raises
  std::vector<std::string> calls;
  std::map<size_t, std::string> map;
  size_t entries = 0;

  void parse_bibtex(std::string_view text) override {
    calls.push_back("parse " + std::string(text));
    entries += std::stoul(std::string(text));
  }
  size_t entry_count() override { return entries; }
  void match_entries() override {
    calls.push_back("match " + std::to_string(entries));
    map = {{0, "entry"}};
  }
  bool mapped(size_t source) override { return map.count(source) > 0; }
  bool guess_from_name(size_t source) override {
    calls.push_back("guess " + std::to_string(source));
    if (failing_guess == source) throw std::runtime_error("service failed");
    if (source != 1) return false;
    map[source] = "guess";
    return true;
  }
};

}  // namespace

TEST(BuildCitations, OrderOfStepsAndWhatTheMapHolds) {
  TempTree tree;
  tree.file("two.bib", "2");
  tree.file("one.bib", "1");
  tree.file("none.bib", "0");
  fs::create_directories(tree.path() + "/folder.bib");
  const std::string two = tree.path() + "/two.bib", one = tree.path() + "/one.bib",
                    none = tree.path() + "/none.bib", missing = tree.path() + "/missing.bib",
                    folder = tree.path() + "/folder.bib";
  struct Case {
    const char* name;
    std::vector<std::string> bibs;
    size_t sources;
    std::vector<std::string> calls;
    std::map<size_t, std::string> map;
  };
  const std::vector<Case> cases = {
      {"entries matched first, guesses only for the rest", {two, missing, folder, one}, 3,
       {"parse 2", "parse 1", "match 3", "guess 1", "guess 2"}, {{0, "entry"}, {1, "guess"}}},
      {"no entries: no matching", {none, missing}, 2, {"parse 0", "guess 0", "guess 1"},
       {{1, "guess"}}},
      {"no sources: entries read, nothing matched", {one}, 0, {"parse 1"}, {}},
      {"no .bib files", {}, 1, {"guess 0"}, {}},
  };
  for (const Case& c : cases) {
    FakeCitations services;
    build_citations(services, c.bibs, c.sources);
    EXPECT_EQ(services.calls, c.calls) << c.name;
    EXPECT_EQ(services.map, c.map) << c.name;
  }
}

TEST(BuildCitations, AFailingServiceEndsTheCall) {
  FakeCitations services;
  services.failing_guess = 1;
  EXPECT_THROW(build_citations(services, {}, 3), std::runtime_error);
  EXPECT_EQ(services.calls, (std::vector<std::string>{"guess 0", "guess 1"}));
  EXPECT_THROW(build_citations(services, {std::string("a\0b", 3)}, 0), std::invalid_argument);
}

TEST(ReadTextFile, LineEndsAsPythonsTextModeReadsThem) {
  TempTree tree;
  tree.file("crlf.bib", std::string("a\r\nb\rc\n\r\r\nd\xe2\r", 13));
  EXPECT_EQ(read_text_file(tree.path() + "/crlf.bib"), std::string("a\nb\nc\n\n\nd\xe2\n"));
  EXPECT_EQ(read_text_file(tree.path() + "/missing.bib"), std::nullopt);
  EXPECT_EQ(read_text_file(tree.path()), std::nullopt);  // a folder
}

// ---- repositories ----------------------------------------------------------------------------

namespace {

class FakeRepos : public RepoHost {
 public:
  std::set<std::string> present;        // paths that exist
  std::map<std::string, std::string> origins;  // target -> recorded origin
  int clone_status = 0;
  int repos_made = 0;
  std::vector<std::vector<std::string>> runs;

  std::string repos_folder() override {
    ++repos_made;
    return "/pkg/_repos";
  }
  bool exists(const std::string& path) override { return present.count(path) > 0; }
  GitRun git(const std::vector<std::string>& args) override {
    runs.push_back(args);
    if (args[1] == "-C") {
      auto it = origins.find(args[2]);
      if (it == origins.end()) return {1, "", ""};
      return {0, it->second + "\n", ""};
    }
    if (clone_status != 0) return {clone_status, "", "fatal: repository not found\n"};
    present.insert(args.back());
    return {0, "", ""};
  }
};

}  // namespace

TEST(RepoName, LastPartWithoutSlashesAndGit) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://host/group/project.git/", "project"}, {"host:group/project.git", "project"},
      {"https://host/a/b", "b"}, {"https://host/a/..", ".."}, {"proj.GIT", "proj.GIT"},
      {"///", ""}, {".git", ""}};
  for (const auto& [url, name] : cases) EXPECT_EQ(repo_name(url), name) << url;
}

TEST(PrepareRepository, ClonesWithTheDocumentedArguments) {
  FakeRepos host;
  EXPECT_EQ(prepare_repository(host, "https://host/g/proj.git/", std::nullopt),
            "/pkg/_repos/proj");
  ASSERT_EQ(host.runs.size(), 1u);
  const std::vector<std::string> want = {"git", "clone", "--depth=1", "https://host/g/proj.git/",
                                         "/pkg/_repos/proj"};
  EXPECT_EQ(host.runs[0], want);
}

TEST(PrepareRepository, RefusalsStartNoGit) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"https://host/group/..", std::nullopt}, {"https://host/a\\b", std::nullopt},
      {"///", std::nullopt},                   {"-uhoh", "x"},
      {"file:///tmp/r", "-x"},                 {"file:///tmp/r", "--template=/tmp/t"},
      {"--upload-pack=touch /tmp/p", "x"}};
  for (const auto& [url, dir] : cases) {
    FakeRepos host;
    EXPECT_THROW(prepare_repository(host, url, dir), Refused) << url;
    EXPECT_TRUE(host.runs.empty()) << url;
    EXPECT_EQ(host.repos_made, dir ? 0 : 1) << url;  // the clone folder is made first
  }
}

namespace {

// What an existing target holds, as its recorded origin (nullopt: none, a plain folder or a file).
struct ExistingTarget {
  const char* name;
  std::optional<std::string> origin;
  bool same_repository;  // the origin names the asked URL (up to trailing "/")
};
const std::vector<ExistingTarget> kExistingTargets = {
    {"same URL", "file:///r/proj", true},
    {"recorded with a trailing slash", "file:///r/proj/", true},
    {"another repository", "file:///other/proj", false},
    {"the same repository spelt another way", "file:///r/proj.git", false},
    {"no origin (a plain folder, a file)", std::nullopt, false},
    {"an empty origin", "", false},
};

}  // namespace

TEST(PrepareRepository, ACallersFolderThatExistsIsUsedWithoutGit) {
  for (const ExistingTarget& c : kExistingTargets) {
    FakeRepos host;
    host.present = {"/t/proj"};
    if (c.origin) host.origins["/t/proj"] = *c.origin;
    EXPECT_EQ(prepare_repository(host, "file:///r/proj", "/t/proj"), "/t/proj") << c.name;
    EXPECT_TRUE(host.runs.empty()) << c.name;  // no clone, no fetch, no look at its origin
    EXPECT_EQ(host.repos_made, 0) << c.name;
  }
}

TEST(PrepareRepository, ADerivedFolderIsReusedOnlyForItsOwnRepository) {
  for (const ExistingTarget& c : kExistingTargets) {
    for (const std::string url : {"file:///r/proj", "file:///r/proj//"}) {
      FakeRepos host;
      host.present = {"/pkg/_repos/proj"};
      if (c.origin) host.origins["/pkg/_repos/proj"] = *c.origin;
      if (c.same_repository) {
        EXPECT_EQ(prepare_repository(host, url, std::nullopt), "/pkg/_repos/proj") << c.name;
      } else {
        EXPECT_THROW(prepare_repository(host, url, std::nullopt), Refused) << c.name;
      }
      ASSERT_EQ(host.runs.size(), 1u) << c.name;  // only the look at the origin; no clone
      EXPECT_EQ(host.runs[0][1], "-C");
    }
  }
}

TEST(PrepareRepository, AFailingGitCarriesItsStatusArgumentsAndOutput) {
  FakeRepos host;
  host.clone_status = 128;
  try {
    prepare_repository(host, "file:///missing", "/t/c");
    FAIL() << "no error";
  } catch (const GitFailed& e) {
    EXPECT_EQ(e.run.status, 128);
    EXPECT_EQ(e.run.err, "fatal: repository not found\n");
    EXPECT_EQ(e.args,
              (std::vector<std::string>{"git", "clone", "--depth=1", "file:///missing", "/t/c"}));
  }
}

// ---- folders on a pool -----------------------------------------------------------------------

namespace {

// A reader whose log is the same whichever route a file takes, so a pool walk and a sequential
// walk can be compared whole. Files named "*.py" need the interpreter; in a name, "python" makes
// the pool give the file back, "boom" is an error of the reader, "fail" an unreadable file, "lost"
// a file whose reading fails on either route, and the name's length decides how many chunks it
// gives. Pool threads sleep at random.
class FakePoolReader : public ParallelFolderReader {
 public:
  explicit FakePoolReader(size_t native_until = SIZE_MAX) : native_until_(native_until) {}
  bool reads_suffix(std::u32string_view suffix) override {
    return suffix == U".txt" || suffix == U".py";
  }
  size_t chunk_file(const std::string& path) override {
    ++chunk_file_calls;
    return keep(path);
  }
  void file_done(const std::string& path, size_t records) override {
    log.push_back("done " + base(path) + " " + std::to_string(records));
  }
  void file_raised(const std::string& path) override { log.push_back("raised " + base(path)); }
  bool native(std::u32string_view suffix) override {
    return suffix == U".txt" && log.size() < native_until_;
  }
  std::optional<WidthChunks> prepare(const std::string& path, const std::string& name) override {
    EXPECT_EQ(base(path), name);
    std::this_thread::sleep_for(std::chrono::microseconds(std::hash<std::string>{}(name) % 300));
    ++prepared;
    // given back: chunk_file decides (and passes over an unreadable file)
    if (name.find("python") != std::string::npos || name.find("fail") != std::string::npos)
      return std::nullopt;
    if (name.find("boom") != std::string::npos) throw std::logic_error("boom in " + name);
    if (name.find("lost") != std::string::npos) throw FileFailed("out of memory");
    return std::vector<BasicChunk<char16_t>>(name.size() % 3, BasicChunk<char16_t>{u"x", 0, 1});
  }
  size_t take(const std::string& path, const std::string& name, WidthChunks& chunks) override {
    ++takes;
    const size_t n = std::visit([](const auto& c) { return c.size(); }, chunks);
    log.push_back("file " + name + " " + std::to_string(n));
    return n;
  }

  std::vector<std::string> log;
  std::atomic<size_t> prepared{0};
  size_t takes = 0, chunk_file_calls = 0;

 private:
  static std::string base(const std::string& path) { return path.substr(path.rfind('/') + 1); }
  size_t keep(const std::string& path) {
    const std::string name = base(path);
    if (name.find("boom") != std::string::npos) throw std::logic_error("boom in " + name);
    if (name.find("fail") != std::string::npos || name.find("lost") != std::string::npos)
      throw FileFailed("unreadable");
    const size_t n = name.find(".py") != std::string::npos ? 1 : name.size() % 3;
    log.push_back("file " + name + " " + std::to_string(n));
    return n;
  }
  size_t native_until_;  // native() turns false once the log has this many lines
};

struct Walked {
  std::vector<std::string> log, sources, bibs;
  std::string error;  // what() of the error that ended the walk, or ""
};

template <class Run>
Walked walked(FakePoolReader& reader, const TempTree& tree, Run run) {
  Walked w;
  try {
    FolderFiles found = run();
    for (const auto& p : found.sources) w.sources.push_back(tree.rel(p));
    for (const auto& p : found.bib_files) w.bibs.push_back(tree.rel(p));
  } catch (const std::exception& e) {
    w.error = e.what();
  }
  w.log = reader.log;
  return w;
}

void expect_same(const Walked& a, const Walked& b, const std::string& what) {
  EXPECT_EQ(a.log, b.log) << what;
  EXPECT_EQ(a.sources, b.sources) << what;
  EXPECT_EQ(a.bibs, b.bibs) << what;
  EXPECT_EQ(a.error, b.error) << what;
}

void fill(TempTree& tree, const std::vector<std::string>& names) {
  for (const auto& n : names) tree.file(n);
}

}  // namespace

TEST(IngestFolderParallel, SameLogSourcesAndBibsAsTheSequentialWalk) {
  TempTree tree;
  std::vector<std::string> names;
  for (int i = 0; i < 60; ++i) {
    std::string n = "f" + std::to_string(i) + std::string(i % 5, 'a');
    if (i % 7 == 0) n += "fail";
    if (i % 11 == 0) n += "python";
    names.push_back((i % 3 ? "sub/" : "") + n + (i % 4 == 0 ? ".py" : ".txt"));
  }
  names.insert(names.end(), {"refs.bib", "sub/REFS.BIB", "skip.md"});
  fill(tree, names);
  FakePoolReader sequential;
  const Walked expected =
      walked(sequential, tree, [&] { return ingest_folder(tree.path(), sequential); });
  ASSERT_EQ(expected.bibs.size(), 2u);
  for (size_t threads : {1, 2, 3, 8}) {
    for (int round = 0; round < 5; ++round) {
      FakePoolReader pool;
      const Walked got = walked(pool, tree, [&] {
        return ingest_folder_parallel(tree.path(), pool, {}, PoolOptions{threads, 200});
      });
      expect_same(got, expected, "threads " + std::to_string(threads));
      EXPECT_GT(pool.takes, 0u);
      // every file once: taken from the pool or through chunk_file (.py files, files given back)
      EXPECT_EQ(pool.takes + pool.chunk_file_calls, names.size() - 3);
    }
  }
}

TEST(IngestFolderParallel, TheFirstErrorInWalkOrderEndsTheWalk) {
  TempTree tree;
  // "a" files come first in the walk; the pool may finish the later files before the error
  fill(tree, {"a1.txt", "a2.py", "a3boom.txt", "a4.txt", "a5boom.py", "z.txt"});
  FakePoolReader sequential;
  const Walked expected =
      walked(sequential, tree, [&] { return ingest_folder(tree.path(), sequential); });
  EXPECT_EQ(expected.error, "boom in a3boom.txt");
  EXPECT_EQ(expected.log.back(), "raised a3boom.txt");
  for (int round = 0; round < 20; ++round) {
    FakePoolReader pool;
    expect_same(walked(pool, tree, [&] {
      return ingest_folder_parallel(tree.path(), pool, {}, PoolOptions{4, 300});
    }), expected, "pool");
  }
  // an error on the calling thread (chunk_file of a .py file) ends it the same way
  TempTree other;
  fill(other, {"b1.txt", "b2boom.py", "b3.txt"});
  FakePoolReader seq2, pool2;
  expect_same(walked(pool2, other, [&] {
    return ingest_folder_parallel(other.path(), pool2, {}, PoolOptions{3, 300});
  }), walked(seq2, other, [&] { return ingest_folder(other.path(), seq2); }), "calling thread");
}

TEST(IngestFolderParallel, AFileWhosePreparationFailsIsPassedOver) {
  TempTree tree;
  fill(tree, {"a1.txt", "a2lost.txt", "a3.py", "a4lost.py", "a5.txt"});
  FakePoolReader sequential;
  const Walked expected =
      walked(sequential, tree, [&] { return ingest_folder(tree.path(), sequential); });
  EXPECT_EQ(expected.error, "");
  EXPECT_EQ(std::count(expected.log.begin(), expected.log.end(), "done a2lost.txt 0"), 1);
  for (int round = 0; round < 10; ++round) {
    FakePoolReader pool;
    expect_same(walked(pool, tree, [&] {
      return ingest_folder_parallel(tree.path(), pool, {}, PoolOptions{3, 200});
    }), expected, "pool");
  }
}

// Both routes read below the root's folder, judge each file by what its open finds (a file replaced
// by a larger one, or by a link to outside, after the walk met it is passed over, never handed to
// the reader), and pass over a file whose reading runs out of memory.
class Replacing : public FakePoolReader {
 public:
  Replacing(std::string root, std::string outside)
      : root_(std::move(root)), outside_(std::move(outside)) {}
  bool reads_suffix(std::u32string_view suffix) override {
    if (!replaced_) {  // asked once the walk met a.txt, first in order: the others are listed
      replaced_ = true;
      std::ofstream(root_ + "/new.tmp") << std::string(100, 'x');
      std::filesystem::rename(root_ + "/new.tmp", root_ + "/grow.txt");
      std::filesystem::create_symlink(outside_, root_ + "/link.tmp");
      std::filesystem::rename(root_ + "/link.tmp", root_ + "/leak.txt");
    }
    return FakePoolReader::reads_suffix(suffix);
  }
  size_t chunk_file(const std::string& path) override {
    seen(path);
    if (path.find("oom") != std::string::npos) throw std::bad_alloc();
    return FakePoolReader::chunk_file(path);
  }
  std::optional<WidthChunks> prepare(const std::string& path, const std::string& name) override {
    seen(path);
    if (name.find("oom") != std::string::npos) throw std::bad_alloc();
    return FakePoolReader::prepare(path, name);
  }
  std::vector<std::string> read;  // files read, each with " beneath" when the root's folder is set

 private:
  void seen(const std::string& path) {
    std::shared_ptr<const vesk::files::Folder> f = vesk::files::current_folder();
    std::lock_guard<std::mutex> lock(mu_);
    read.push_back(path.substr(root_.size() + 1) + (f && f->text() == root_ ? " beneath" : ""));
  }
  std::string root_, outside_;
  bool replaced_ = false;
  std::mutex mu_;
};

// What a folder ingest passes over: the files the walk yields whose suffix is not read (any size),
// and the folders it prunes by name; a FIFO, a link to a file or a folder outside, and a folder
// of a link are nothing of the folder's.
TEST(PassedOver, CountsWhatTheWalkYieldsAndPrunesOnly) {
  TempTree tree, outside;
  fill(tree, {"a.txt", "data.XYZ", "LICENSE", "sub/more.xyz", "dist/c.txt", ".cache/d.txt"});
  tree.file("big.bin", std::string(64, 'x'));
  outside.file("leak.key", "secret");
  outside.file("dist/e.txt", "secret");
  ASSERT_EQ(mkfifo((tree.path() + "/pipe.fifo").c_str(), 0600), 0);
  fs::create_symlink(outside.path() + "/leak.key", tree.path() + "/leak.key");
  fs::create_directory_symlink(outside.path(), tree.path() + "/out");
  fs::create_directory_symlink(outside.path() + "/dist", tree.path() + "/build");
  const PassedOver found = passed_over(tree.path(), [](std::u32string_view s) { return s == U".txt"; });
  EXPECT_EQ(found.suffixes, (std::map<std::u32string, int64_t>{{U"", 1}, {U".bin", 1}, {U".xyz", 2}}));
  EXPECT_EQ(found.folders, (std::map<std::string, int64_t>{{".cache", 1}, {"dist", 1}}));
}

TEST(IngestFolder, WhatWasOpenedIsJudgedAndReadBeneathTheRoot) {
  for (bool pool : {false, true}) {
    TempTree tree, outside;
    fill(tree, {"a.txt", "grow.txt", "leak.txt", "oom.txt", "sub/c.py"});
    outside.file("secret.txt", "secret");
    Replacing reader(tree.path(), outside.path() + "/secret.txt");
    const vesk::walk::FileRules rules{10};
    const Walked got = walked(reader, tree, [&] {
      return pool ? ingest_folder_parallel(tree.path(), reader, rules, PoolOptions{2, 0})
                  : ingest_folder(tree.path(), reader, rules);
    });
    EXPECT_EQ(got.error, "");
    EXPECT_EQ(got.log, (std::vector<std::string>{"file a.txt 2", "done a.txt 2", "done grow.txt 0",
                                                 "done leak.txt 0", "done oom.txt 0", "file c.py 1",
                                                 "done c.py 1"}));
    std::sort(reader.read.begin(), reader.read.end());
    EXPECT_EQ(reader.read, (std::vector<std::string>{"a.txt beneath", "oom.txt beneath",
                                                     "sub/c.py beneath"}))
        << (pool ? "pool" : "sequential");
    EXPECT_EQ(vesk::files::current_folder(), nullptr);
  }
}

// The files a pool walk holds at once: a native file from when its preparation starts, a file
// of the calling thread from when chunk_file starts, each until it is taken.
class HeldBytes : public FakePoolReader {
 public:
  std::optional<WidthChunks> prepare(const std::string& path, const std::string& name) override {
    hold(path);
    return FakePoolReader::prepare(path, name);
  }
  size_t chunk_file(const std::string& path) override {
    hold(path);
    return FakePoolReader::chunk_file(path);
  }
  void file_done(const std::string& path, size_t records) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (held_.count(path)) total_ -= held_[path];
      held_.erase(path);
    }
    FakePoolReader::file_done(path, records);
  }
  // the largest total held; a file larger than the cap alone counts as `alone`
  uint64_t most = 0, alone = 0;

 private:
  void hold(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu_);
    held_[path] = std::filesystem::file_size(path);
    total_ += held_[path];
    if (held_.size() == 1) alone = std::max(alone, total_);
    else most = std::max(most, total_);
  }
  std::mutex mu_;
  std::map<std::string, uint64_t> held_;
  uint64_t total_ = 0;
};

TEST(IngestFolderParallel, FilesInFlightStayWithinTheCap) {
  TempTree tree;
  for (int i = 0; i < 60; ++i) {
    // mostly 300 bytes; every tenth file is larger than the cap, every seventh the interpreter's
    const size_t size = i % 10 == 5 ? 2500 : 300;
    tree.file("f" + std::to_string(100 + i) + (i % 7 == 3 ? ".py" : ".txt"), std::string(size, 'x'));
  }
  FakePoolReader sequential;
  const Walked expected =
      walked(sequential, tree, [&] { return ingest_folder(tree.path(), sequential); });
  for (int round = 0; round < 10; ++round) {
    HeldBytes pool;
    expect_same(walked(pool, tree, [&] {
      return ingest_folder_parallel(tree.path(), pool, {}, PoolOptions{4, 300, 1000});
    }), expected, "pool");
    EXPECT_LE(pool.most, 1000u);  // several files together within the cap
    EXPECT_EQ(pool.alone, 2500u);  // a larger one alone
  }
}

TEST(IngestFolderParallel, PiecesReplacedDuringTheWalkSendTheRestThroughChunkFile) {
  TempTree tree;
  std::vector<std::string> names;
  for (int i = 10; i < 40; ++i) names.push_back("f" + std::to_string(i) + ".txt");
  fill(tree, names);
  FakePoolReader sequential;
  const Walked expected =
      walked(sequential, tree, [&] { return ingest_folder(tree.path(), sequential); });
  FakePoolReader pool(/*native_until=*/20);  // 10 files in (two log lines each)
  expect_same(walked(pool, tree, [&] {
    return ingest_folder_parallel(tree.path(), pool, {}, PoolOptions{4, 100});
  }), expected, "switched");
  EXPECT_LE(pool.takes, 11u);  // asked once more at its turn, the answer is false
  EXPECT_GE(pool.chunk_file_calls, 19u);
}

TEST(IngestFolderParallel, PollEndsAWaitAndThePoolStops) {
  TempTree tree;
  fill(tree, {"a.txt", "b.txt", "c.txt"});
  class Interrupted : public FakePoolReader {
   public:
    std::optional<WidthChunks> prepare(const std::string& path, const std::string& name) override {
      std::this_thread::sleep_for(std::chrono::milliseconds(120));  // longer than one wait
      return FakePoolReader::prepare(path, name);
    }
    void poll() override { throw std::runtime_error("interrupted"); }
  } reader;
  EXPECT_THROW(ingest_folder_parallel(tree.path(), reader, {}, PoolOptions{2, 0}),
               std::runtime_error);
  EXPECT_TRUE(reader.log.empty());
}

// The real C++ readers on the pool (under the thread sanitizer this is the check that they share
// nothing mutable), against the same files chunked one by one.
TEST(IngestFolderParallel, NativeFilesGiveTheChunksOfTheirTextInItsWidth) {
  TempTree tree;
  std::string prose;
  for (int i = 0; i < 900; ++i) prose += (i % 97 == 0 ? "\n\nParis " : "word ");
  tree.file("a.txt", prose);
  tree.file("b.html", "<script>x</script><p>caf&eacute; " + prose + "</p>");
  tree.file("c.htm", "<p>&#x1F600; \xce\xa9mega " + prose + "</p>");
  tree.file("d.md", "latin \xe9\r\n" + prose);
  tree.file("e.html", "<p>&#" + std::string(700, '1') + ";</p>");  // U+FFFD: two bytes wide
  tree.file("f.ppt", "unsupported");
  tree.file("g.txt", " \n ");

  struct Native : ParallelFolderReader {
    bool reads_suffix(std::u32string_view) override { return true; }
    size_t chunk_file(const std::string& path) override {
      log.push_back("python " + path.substr(path.rfind('/') + 1));
      return 0;
    }
    bool native(std::u32string_view) override { return true; }
    std::optional<WidthChunks> prepare(const std::string& path, const std::string& name) override {
      return chunk_native(path, vesk::walk::fs_decode(name), vesk::readers::kMaxReadBytes);
    }
    size_t take(const std::string& path, const std::string& name, WidthChunks& chunks) override {
      log.push_back(name + " width " + std::to_string(chunks.index()) + " chunks " +
                    std::to_string(std::visit([](const auto& c) { return c.size(); }, chunks)));
      return 1;
    }
    std::vector<std::string> log;
  };
  Native one, many;
  ingest_folder_parallel(tree.path(), one, {}, PoolOptions{1, 0});
  for (int round = 0; round < 10; ++round) {
    many.log.clear();
    ingest_folder_parallel(tree.path(), many, {}, PoolOptions{4, 200});
    EXPECT_EQ(many.log, one.log);
  }
  EXPECT_EQ(one.log, (std::vector<std::string>{
                         // markup collapses to one paragraph
                         "a.txt width 0 chunks 2", "b.html width 0 chunks 1",
                         "c.htm width 2 chunks 1", "d.md width 0 chunks 2", "e.html width 1 chunks 1",
                         "f.ppt width 0 chunks 0", "g.txt width 0 chunks 0"}));
}

TEST(IngestFolderParallel, ALargeFileInProgressDoesNotStopThePool) {
  TempTree tree;
  std::vector<std::string> names = {"a0.txt"};
  for (int i = 1; i <= 60; ++i) names.push_back("b" + std::to_string(i) + ".txt");
  fill(tree, names);
  // the first file is finished only once the other pool thread prepared all the rest
  class Slow : public FakePoolReader {
   public:
    std::optional<WidthChunks> prepare(const std::string& path, const std::string& name) override {
      if (name == "a0.txt") {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (others < 60 && std::chrono::steady_clock::now() < give_up)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(others.load(), 60);  // a hang guard, not a timing
      } else {
        ++others;
      }
      return FakePoolReader::prepare(path, name);
    }
    std::atomic<int> others{0};
  } reader;
  FakePoolReader sequential;
  expect_same(walked(reader, tree, [&] {
    return ingest_folder_parallel(tree.path(), reader, {}, PoolOptions{2, 0});
  }), walked(sequential, tree, [&] { return ingest_folder(tree.path(), sequential); }), "slow");
}
