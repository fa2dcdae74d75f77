// The shared folder walk: order, pruning, links and undecodable names.
#include "core/walk.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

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

TEST(Walk, DecodingAndPruning) {
  EXPECT_EQ(fs_decode("a\xff" "b\xc3\xa9\xed\xa0\x80"),
            (std::u32string{U'a', 0xDCFF, U'b', 0xE9, 0xDCED, 0xDCA0, 0xDC80}));
  EXPECT_TRUE(prune_dir(".git") && prune_dir("dist") && prune_dir(".x") && !prune_dir("Build"));
}
