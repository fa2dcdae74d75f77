// The built-in local model: its constants, where its file lives, the one-time download (hub client
// or plain HTTP into a unique temporary file, byte count checked, renamed into place), the console
// banner and progress line, and `LocalBackend`, which answers chat requests on a loaded model one
// request at a time. Called by the `onboard_llm` binding (src/onboard_llm/bind.cpp), which
// implements the interfaces below over urllib, the optional hub client and llama.cpp's binding.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/command.h"
#include "core/turns.h"

namespace vesk::onboard_llm {

// ---- the model and its file ----

inline constexpr std::string_view kModelRepo = "Qwen/Qwen2.5-1.5B-Instruct-GGUF";
inline constexpr std::string_view kModelFile = "qwen2.5-1.5b-instruct-q4_k_m.gguf";
inline constexpr double kModelSizeGb = 1.12;  // advertised download size; only printed
inline constexpr std::string_view kHubBase = "https://huggingface.co/";
inline constexpr std::string_view kUserAgent = "VESK-Retrieval/0.2.2";
inline constexpr double kTimeoutSeconds = 60.0;  // connect, and each read of the body
inline constexpr int64_t kSizeFloor = 100'000'000;  // bytes a real model file must exceed
inline constexpr size_t kReadSize = 1'048'576;      // bytes per read of the body
inline constexpr int kBarCells = 50;
inline constexpr std::string_view kRule = "============================================================";

// hub base + repo + "/resolve/main/" + file, by plain concatenation.
std::string download_url(std::string_view hub_base);

// Only https is fetched, and plain http from a loopback host (a test server); nullopt when the
// address may be fetched, else why not.
std::optional<std::string> refused_address(std::string_view url);
bool is_loopback_host(std::string_view host);

// The model file's name with its last ".gguf" dropped: the stem of the temporary files.
std::string temp_stem(std::string_view model_file);
// A partial download's name: the stem, a dot, six letters or digits (mkstemps), ".tmp"; or one of
// the fixed names that downloads writing a single temporary file used: the stem or the model
// file's whole name, then ".tmp".
bool is_partial_name(std::string_view name, std::string_view model_file);

// The progress line after `done` of `total` (> 0) bytes, carriage return first, no line break.
std::string progress_line(int64_t done, int64_t total);

// What the console shows before a download (five lines).
std::vector<std::string> banner_lines(std::string_view model_dir_text);

// The text of the runtime error that ends a failed download.
std::string failure_message(std::string_view cause, std::string_view url, std::string_view model_path);

// A path on disk: the file system's bytes (for opening) and the text callers see.
struct Path {
  std::string fs;    // os.fsencode form
  std::string text;  // UTF-8 with lone surrogates passed through
};

// True when something is at fs_path and its size exceeds kSizeFloor.
bool model_file_present(const std::string& fs_path);
// Removes the partial downloads of the model in `dir` that no running download holds (each holds
// a lock on its own file while it writes, and a killed one leaves its file unlocked); returns how
// many went. A file that cannot be removed stays for the next time.
int remove_stale_partials(const Path& dir, std::string_view model_file);

class Console;
// Removes whatever is at the model path (no size floor) and says so; nothing there is not an error.
void delete_model(const Path& model_path, Console& console);

// ---- what a download reaches through the binding ----

// Where the console output goes (standard output as Python sees it).
class Console {
 public:
  virtual ~Console() = default;
  virtual void print(std::string_view line) = 0;  // the line and a line break
  virtual void write(std::string_view text) = 0;  // no line break, flushed at once
};

// One HTTP GET; every failure is an exception.
class Response {
 public:
  virtual ~Response() = default;
  // The header "Content-Length" as the whole number its text reads as (a sign allowed), nullopt
  // when it was not sent; throws when the text is no whole number.
  virtual std::optional<int64_t> content_length() = 0;
  virtual std::string read(size_t max_bytes) = 0;           // empty at the end of the body
  virtual void close() = 0;
};
class Http {
 public:
  virtual ~Http() = default;
  virtual std::unique_ptr<Response> get(const std::string& url, std::string_view user_agent,
                                        double timeout_seconds) = 0;
};

// The optional model hub client. download throws HubUnavailable when the client (or a library it
// needs) cannot be loaded; any other exception is a failed download.
class HubUnavailable : public std::exception {
 public:
  const char* what() const noexcept override { return "model hub client unavailable"; }
};
class Hub {
 public:
  virtual ~Hub() = default;
  virtual void load() = 0;  // throws HubUnavailable when not installed
  // The local path (text) of the complete file in local_dir.
  virtual std::string download(std::string_view repo, std::string_view file, const std::string& local_dir_text) = 0;
};

// Bytes received and bytes announced (0 when none); exceptions end the download.
using Progress = std::function<void(int64_t done, int64_t total)>;

// The core's own reasons for a failed download (the cause of DownloadFailed).
struct IncompleteBody : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct RefusedAddress : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct BadLength : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct FileError : std::runtime_error {
  FileError(int err, std::string message, std::string path_text)
      : std::runtime_error(std::move(message)), err(err), path_text(std::move(path_text)) {}
  int err;                // errno
  std::string path_text;  // the file the failure is about
};

// Thrown (with the failure as its nested exception) after a failed download was cleaned up.
class DownloadFailed : public std::runtime_error, public std::nested_exception {
 public:
  DownloadFailed(std::string url, std::string model_path)
      : std::runtime_error("download failed"), url(std::move(url)), model_path(std::move(model_path)) {}
  std::string url, model_path;
};

struct DownloadPlan {
  Path model_dir;
  Path model_path;
  std::string url;  // the plain download's address
  double timeout_seconds = kTimeoutSeconds;
};

// The model file's text path, downloading it first when model_file_present says no. Nothing before
// the banner is guarded; every failure after it removes the temporary file and becomes
// DownloadFailed.
std::string ensure_model(const DownloadPlan& plan, Console& console, Http& http, Hub& hub,
                         const Progress& progress);

// The plain way alone (the hub client could not be loaded): the model file's text path.
std::string plain_download(const DownloadPlan& plan, Console& console, Http& http, const Progress& progress);

// ---- the backend ----

inline constexpr std::string_view kDefaultSystem =
    "You are a helpful assistant. Answer questions based on the provided context. If the context "
    "doesn't contain enough information to answer, say so clearly. Be concise.";
inline constexpr std::string_view kContextLead = "Context (retrieved from user's files):\n\n";
inline constexpr std::string_view kResultModel = "qwen2.5-1.5b-instruct (built-in)";
inline constexpr std::string_view kStatsModel = "qwen2.5-1.5b-instruct-q4_k_m";
inline constexpr std::string_view kBackendName = "local";
inline constexpr int64_t kDefaultContext = 4096;
inline constexpr double kDefaultTemperature = 0.3;
inline constexpr int64_t kDefaultMaxTokens = 512;
inline constexpr std::string_view kOpenStreamOnThisThread =
    "a streamed answer of this backend is still open on this thread; finish or close it first";

// Half the logical processors, remainder dropped, at least 2.
int threads_for(unsigned logical_processors);
int default_threads();

struct Message {
  std::string role;     // "system" or "user"
  std::string content;
};
// The caller's system prompt (default when absent or empty), the context when given and not empty,
// then the prompt.
std::vector<Message> build_messages(std::string_view prompt, const std::optional<std::string>& system,
                                    const std::optional<std::string>& context);

// A failure of the model or of reading what it returned; the text is the failure's message.
struct ModelFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Completion {
  std::string text;                          // first choice's message content
  std::optional<int64_t> total_tokens;       // usage, when reported
  std::optional<std::string> finish_reason;  // when the choice carries one
};

// The pieces of one streamed completion: nullopt at the end, "" for a chunk with no content.
class ChunkStream {
 public:
  virtual ~ChunkStream() = default;
  virtual std::optional<std::string> next() = 0;  // throws ModelFailure
};

// A loaded model; one completion at a time (the backend's lock sees to that).
class ChatModel {
 public:
  virtual ~ChatModel() = default;
  virtual Completion complete(const std::vector<Message>& messages, double temperature, int64_t max_tokens) = 0;
  virtual std::unique_ptr<ChunkStream> stream(const std::vector<Message>& messages, double temperature,
                                              int64_t max_tokens) = 0;
};

struct Request {
  std::string prompt;
  std::optional<std::string> system;
  std::optional<std::string> context;
  double temperature = kDefaultTemperature;
  int64_t max_tokens = kDefaultMaxTokens;
};

struct GenerationResult {
  std::string text;
  int64_t tokens_used = 0;
  double latency_ms = 0.0;
  std::string finish_reason;  // the model's, "stop" when it gave none, "error" on failure
};

struct BackendStats {
  int64_t total_tokens = 0;
  int64_t total_requests = 0;
};

class StreamSession;

// What construction needs from the binding, in the order it is used.
class BackendHost {
 public:
  virtual ~BackendHost() = default;
  virtual void load_binding() = 0;            // throws when llama.cpp's binding cannot load
  virtual Path ensure_model() = 0;            // the built-in model's path
  virtual bool exists(const std::string& path_text) = 0;
  // path_text is UTF-8 (llama.cpp's binding encodes the name it is given as UTF-8).
  virtual std::unique_ptr<ChatModel> load(const std::string& path_text, int64_t n_ctx, int n_threads) = 0;
  virtual void print(std::string_view line) = 0;
};

// Thrown when the given model path names nothing.
struct ModelNotFound : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The model behind one lock: its single context cannot run two completions, so every generate and
// every started stream holds lock_ for its whole length (a stream until it ends or is dropped). The counters are atomic so that reading
// them never waits for a request (not even one the reading thread has left open).
class LocalBackend {
 public:
  static std::unique_ptr<LocalBackend> open(BackendHost& host, std::optional<Path> model_path,
                                            int64_t n_ctx, std::optional<int64_t> n_threads);
  explicit LocalBackend(std::unique_ptr<ChatModel> model) : model_(std::move(model)) {}

  GenerationResult generate(const Request& request);  // never throws ModelFailure
  std::unique_ptr<StreamSession> stream(Request request);  // lazy: nothing runs until next()
  BackendStats stats() const { return {total_tokens_.load(), total_requests_.load()}; }
  void set_total_tokens(int64_t v) { total_tokens_ = v; }
  void set_total_requests(int64_t v) { total_requests_ = v; }

 private:
  friend class StreamSession;
  core::Baton lock_;  // one request at a time, a stream's on any threads; guards model_
  // The thread whose open stream holds lock_: a request from that same thread would wait for
  // itself for ever, so it is answered with an error instead.
  std::atomic<std::thread::id> stream_owner_{};
  std::unique_ptr<ChatModel> model_;
  std::atomic<int64_t> total_tokens_{0};
  std::atomic<int64_t> total_requests_{0};
};

// One streamed request. The first next() counts it and takes the backend's lock, kept until the
// pieces end, a failure ends them, or the session is destroyed (the caller gave up).
class StreamSession {
 public:
  StreamSession(LocalBackend& backend, Request request) : backend_(backend), request_(std::move(request)) {}
  ~StreamSession();
  std::optional<std::string> next();  // nullopt when the sequence is over
  void close();                       // stops asking the model and releases the backend

 private:
  LocalBackend& backend_;
  Request request_;
  core::Baton::Hold held_;  // given back by whichever thread ends the stream
  std::unique_ptr<ChunkStream> chunks_;
  bool started_ = false, done_ = false;
};

// The self-check run as a program: sample requests through a backend on the built-in model.
class SelfCheckHost {
 public:
  virtual ~SelfCheckHost() = default;
  virtual void print(std::string_view line) = 0;
  virtual void write(std::string_view text) = 0;  // flushed, no line break
  virtual LocalBackend& backend() = 0;            // ensures the model, then loads it
  virtual std::string stats_text(const BackendStats& stats) = 0;
};
void self_check(SelfCheckHost& host);

// What the vesk-onboard-llm-check command's -h/--help says: the self-check, and the model file it
// downloads first when it is not there yet, from `url` into the folder `model_dir_text`.
core::CommandUsage command_usage(std::string_view url, std::string_view model_dir_text);
// The command's one line when the self-check cannot get the model file; `reason` is the failure's
// own text (its line breaks become blanks).
std::string unreachable_model(std::string_view url, std::string_view model_dir_text, std::string_view reason);

}  // namespace vesk::onboard_llm
