// Folder walk shared by ingestion and change detection; see walk.h. Mirrors os.walk(top) with
// followlinks=False: entries are classified by following links (a link to a folder is a folder),
// but only real folders are entered.
#include "core/walk.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "core/text.h"

namespace vesk::walk {

const std::vector<std::string>& skip_dirs() {
  static const std::vector<std::string> names = {".git", "__pycache__", "node_modules", ".venv",
                                                 "venv", ".tox", ".mypy_cache", ".pytest_cache",
                                                 "dist", "build", ".eggs"};
  return names;
}

bool prune_dir(std::string_view name) {
  if (!name.empty() && name[0] == '.') return true;
  const auto& names = skip_dirs();
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::u32string fs_decode(std::string_view bytes) {
  // Strict UTF-8 (no surrogates); every byte of an invalid sequence escapes on its own.
  std::u32string out;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    unsigned char b = p[i];
    size_t need = 0;
    char32_t cp = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b < 0x80) { out.push_back(b); ++i; continue; }
    if (b >= 0xC2 && b <= 0xDF) { need = 1; cp = b & 0x1F; }
    else if (b >= 0xE0 && b <= 0xEF) {
      need = 2; cp = b & 0x0F;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;  // no encoded surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3; cp = b & 0x07;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    bool ok = need > 0 && i + need < n;
    if (ok) {
      for (size_t k = 1; k <= need; ++k) {
        unsigned char c = p[i + k];
        unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (c < l || c > h) { ok = false; break; }
        cp = (cp << 6) | (c & 0x3F);
      }
    }
    if (!ok) {
      out.push_back(0xDC00 + b);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += need + 1;
  }
  return out;
}

namespace {

// os.path.join of a folder and one name
std::string join(const std::string& folder, const std::string& name) {
  return !folder.empty() && folder.back() == '/' ? folder + name : folder + "/" + name;
}

void walk_dir(const std::string& path,
              const std::function<void(const std::string&, const std::string&)>& visit) {
  DIR* dir = opendir(path.c_str());
  if (!dir) return;  // unlistable: passed over
  std::vector<std::string> dirs, files;
  while (dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
      struct stat st;
      is_dir = stat(join(path, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    (is_dir ? dirs : files).push_back(std::move(name));
  }
  closedir(dir);
  std::vector<std::pair<std::u32string, std::string>> keyed;
  keyed.reserve(files.size());
  for (auto& f : files) keyed.emplace_back(fs_decode(f), std::move(f));
  std::sort(keyed.begin(), keyed.end());
  for (const auto& [key, name] : keyed) visit(join(path, name), name);
  for (const std::string& name : dirs) {
    if (prune_dir(name)) continue;
    std::string sub = join(path, name);
    struct stat st;
    if (lstat(sub.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;  // links are not entered
    walk_dir(sub, visit);
  }
}

}  // namespace

void walk_files(const std::string& root,
                const std::function<void(const std::string&, const std::string&)>& visit) {
  walk_dir(root, visit);
}

}  // namespace vesk::walk
