// The built-in local model's logic: the download (order of steps, address rule, temporary file,
// byte count, progress line, failure text) and LocalBackend's requests, counters and lock. The
// binding (src/onboard_llm/bind.cpp) supplies HTTP, the hub client, the console and llama.cpp.
#include "src/onboard_llm/onboard_llm.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

#include "core/regular_file.h"
#include "core/text.h"

namespace vesk::onboard_llm {

std::string download_url(std::string_view hub_base) {
  std::string url(hub_base);
  url.append(kModelRepo).append("/resolve/main/").append(kModelFile);
  return url;
}

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  const std::string h = lowered(host);
  if (h == "localhost" || h == "::1") return true;
  // 127.0.0.0/8 in dotted decimal, four parts of at most 255.
  std::string_view rest = h;
  int parts = 0;
  bool first_is_127 = false;
  while (true) {
    size_t dot = rest.find('.');
    std::string_view part = rest.substr(0, dot);
    if (!all_digits(part) || part.size() > 3) return false;
    int v = 0;
    std::from_chars(part.data(), part.data() + part.size(), v);
    if (v > 255) return false;
    if (parts == 0) first_is_127 = v == 127;
    ++parts;
    if (dot == std::string_view::npos) break;
    rest = rest.substr(dot + 1);
  }
  return parts == 4 && first_is_127;
}

std::optional<std::string> refused_address(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return "not an absolute address: " + std::string(url);
  const std::string scheme = lowered(url.substr(0, sep));
  if (scheme == "https") return std::nullopt;
  if (scheme != "http") return "refusing to download over " + scheme + ": " + std::string(url);
  // The authority ends where urllib's does; the host follows any user part and precedes the port.
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view host;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    host = close == std::string_view::npos ? authority.substr(1) : authority.substr(1, close - 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  if (is_loopback_host(host)) return std::nullopt;
  return "refusing to download over plain http from a host that is not loopback: " + std::string(url);
}

std::string temp_stem(std::string_view model_file) {
  constexpr std::string_view kSuffix = ".gguf";
  if (model_file.size() >= kSuffix.size() && model_file.substr(model_file.size() - kSuffix.size()) == kSuffix)
    model_file.remove_suffix(kSuffix.size());
  return std::string(model_file);
}

bool is_partial_name(std::string_view name, std::string_view model_file) {
  constexpr std::string_view kTmp = ".tmp";
  std::string stem = temp_stem(model_file);
  // Downloads that wrote one fixed name, the stem's or the model file's with ".tmp", left it
  // behind when they were killed.
  if (name == stem + std::string(kTmp) || name == std::string(model_file) + std::string(kTmp)) return true;
  stem += '.';
  if (name.size() != stem.size() + 6 + kTmp.size() || !name.starts_with(stem) || !name.ends_with(kTmp))
    return false;
  const std::string_view middle = name.substr(stem.size(), 6);
  return std::all_of(middle.begin(), middle.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

namespace {

std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

std::string shortest(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, r.ptr);
  // Python's str of a whole float keeps ".0".
  if (s.find_first_of(".e") == std::string::npos && s.find("inf") == std::string::npos &&
      s.find("nan") == std::string::npos)
    s += ".0";
  return s;
}

}  // namespace

std::string progress_line(int64_t done, int64_t total) {
  const double pct = static_cast<double>(done) / static_cast<double>(total) * 100.0;
  const double mb_done = static_cast<double>(done) / 1048576.0;
  const double mb_total = static_cast<double>(total) / 1048576.0;
  // pct is finite and non-negative here (total > 0), so the floor converts safely.
  const int64_t filled = static_cast<int64_t>(std::floor(pct / 2.0));
  std::string line = "\r  [";
  for (int64_t i = 0; i < filled; ++i) line += "\u2588";
  for (int64_t i = filled; i < kBarCells; ++i) line += "\u2591";
  line += "] " + fixed(pct, 1) + "% (" + fixed(mb_done, 0) + "/" + fixed(mb_total, 0) + " MB)";
  return line;
}

std::vector<std::string> banner_lines(std::string_view model_dir_text) {
  return {"\n" + std::string(kRule),
          "  VESK \u2014 Downloading built-in AI model (one-time)",
          "  Model: Qwen2.5-1.5B-Instruct (" + shortest(kModelSizeGb) + " GB)",
          "  Saving to: " + std::string(model_dir_text),
          std::string(kRule) + "\n"};
}

std::string failure_message(std::string_view cause, std::string_view url, std::string_view model_path) {
  std::string m = "Failed to download model: ";
  m.append(cause).append("\nYou can manually download it from:\n  ").append(url);
  m.append("\nAnd place it at:\n  ").append(model_path);
  return m;
}

bool model_file_present(const std::string& fs_path) {
  struct stat st;
  if (::stat(fs_path.c_str(), &st) != 0) return false;
  return static_cast<int64_t>(st.st_size) > kSizeFloor;
}

int remove_stale_partials(const Path& dir, std::string_view model_file) {
  DIR* d = ::opendir(dir.fs.c_str());
  if (!d) return 0;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d))
    if (is_partial_name(e->d_name, model_file)) names.emplace_back(e->d_name);
  ::closedir(d);
  int removed = 0;
  for (const std::string& name : names) {
    const std::string path = dir.fs + "/" + name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st;
    // held by a download that is still writing it: not stale
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::unlink(path.c_str()) == 0)
      ++removed;
    ::close(fd);
  }
  return removed;
}

namespace {

[[noreturn]] void throw_errno(const std::string& what, const std::string& path_text) {
  const int err = errno;
  throw FileError(err, what + " " + path_text + ": " + std::strerror(err), path_text);
}

// A uniquely named temporary file in the model folder, removed unless it was renamed into place,
// so two downloads never share one and none leaves one behind.
class TempFile {
 public:
  TempFile(const Path& dir, std::string_view model_file) {
    std::string name = "/" + temp_stem(model_file) + ".XXXXXX.tmp";
    fs_ = dir.fs + name;
    fd_ = ::mkstemps(fs_.data(), 4);
    if (fd_ < 0) throw_errno("cannot create a temporary file in", dir.text);
    ::flock(fd_, LOCK_EX);  // a new file: never waits; says "in use" to the next download's cleanup
    text_ = dir.text + name;
  }
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!kept_) ::unlink(fs_.c_str());
  }
  void write(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        throw_errno("cannot write", text_);
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  void close() {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) throw_errno("cannot write", text_);
  }
  void rename_to(const Path& target) {
    if (::rename(fs_.c_str(), target.fs.c_str()) != 0) throw_errno("cannot rename the download to", target.text);
    kept_ = true;
  }

 private:
  std::string fs_, text_;
  int fd_ = -1;
  bool kept_ = false;
};

// Closes the response whatever happens; a close that fails after a good body is a failure too.
struct ResponseCloser {
  Response& r;
  bool closed = false;
  void close() {
    closed = true;
    r.close();
  }
  ~ResponseCloser() {
    if (!closed) try {
        r.close();
      } catch (...) {
      }
  }
};

}  // namespace

std::string plain_download(const DownloadPlan& plan, Console& console, Http& http, const Progress& progress) {
  console.print("Downloading from " + plan.url);
  console.print("This may take a few minutes on a typical connection...\n");
  if (auto why = refused_address(plan.url)) throw RefusedAddress(*why);
  std::unique_ptr<Response> response = http.get(plan.url, kUserAgent, plan.timeout_seconds);
  ResponseCloser closer{*response};
  // A total of zero or less announces nothing: no progress line and no count to match.
  const int64_t total = response->content_length().value_or(0);
  int64_t downloaded = 0;
  TempFile tmp(plan.model_dir, kModelFile);
  while (true) {
    std::string piece = response->read(kReadSize);
    if (piece.empty()) break;
    tmp.write(piece);
    downloaded += static_cast<int64_t>(piece.size());
    if (progress) {
      progress(downloaded, total);
    } else if (total > 0) {
      console.write(progress_line(downloaded, total));
    }
  }
  tmp.close();
  closer.close();
  console.print("\n");
  // A body that ended early without an error from the client must not become the model.
  if (total > 0 && downloaded != total)
    throw IncompleteBody("incomplete download: received " + std::to_string(downloaded) + " of " +
                         std::to_string(total) + " bytes");
  tmp.rename_to(plan.model_path);
  console.print("Model saved to: " + plan.model_path.text);
  return plan.model_path.text;
}

std::string ensure_model(const DownloadPlan& plan, Console& console, Http& http, Hub& hub,
                         const Progress& progress) {
  if (model_file_present(plan.model_path.fs)) return plan.model_path.text;
  // mkdir -p; a folder that is already there is fine.
  for (size_t pos = 1; pos <= plan.model_dir.fs.size(); ++pos) {
    if (pos != plan.model_dir.fs.size() && plan.model_dir.fs[pos] != '/') continue;
    std::string prefix = plan.model_dir.fs.substr(0, pos);
    if (::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) throw_errno("cannot create", prefix);
  }
  struct stat st;
  if (::stat(plan.model_dir.fs.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    throw_errno("cannot create", plan.model_dir.text);
  }
  // what earlier, interrupted downloads left (each about the model's size) goes before a new one
  remove_stale_partials(plan.model_dir, kModelFile);
  for (const std::string& line : banner_lines(plan.model_dir.text)) console.print(line);
  try {
    bool hub_loaded = true;
    try {
      hub.load();
    } catch (const HubUnavailable&) {
      hub_loaded = false;
    }
    if (hub_loaded) {
      console.print("Downloading via Hugging Face Hub...");
      std::optional<std::string> got;
      try {
        got = hub.download(kModelRepo, kModelFile, plan.model_dir.text);
      } catch (const HubUnavailable&) {
        // a library the client needs failed to load: the plain way instead
      }
      if (got) {
        console.print("\nDownload complete: " + *got);
        return *got;
      }
    }
    return plain_download(plan, console, http, progress);
  } catch (...) {
    std::throw_with_nested(DownloadFailed(plan.url, plan.model_path.text));
  }
}

void delete_model(const Path& model_path, Console& console) {
  struct stat st;
  // Existence as model_file_present sees it: a link counts by its target, so one whose target is
  // gone is no model. A link to a file is removed itself, never its target.
  if (::stat(model_path.fs.c_str(), &st) != 0) {
    console.print("No model found to delete.");
    return;
  }
  if (::unlink(model_path.fs.c_str()) != 0) throw_errno("cannot delete", model_path.text);
  console.print("Deleted: " + model_path.text);
}

// ---- the backend ----

int threads_for(unsigned logical_processors) {
  return std::max(2, static_cast<int>(logical_processors / 2));
}

int default_threads() { return threads_for(std::thread::hardware_concurrency()); }

std::vector<Message> build_messages(std::string_view prompt, const std::optional<std::string>& system,
                                    const std::optional<std::string>& context) {
  std::vector<Message> messages;
  messages.push_back({"system", system && !system->empty() ? *system : std::string(kDefaultSystem)});
  if (context && !context->empty()) messages.push_back({"system", std::string(kContextLead) + *context});
  messages.push_back({"user", std::string(prompt)});
  return messages;
}

namespace {

// A model file's name as llama.cpp's binding can take it. The file is opened here first, without
// blocking, and refused unless it is a regular file: the binding would wait for ever on a FIFO
// without a writer and read a device without end. A name that is not UTF-8 has no text the binding
// could encode back to its bytes, so such a file is named by its descriptor (/dev/fd/N) while it
// loads; the descriptor is closed when the load is over.
class LoadName {
 public:
  explicit LoadName(const Path& path) : file_(files::open_for_reading(path.fs)) {
    if (!file_.ok()) {
      const int err = file_.error() ? file_.error() : ENOENT;
      throw FileError(err, file_.error() ? files::message(file_) : std::strerror(err), path.text);
    }
    name_ = text::is_strict_utf8(path.fs) ? path.fs : "/dev/fd/" + std::to_string(file_.handed_fd());
  }
  const std::string& name() const { return name_; }

 private:
  files::File file_;
  std::string name_;
};

// A path's text for the console: each lone surrogate (an undecodable byte) as U+FFFD.
std::string shown(std::string_view path_text) {
  std::u32string s = text::from_utf8(path_text);
  for (char32_t& c : s)
    if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
  return text::to_utf8(s);
}

}  // namespace

std::unique_ptr<LocalBackend> LocalBackend::open(BackendHost& host, std::optional<Path> model_path,
                                                 int64_t n_ctx, std::optional<int64_t> n_threads) {
  // The binding first: without it nothing is downloaded.
  host.load_binding();
  const Path path = model_path ? *model_path : host.ensure_model();
  if (!host.exists(path.text)) throw ModelNotFound("Model not found: " + path.text);
  const LoadName load_name(path);  // refused, as a missing file, before anything is printed
  std::string_view name = path.text;
  if (size_t slash = name.rfind('/'); slash != std::string_view::npos) name = name.substr(slash + 1);
  host.print("Loading model: " + shown(name) + "...");
  auto start = std::chrono::steady_clock::now();
  const int threads = n_threads && *n_threads != 0 ? static_cast<int>(*n_threads) : default_threads();
  std::unique_ptr<ChatModel> model = host.load(load_name.name(), n_ctx, threads);
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  host.print("Model loaded in " + fixed(took.count(), 1) + "s");
  return std::make_unique<LocalBackend>(std::move(model));
}

GenerationResult LocalBackend::generate(const Request& request) {
  auto start = std::chrono::steady_clock::now();
  auto elapsed_ms = [&] {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  };
  if (stream_owner_.load() == std::this_thread::get_id()) {
    ++total_requests_;
    return {"Error: " + std::string(kOpenStreamOnThisThread), 0, elapsed_ms(), "error"};
  }
  core::Baton::Hold hold(lock_);
  ++total_requests_;
  std::vector<Message> messages = build_messages(request.prompt, request.system, request.context);
  try {
    Completion c = model_->complete(messages, request.temperature, request.max_tokens);
    const int64_t tokens = c.total_tokens.value_or(0);
    total_tokens_ += tokens;
    return {std::move(c.text), tokens, elapsed_ms(), c.finish_reason.value_or("stop")};
  } catch (const ModelFailure& e) {
    return {"Error: " + std::string(e.what()), 0, elapsed_ms(), "error"};
  }
}

std::unique_ptr<StreamSession> LocalBackend::stream(Request request) {
  return std::make_unique<StreamSession>(*this, std::move(request));
}

StreamSession::~StreamSession() { close(); }

void StreamSession::close() {
  done_ = true;
  chunks_.reset();
  if (held_.owns()) {
    backend_.stream_owner_ = std::thread::id();
    held_.release();
  }
}

std::optional<std::string> StreamSession::next() {
  if (done_) return std::nullopt;
  try {
    if (!started_) {
      started_ = true;
      ++backend_.total_requests_;
      if (backend_.stream_owner_.load() == std::this_thread::get_id())
        throw ModelFailure(std::string(kOpenStreamOnThisThread));
      held_ = core::Baton::Hold(backend_.lock_);
      backend_.stream_owner_ = std::this_thread::get_id();
      chunks_ = backend_.model_->stream(build_messages(request_.prompt, request_.system, request_.context),
                                        request_.temperature, request_.max_tokens);
    }
    while (true) {
      std::optional<std::string> piece = chunks_->next();
      if (!piece) {
        close();
        return std::nullopt;
      }
      if (!piece->empty()) return piece;
    }
  } catch (const ModelFailure& e) {
    close();
    return "Error: " + std::string(e.what());
  }
}

// ---- the self-check ----

namespace {

constexpr std::string_view kSampleCode =
    "def authenticate_user(username, password):\n"
    "    \"\"\"Check a user's credentials against the stored hash.\"\"\"\n"
    "    user = db.find_user(username)\n"
    "    if user is None:\n"
    "        return False\n"
    "    return verify_hash(password, user.password_hash)\n";

Request request(std::string prompt, std::string context) {
  Request r;
  r.prompt = std::move(prompt);
  r.context = std::move(context);
  return r;
}

void title(SelfCheckHost& host, std::string_view text) {
  host.print(kRule);
  host.print(text);
  host.print(kRule);
}

}  // namespace

void self_check(SelfCheckHost& host) {
  host.print("Testing VESK built-in LLM...\n");
  LocalBackend& backend = host.backend();
  const std::string code(kSampleCode);

  title(host, "Test: RAG-style question answering");
  GenerationResult r = backend.generate(request("What does the authenticate_user function do?", code));
  host.print("\nAnswer: " + r.text);
  host.print("Tokens: " + std::to_string(r.tokens_used));
  host.print("Latency: " + fixed(r.latency_ms, 0) + "ms");

  title(host, "Test: Streaming");
  host.write("\nAnswer: ");
  auto session = backend.stream(request("Explain this function in one sentence.", code));
  while (auto piece = session->next()) host.write(*piece);
  session.reset();
  host.print("");

  title(host, "Test: No relevant context");
  r = backend.generate(
      request("What is the database migration strategy?", "def calculate_tax(amount): return amount * 0.08"));
  host.print("\nAnswer: " + r.text);

  host.print("\nStats: " + host.stats_text(backend.stats()));
}

core::CommandUsage command_usage(std::string_view url, std::string_view model_dir_text) {
  return {"vesk-onboard-llm-check",
          "VESK built-in LLM \u2014 self-check",
          "Load the built-in model and answer three sample requests, then show its counters",
          {"When the model file is not there yet, it is downloaded first (Qwen2.5-1.5B-Instruct, " +
               shortest(kModelSizeGb) + " GB, once):",
           "  from " + std::string(url), "  into " + std::string(model_dir_text)}};
}

std::string unreachable_model(std::string_view url, std::string_view model_dir_text, std::string_view reason) {
  std::string why(reason);
  for (char& ch : why)
    if (ch == '\n' || ch == '\r') ch = ' ';  // one line, whatever the failure's text
  return "could not download the model from " + std::string(url) + " into " + std::string(model_dir_text) + ": " +
         why;
}

}  // namespace vesk::onboard_llm
