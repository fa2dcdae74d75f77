// The shared folder walk: order, pruning, links, the file rules, undecodable names, and a walk
// below a checked folder.
#include "core/walk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/regular_file.h"
#include "core/test_dir.h"

namespace fs = std::filesystem;
using namespace vesk::walk;

TEST(Walk, OrderPruningAndLinks) {
  fs::path root = fs::temp_directory_path() / ("vesk_walk_" + std::to_string(::getpid()));
  fs::remove_all(root);
  for (const char* d : {"sub", "build", ".hidden", "node_modules", "Build", "sub/deep"})
    fs::create_directories(root / d);
  for (const char* f : {"b.txt", "B.md", "a.txt", "sub/x.txt", "build/no.txt", ".hidden/no.txt",
                        "Build/yes.txt", "sub/deep/z.txt", "node_modules/no.js"})
    std::ofstream(root / f) << "x";
  fs::create_directory_symlink(root / "sub", root / "linked");
  std::vector<std::string> seen;
  walk_files(root.string(), [&](const std::string& path, const std::string&) {
    seen.push_back(path.substr(root.string().size()));
  });
  // own files first, sorted by code point; then subfolders (listing order varies)
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 3),
            (std::vector<std::string>{"/B.md", "/a.txt", "/b.txt"}));
  std::vector<std::string> rest(seen.begin() + 3, seen.end());
  std::sort(rest.begin(), rest.end());
  EXPECT_EQ(rest, (std::vector<std::string>{"/Build/yes.txt", "/sub/deep/z.txt", "/sub/x.txt"}));
  auto x = std::find(seen.begin(), seen.end(), "/sub/x.txt");
  auto z = std::find(seen.begin(), seen.end(), "/sub/deep/z.txt");
  EXPECT_LT(x, z);  // a folder's files before its subfolders'
  seen.clear();
  walk_files((root / "missing").string(), [&](const std::string& p, const std::string&) { seen.push_back(p); });
  EXPECT_TRUE(seen.empty());
  fs::remove_all(root);
}

// The folders a walk does not enter by their names are told, each once, with the path it would
// have entered; a link to a folder is never entered, whatever its name, and is no such folder.
TEST(Walk, TellsTheFoldersItPrunes) {
  vesk::testing::TempDir dir;
  const fs::path root = fs::path(dir.path()) / "root";
  for (const char* d : {"dist", ".git/objects", "sub/node_modules", "sub/kept"}) fs::create_directories(root / d);
  std::ofstream(root / "sub" / "kept" / "a.txt") << "in";
  fs::create_directory_symlink(root / "sub", root / ".linked");
  fs::create_directory_symlink(root / "sub", root / "build");
  std::vector<std::string> pruned, files;
  auto rel = [&](const std::string& path) { return path.substr(root.string().size()); };
  walk_files(
      root.string(), [&](const std::string& path, const std::string&) { files.push_back(rel(path)); }, {},
      [&](const std::string& path, const std::string& name) { pruned.push_back(rel(path) + " " + name); });
  std::sort(pruned.begin(), pruned.end());
  EXPECT_EQ(pruned, (std::vector<std::string>{"/.git .git", "/dist dist", "/sub/node_modules node_modules"}));
  EXPECT_EQ(files, (std::vector<std::string>{"/sub/kept/a.txt"}));
}

TEST(Walk, DecodingAndPruning) {
  EXPECT_EQ(fs_decode("a\xff" "b\xc3\xa9\xed\xa0\x80"),
            (std::u32string{U'a', 0xDCFF, U'b', 0xE9, 0xDCED, 0xDCA0, 0xDC80}));
  EXPECT_TRUE(prune_dir(".git") && prune_dir("dist") && prune_dir(".x") && !prune_dir("Build"));
}

// Only regular files inside the root and within the size cap are yielded; a FIFO is never opened
// (opening one would block this test forever).
TEST(Walk, YieldsOnlyRegularFilesInsideTheRootAndWithinTheCap) {
  fs::path base = fs::temp_directory_path() / ("vesk_walk_rules_" + std::to_string(::getpid()));
  fs::remove_all(base);
  fs::path root = base / "root", outside = base / "outside";
  fs::create_directories(root / "sub");
  fs::create_directories(outside);
  std::ofstream(outside / "secret.txt") << "secret";
  std::ofstream(root / "small.txt") << "1234";
  std::ofstream(root / "big.txt") << std::string(10, 'x');
  std::ofstream(root / "sub" / "inner.txt") << "in";
  ASSERT_EQ(mkfifo((root / "pipe.txt").c_str(), 0600), 0);
  fs::create_symlink(outside / "secret.txt", root / "escape.txt");
  fs::create_symlink("../outside/secret.txt", root / "relative_escape.txt");
  fs::create_symlink("/dev/zero", root / "zero.txt");
  fs::create_symlink(root / "pipe.txt", root / "to_pipe.txt");
  fs::create_symlink(root / "sub" / "inner.txt", root / "inside.txt");
  fs::create_symlink(root / "missing.txt", root / "broken.txt");
  fs::create_directory_symlink(outside, root / "outdir");
  // the root reached through a link: links inside it are judged against its resolved path
  fs::create_directory_symlink(root, base / "alias");

  for (const fs::path& start : {root, base / "alias"}) {
    std::vector<std::string> seen;
    walk_files(start.string(), [&](const std::string& path, const std::string&) {
      seen.push_back(path.substr(start.string().size()));
    }, FileRules{5});
    EXPECT_EQ(seen, (std::vector<std::string>{"/inside.txt", "/small.txt", "/sub/inner.txt"}))
        << start;
  }
  std::vector<std::string> all;
  walk_files(root.string(),
             [&](const std::string&, const std::string& name) { all.push_back(name); });
  EXPECT_EQ(all, (std::vector<std::string>{"big.txt", "inside.txt", "small.txt", "inner.txt"}));
  // the system would stop reading the path at the NUL and walk another folder
  EXPECT_THROW(walk_files(root.string() + std::string("\0/sub", 5), [](auto&, auto&) {}),
               std::invalid_argument);
  fs::remove_all(base);
}

// Below a checked folder the walk opens every folder through its descriptor: a subfolder exchanged
// for a link to a folder outside while the walk is inside it (here: at its first file) leads
// nowhere, where a walk by name would go on into the outside folder under the inside path.
TEST(Walk, AnExchangedSubfolderLeadsNowhereBelowACheckedFolderOrNot) {
  vesk::testing::TempDir dir;
  const fs::path root = fs::path(dir.path()) / "root", outside = fs::path(dir.path()) / "outside";
  fs::create_directories(root / "sub" / "deep");
  fs::create_directories(outside / "deep");
  std::ofstream(root / "sub" / "a.txt") << "in";
  std::ofstream(root / "sub" / "deep" / "inner.txt") << "in";
  std::ofstream(outside / "deep" / "secret.txt") << "out";
  auto walk_exchanging = [&](bool checked) {
    fs::remove_all(root / "sub");
    fs::create_directories(root / "sub" / "deep");
    std::ofstream(root / "sub" / "a.txt") << "in";
    std::ofstream(root / "sub" / "deep" / "inner.txt") << "in";
    fs::remove_all(dir.path() + "/aside");
    const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::optional<vesk::files::FolderScope> scope;
    if (checked) scope.emplace(std::make_shared<const vesk::files::Folder>(fd, root.string()));
    std::vector<std::string> seen;
    walk_files(root.string(), [&](const std::string& path, const std::string& name) {
      seen.push_back(path.substr(root.string().size()));
      if (name == "a.txt") {  // the walk is in sub, before its subfolders: sub becomes a link out
        fs::rename(root / "sub", fs::path(dir.path()) / "aside");
        fs::create_directory_symlink(outside, root / "sub");
      }
    });
    scope.reset();
    ::close(fd);
    fs::remove(root / "sub");
    return seen;
  };
  // without a checked folder the walk goes through the root it opened at its start
  EXPECT_EQ(walk_exchanging(false), (std::vector<std::string>{"/sub/a.txt"}));
  EXPECT_EQ(walk_exchanging(true), (std::vector<std::string>{"/sub/a.txt"}));
}
