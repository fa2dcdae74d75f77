// Decisions of the ingestion front-ends; see ingest.h. The binding reaches Python only through
// the interfaces, so every step order and policy here runs under the core's tests with fakes.
#include "src/chunker/ingest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/md5.h"
#include "core/text.h"

namespace vesk::chunker {

std::string hash8(std::string_view bytes) { return md5_hex(bytes).substr(0, 8); }

std::string file_id_prefix(std::string_view path_bytes, std::string_view name) {
  std::string out = hash8(path_bytes);
  out += ':';
  out += name;
  out += ':';
  return out;
}

FolderFiles ingest_folder(const std::string& root, FolderReader& reader,
                          const walk::FileRules& rules) {
  FolderFiles found;
  walk::walk_files(root, [&](const std::string& path, const std::string& name) {
    const std::u32string decoded = walk::fs_decode(name);
    const std::u32string lowered = text::lower(decoded);
    if (lowered.size() >= 4 && lowered.compare(lowered.size() - 4, 4, U".bib") == 0)
      found.bib_files.push_back(path);
    if (!reader.reads_suffix(text::lower(text::path_suffix(decoded)))) return;
    size_t records = 0;
    try {
      records = reader.chunk_file(path);
      if (records > 0) found.sources.push_back(path);
    } catch (const FileFailed&) {
      // an unreadable or undecodable file contributes nothing; the walk goes on
    }
    reader.file_done(path, records);
  }, rules);
  return found;
}

std::optional<std::string> read_text_file(const std::string& path) {
  if (path.find('\0') != std::string::npos) throw std::invalid_argument("embedded null byte");
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string raw;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode);  // Python refuses to open a folder
  char buf[65536];
  while (ok) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    raw.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  if (!ok) return std::nullopt;
  // "\r" and "\n" never occur inside a multi-byte UTF-8 sequence, so translating before the
  // host decodes gives what decoding first would.
  std::string text;
  text.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\r') {
      text.push_back(raw[i]);
    } else {
      text.push_back('\n');
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
    }
  }
  return text;
}

void build_citations(CitationServices& services, const std::vector<std::string>& bib_files,
                     size_t sources) {
  for (const std::string& bib : bib_files)
    if (std::optional<std::string> text = read_text_file(bib)) services.parse_bibtex(*text);
  if (services.entry_count() > 0 && sources > 0) services.match_entries();
  for (size_t source = 0; source < sources; ++source)
    if (!services.mapped(source)) services.guess_from_name(source);
}

const std::vector<std::pair<std::string, std::string>>& git_environment() {
  static const std::vector<std::pair<std::string, std::string>> env = {
      {"GIT_TERMINAL_PROMPT", "0"}, {"GIT_ALLOW_PROTOCOL", "https:http:ssh:git:file"}};
  return env;
}

std::string repo_name(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  const size_t slash = url.rfind('/');
  std::string_view name = slash == std::string_view::npos ? url : url.substr(slash + 1);
  if (name.size() >= 4 && name.substr(name.size() - 4) == ".git") name.remove_suffix(4);
  return std::string(name);
}

bool same_origin(std::string_view a, std::string_view b) {
  while (!a.empty() && a.back() == '/') a.remove_suffix(1);
  while (!b.empty() && b.back() == '/') b.remove_suffix(1);
  return a == b;
}

namespace {

bool option_like(std::string_view arg) { return !arg.empty() && arg.front() == '-'; }

// The origin recorded in an existing clone, or "" when there is none (not a repository, no
// origin, git refusing the folder).
std::string origin_of(RepoHost& host, const std::string& target) {
  GitRun run = host.git({"git", "-C", target, "config", "--get", "remote.origin.url"});
  if (run.status != 0) return {};
  std::string origin = std::move(run.out);
  while (!origin.empty() && (origin.back() == '\n' || origin.back() == '\r')) origin.pop_back();
  return origin;
}

}  // namespace

std::string prepare_repository(RepoHost& host, const std::string& url,
                               const std::optional<std::string>& clone_dir) {
  std::string target;
  if (clone_dir) {
    target = *clone_dir;
  } else {
    const std::string repos = host.repos_folder();
    const std::string name = repo_name(url);
    // the derived target must be a folder directly inside the clone folder
    if (name.empty() || name == "." || name == ".." || name.find('\\') != std::string::npos)
      throw Refused("Refusing repository name '" + name + "' derived from " + url);
    target = !repos.empty() && repos.back() == '/' ? repos + name : repos + "/" + name;
  }
  if (option_like(url)) throw Refused("Refusing repository URL beginning with '-': " + url);
  if (option_like(target)) throw Refused("Refusing clone folder beginning with '-': " + target);

  if (host.exists(target)) {
    // Reuse only a clone of this very repository; another one under the same name is not it.
    const std::string origin = origin_of(host, target);
    if (origin.empty() || !same_origin(origin, url))
      throw Refused(target + " exists and is not a clone of " + url +
                    (origin.empty() ? "" : " (its origin is " + origin + ")"));
    return target;
  }
  // "--": whatever the URL and target hold, git reads them as operands, never as options.
  std::vector<std::string> args = {"git", "clone", "--depth=1", "--", url, target};
  GitRun run = host.git(args);
  if (run.status != 0) throw GitFailed(std::move(args), std::move(run));
  return target;
}

}  // namespace vesk::chunker
