// The ingestion flows driven through fake hosts: the folder filter and its failing reader, the
// order of the citation steps, the checks before git, clone or reuse, and a git that fails.
#include "src/chunker/ingest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "core/md5.h"

namespace fs = std::filesystem;
using namespace vesk::chunker;

namespace {

class TempTree {
 public:
  TempTree() : root_(fs::temp_directory_path() / ("vesk_ingest_" + std::to_string(::getpid()))) {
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
  std::vector<std::string> asked;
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

TEST(PrepareRepository, ClonesWithOperandsAfterDoubleDash) {
  FakeRepos host;
  EXPECT_EQ(prepare_repository(host, "https://host/g/proj.git/", std::nullopt),
            "/pkg/_repos/proj");
  ASSERT_EQ(host.runs.size(), 1u);
  const std::vector<std::string> want = {"git", "clone", "--depth=1", "--",
                                         "https://host/g/proj.git/", "/pkg/_repos/proj"};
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

TEST(PrepareRepository, ReuseOnlyACloneOfTheSameRepository) {
  struct Case {
    const char* name;
    std::optional<std::string> origin;  // recorded in the existing target; nullopt: none
    bool reused;
  };
  const std::vector<Case> cases = {
      {"same URL", "file:///r/proj", true},
      {"recorded with a trailing slash", "file:///r/proj/", true},
      {"another repository", "file:///other/proj", false},
      {"no origin (a plain folder)", std::nullopt, false},
      {"an empty origin", "", false},
  };
  for (const Case& c : cases) {
    for (const std::string url : {"file:///r/proj", "file:///r/proj//"}) {
      FakeRepos host;
      host.present = {"/t/proj"};
      if (c.origin) host.origins["/t/proj"] = *c.origin;
      if (c.reused) {
        EXPECT_EQ(prepare_repository(host, url, "/t/proj"), "/t/proj") << c.name;
      } else {
        EXPECT_THROW(prepare_repository(host, url, "/t/proj"), Refused) << c.name;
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
    EXPECT_EQ(e.args, (std::vector<std::string>{"git", "clone", "--depth=1", "--",
                                                "file:///missing", "/t/c"}));
  }
}
