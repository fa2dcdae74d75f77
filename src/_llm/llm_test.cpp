// Tests of the provider layer's core (llm.h) with fake transports and a fake local model: request
// bodies and headers, the key rule, replies and error texts, server-sent events and
// newline-delimited JSON split anywhere, a transport that fails, and the local model's guard.
#include "src/_llm/llm.h"

#include <gtest/gtest.h>

#include <deque>
#include <limits>

using namespace vesk::llm;

namespace {

// The key every test configuration carries; tests search error texts for it to check that it was
// replaced, and look for it among the request headers.
const std::string kKey = "sk-abc123secret";

// A LineReader that hands out a fixed list of lines in order, so PieceStream can be tested without
// a network.
class FakeLines : public LineReader {
 public:
  // With fail_at_end set, the read after the last line throws TransportError, as a connection cut
  // mid-stream would; without it, the end of the list ends the body cleanly.
  FakeLines(int status, std::deque<std::string> lines, bool fail_at_end = false)
      : status_(status), lines_(std::move(lines)), fail_at_end_(fail_at_end) {}
  int status() const override { return status_; }
  bool next_line(std::string& line) override {
    if (lines_.empty()) {
      if (fail_at_end_) throw TransportError("RemoteProtocolError: peer closed");
      return false;
    }
    line = lines_.front();
    lines_.pop_front();
    return true;
  }
  // Joins the unread lines with no separators, standing in for the body of an error response.
  std::string rest() override {
    std::string out;
    for (auto& l : lines_) out += l;
    return out;
  }

 private:
  int status_;
  std::deque<std::string> lines_;
  bool fail_at_end_;
};

// Records every request in sent and answers from its public fields, so a test sets the reply
// before a call and inspects the built request after it.
class FakeTransport : public Transport {
 public:
  // The request is recorded before fail is checked, so a refused connection still leaves it in
  // sent.
  Response post(const Request& req) override {
    sent.push_back(req);
    if (fail) throw TransportError("ConnectError: refused");
    return response;
  }
  std::unique_ptr<LineReader> post_streamed(const Request& req) override {
    sent.push_back(req);
    // Each streamed call gets its own copy of lines, so one transport can serve several streams,
    // with new lines set between them.
    return std::make_unique<FakeLines>(status, lines, fail_at_end);
  }
  std::vector<Request> sent;
  Response response;
  int status = 200;
  std::deque<std::string> lines;
  bool fail = false, fail_at_end = false;
};

// Model "m", the test key, a 30-second timeout, and no temperature or token limit; the default
// https URL lets the key travel, so only an http URL to another host makes this throw.
Config config(const char* provider, const char* url = "https://h.example") {
  return make_config(provider, std::string("m"), kKey, std::string(url), std::nullopt, std::nullopt, 30);
}

// Reads pieces until next returns false; an exception from next leaves drain unhandled.
std::vector<std::string> drain(PieceStream& s) {
  std::vector<std::string> out;
  std::string p;
  while (s.next(p)) out.push_back(p);
  return out;
}

TEST(LlmConfig, KeyRule) {
  // Loopback over http is accepted in IPv4, name and bracketed IPv6 form.
  for (const char* ok : {"https://x.example", "http://127.0.0.1:1", "http://localhost", "http://[::1]:8"})
    EXPECT_TRUE(key_may_travel(ok)) << ok;
  // Each of these must be refused: a userinfo part hiding the real host, a loopback-looking prefix
  // of another name, another scheme, an octet above 255, and a URL with no scheme.
  for (const char* bad : {"http://x.example", "http://127.0.0.1@x.example", "http://127.0.0.1.x.example", "ftp://127.0.0.1",
                          "http://127.0.0.256", "127.0.0.1"})
    EXPECT_FALSE(key_may_travel(bad)) << bad;
  try {
    config("openai", "http://x.example");
    FAIL();
  } catch (const ConfigError& e) {
    // The refusal may state the rule but must not quote the key.
    EXPECT_EQ(std::string(e.what()).find(kKey), std::string::npos);
  }
  EXPECT_NO_THROW(config("ollama", "http://x.example"));  // ollama never sends it
  // Values with line breaks, a NUL, non-ASCII bytes, a leading space, a trailing tab or no
  // characters are rejected, while inner spaces and tabs, checked next, are accepted.
  const std::vector<std::string> unsendable = {"k\n", "k\r\nX: 1", std::string("k\0", 2), "k\xc3\xa9", " k", "k\t", ""};
  for (const std::string& bad : unsendable)
    EXPECT_FALSE(header_safe(bad)) << bad;
  EXPECT_TRUE(header_safe("sk-a b\tc"));
  // Only a key over plain http forces a direct connection; https to any host, or ollama with no
  // key, may go through a proxy.
  EXPECT_TRUE(direct_only(config("openai", "http://127.0.0.1:1")));
  EXPECT_FALSE(direct_only(config("openai", "https://x.example")));
  EXPECT_FALSE(direct_only(make_config("ollama", std::nullopt, std::nullopt, std::string("http://10.0.0.1"),
                                       std::nullopt, std::nullopt, 30)));
  EXPECT_THROW(kind_of("OpenAI"), ConfigError);
}

TEST(LlmConfig, SettingsOutsideTheirRulesAreRefusedByName) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::optional<double> temperature;
    std::optional<long long> max_tokens;
    const char* refused;  // nullptr: kept
  };
  // Each row is tried for three providers: the bounds themselves are kept, while values just
  // outside them, NaN and infinity are refused with the rule's exact text.
  const Case cases[] = {
      {std::nullopt, std::nullopt, nullptr}, {0.0, 1, nullptr}, {2.0, kMaxTokensLimit, nullptr}, {0.7, 512, nullptr},
      {-0.1, std::nullopt, kTemperatureRule}, {2.01, std::nullopt, kTemperatureRule},
      {nan, std::nullopt, kTemperatureRule}, {inf, std::nullopt, kTemperatureRule},
      {std::nullopt, 0, kMaxTokensRule}, {std::nullopt, -5, kMaxTokensRule},
      {std::nullopt, kMaxTokensLimit + 1, kMaxTokensRule},
  };
  for (const Case& c : cases) {
    for (const char* provider : {"local", "ollama", "openai"}) {
      auto make = [&] {
        return make_config(provider, std::nullopt, std::nullopt, std::nullopt, c.temperature, c.max_tokens, 30);
      };
      // A kept value must come back unchanged, and an absent one must stay absent.
      if (!c.refused) {
        Config made = make();
        EXPECT_EQ(made.temperature, c.temperature);
        EXPECT_EQ(made.max_tokens, c.max_tokens);
        continue;
      }
      try {
        make();
        ADD_FAILURE() << provider << " kept " << c.temperature.value_or(-1) << " " << c.max_tokens.value_or(-1);
      } catch (const ConfigError& e) {
        EXPECT_STREQ(e.what(), c.refused);
      }
    }
  }
}

TEST(LlmRequest, BodiesAndHeaders) {
  // The body carries max_tokens 4096 though none is configured, because anthropic requires one;
  // its keys come out in sorted order.
  Request r = build_request(config("anthropic"), "P", "S", false);
  EXPECT_EQ(r.url, "https://h.example/v1/messages");
  EXPECT_EQ(r.body,
            R"({"max_tokens":4096,"messages":[{"content":"P","role":"user"}],"model":"m","stream":false,"system":"S"})");
  EXPECT_NE(std::find(r.headers.begin(), r.headers.end(), std::make_pair(std::string("x-api-key"), kKey)), r.headers.end());
  // An empty system prompt is left out of the body, and openai carries the key as a bearer
  // authorization header.
  r = build_request(config("openai"), "P", "", true);
  EXPECT_EQ(r.body, R"({"messages":[{"content":"P","role":"user"}],"model":"m","stream":true})");
  EXPECT_NE(std::find(r.headers.begin(), r.headers.end(), std::make_pair(std::string("authorization"), "Bearer " + kKey)),
            r.headers.end());
  EXPECT_EQ(build_request(config("ollama"), "\xed\xa0\x80", "", false).body,
            "{\"messages\":[{\"content\":\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\",\"role\":\"user\"}],\"model\":\"m\",\"stream\":false}");
}

TEST(LlmReply, ErrorsNameProviderAndStatusNotTheKey) {
  auto t = std::make_shared<FakeTransport>();
  // The error's text is the provider's own message, prefixed with provider and status, with the
  // key it quoted shown as "***".
  t->response = {429, R"({"error": {"message": "slow down, )" + kKey + R"("}})"};
  Client c(config("groq"), t);
  try {
    c.generate("p", "s");
    FAIL();
  } catch (const ProviderError& e) {
    EXPECT_EQ(std::string(e.what()), "groq request failed: HTTP 429: slow down, ***");
    EXPECT_EQ(e.status(), 429);
  }
  // post now throws TransportError; Client turns it into a ProviderError with status 0 and the
  // transport's text after "no response: ".
  t->fail = true;
  try {
    c.generate("p", "s");
    FAIL();
  } catch (const ProviderError& e) {
    EXPECT_EQ(std::string(e.what()), "groq request failed: no response: ConnectError: refused");
    EXPECT_EQ(e.status(), 0);
  }
}

TEST(LlmReply, WholeReplies) {
  auto t = std::make_shared<FakeTransport>();
  // Anthropic's text blocks are joined in order with nothing between them; an openai content of
  // null gives an empty reply rather than an error.
  t->response = {200, R"({"content": [{"type": "text", "text": "a"}, {"type": "text", "text": "b"}]})"};
  EXPECT_EQ(Client(config("anthropic"), t).generate("p", ""), "ab");
  t->response = {200, R"({"choices": [{"message": {"content": null}}]})"};
  EXPECT_EQ(Client(config("openai"), t).generate("p", ""), "");
  t->response = {200, R"({"message": {"content": "x"}, "done": true})"};
  EXPECT_EQ(Client(config("ollama"), t).generate("p", ""), "x");
}

TEST(LlmStream, EventsAndLines) {
  auto t = std::make_shared<FakeTransport>();
  // Traced: the comment line and its blank give nothing, the two events give "a" and "b" with the
  // trailing \r ignored, and after [DONE] the junk event is never parsed, so no error.
  t->lines = {": ping", "", "data: {\"choices\": [{\"delta\": {\"content\": \"a\"}}]}", "",
              "data: {\"choices\": [{\"delta\": {\"content\": \"b\"}}]}\r", "\r", "data: [DONE]", "", "data: junk", ""};
  EXPECT_EQ(drain(*Client(config("openai"), t).stream("p", "")), (std::vector<std::string>{"a", "b"}));
  // There is no closing blank line, yet the pending event is still delivered when the body ends.
  t->lines = {"event: content_block_delta", "data: {\"type\": \"content_block_delta\", \"delta\": {\"text\": \"x\"}}"};
  EXPECT_EQ(drain(*Client(config("anthropic"), t).stream("p", "")), std::vector<std::string>{"x"});  // no closing blank
  // Each ollama line is one JSON object; the blank line is skipped, and neither the done line's
  // empty content nor the line after it adds a piece.
  t->lines = {"{\"message\": {\"content\": \"n\"}}", "", "{\"message\": {\"content\": \"\"}, \"done\": true}", "{\"x\": 1}"};
  EXPECT_EQ(drain(*Client(config("ollama"), t).stream("p", "")), std::vector<std::string>{"n"});
}

TEST(LlmStream, FailuresInsideAndAround) {
  auto t = std::make_shared<FakeTransport>();
  // With an error status, stream itself throws, before any piece is asked for.
  t->status = 500;
  t->lines = {"{\"error\": \"model missing\"}"};
  EXPECT_THROW(Client(config("ollama"), t).stream("p", ""), ProviderError);
  t->status = 200;
  t->lines = {"{\"message\": {\"content\": \"n\"}}"};
  // The one good line is delivered, then the cut connection surfaces as a ProviderError naming the
  // provider and carrying the transport's text.
  t->fail_at_end = true;
  auto s = Client(config("ollama"), t).stream("p", "");
  std::string piece;
  EXPECT_TRUE(s->next(piece));
  try {
    s->next(piece);
    FAIL();
  } catch (const ProviderError& e) {
    EXPECT_EQ(std::string(e.what()), "ollama stream failed: RemoteProtocolError: peer closed");
  }
  EXPECT_FALSE(s->next(piece));  // a failed stream stays ended
}

// A local model that reports failure only through finish_reason "error", and whose stream ends
// with an "Error: " piece.
class FakeLocal : public LocalModel {
 public:
  LocalReply generate(const std::string& prompt, const std::string&) override {
    // Both replies start with "Error: ", so only the finish reason tells the failure apart.
    if (prompt == "fail") return {"Error: out of context", std::string("error")};
    return {"Error: is what the user asked for", std::string("stop")};
  }
  std::unique_ptr<LocalPieces> stream(const std::string&, const std::string&) override {
    struct P : LocalPieces {
      // The "Error: " piece comes last, which is the case LocalStream treats as a failure.
      std::deque<std::string> left{"a", "Error: gone"};
      bool next(std::string& p) override {
        if (left.empty()) return false;
        p = left.front();
        left.pop_front();
        return true;
      }
    };
    return std::make_unique<P>();
  }
};

TEST(LlmLocal, ErrorTextBecomesAFailure) {
  auto c = std::make_shared<LocalClient>(std::make_shared<FakeLocal>());
  EXPECT_EQ(c->generate("ok", ""), "Error: is what the user asked for");  // finish reason says success
  try {
    c->generate("fail", "");
    FAIL();
  } catch (const ProviderError& e) {
    // The "Error: " prefix is dropped, and the rest follows "local model failed: ".
    EXPECT_EQ(std::string(e.what()), "local model failed: out of context");
  }
  auto s = c->stream("p", "");
  std::string piece;
  EXPECT_TRUE(s->next(piece));
  EXPECT_EQ(piece, "a");
  // The held "Error: " piece proves to be the last, so this call throws instead of yielding it.
  EXPECT_THROW(s->next(piece), ProviderError);
  s.reset();
  EXPECT_NO_THROW(c->generate("ok", ""));  // the stream's end freed the model
}

}  // namespace
