// Tests of the answer composer's flows (reply_composer.h) with recording and failing backends in
// place of Python's: labels and the code-prompt choice, batch floors and texts, the keyword pass on
// keyword matches alone, statistics order, the outline parse, and the section pool (finish order,
// at most 4 at once, failures handed back, cancellation, threads started on demand).
#include "src/reply_composer/reply_composer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <thread>

using namespace vesk::reply;

namespace {

// Each byte becomes one code point, so the helper suits the ASCII literals these tests pass.
std::u32string U(std::string_view s) { return std::u32string(s.begin(), s.end()); }

// Answers by a function of (prompt, system); records every call; safe from several threads.
class FakeBackend : public Backend {
 public:
  using Reply = std::function<std::u32string(const std::u32string&, const std::u32string&)>;
  explicit FakeBackend(Reply r) : reply_(std::move(r)) {}
  // The call is recorded under the lock, but the reply runs outside it, so several section threads
  // can be inside `reply_` at once; the blocking and counting replies in the Sections tests depend
  // on that.
  std::u32string generate(const std::u32string& prompt, const std::u32string& system) override {
    {
      std::lock_guard<std::mutex> lock(mu);
      calls.emplace_back(prompt, system);
    }
    return reply_(prompt, system);
  }
  // Every stream yields the same `pieces`, whatever the prompt, and the prompt is still recorded
  // in `calls` as for `generate`.
  std::unique_ptr<Stream> stream(const std::u32string& prompt, const std::u32string& system) override {
    struct Pieces : Stream {
      std::vector<std::u32string> left;
      std::atomic<int>* dropped;
      bool next(std::u32string& p) override {
        if (left.empty()) return false;
        p = left.front();
        left.erase(left.begin());
        return true;
      }
      // Counts each destroyed stream, so a test can check that every streamed reply was released.
      ~Pieces() override { ++*dropped; }
    };
    auto s = std::make_unique<Pieces>();
    s->left = pieces;
    s->dropped = &streams_dropped;
    std::lock_guard<std::mutex> lock(mu);
    calls.emplace_back(prompt, system);
    return s;
  }
  // Guards `calls`; `pieces` is set before the composer runs and is only read afterwards.
  std::mutex mu;
  std::vector<std::pair<std::u32string, std::u32string>> calls;
  std::vector<std::u32string> pieces;
  std::atomic<int> streams_dropped{0};

 private:
  Reply reply_;
};

// Every call gets the same text back.
std::shared_ptr<FakeBackend> answering(std::u32string text) {
  return std::make_shared<FakeBackend>([text](const std::u32string&, const std::u32string&) { return text; });
}

// Score 1 prints as "1.00" in prompts; without a given source the chunk gets docs/sN.md, which is
// not a code path.
Result result(int i, std::string source = "") {
  Result r;
  r.text = U("text " + std::to_string(i));
  r.source = U(source.empty() ? "docs/s" + std::to_string(i) + ".md" : source);
  r.score = 1;
  return r;
}

std::vector<Result> results(int n) {
  std::vector<Result> out;
  for (int i = 1; i <= n; ++i) out.push_back(result(i));
  return out;
}

SectionPool& test_pool() {
  // Left alive on purpose: workers run `work` forever on detached threads. All Sections tests
  // share this one pool, so its thread count adds up across them.
  static SectionPool* pool = new SectionPool(4, [](std::function<void()> work, size_t) { std::thread(work).detach(); });
  return *pool;
}

// The text returned for every prompt that is neither an outline nor a section; it cites only
// marker [1].
const std::u32string kNotes = [] {
  std::u32string s;
  for (int i = 0; i < 300; ++i) s += U"word ";
  return s + U"[1]";
}();

// Notes for the single pass, an outline, then "text N" for section N.
FakeBackend::Reply script(std::u32string outline) {
  // The outline call is recognised by its system text, a section call by its prompt heading plus
  // kSectionInstruction.
  return [outline](const std::u32string& prompt, const std::u32string& system) -> std::u32string {
    if (system.rfind(U"You are organizing", 0) == 0) return outline;
    size_t at = prompt.find(U"You are writing section ");
    // "You are writing section " is 24 characters, so prompt[at + 24] is the section's first
    // digit: a prompt for section 3 gets "text 3". Only single-digit sections map correctly.
    if (at != std::u32string::npos && system.find(kSectionInstruction) != std::u32string::npos)
      return U"text " + std::u32string(1, prompt[at + 24]);
    return kNotes;
  };
}

// Records the steps; fails at the step named.
class FakeConfiguration : public Configuration {
 public:
  FakeConfiguration(bool given, std::string fail) : given_(given), fail_(std::move(fail)) {}
  void build_backend() override { step("build"); }
  bool model_given() override {
    step("given");
    return given_;
  }
  void read_backend_model() override { step("model"); }
  void commit() override { step("commit"); }
  std::vector<std::string> steps;

 private:
  // The name is recorded before the throw, so a failing step still appears in `steps`.
  void step(const std::string& name) {
    steps.push_back(name);
    if (name == fail_) throw std::runtime_error(name);
  }
  bool given_;
  std::string fail_;
};

// With a model name given, the backend's own model is never read; a failure at build or model must
// happen before commit.
TEST(Configure, ReadsEverythingBeforeKeepingAnything) {
  FakeConfiguration named(true, "");
  configure(named);
  EXPECT_EQ(named.steps, (std::vector<std::string>{"build", "given", "commit"}));
  FakeConfiguration unnamed(false, "");
  configure(unnamed);
  EXPECT_EQ(unnamed.steps, (std::vector<std::string>{"build", "given", "model", "commit"}));
  for (const char* failing : {"build", "model"}) {
    FakeConfiguration c(false, failing);
    EXPECT_THROW(configure(c), std::runtime_error);
    EXPECT_EQ(std::count(c.steps.begin(), c.steps.end(), "commit"), 0) << failing;
  }
}

// One code file out of two is exactly half, which is not enough; an empty list is not code; the
// title is used when the source is missing.
TEST(ReplyRules, CodeChoiceAtHalf) {
  EXPECT_FALSE(choose_code({result(1, "a.py"), result(2, "b.md")}));
  EXPECT_TRUE(choose_code({result(1, "a.py")}));
  EXPECT_FALSE(choose_code({}));
  Result titled;
  titled.title = U"x.go";
  EXPECT_TRUE(choose_code({titled}));
}

// Source and line join with a colon, the title stands in for a missing source, and "unknown" is
// used when neither is present.
TEST(ReplyRules, Labels) {
  EXPECT_EQ(source_label(U"a/b.md", U"t", U"12"), U"a/b.md:12");
  EXPECT_EQ(source_label(std::nullopt, U"t", std::nullopt), U"t");
  EXPECT_EQ(source_label(std::nullopt, std::nullopt, std::nullopt), U"unknown");
}

// The floor only raises the size: openai keeps 30, while an unknown or missing provider is left
// unchanged.
TEST(ReplyRules, BatchFloors) {
  EXPECT_EQ(batch_floor(U"anthropic", 10), 40);
  EXPECT_EQ(batch_floor(U"openai", 30), 30);
  EXPECT_EQ(batch_floor(U"groq", 1), 25);
  EXPECT_EQ(batch_floor(U"ollama", 1), 15);
  EXPECT_EQ(batch_floor(U"local", 10), 10);
  EXPECT_EQ(batch_floor(std::nullopt, 7), 7);
}

// "[2]" counts once, so three distinct markers give 3; none gives 0, raised to 2; twelve give 12,
// lowered to 10.
TEST(ReplyRules, SectionLimit) {
  EXPECT_EQ(section_limit(U"none"), 2);
  EXPECT_EQ(section_limit(U"[1] [2] [2] [K1]"), 3);
  EXPECT_EQ(section_limit(U"[1][2][3][4][5][6][7][8][9][10][11][12]"), 10);
}

// Number and bullet prefixes are stripped and blank lines dropped; "9. AB" gives no title, and "-
// 1. Title" loses only its bullet.
TEST(ReplyRules, OutlineParse) {
  EXPECT_EQ(parse_outline(U"Here:\n1. Intro\n2) Core\n\n- Name\n* Fast\n9. AB\n- 1. Title"),
            (std::vector<std::u32string>{U"Here:", U"Intro", U"Core", U"Name", U"Fast", U"1. Title"}));
}

// Neither guard reaches the backend.
TEST(SinglePass, GuardsAndNoBackendCall) {
  EXPECT_EQ(generate_answer(nullptr, U"q", {}, std::nullopt, U"", {}, U"").text, kNotConfiguredAnswer);
  auto b = answering(U"x");
  EXPECT_EQ(generate_answer(b, U"q", {}, std::nullopt, U"", {}, U"").text, kNoInformation);
  EXPECT_TRUE(b->calls.empty());
}

TEST(SinglePass, PromptAndCitedLabels) {
  // The reply cites [2] before [1], repeats [2], and cites [0], which names no source; the labels
  // still come out once each, in source order.
  auto b = answering(U"[2] [2] [1] [0] [K1]");
  Result r = result(1);
  r.line = U"3";
  r.label = U"bm25";
  KeywordMatch k;
  k.source = U"k.txt";
  k.matched_terms = {U"a", U"b"};
  k.text = std::u32string(1200, U'x');
  Answer a = generate_answer(b, U"q", {r, result(2)}, U"LOW", U"", {k}, U"");
  EXPECT_EQ(a.labels, (std::vector<std::u32string>{U"docs/s1.md:3", U"docs/s2.md", U"k.txt"}));
  ASSERT_EQ(b->calls.size(), 1u);
  // The bm25 label is printed in brackets, while a chunk without a label gets no bracket. The
  // 1200-character keyword text is cut to 1000.
  EXPECT_EQ(b->calls[0].first, U"Question: q\n\nSources:\n[1] docs/s1.md:3 (score: 1.00) [bm25]:\ntext 1\n\n"
                               U"[2] docs/s2.md (score: 1.00):\ntext 2" + kKeywordHeader +
                                   U"[K1] k.txt (keyword match: a, b):\n" + std::u32string(1000, U'x'));
  // Confidence "LOW" picks the third modifier.
  EXPECT_EQ(b->calls[0].second, kSystemDocument + kConfidenceModifiers[2].second);
}

TEST(SinglePass, BackendFailurePropagates) {
  auto b = std::make_shared<FakeBackend>([](const std::u32string&, const std::u32string&) -> std::u32string {
    throw std::runtime_error("down");
  });
  EXPECT_THROW(generate_answer(b, U"q", results(1), std::nullopt, U"", {}, U""), std::runtime_error);
}

// The anthropic floor raises 10 to 40, so 45 chunks make two batches: 1-40, then 41-45.
TEST(Exhaustive, AnthropicFloorAndStats) {
  auto b = answering(U"S [41]");
  Hooks hooks;
  std::vector<long long> batches;
  // Each call is encoded as batch*10+total, so (1,2) and (2,2) become 12 and 22.
  hooks.on_batch = [&](long long n, long long total, const std::u32string&) { batches.push_back(n * 10 + total); };
  Answer a = generate_exhaustive(b, U"anthropic", U"q", results(45), 10, hooks, {}, U"");
  ASSERT_EQ(b->calls.size(), 2u);
  EXPECT_NE(b->calls[0].first.find(U"Batch 1/2 (chunks 1-40 of 45)"), std::u32string::npos);
  EXPECT_NE(b->calls[1].first.find(U"FINAL \u2014 Batch 2/2 (chunks 41-45 of 45)"), std::u32string::npos);
  EXPECT_EQ(batches, (std::vector<long long>{12, 22}));
  Stats expected;
  expected.set("batches", 2LL);
  expected.set("chunks_processed", 45LL);
  expected.set("keyword_only", 0LL);
  // Only chunk 41 is cited, which gives a single source and the label docs/s41.md.
  expected.set("sources_cited", 1LL);
  expected.set("mode", std::u32string(U"exhaustive"));
  expected.set("is_code", false);
  EXPECT_EQ(a.stats, expected);
  EXPECT_EQ(a.labels, std::vector<std::u32string>{U"docs/s41.md"});
}

// With no chunks but one keyword match, a single keyword pass runs and its reply is the answer.
TEST(Exhaustive, KeywordMatchesAloneAreRead) {
  auto b = answering(U"found [K1]");
  KeywordMatch k;
  k.source = U"k.txt";
  Answer a = generate_exhaustive(b, U"local", U"q", {}, 10, {}, {k}, U"");
  ASSERT_EQ(b->calls.size(), 1u);
  EXPECT_EQ(b->calls[0].second, kSystemDocument + kKeywordPassInstruction);
  EXPECT_EQ(a.text, U"found [K1]");
  EXPECT_EQ(a.labels, std::vector<std::u32string>{U"k.txt"});
  EXPECT_EQ(std::get<long long>(*a.stats.get("batches")), 1);
}

TEST(Exhaustive, CancelStopsBeforeTheNextBatch) {
  auto b = answering(U"S");
  int polls = 0;
  Hooks hooks;
  // The first poll passes and the second cancels, so only batch 1 reaches the backend. The
  // "batches" stat still reports 3, from 25 chunks in batches of 10.
  hooks.cancelled = [&] { return ++polls > 1; };
  Answer a = generate_exhaustive(b, U"local", U"q", results(25), 10, hooks, {}, U"");
  EXPECT_EQ(b->calls.size(), 1u);
  EXPECT_EQ(std::get<long long>(*a.stats.get("batches")), 3);
}

TEST(Sections, FinishOrderAndAnswerOrder) {
  std::mutex mu;
  std::condition_variable cv;
  // Section 3 is released first; each on_section hands the turn on (3 to 1, 1 to 2). All three
  // sections must be running at once for this not to stall.
  int released = 3;  // the section allowed to finish next
  auto reply = script(U"Alpha\nBeta\nGamma");
  auto b = std::make_shared<FakeBackend>([&](const std::u32string& p, const std::u32string& s) {
    std::u32string out = reply(p, s);
    if (out.rfind(U"text ", 0) == 0) {
      int n = static_cast<int>(out[5] - U'0');
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return released == n; });
    }
    return out;
  });
  Hooks hooks;
  std::vector<long long> heard;
  hooks.on_section = [&](long long n, long long, const std::u32string&, const std::u32string&) {
    heard.push_back(n);
    std::lock_guard<std::mutex> lock(mu);
    released = n == 3 ? 1 : 2;
    cv.notify_all();
  };
  Answer a = generate_comprehensive(b, U"local", U"q", results(1), 10, hooks, {}, U"", test_pool());
  // on_section fires in finish order, but the answer keeps outline order.
  EXPECT_EQ(heard, (std::vector<long long>{3, 1, 2}));
  EXPECT_EQ(a.text, U"## Alpha\n\ntext 1\n\n## Beta\n\ntext 2\n\n## Gamma\n\ntext 3");
  EXPECT_EQ(std::get<std::u32string>(*a.stats.get("mode")), U"comprehensive");
}

TEST(Sections, AtMostFourAtOnce) {
  std::atomic<int> active{0}, most{0};
  auto reply = script(U"Aaa\nBbb\nCcc\nDdd\nEee\nFff\nGgg\nHhh");
  auto b = std::make_shared<FakeBackend>([&](const std::u32string& p, const std::u32string& s) {
    std::u32string out = reply(p, s);
    if (out.rfind(U"text ", 0) == 0) {
      // Records the peak number of sections inside the backend; the compare-exchange loop raises
      // `most` only when `now` is larger, and the 5 ms sleep lets the calls overlap.
      int now = ++active;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      --active;
    }
    return out;
  });
  Answer a = generate_comprehensive(b, U"local", U"q", results(1), 10, {}, {}, U"", test_pool());
  EXPECT_LE(most.load(), 4);
  EXPECT_LE(test_pool().threads(), 4u);
  EXPECT_EQ(std::get<long long>(*a.stats.get("sections_expanded")), 8);
}

TEST(Sections, FailureOfASectionIsRaisedWhenTaken) {
  auto reply = script(U"Alpha\nBeta");
  // By value: section 1 may still run after the failure of section 2 ends the call.
  auto b = std::make_shared<FakeBackend>([reply](const std::u32string& p, const std::u32string& s) {
    std::u32string out = reply(p, s);
    // The failure keeps its own type (logic_error) when it is raised from generate_comprehensive.
    if (out == U"text 2") throw std::logic_error("section 2");
    return out;
  });
  EXPECT_THROW(generate_comprehensive(b, U"local", U"q", results(1), 10, {}, {}, U"", test_pool()), std::logic_error);
}

TEST(Sections, InterruptEndsTheWait) {
  auto reply = script(U"Alpha\nBeta");
  auto gate = std::make_shared<std::atomic<bool>>(false);
  // By value: the sections finish after the call has ended.
  auto b = std::make_shared<FakeBackend>([reply, gate](const std::u32string& p, const std::u32string& s) {
    std::u32string out = reply(p, s);
    if (out.rfind(U"text ", 0) == 0)
      while (!gate->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return out;
  });
  Hooks hooks;
  int waits = 0;
  hooks.while_waiting = [&] {
    // The second wait throws, which ends the call; the sections are still blocked at that point.
    if (++waits == 2) throw std::range_error("interrupted");
  };
  EXPECT_THROW(generate_comprehensive(b, U"local", U"q", results(1), 10, hooks, {}, U"", test_pool()), std::range_error);
  EXPECT_EQ(waits, 2);
  // Releases the blocked workers, so the shared pool is free for the later tests.
  gate->store(true);
}

TEST(Sections, CancelBeforeSubmittingEndsWithoutSections) {
  auto b = std::make_shared<FakeBackend>(script(U"Alpha\nBeta"));
  int polls = 0;
  Hooks hooks;
  // The single pass and the outline are allowed; the poll before the sections are submitted
  // cancels.
  hooks.cancelled = [&] { return ++polls >= 2; };
  Answer a = generate_comprehensive(b, U"local", U"q", results(1), 10, hooks, {}, U"", test_pool());
  // With no sections written, the mode records the failed expansion and the notes become the
  // answer.
  EXPECT_EQ(std::get<std::u32string>(*a.stats.get("mode")), U"comprehensive_expansion_failed");
  EXPECT_EQ(b->calls.size(), 2u);  // the single pass and the outline
  EXPECT_EQ(a.text, kNotes);
}

TEST(Sections, StreamedPathCarriesWhatIsWritten) {
  auto b = std::make_shared<FakeBackend>(script(U"Alpha\nBeta"));
  // Giving on_token selects the streamed path, where each section's text is the concatenation of
  // these pieces.
  b->pieces = {U"one", U" two "};
  Hooks hooks;
  std::vector<std::u32string> tokens;
  hooks.on_token = [&](long long, long long, const std::u32string&, const std::u32string& p) { tokens.push_back(p); };
  Answer a = generate_comprehensive(b, U"local", U"q", results(1), 10, hooks, {}, U"", test_pool());
  // Each section's heading is sent as a token before its pieces.
  EXPECT_EQ(tokens, (std::vector<std::u32string>{U"## Alpha\n\n", U"one", U" two ", U"## Beta\n\n", U"one", U" two "}));
  // calls[3] is section 2 (after the notes, the outline and section 1); it carries section 1 as
  // written, trimmed to "one two".
  EXPECT_NE(b->calls[3].first.find(U"ALREADY WRITTEN (do NOT repeat ANY of this) \u2550\u2550\n## Alpha\n\none two\n"),
            std::u32string::npos);
  EXPECT_EQ(a.text, U"## Alpha\n\none two\n\n## Beta\n\none two");
  // One stream per section, each destroyed after use.
  EXPECT_EQ(b->streams_dropped.load(), 2);
}

TEST(Pool, StartsThreadsOnDemandUpToTheLimit) {
  static std::atomic<int> started{0};
  // Never destroyed: its workers outlive the test.
  SectionPool& pool = *new SectionPool(2, [](std::function<void()> work, size_t) {
    ++started;
    std::thread(work).detach();
  });
  EXPECT_EQ(pool.threads(), 0u);
  static std::atomic<int> ran{0};
  for (int i = 0; i < 6; ++i) pool.submit([] { ++ran; });
  while (ran.load() < 6) std::this_thread::yield();
  // Six quick jobs need at most the two threads allowed, and at least one thread is started for
  // them.
  EXPECT_LE(started.load(), 2);
  EXPECT_GE(started.load(), 1);
}

TEST(Pool, CloseWaitsForSubmittedJobsThenRefuses) {
  // One worker runs the three jobs one after another; close must wait for all three.
  SectionPool& pool = *new SectionPool(1, [](std::function<void()> work, size_t) { std::thread(work).detach(); });
  static std::atomic<int> ran{0};
  for (int i = 0; i < 3; ++i)
    pool.submit([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      ++ran;
    });
  pool.close();
  EXPECT_EQ(ran.load(), 3);
  EXPECT_THROW(pool.submit([] {}), std::runtime_error);
}

TEST(Pool, FailingStarterIsReported) {
  // On the stack, since no worker ever starts; the starter's exception comes out of submit, and no
  // thread is counted.
  SectionPool pool(4, [](std::function<void()>, size_t) { throw std::runtime_error("no threads"); });
  EXPECT_THROW(pool.submit([] {}), std::runtime_error);
  EXPECT_EQ(pool.threads(), 0u);
}

}  // namespace
