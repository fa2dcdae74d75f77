// Folder walk shared by ingestion and change detection; see walk.h. Mirrors os.walk(top) with
// followlinks=False: entries are classified by following links (a link to a folder is a folder),
// but only real folders are entered; files are then filtered by the walk's rules.
#include "core/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include <algorithm>
#include <utility>

#include "core/regular_file.h"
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
  // "surrogateescape": each byte of an invalid subsequence escapes on its own.
  std::u32string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    const text::Utf8Step step = text::utf8_step(bytes, i);
    if (step.valid) {
      out.push_back(step.cp);
    } else {
      for (size_t k = 0; k < step.len; ++k)
        out.push_back(0xDC00 + static_cast<unsigned char>(bytes[i + k]));
    }
    i += step.len;
  }
  return out;
}

namespace {

// os.path.join of a folder and one name
std::string join(const std::string& folder, const std::string& name) {
  return !folder.empty() && folder.back() == '/' ? folder + name : folder + "/" + name;
}

// The resolved path of an existing path, or "" when it cannot be resolved.
std::string resolved(const std::string& path) {
  char* real = realpath(path.c_str(), nullptr);
  if (!real) return {};
  std::string out(real);
  free(real);
  return out;
}

bool inside(const std::string& path, const std::string& folder) {
  if (folder == "/") return true;
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         path[folder.size()] == '/';
}

struct Walk {
  const Visit& visit;
  const FileRules& rules;
  const Visit& pruned;
  std::string real_root;  // the kernel's path of the opened root, for the test of link targets
  // The folder the walk goes through (folder_of): every folder is opened beneath its descriptor,
  // through no link, so a folder exchanged for a link meanwhile is passed over instead of leading
  // outside.
  std::shared_ptr<const files::Folder> checked;

  int open_folder(const std::string& path) const {
    if (checked)
      if (std::optional<std::string_view> rel = checked->below(path))
        return checked->open(*rel, O_RDONLY | O_CLOEXEC, true);
    errno = ENOENT;
    return -1;
  }

  // Whether the entry `name` of the open folder `dir_fd` (at `path`) is a file the walk yields.
  // Only stat calls: a FIFO or a device is never opened, so it can neither block nor stream.
  bool takes_file(int dir_fd, const std::string& path, const std::string& name) const {
    struct stat st;
    if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (S_ISLNK(st.st_mode)) {
      if (fstatat(dir_fd, name.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)) return false;
      const std::string target = resolved(join(path, name));
      if (target.empty() || real_root.empty() || !inside(target, real_root)) return false;
    } else if (!S_ISREG(st.st_mode)) {
      return false;
    }
    return static_cast<uint64_t>(st.st_size) <= rules.max_file_bytes;
  }

  void folder(const std::string& path, int fd) {
    if (fd < 0) return;  // unlistable: passed over
    DIR* dir = fdopendir(fd);
    if (!dir) {
      close(fd);
      return;
    }
    std::vector<std::pair<std::string, bool>> dirs;  // (name, a folder itself rather than a link to one)
    std::vector<std::string> files;
    while (dirent* e = readdir(dir)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      bool is_dir = e->d_type == DT_DIR, real = is_dir;
      if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
        struct stat st;  // a link to a folder is listed as a folder (and then not entered)
        is_dir = fstatat(fd, name.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode);
        real = is_dir && e->d_type == DT_UNKNOWN && fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
               S_ISDIR(st.st_mode);
      }
      if (is_dir) dirs.emplace_back(std::move(name), real);
      else if (takes_file(fd, path, name)) files.push_back(std::move(name));
    }
    closedir(dir);
    if (rules.sort_files) {
      std::vector<std::pair<std::u32string, std::string>> keyed;
      keyed.reserve(files.size());
      for (auto& f : files) keyed.emplace_back(fs_decode(f), std::move(f));
      std::sort(keyed.begin(), keyed.end());
      for (const auto& [key, name] : keyed) visit(join(path, name), name);
    } else {
      for (const std::string& name : files) visit(join(path, name), name);
    }
    for (const auto& [name, real] : dirs) {
      if (prune_dir(name)) {
        if (pruned && real) pruned(join(path, name), name);
        continue;
      }
      // beneath the root through no link: a link to a folder (or one swapped in since the
      // listing) is not entered
      const std::string sub = join(path, name);
      folder(sub, open_folder(sub));
    }
  }
};

}  // namespace

std::shared_ptr<const files::Folder> owned_folder(int fd, std::string text) {
  const files::Folder* folder;
  try {
    folder = new files::Folder(fd, std::move(text));
  } catch (...) {
    ::close(fd);
    throw;
  }
  // should the control block fail, the deleter runs (and closes) at once
  return std::shared_ptr<const files::Folder>(folder, [fd](const files::Folder* f) {
    delete f;
    ::close(fd);
  });
}

std::shared_ptr<const files::Folder> folder_of(const std::string& root) {
  if (std::shared_ptr<const files::Folder> current = files::current_folder())
    if (current->below(root)) return current;
  if (root.find('\0') != std::string::npos) return nullptr;
  // the start folder may itself be reached through a link; below it, nothing is
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  return owned_folder(fd, root);
}

void walk_files(const std::string& root, const Visit& visit, const FileRules& rules, const Visit& pruned) {
  // the system would read the path only up to the NUL: another folder than the one named
  if (root.find('\0') != std::string::npos) throw std::invalid_argument("embedded null byte");
  Walk walk{visit, rules, pruned, {}, folder_of(root)};
  const int fd = walk.open_folder(root);
  // links are judged against what was opened, not what the name gives now
  walk.real_root = files::kernel_path(fd);
  walk.folder(root, fd);
}

}  // namespace vesk::walk
