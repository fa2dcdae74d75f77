// The folder walk that ingestion and change detection share, so both see the same files under the
// same path texts: depth first, top down, symbolic links to folders listed but not entered,
// subfolders named in skip_dirs() or beginning with "." pruned, each folder's files in code-point
// order of their names (or in listing order, when asked), then its subfolders in listing order.
// Paths are file-system bytes.
//
// A walk yields only files that are safe to read whole: regular files (FIFOs, devices and sockets
// are judged by lstat/stat and never opened), links only when their target is a regular file
// inside the walked root, and nothing larger than the size cap.
//
// Every walk goes through a folder's descriptor (folder_of): the calling thread's checked folder
// (files::FolderScope) when the root lies below it, else the root opened once at the start. Each
// folder is opened beneath it and through no link, and link targets are judged against the path
// the kernel gives for the opened root, so a folder exchanged for a link while the walk runs is
// passed over instead of leading outside. A caller that reads the files it is given below the same
// folder (files::FolderScope of folder_of(root)) reads only what the walk's rule lets through: a
// file exchanged for a link after the walk met it is read only when the link stays inside.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/regular_file.h"

namespace vesk::walk {

constexpr uint64_t kDefaultMaxFileBytes = uint64_t{256} << 20;  // 256 MiB

struct FileRules {
  uint64_t max_file_bytes = kDefaultMaxFileBytes;  // larger files are passed over
  bool sort_files = true;  // false: each folder's files in the order the system lists them
};

// The eleven folder names every walk prunes.
const std::vector<std::string>& skip_dirs();
bool prune_dir(std::string_view name);

// File-system bytes as Python's os.fsdecode gives them (UTF-8, undecodable bytes as U+DC80..DCFF).
std::u32string fs_decode(std::string_view bytes);

// A folder the caller opened (fd, which it hands over) under the path text `text`: the descriptor is
// closed with the last holder of the result (a pool's threads hold it too).
std::shared_ptr<const files::Folder> owned_folder(int fd, std::string text);

// The folder a walk of `root` goes through: the calling thread's checked folder when root lies
// below its text, else root opened now under root's text (links on the way to it followed, as the
// start folder may be reached through one), its descriptor held while the result lives; null when
// root cannot be opened as a folder (or holds a NUL byte).
std::shared_ptr<const files::Folder> folder_of(const std::string& root);

// Calls visit(path, name) for every file of the tree that the rules let through, in walk order,
// and pruned(path, name), when given, for every folder it does not enter by its name (prune_dir;
// a link to a folder is no such folder: it is never entered whatever its name). `root` is the
// start folder's path as given; deeper paths join their parent's path and the name as os.path.join
// does. A root that is missing or not a folder, and folders that cannot be listed, yield nothing;
// a root holding a NUL byte is std::invalid_argument.
using Visit = std::function<void(const std::string& path, const std::string& name)>;
void walk_files(const std::string& root, const Visit& visit, const FileRules& rules = {},
                const Visit& pruned = nullptr);

}  // namespace vesk::walk
