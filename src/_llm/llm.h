// The language-model provider layer: what is sent to each provider (URL, headers, JSON body), how
// its replies and streams (server-sent events, newline-delimited JSON) are read, when an API key
// may leave the process, and the error texts. The HTTP exchange itself is the Transport that
// _llm/bind.cpp implements over httpx; the built-in local model is reached through LocalModel.
// GoogleTest drives both flows with fakes.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/turns.h"

namespace vesk::llm {

enum class Kind { kOpenAI, kGroq, kAnthropic, kOllama, kLocal };

// A caller's mistake in the configuration (unknown provider, a key that may not travel).
class ConfigError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A failed request: transport, HTTP status or a provider's error. The text names the provider and
// the status and never holds the key.
class ProviderError : public std::runtime_error {
 public:
  ProviderError(std::string provider, int status, const std::string& what)
      : std::runtime_error(what), provider_(std::move(provider)), status_(status) {}
  const std::string& provider() const { return provider_; }
  int status() const { return status_; }  // HTTP status; 0 when no response came

 private:
  std::string provider_;
  int status_;
};

struct Config {
  std::string provider;                 // the name as given ("openai", ...)
  Kind kind = Kind::kOpenAI;
  std::string model;                    // the configured model, else the provider's default
  std::string base_url;                 // without a trailing "/"
  std::optional<std::string> api_key;   // never printed, never in an error
  std::optional<double> temperature;    // sent only when configured
  std::optional<long long> max_tokens;  // sent only when configured (anthropic requires one)
  double timeout = 120;                 // seconds, every request
};

// Provider name -> kind; ConfigError for any other name.
Kind kind_of(std::string_view provider);
// The settings every provider is held to: a temperature from 0 to kMaxTemperature (the widest
// range a provider takes) and a token limit from 1 to kMaxTokensLimit. A value outside them, or
// of another kind, is refused when the configuration is made, in these words: stored, it would
// fail every answer.
constexpr double kMaxTemperature = 2;
constexpr long long kMaxTokensLimit = 1000000;
extern const char* const kTemperatureRule;
extern const char* const kMaxTokensRule;
// The environment variable a provider's key is read from when none is configured ("" for none).
const char* key_variable(Kind kind);
// The configuration with defaults filled in; ConfigError when a key would travel in the clear,
// or a temperature or token limit lies outside its rule.
Config make_config(std::string_view provider, std::optional<std::string> model, std::optional<std::string> api_key,
                   std::optional<std::string> base_url, std::optional<double> temperature,
                   std::optional<long long> max_tokens, double timeout);
// Where the key may go: https anywhere, http only to a loopback address.
bool key_may_travel(std::string_view url);
// The host of an absolute URL, lower-cased, without brackets ("" when there is none).
std::string url_host(std::string_view url);
// Whether requests must go straight to the configured host, whatever proxy the environment names:
// a key over plain http may reach the loopback host only, never a proxy on the way.
bool direct_only(const Config& cfg);
// Whether an HTTP client sends this as a header value rather than failing on it.
bool header_safe(std::string_view value);
// text with every occurrence of the key replaced by "***".
std::string redact(std::string text, const std::optional<std::string>& key);

// The context window the "local" provider opens its model with: room for the composer's largest
// prompt, a single pass over ten 500-word chunks (at up to 2 tokens a word for code and names),
// their labels and the system prompt, plus the reply (512 tokens), rounded up to a power of two.
constexpr long long kLocalContextTokens = 16384;
constexpr const char* kLocalModelName = "qwen2.5-1.5b-instruct (built-in)";

// ---- HTTP ------------------------------------------------------------------------------------

struct Request {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // JSON
  double timeout = 120;
};

struct Response {
  int status = 0;
  std::string body;
};

// The lines of a streamed response body, in order.
class LineReader {
 public:
  virtual ~LineReader() = default;
  virtual int status() const = 0;
  virtual bool next_line(std::string& line) = 0;  // false at the end of the body
  virtual std::string rest() = 0;                 // the unread body (for an error status)
};

// Thrown by a Transport when no response came (refused, timed out, broken).
class TransportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One POST; safe to call from several threads at once.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual Response post(const Request& req) = 0;
  virtual std::unique_ptr<LineReader> post_streamed(const Request& req) = 0;
};

Request build_request(const Config& cfg, std::string_view prompt, std::string_view system, bool stream);
// The reply text of a whole response; ProviderError for an error status or an unreadable reply.
std::string read_reply(const Config& cfg, const Response& resp);

// Pieces of a streamed reply, parsed from server-sent events or newline-delimited JSON.
class PieceStream {
 public:
  PieceStream(const Config& cfg, std::unique_ptr<LineReader> lines);
  bool next(std::string& piece);  // false at the end; ProviderError for an error event

 private:
  bool pull(std::string& piece);
  bool take_event(const std::string& data, std::string& piece);  // true: a piece
  bool ndjson_line(const std::string& line, std::string& piece);

  Config cfg_;
  std::unique_ptr<LineReader> lines_;
  std::string data_;  // the pending event's data lines
  bool done_ = false;
};

// A remote provider: immutable after construction, so generate may run on several threads.
class Client {
 public:
  Client(Config cfg, std::shared_ptr<Transport> transport);
  std::string generate(std::string_view prompt, std::string_view system) const;
  std::unique_ptr<PieceStream> stream(std::string_view prompt, std::string_view system) const;
  const Config& config() const { return cfg_; }

 private:
  ProviderError failure(int status, const std::string& detail) const;

  Config cfg_;
  std::shared_ptr<Transport> transport_;
};

// ---- the built-in local model -----------------------------------------------------------------

struct LocalReply {
  std::string text;
  std::optional<std::string> finish_reason;  // "error" marks a failure reported as text
};

class LocalPieces {
 public:
  virtual ~LocalPieces() = default;
  virtual bool next(std::string& piece) = 0;
};

// The local backend object: one completion at a time (LocalClient serialises).
class LocalModel {
 public:
  virtual ~LocalModel() = default;
  virtual LocalReply generate(const std::string& prompt, const std::string& system) = 0;
  virtual std::unique_ptr<LocalPieces> stream(const std::string& prompt, const std::string& system) = 0;
};

class LocalStream;

// Serialises the model's completions and turns its "Error: " replies into ProviderError.
class LocalClient : public std::enable_shared_from_this<LocalClient> {
 public:
  explicit LocalClient(std::shared_ptr<LocalModel> model) : model_(std::move(model)) {}
  std::string generate(const std::string& prompt, const std::string& system);
  // Holds the model until the stream ends or is dropped.
  std::unique_ptr<LocalStream> stream(const std::string& prompt, const std::string& system);

 private:
  friend class LocalStream;
  void check_not_streaming() const;

  std::shared_ptr<LocalModel> model_;
  core::Baton turn_;                             // one completion at a time (a stream's, on any threads)
  std::atomic<std::thread::id> stream_owner_{};  // the thread whose open stream holds turn_
};

class LocalStream {
 public:
  LocalStream(std::shared_ptr<LocalClient> owner, core::Baton::Hold lock, std::unique_ptr<LocalPieces> src)
      : owner_(std::move(owner)), lock_(std::move(lock)), src_(std::move(src)) {}
  ~LocalStream();
  bool next(std::string& piece);

 private:
  void finish();

  std::shared_ptr<LocalClient> owner_;
  core::Baton::Hold lock_;  // given back by whichever thread ends the stream
  std::unique_ptr<LocalPieces> src_;
  std::optional<std::string> held_;  // an "Error: " piece kept until we know whether it is the last
  bool done_ = false;
};

}  // namespace vesk::llm
