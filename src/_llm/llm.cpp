// Provider requests and replies, stream parsing, the key rule and the local model's guard. Called
// by _llm/bind.cpp and by GoogleTest.
//
// Wire formats (JSON bodies, POST):
//   openai, groq  {base}/chat/completions   {"model", "messages": [system?, user], "temperature"?,
//                 "max_tokens"?, "stream"}; reply choices[0].message.content; stream: SSE "data: {json}"
//                 with choices[0].delta.content, ended by "data: [DONE]"; key as "Authorization: Bearer".
//   anthropic     {base}/v1/messages         {"model", "max_tokens", "system"?, "messages": [user],
//                 "temperature"?, "stream"}; reply: the "text" blocks of content; stream: SSE events
//                 content_block_delta (delta.text), message_stop, error; key as "x-api-key".
//   ollama        {base}/api/chat             {"model", "messages", "stream", "options": {"temperature",
//                 "num_predict"}}; reply message.content; stream: one JSON object per line, "done" last.
#include "src/_llm/llm.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

namespace vesk::llm {

using json = nlohmann::json;

namespace {

// The endpoint root and model name a provider falls back to when the configuration leaves either
// unset or empty.
struct Defaults {
  const char* base_url;
  const char* model;
};

// Every Kind has a case; the local model has no endpoint, so its base_url stays empty. The
// trailing return covers only a value outside the enumeration.
Defaults defaults_of(Kind k) {
  switch (k) {
    case Kind::kOpenAI: return {"https://api.openai.com/v1", "gpt-4o-mini"};
    case Kind::kGroq: return {"https://api.groq.com/openai/v1", "llama-3.1-8b-instant"};
    case Kind::kAnthropic: return {"https://api.anthropic.com", "claude-3-5-haiku-latest"};
    case Kind::kOllama: return {"http://localhost:11434", "llama3.2"};
    case Kind::kLocal: return {"", kLocalModelName};
  }
  return {"", ""};
}

// anthropic refuses a request without a reply budget.
constexpr long long kAnthropicMaxTokens = 4096;

// Lowers bytes through unsigned char so bytes above 127 never reach tolower as negative values;
// non-ASCII bytes pass through unchanged.
std::string lower_ascii(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string scheme_of(std::string_view url) {
  size_t colon = url.find("://");
  return colon == std::string_view::npos ? std::string() : lower_ascii(std::string(url.substr(0, colon)));
}

bool is_loopback(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  // 127.0.0.0/8 written as a dotted quad
  if (host.rfind("127.", 0) != 0) return false;
  int parts = 0;
  size_t i = 0;
  // The loop runs while i <= size so the last part, which has no dot after it, is still checked;
  // after it, i becomes size + 1 and the loop ends.
  while (i <= host.size()) {
    size_t dot = host.find('.', i);
    if (dot == std::string::npos) dot = host.size();
    std::string part = host.substr(i, dot - i);
    if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), ::isdigit) || std::stoi(part) > 255)
      return false;
    ++parts;
    i = dot + 1;
  }
  return parts == 4;
}

// Only these three send a key; the others never put it on the wire.
bool sends_key(Kind k) { return k == Kind::kOpenAI || k == Kind::kGroq || k == Kind::kAnthropic; }

// Compact output with non-ASCII text kept as UTF-8. Invalid UTF-8 in a prompt is replaced instead
// of throwing, so a bad byte never aborts a request.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// A provider's own error message in an error body, else the body's start. The key goes before
// the cut, which could otherwise leave a piece of it that no later redaction recognises.
std::string error_detail(const std::string& raw, const std::optional<std::string>& key) {
  // Example: a 300-byte body with the key at bytes 190 to 230. Cutting first would keep a fragment
  // of the key that redact can no longer match. Redacting first turns the key into "***" before
  // the cut at 200.
  const std::string body = redact(raw, key);
  json j = json::parse(body, nullptr, false);
  // Accepts both "error": "text" and "error": {"message": "text"}. Any other shape falls through
  // to the raw head of the body.
  if (!j.is_discarded() && j.is_object() && j.contains("error")) {
    const json& e = j["error"];
    if (e.is_string()) return e.get<std::string>();
    if (e.is_object() && e.contains("message") && e["message"].is_string()) return e["message"].get<std::string>();
  }
  std::string head = body.substr(0, 200);
  return head.empty() ? "no detail" : head;
}

// Walks nested objects by key. A missing key, a non-object on the way or a non-string at the end
// all give an empty string, never a throw.
std::string text_at(const json& j, std::initializer_list<const char*> path) {
  const json* cur = &j;
  for (const char* key : path) {
    if (!cur->is_object() || !cur->contains(key)) return {};
    cur = &(*cur)[key];
  }
  return cur->is_string() ? cur->get<std::string>() : std::string();
}

}  // namespace

// The match is exact and case-sensitive, so "OpenAI" is refused as unknown.
Kind kind_of(std::string_view p) {
  if (p == "openai") return Kind::kOpenAI;
  if (p == "groq") return Kind::kGroq;
  if (p == "anthropic") return Kind::kAnthropic;
  if (p == "ollama") return Kind::kOllama;
  if (p == "local") return Kind::kLocal;
  throw ConfigError("Unknown LLM provider: '" + std::string(p) + "' (expected one of: local, ollama, openai, "
                    "anthropic, groq)");
}

// An empty name means the provider reads no key from the environment; bind.cpp checks the first
// character before it looks one up.
const char* key_variable(Kind k) {
  switch (k) {
    case Kind::kOpenAI: return "OPENAI_API_KEY";
    case Kind::kGroq: return "GROQ_API_KEY";
    case Kind::kAnthropic: return "ANTHROPIC_API_KEY";
    default: return "";
  }
}

// Drops the path, query and fragment, then any user info up to the last '@', then the port.
// "user@[::1]:8080/v1" after the scheme gives "::1"; "Host:443" gives "host". Without "://" the
// host is empty.
std::string url_host(std::string_view url) {
  size_t start = url.find("://");
  if (start == std::string_view::npos) return {};
  std::string_view rest = url.substr(start + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  size_t at = rest.rfind('@');
  if (at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (!rest.empty() && rest.front() == '[') {
    size_t close = rest.find(']');
    return lower_ascii(std::string(rest.substr(1, close == std::string_view::npos ? rest.npos : close - 1)));
  }
  return lower_ascii(std::string(rest.substr(0, rest.find(':'))));
}

// https always qualifies. Plain http qualifies only for a loopback host. Any other scheme, or
// none, never does.
bool key_may_travel(std::string_view url) {
  std::string scheme = scheme_of(url);
  if (scheme == "https") return true;
  return scheme == "http" && is_loopback(url_host(url));
}

// True only when a key would go out over plain http, which make_config allows only to loopback.
// bind.cpp then builds the client without the environment's proxy settings.
bool direct_only(const Config& cfg) {
  return sends_key(cfg.kind) && cfg.api_key.has_value() && scheme_of(cfg.base_url) == "http";
}

// A header value as HTTP clients accept it: visible ASCII, blanks only inside. Anything else
// makes the client fail with the value, key and all, in its message.
bool header_safe(std::string_view v) {
  // Bytes 0x21 to 0x7e plus inner spaces and tabs. Any byte of 0x80 or above, as in a UTF-8
  // letter, fails the range test whether char is signed or not.
  if (v.empty() || v.front() == ' ' || v.front() == '\t' || v.back() == ' ' || v.back() == '\t') return false;
  return std::all_of(v.begin(), v.end(), [](char c) { return (c >= 0x21 && c <= 0x7e) || c == ' ' || c == '\t'; });
}

// An absent or empty key leaves the text unchanged. Each search resumes three characters past the
// inserted "***", so the replacement text is never searched again.
std::string redact(std::string text, const std::optional<std::string>& key) {
  if (!key || key->empty()) return text;
  for (size_t at = text.find(*key); at != std::string::npos; at = text.find(*key, at + 3)) text.replace(at, key->size(), "***");
  return text;
}

const char* const kTemperatureRule = "temperature must be a number from 0 to 2";
const char* const kMaxTokensRule = "max_tokens must be a whole number from 1 to 1000000";

// The checks run in order: provider, defaults, numeric ranges, timeout, URL scheme, then the key.
// The first failing one is the ConfigError the caller sees.
Config make_config(std::string_view provider, std::optional<std::string> model, std::optional<std::string> api_key,
                   std::optional<std::string> base_url, std::optional<double> temperature,
                   std::optional<long long> max_tokens, double timeout) {
  Config c;
  c.provider = std::string(provider);
  c.kind = kind_of(provider);
  Defaults d = defaults_of(c.kind);
  // An empty string counts as unset, so model="" selects the provider's default model.
  c.model = model && !model->empty() ? *model : d.model;
  c.base_url = base_url && !base_url->empty() ? *base_url : d.base_url;
  while (!c.base_url.empty() && c.base_url.back() == '/') c.base_url.pop_back();
  // An empty key counts as no key, so none of the key checks below apply to it.
  if (api_key && !api_key->empty()) c.api_key = std::move(api_key);
  // NaN fails both comparisons
  if (temperature && !(*temperature >= 0 && *temperature <= kMaxTemperature)) throw ConfigError(kTemperatureRule);
  // Bounds are inclusive: 1 and kMaxTokensLimit both pass, 0 fails.
  if (max_tokens && !(*max_tokens >= 1 && *max_tokens <= kMaxTokensLimit)) throw ConfigError(kMaxTokensRule);
  c.temperature = temperature;
  c.max_tokens = max_tokens;
  // Written as !(timeout > 0) so that NaN is refused along with zero and negative values.
  if (!(timeout > 0)) throw ConfigError("timeout must be a positive number of seconds");
  c.timeout = timeout;
  // Local and ollama skip the scheme check; ollama never sends a key, so a base_url without a
  // scheme fails only later, at the request.
  if (c.kind != Kind::kLocal && c.kind != Kind::kOllama) {
    std::string scheme = scheme_of(c.base_url);
    if (scheme != "http" && scheme != "https")
      throw ConfigError(c.provider + ": base_url must be an http or https URL");
  }
  // Only the three key-sending kinds are checked. A key passed to ollama is kept but never reaches
  // a header.
  if (c.api_key && sends_key(c.kind) && !header_safe(*c.api_key))
    throw ConfigError(c.provider + ": the API key holds a line break, a control character, a letter outside "
                      "ASCII or a blank at either end, which no HTTP header can carry; check how it was copied");
  if (c.api_key && sends_key(c.kind) && !key_may_travel(c.base_url))
    throw ConfigError(c.provider + ": refusing to send the API key over plain http to " + url_host(c.base_url) +
                      "; use https (plain http is allowed only to a loopback address)");
  return c;
}

// ---- requests and replies ----------------------------------------------------------------------

Request build_request(const Config& cfg, std::string_view prompt, std::string_view system, bool stream) {
  // Builds the JSON body and headers for one chat call: the system prompt goes into messages for
  // the chat-style APIs and into a top-level field for anthropic.
  Request r;
  r.timeout = cfg.timeout;
  r.headers.emplace_back("content-type", "application/json");
  json body;
  body["model"] = cfg.model;
  json messages = json::array();
  switch (cfg.kind) {
    case Kind::kOpenAI:
    case Kind::kGroq:
    case Kind::kOllama:
      if (!system.empty()) messages.push_back({{"role", "system"}, {"content", std::string(system)}});
      messages.push_back({{"role", "user"}, {"content", std::string(prompt)}});
      body["messages"] = messages;
      body["stream"] = stream;
      if (cfg.kind == Kind::kOllama) {
        json options = json::object();
        if (cfg.temperature) options["temperature"] = *cfg.temperature;
        if (cfg.max_tokens) options["num_predict"] = *cfg.max_tokens;
        // An empty options object is left out, so the server's own defaults apply.
        if (!options.empty()) body["options"] = options;
        r.url = cfg.base_url + "/api/chat";
      } else {
        if (cfg.temperature) body["temperature"] = *cfg.temperature;
        if (cfg.max_tokens) body["max_tokens"] = *cfg.max_tokens;
        r.url = cfg.base_url + "/chat/completions";
        if (cfg.api_key) r.headers.emplace_back("authorization", "Bearer " + *cfg.api_key);
      }
      break;
    case Kind::kAnthropic:
      // Anthropic always gets a max_tokens: the configured one, else 4096.
      body["max_tokens"] = cfg.max_tokens ? *cfg.max_tokens : kAnthropicMaxTokens;
      if (!system.empty()) body["system"] = std::string(system);
      messages.push_back({{"role", "user"}, {"content", std::string(prompt)}});
      body["messages"] = messages;
      if (cfg.temperature) body["temperature"] = *cfg.temperature;
      body["stream"] = stream;
      r.url = cfg.base_url + "/v1/messages";
      r.headers.emplace_back("anthropic-version", "2023-06-01");
      if (cfg.api_key) r.headers.emplace_back("x-api-key", *cfg.api_key);
      break;
    case Kind::kLocal:
      // A local configuration reaching here is a caller error; Client is built only for remote
      // kinds.
      throw ConfigError("the local provider makes no HTTP requests");
  }
  // Checked again here: a key never leaves for a URL that does not allow it, whatever built it.
  if (cfg.api_key && !key_may_travel(r.url))
    throw ConfigError(cfg.provider + ": refusing to send the API key over plain http to " + url_host(r.url));
  // Serialised after the key check, so a refused request never has a body built.
  r.body = dump(body);
  return r;
}

// Turns one complete reply into its text, or throws ProviderError carrying the HTTP status with
// the key redacted.
std::string read_reply(const Config& cfg, const Response& resp) {
  auto fail = [&](const std::string& detail) {
    return ProviderError(cfg.provider, resp.status,
                         redact(cfg.provider + " request failed: HTTP " + std::to_string(resp.status) + ": " + detail,
                                cfg.api_key));
  };
  if (resp.status < 200 || resp.status >= 300) throw fail(error_detail(resp.body, cfg.api_key));
  json j = json::parse(resp.body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) throw fail("the reply is not JSON");
  // A 2xx reply can still carry an "error" field; it is reported as a failure with the 2xx status.
  if (j.contains("error")) throw fail(error_detail(resp.body, cfg.api_key));
  switch (cfg.kind) {
    case Kind::kOpenAI:
    case Kind::kGroq:
      if (j.contains("choices") && j["choices"].is_array() && !j["choices"].empty()) {
        const json& msg = j["choices"][0].value("message", json::object());
        // A null content is accepted and gives an empty reply; any other non-string falls through
        // to "holds no message".
        if (msg.is_object() && msg.contains("content") && (msg["content"].is_string() || msg["content"].is_null()))
          return msg["content"].is_null() ? std::string() : msg["content"].get<std::string>();
      }
      break;
    case Kind::kAnthropic:
      if (j.contains("content") && j["content"].is_array()) {
        std::string text;
        for (const json& block : j["content"])
          if (block.is_object() && block.value("type", "") == "text") text += text_at(block, {"text"});
        return text;
      }
      break;
    case Kind::kOllama:
      // A message object without a string content gives an empty reply via text_at.
      if (j.contains("message") && j["message"].is_object()) return text_at(j, {"message", "content"});
      break;
    case Kind::kLocal:
      break;
  }
  throw fail("the reply holds no message");
}

// ---- streams -----------------------------------------------------------------------------------

PieceStream::PieceStream(const Config& cfg, std::unique_ptr<LineReader> lines) : cfg_(cfg), lines_(std::move(lines)) {
  // A non-2xx status reads the whole error body and drops the reader before throwing, so the
  // connection is released and the constructor never hands back a stream.
  int status = lines_->status();
  if (status < 200 || status >= 300) {
    std::string body = lines_->rest();
    lines_.reset();
    throw ProviderError(cfg_.provider, status,
                        redact(cfg_.provider + " request failed: HTTP " + std::to_string(status) + ": " +
                                   error_detail(body, cfg_.api_key),
                               cfg_.api_key));
  }
}

// One ollama line. Returns false for a line with no text, such as the final "done" line, so pull
// keeps reading; done_ ends the loop.
bool PieceStream::ndjson_line(const std::string& line, std::string& piece) {
  json j = json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object())
    throw ProviderError(cfg_.provider, 200, cfg_.provider + " stream failed: HTTP 200: a line is not JSON");
  if (j.contains("error"))
    throw ProviderError(cfg_.provider, 200,
                        redact(cfg_.provider + " stream failed: HTTP 200: " + error_detail(line, cfg_.api_key),
                               cfg_.api_key));
  piece = text_at(j, {"message", "content"});
  if (j.value("done", false)) done_ = true;
  return !piece.empty();
}

// One complete SSE event's joined data lines. False means the event carried no text, and pull
// moves on.
bool PieceStream::take_event(const std::string& data, std::string& piece) {
  if (data == "[DONE]") {
    done_ = true;
    return false;
  }
  json j = json::parse(data, nullptr, false);
  if (j.is_discarded() || !j.is_object())
    throw ProviderError(cfg_.provider, 200, cfg_.provider + " stream failed: HTTP 200: an event is not JSON");
  if (j.contains("error"))
    throw ProviderError(cfg_.provider, 200,
                        redact(cfg_.provider + " stream failed: HTTP 200: " + error_detail(data, cfg_.api_key),
                               cfg_.api_key));
  if (cfg_.kind == Kind::kAnthropic) {
    std::string type = j.value("type", "");
    if (type == "message_stop") done_ = true;
    // message_stop sets done_ before returning; other event types, such as message_start, are
    // skipped.
    if (type != "content_block_delta") return false;
    piece = text_at(j, {"delta", "text"});
  } else {
    // A chunk without choices, or with an empty array, carries no text and is skipped.
    if (!j.contains("choices") || !j["choices"].is_array() || j["choices"].empty()) return false;
    piece = text_at(j["choices"][0], {"delta", "content"});
  }
  return !piece.empty();
}

// A failure ends the stream: later calls give nothing, and the connection goes at once.
bool PieceStream::next(std::string& piece) {
  // Once done_ is set, by the end of the reply or by a failure, every later call returns false
  // without touching the reader.
  if (done_) return false;
  try {
    if (pull(piece)) return true;
  } catch (...) {
    done_ = true;
    lines_.reset();
    throw;
  }
  done_ = true;
  lines_.reset();  // the connection goes back as soon as the reply ends
  return false;
}

// Reads lines until one yields a non-empty piece or the reply ends. data_ keeps the lines of an
// event across calls, until a blank line closes it.
bool PieceStream::pull(std::string& piece) {
  std::string line;
  while (!done_) {
    bool more;
    try {
      more = lines_->next_line(line);
    } catch (const TransportError& e) {
      // A failure mid-stream becomes a ProviderError with status 0, the same status as a request
      // that never got a response.
      throw ProviderError(cfg_.provider, 0, redact(cfg_.provider + " stream failed: " + e.what(), cfg_.api_key));
    }
    if (!more) {
      done_ = true;
      // A last event without its closing blank line still counts.
      if (!data_.empty() && cfg_.kind != Kind::kOllama) {
        std::string data = std::move(data_);
        data_.clear();
        return take_event(data, piece);
      }
      break;
    }
    // Strips the carriage return of CRLF line endings so "data:" lines and blank separators match.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (cfg_.kind == Kind::kOllama) {
      if (line.empty()) continue;
      if (ndjson_line(line, piece)) return true;
      continue;
    }
    if (line.empty()) {  // the end of an event
      if (data_.empty()) continue;
      std::string data = std::move(data_);
      data_.clear();
      if (take_event(data, piece)) return true;
      continue;
    }
    if (line.rfind("data:", 0) == 0) {
      std::string_view value(line);
      value.remove_prefix(5);
      // One optional space after "data:" is removed; "data:  x" keeps " x".
      if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      // Several data lines in one event join with a newline, as SSE requires, before take_event
      // parses them as one JSON text.
      if (!data_.empty()) data_ += '\n';
      data_ += value;
    }
    // "event:", "id:", "retry:" and comments carry nothing the pieces need.
  }
  return false;
}

// ---- client ------------------------------------------------------------------------------------

Client::Client(Config cfg, std::shared_ptr<Transport> transport) : cfg_(std::move(cfg)), transport_(std::move(transport)) {}

// Every message passes through redact, so a key that appears in the transport's text is masked
// too.
ProviderError Client::failure(int status, const std::string& detail) const {
  return ProviderError(cfg_.provider, status, redact(cfg_.provider + " request failed: " + detail, cfg_.api_key));
}

// A transport failure gives status 0 and "no response"; an HTTP error reply is judged by
// read_reply instead.
std::string Client::generate(std::string_view prompt, std::string_view system) const {
  Request req = build_request(cfg_, prompt, system, false);
  Response resp;
  try {
    resp = transport_->post(req);
  } catch (const TransportError& e) {
    throw failure(0, std::string("no response: ") + e.what());
  }
  return read_reply(cfg_, resp);
}

// Status checking happens in PieceStream's constructor, so an HTTP error is thrown from here,
// before any stream is returned.
std::unique_ptr<PieceStream> Client::stream(std::string_view prompt, std::string_view system) const {
  Request req = build_request(cfg_, prompt, system, true);
  std::unique_ptr<LineReader> lines;
  try {
    lines = transport_->post_streamed(req);
  } catch (const TransportError& e) {
    throw failure(0, std::string("no response: ") + e.what());
  }
  return std::make_unique<PieceStream>(cfg_, std::move(lines));
}

// ---- local -------------------------------------------------------------------------------------

namespace {

// The local backend's marker for a failure reported as reply text.
constexpr std::string_view kErrorPrefix = "Error: ";

bool starts_error(const std::string& s) { return s.rfind(kErrorPrefix, 0) == 0; }

// Drops the prefix: "Error: out of memory" becomes "local model failed: out of memory". Text
// shorter than the prefix is cut to nothing by the min.
ProviderError local_failure(const std::string& text) {
  return ProviderError("local", 0, "local model failed: " + text.substr(std::min(text.size(), kErrorPrefix.size())));
}

}  // namespace

// A thread that left its own stream open would wait for itself forever.
void LocalClient::check_not_streaming() const {
  // stream_owner_ names the thread whose LocalStream still holds the baton; that thread's own
  // generate or stream would wait on turn_ forever.
  if (stream_owner_.load() == std::this_thread::get_id())
    throw ProviderError("local", 0, "local model is busy: a stream opened on this thread is still open");
}

// The baton is held only around the model call, so completions on different threads run one after
// another.
std::string LocalClient::generate(const std::string& prompt, const std::string& system) {
  check_not_streaming();
  LocalReply r;
  {
    core::Baton::Hold lock(turn_);
    r = model_->generate(prompt, system);
  }
  // The backend reports its failures as reply text; here they are failures again.
  bool failed = r.finish_reason ? *r.finish_reason == "error" && starts_error(r.text) : starts_error(r.text);
  // With a finish_reason, the text is a failure only if the reason is "error" and the prefix is
  // present. Without one, the prefix alone decides.
  if (failed) throw local_failure(r.text);
  return r.text;
}

// The baton moves into the returned LocalStream, so the model stays reserved until that stream
// finishes or is destroyed.
std::unique_ptr<LocalStream> LocalClient::stream(const std::string& prompt, const std::string& system) {
  check_not_streaming();
  core::Baton::Hold lock(turn_);
  auto src = model_->stream(prompt, system);
  // Stored only after the backend's stream call has returned.
  stream_owner_.store(std::this_thread::get_id());
  return std::make_unique<LocalStream>(shared_from_this(), std::move(lock), std::move(src));
}

// Can run more than once: owns() guards the release, so only the first call clears the owner and
// hands the baton back. The owner is cleared before the release, so the next holder never sees a
// stale thread id.
void LocalStream::finish() {
  done_ = true;
  src_.reset();
  if (lock_.owns()) {
    owner_->stream_owner_.store(std::thread::id());
    lock_.release();
  }
}

LocalStream::~LocalStream() {
  finish();  // abandon the model's reply before the next completion may start
}

// The backend's failure is one last piece "Error: ..." followed by the end; such a piece is held
// back until the next one shows whether it was the last.
bool LocalStream::next(std::string& piece) {
  // Example: pieces "Error: a", "b", end give "Error: ab" then false. Pieces "Error: a", "Error:
  // b", end give "Error: a", then throw "local model failed: b".
  if (done_) return false;
  std::string p;
  bool more;
  try {
    more = src_->next(p);
  } catch (...) {
    finish();
    throw;
  }
  // The held piece is released only once the following read shows whether more is coming.
  if (held_) {
    std::string held = std::move(*held_);
    held_.reset();
    if (!more) {
      finish();
      throw local_failure(held);
    }
    if (starts_error(p)) {
      held_ = std::move(p);
    } else {
      held += p;  // an ordinary piece that happened to start with the prefix: hand both over
    }
    piece = std::move(held);
    return true;
  }
  if (!more) {
    finish();
    return false;
  }
  if (starts_error(p)) {
    held_ = std::move(p);
    // Holds the piece and reads one more; the recursion goes at most one level, because the call
    // that follows finds held_ set.
    return next(piece);
  }
  piece = std::move(p);
  return true;
}

}  // namespace vesk::llm
