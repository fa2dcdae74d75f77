// The answer composer: cited answers from retrieved chunks through one language-model backend, in
// three modes (one call; batches with a running summary; an outline written section by section on
// a small process-wide pool). Every prompt text, batching rule, outline parse and the pool live
// here; bind.cpp reaches Python (the backend, the callbacks) through the interfaces below, and
// GoogleTest drives every flow with recording and failing fakes.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vesk::reply {

// ---- records ---------------------------------------------------------------------------------

// A retrieved chunk as the composer reads it (the host's dict, converted by the binding).
struct Result {
  std::u32string text;                  // whole chunk text ("" when missing)
  std::optional<std::u32string> source; // source path, when the key is present
  std::optional<std::u32string> title;  // fallback for source
  std::optional<std::u32string> line;   // str(line) when line is present and true
  double score = 0;                     // relevance, printed with two decimals
  std::optional<std::u32string> label;  // match kind; "semantic" when missing
};

// A keyword-only match (the semantic search did not find it).
struct KeywordMatch {
  std::u32string text;
  std::optional<std::u32string> source, title, line;  // as in Result
  std::vector<std::u32string> matched_terms;          // literal terms that matched
};

// The statistics map of the long modes: text keys in insertion order, as the caller's dict.
using StatValue = std::variant<long long, bool, std::u32string>;
class Stats {
 public:
  // Replaces the value in place (the key keeps its position) or appends the key.
  void set(const std::string& key, StatValue v);
  const StatValue* get(const std::string& key) const;
  const std::vector<std::pair<std::string, StatValue>>& items() const { return items_; }
  bool empty() const { return items_.empty(); }
  bool operator==(const Stats& o) const { return items_ == o.items_; }

 private:
  std::vector<std::pair<std::string, StatValue>> items_;
};

struct Answer {
  std::u32string text;
  std::vector<std::u32string> labels;  // cited source labels
  Stats stats;                         // empty for the single pass
};

// ---- the backend (Python's object, or a fake) --------------------------------------------------

class Stream {
 public:
  virtual ~Stream() = default;
  // The next piece of the reply; false at the end. Dropping the object abandons the reply.
  virtual bool next(std::u32string& piece) = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // The reply's text. Called from the caller's thread and from up to 4 pool threads at once.
  virtual std::u32string generate(const std::u32string& prompt, const std::u32string& system) = 0;
  // Caller's thread only, one at a time.
  virtual std::unique_ptr<Stream> stream(const std::u32string& prompt, const std::u32string& system) = 0;
};

// The caller's optional callbacks; an empty function is a callback not given. All run on the
// caller's thread.
struct Hooks {
  std::function<bool()> cancelled;
  std::function<void(long long batch, long long total, const std::u32string& summary)> on_batch;
  std::function<void(long long titles)> on_phase2;
  std::function<void(long long number, long long count, const std::u32string& title, const std::u32string& text)>
      on_section;
  std::function<void(long long number, long long count, const std::u32string& title, const std::u32string& piece)>
      on_token;
  // Called every 50 ms while the caller waits for a section; a throw (an interrupt) ends the wait.
  std::function<void()> while_waiting;
};

// ---- configuration -----------------------------------------------------------------------------

// The steps of ReplyComposer.configure over what the binding holds (the provider factory, the new
// backend, the composer's fields); values stay on its side.
class Configuration {
 public:
  virtual ~Configuration() = default;
  virtual void build_backend() = 0;       // get_llm(...); the backend is kept aside
  virtual bool model_given() = 0;         // a non-empty model name was given
  virtual void read_backend_model() = 0;  // the new backend's own model name, kept aside
  virtual void commit() = 0;              // llm, _provider and _model, all three at once
};

// Everything is read before anything is kept, so a failure leaves the composer as it was.
void configure(Configuration& c);

// ---- the section pool ------------------------------------------------------------------------

// At most `max_workers` threads, started on demand by the starter (the binding starts Python
// threads named "section_N", so callers see them), never stopped. Jobs run in submission order.
class SectionPool {
 public:
  // Starts a thread that runs `work` (which never returns); `index` numbers the threads from 0.
  using Starter = std::function<void(std::function<void()> work, size_t index)>;

  explicit SectionPool(size_t max_workers, Starter starter);
  SectionPool(const SectionPool&) = delete;
  SectionPool& operator=(const SectionPool&) = delete;

  // Thread-safe. A job must not throw (section jobs hand their failure back through their result).
  // After close(), refused with std::runtime_error.
  void submit(std::function<void()> job);
  // Refuses further jobs and waits until every job submitted has run: at interpreter exit, so that
  // no worker is inside Python while it finalises.
  void close();
  size_t max_workers() const { return max_workers_; }
  size_t threads() const;

 private:
  void work();  // a worker's loop

  const size_t max_workers_;
  Starter starter_;
  mutable std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;  // needs mu_
  size_t threads_ = 0;                       // needs mu_
  size_t idle_ = 0;                          // needs mu_: workers waiting for a job
  size_t running_ = 0;                       // needs mu_: jobs being run
  bool closed_ = false;                      // needs mu_
  std::condition_variable drained_;          // queue empty and nothing running
};

// ---- shared tables and rules -----------------------------------------------------------------

extern const std::u32string kSystemCode;
extern const std::u32string kSystemDocument;
extern const std::vector<std::pair<std::u32string, std::u32string>> kConfidenceModifiers;  // level -> text
extern const std::vector<std::string> kCodeExtensions;
extern const std::u32string kKeywordHeader;
extern const std::u32string kFirstBatchInstruction, kUpdateInstruction, kFinalBatchInstruction;
extern const std::u32string kKeywordPassInstruction;
extern const std::u32string kOutlineInstruction, kOutlineInstructionEnd, kSectionInstruction;

// The answers given instead of failing.
extern const std::u32string kNotConfiguredAnswer;     // single pass
extern const std::u32string kNotConfiguredShort;      // long modes
extern const std::u32string kNoInformation;
extern const std::u32string kNoResults;

bool is_code_result(std::u32string_view source_path);
// The code prompt when code results are strictly more than half of all results.
bool choose_code(const std::vector<Result>& results);
std::u32string source_label(const std::optional<std::u32string>& source, const std::optional<std::u32string>& title,
                            const std::optional<std::u32string>& line);
// The batch size after the provider's floor ("anthropic" 40, "openai"/"groq" 25, "ollama" 15).
long long batch_floor(const std::optional<std::u32string>& provider, long long batch_size);
std::vector<std::u32string> parse_outline(std::u32string_view text);
// Distinct marker texts ("[3]", "[K1]") in the notes, clamped to 2..10.
long long section_limit(std::u32string_view notes);
std::u32string section_prompt(std::u32string_view query, std::u32string_view notes, size_t index,
                              const std::vector<std::u32string>& titles, std::u32string_view others,
                              std::u32string_view prior);

// ---- the three modes -------------------------------------------------------------------------
// `backend` null means not configured. Failures of the backend and of callbacks propagate as
// thrown, unchanged.

Answer generate_answer(const std::shared_ptr<Backend>& backend, std::u32string_view query,
                       const std::vector<Result>& results, const std::optional<std::u32string>& confidence,
                       std::u32string_view cmd_context, const std::vector<KeywordMatch>& keyword_results,
                       std::u32string_view extra_system);

Answer generate_exhaustive(const std::shared_ptr<Backend>& backend, const std::optional<std::u32string>& provider,
                           std::u32string_view query, const std::vector<Result>& results, long long batch_size,
                           const Hooks& hooks, const std::vector<KeywordMatch>& keyword_results,
                           std::u32string_view extra_system);

Answer generate_comprehensive(const std::shared_ptr<Backend>& backend, const std::optional<std::u32string>& provider,
                              std::u32string_view query, const std::vector<Result>& results, long long batch_size,
                              const Hooks& hooks, const std::vector<KeywordMatch>& keyword_results,
                              std::u32string_view extra_system, SectionPool& pool);

}  // namespace vesk::reply
