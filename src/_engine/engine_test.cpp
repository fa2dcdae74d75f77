// Tests of the lexical engine core: build, append, replace, reset and BM25 against a direct
// computation.
#include "src/_engine/engine.h"

#include "core/section_file.h"
#include "core/test_dir.h"
#include "core/test_section_file.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <span>

using namespace vesk::engine;

namespace {

std::vector<DocInput> corpus() {
  return {{"a", "Cats", "The cat sat on the mat. Cats purr."},
          {"b", "", "Dogs bark at cats and at the mailman."},
          {"c", "Birds", "Birds sing; the bird flies over dogs."}};
}

}  // namespace

TEST(Tokenizer, StemsLowercasesAndSplitsOnNonAlnum) {
  Tokenizer tok;
  EXPECT_EQ(tok.tokenize("Running RUNS, runner's x_y caf\xc3\x89!"),
            (std::vector<std::string>{"run", "run", "runner", "s", "x", "y", "caf\xc3\xa9"}));
  EXPECT_TRUE(tok.tokenize("").empty());
  EXPECT_TRUE(is_stop("the"));
  EXPECT_FALSE(is_stop("cat"));
}

TEST(Engine, RankingMatchesDirectBm25) {
  Engine& e = Engine::instance();
  e.index_corpus(corpus(), 2);
  ASSERT_EQ(e.n_docs(), 3u);
  auto hits = e.retrieve("cat", 10);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].doc_id, "a");  // title and two mentions
  // doc a: indexed tokens cat(title) cat sat mat cat purr -> tf(cat)=3, dl=6
  std::vector<uint32_t> lens = e.doc_lengths();
  double avgdl = (lens[0] + lens[1] + lens[2]) / 3.0;
  double idf = std::log(1.0 + (3 - 2 + 0.5) / (2 + 0.5));
  double want = idf * 3 * (kK1 + 1) / (3 + kK1 * (1 - kB + kB * lens[0] / avgdl));
  EXPECT_DOUBLE_EQ(hits[0].score, want);
  EXPECT_EQ(e.retrieve("cat", 1).size(), 1u);
  EXPECT_TRUE(e.retrieve("the of", 5).empty());
  EXPECT_TRUE(e.retrieve("cat", 0).empty());
}

TEST(Engine, AppendReplaceAndReset) {
  Engine& e = Engine::instance();
  e.index_corpus(corpus(), 1);
  e.add({"d", "", "zebra stripes"});
  ASSERT_EQ(e.retrieve("zebra", 5).size(), 1u);
  EXPECT_EQ(e.n_docs(), 4u);
  // replacing a base row moves its postings: "cats" leaves a, "zebra" joins it
  e.add({"a", "", "zebra crossing"});
  EXPECT_EQ(e.n_docs(), 4u);
  auto zebra = e.retrieve("zebra", 5);
  ASSERT_EQ(zebra.size(), 2u);
  std::vector<int32_t> rows, tfs;
  ASSERT_TRUE(e.postings("zebra", &rows, &tfs));
  EXPECT_EQ(rows, (std::vector<int32_t>{0, 3}));
  ASSERT_TRUE(e.postings("cat", &rows, &tfs));
  EXPECT_EQ(rows, (std::vector<int32_t>{1}));
  EXPECT_FALSE(e.postings("purr", &rows, &tfs));
  EXPECT_FALSE(e.idf("purr").has_value());
  e.reset();
  EXPECT_FALSE(e.indexed());
  EXPECT_EQ(e.n_docs(), 0u);
  EXPECT_TRUE(e.retrieve("zebra", 5).empty());
  e.add({"x", "", "solo"});
  EXPECT_TRUE(e.indexed());
  EXPECT_EQ(e.retrieve("solo", 5).size(), 1u);
}

TEST(Engine, ParallelBuildEqualsSerialBuild) {
  std::vector<DocInput> docs;
  for (int i = 0; i < 3000; ++i)
    docs.push_back({"d" + std::to_string(i), "",
                    "word" + std::to_string(i % 97) + " common term" + std::to_string(i % 13)});
  Engine& e = Engine::instance();
  e.index_corpus(docs, 1);
  auto terms1 = e.terms();
  std::vector<int32_t> rows1, tfs1;
  e.postings("common", &rows1, &tfs1);
  auto hits1 = e.retrieve("word5 term3", 50);
  e.index_corpus(docs, 7);
  EXPECT_EQ(e.terms(), terms1);
  std::vector<int32_t> rows7, tfs7;
  e.postings("common", &rows7, &tfs7);
  EXPECT_EQ(rows7, rows1);
  EXPECT_EQ(tfs7, tfs1);
  auto hits7 = e.retrieve("word5 term3", 50);
  ASSERT_EQ(hits7.size(), hits1.size());
  for (size_t i = 0; i < hits1.size(); ++i) EXPECT_EQ(hits7[i].doc_id, hits1[i].doc_id);
  e.reset();
}

TEST(EngineSnapshot, TokensLengthsAndPostingsOfOneIndex) {
  Engine& e = Engine::instance();
  e.index_corpus(corpus(), 1);
  std::shared_ptr<const Snapshot> s = e.snapshot();
  ASSERT_EQ(s->tokens.rows(), 3u);
  Tokenizer tok;
  for (size_t r = 0; r < 3; ++r) {
    const DocInput d = corpus()[r];
    std::vector<std::string> want = tok.tokenize(d.title + " " + d.text), got;
    for (uint32_t id : s->tokens.row(r)) {
      got.emplace_back(s->tokens.words[id]);
      EXPECT_EQ(s->vocabulary[id], got.back());
    }
    EXPECT_EQ(got, want);
  }
  EXPECT_EQ(s->doc_len, e.doc_lengths());
  EXPECT_EQ(s->doc_ids, e.doc_column(Engine::Column::kDocId));
  EXPECT_EQ(s->terms, e.terms());
  for (size_t t = 0; t < s->terms.size(); ++t) {
    std::vector<int32_t> rows, tfs;
    e.postings(s->terms[t], &rows, &tfs);
    EXPECT_EQ(std::vector<int32_t>(s->post_rows.get() + s->post_off[t],
                                   s->post_rows.get() + s->post_off[t + 1]), rows);
    EXPECT_EQ(std::vector<float>(s->post_tfs.get() + s->post_off[t],
                                 s->post_tfs.get() + s->post_off[t + 1]),
              std::vector<float>(tfs.begin(), tfs.end()));
    EXPECT_EQ(s->idf[t], *e.idf(s->terms[t]));
    EXPECT_EQ(e.doc_count(s->terms[t]), rows.size());
  }
  EXPECT_EQ(e.doc_count("the"), std::nullopt);  // a stop stem is never indexed
  EXPECT_EQ(e.doc_count("zebra"), std::nullopt);
  e.reset();
}

// Row r of the snapshot holds the stems the tokenizer gives for docs[r]'s title, a blank and text.
void expect_cut_as_tokenizer(const Snapshot& s, const std::vector<DocInput>& docs) {
  Tokenizer tok;
  ASSERT_EQ(s.tokens.rows(), docs.size());
  for (size_t r = 0; r < docs.size(); ++r) {
    std::vector<std::string> got;
    for (uint32_t id : s.tokens.row(r)) got.emplace_back(s.tokens.words[id]);
    EXPECT_EQ(got, tok.tokenize(docs[r].title + " " + docs[r].text)) << r;
  }
}

// The snapshot's own word scanner (a fast road for ASCII words) cuts every text as the tokenizer
// does: runs at the length limits, words next to non-ASCII letters and separators, bytes that are
// not UTF-8, a word at the very end.
TEST(EngineSnapshot, CutsTextsAsTheTokenizer) {
  const std::string x64(64, 'x'), y65(65, 'Y'), a16(16, 'a'), b17(17, 'B');
  std::vector<DocInput> docs;
  for (const std::string& text :
       {std::string(), std::string("Running RUNS, runner's x_y caf\xc3\x89!"), x64 + " " + y65,
        a16 + "," + b17 + "." + a16, std::string("don\xe2\x80\x99t stop\xe2\x80\x94now"),
        std::string("\xce\x9f\xce\x94\xce\x9f\xce\xa3 stra\xc3\x9f" "e"),
        std::string("abc\xff" "def \xc3 ok"), std::string("MiXeD123abc 42 ABCDEFGHIJKLMNOp UPPERCASEWORD end"),
        std::string("\xc3\xa9"), x64 + "\xc3\xa9", std::string("tail\xc3\xa9")})
    docs.push_back({"d" + std::to_string(docs.size()), docs.size() % 2 ? "Title Words" : "", text});
  Engine& e = Engine::instance();
  e.index_corpus(docs, 1);
  expect_cut_as_tokenizer(*e.snapshot(1), docs);
  e.reset();
}

// Rows cut on several threads give the table one thread gives: the same vocabulary in first-
// occurrence order and the same ids, also where a part's first row or a word's first sight lies
// in a later part.
TEST(EngineSnapshot, EveryThreadCountGivesOneTable) {
  std::vector<DocInput> docs;
  for (int i = 0; i < 1500; ++i)
    docs.push_back({"d" + std::to_string(i), i % 7 ? "" : "Title " + std::to_string(i % 11),
                    "word" + std::to_string(i % 97) + " Caf\xc3\xa9s running w" +
                        std::to_string(i) + " the RUNS " + std::to_string(i * 31 % 1000)});
  docs[700].text.clear();
  Engine& e = Engine::instance();
  e.index_corpus(docs, 2);
  std::shared_ptr<const Snapshot> one = e.snapshot(1);
  for (unsigned threads : {2u, 3u, 5u}) {
    std::shared_ptr<const Snapshot> many = e.snapshot(threads);
    EXPECT_EQ(many->vocabulary, one->vocabulary) << threads;
    ASSERT_EQ(many->tokens.rows(), docs.size()) << threads;
    for (size_t r = 0; r < docs.size(); ++r) {
      std::span<const uint32_t> a = many->tokens.row(r), b = one->tokens.row(r);
      ASSERT_TRUE(std::equal(a.begin(), a.end(), b.begin(), b.end())) << threads << " " << r;
    }
  }
  e.reset();
}

// The document count agrees with the postings after rows were replaced (masked base postings,
// tails) and before any build.
TEST(EngineDocCount, FollowsReplacedRows) {
  Engine& e = Engine::instance();
  e.reset();
  EXPECT_EQ(e.doc_count("cat"), std::nullopt);
  e.index_corpus(corpus(), 1);
  EXPECT_EQ(e.doc_count("cat"), 2u);
  e.add({"a", "", "Dogs only now."});
  e.add({"z", "", "A cat arrives."});
  std::vector<int32_t> rows;
  for (const char* stem : {"cat", "dog", "bird", "arriv"}) {
    ASSERT_TRUE(e.postings(stem, &rows, nullptr)) << stem;
    EXPECT_EQ(e.doc_count(stem), rows.size()) << stem;
  }
  e.add({"z", "", "Gone."});
  EXPECT_EQ(e.doc_count("arriv"), std::nullopt);
  e.reset();
}

// ---- saved indexes and batched builds ----

namespace {

using vesk::testing::TempDir;

// Documents whose words repeat across rows (so postings span many blocks) with a few titles.
std::vector<DocInput> generated(size_t n, const std::string& prefix = "d") {
  std::vector<DocInput> docs;
  std::mt19937 random(7);
  for (size_t i = 0; i < n; ++i) {
    std::string text;
    for (int w = 0; w < 40; ++w) text += "w" + std::to_string(random() % (w < 20 ? 50 : 3000)) + " ";
    docs.push_back({prefix + std::to_string(i), i % 7 ? "" : "Title " + std::to_string(i % 11), text});
  }
  return docs;
}

// Everything a caller can read of the engine's index, for comparing two indexes whole.
struct Reading {
  std::vector<std::string> terms, ids, titles, texts;
  std::vector<std::pair<std::string, double>> idf;
  std::vector<uint32_t> lengths;
  std::vector<std::vector<int32_t>> rows, tfs;
  std::vector<std::vector<std::pair<std::string, double>>> ranked;
  bool operator==(const Reading&) const = default;
};

Reading read_engine() {
  Engine& e = Engine::instance();
  Reading r{e.terms(), e.doc_column(Engine::Column::kDocId), e.doc_column(Engine::Column::kTitle),
            e.doc_column(Engine::Column::kText), e.idf_items(), e.doc_lengths()};
  for (const std::string& t : r.terms) {
    r.rows.emplace_back();
    r.tfs.emplace_back();
    e.postings(t, &r.rows.back(), &r.tfs.back());
  }
  for (const char* q : {"w1", "w2 w7 title", "w17 w2999 w5", "title w3", "w40 w41 w42 w43 w44"})
    for (bool keyword : {false, true}) {
      r.ranked.emplace_back();
      for (const Hit& h : keyword ? e.keyword_search(q, 25) : e.retrieve(q, 25))
        r.ranked.back().emplace_back(h.doc_id, h.score);
    }
  return r;
}

}  // namespace

TEST(SavedIndex, BatchedBuildSavedAndLoadedAnswersAsOneBuild) {
  TempDir dir;
  Engine& e = Engine::instance();
  const std::vector<DocInput> docs = generated(700);
  e.index_corpus(docs, 1);
  const Reading whole = read_engine();
  EXPECT_EQ(e.stamp(), "");

  // in uneven batches on several threads, then read back from its file
  Builder b(dir.path(), "lexical", 3);
  for (size_t i = 0; i < docs.size(); i += 97)
    b.add(std::vector<DocInput>(docs.begin() + i, docs.begin() + std::min(docs.size(), i + 97)));
  EXPECT_EQ(b.size(), 700u);
  EXPECT_TRUE(b.has("d5") && !b.has("d700"));
  ASSERT_TRUE(b.install("s1"));
  EXPECT_EQ(e.stamp(), "s1");
  EXPECT_EQ(read_engine(), whole);
  e.reset();
  EXPECT_FALSE(e.load_saved(dir.file("lexical"), "s2"));  // another table state
  EXPECT_EQ(e.n_docs(), 0u);
  ASSERT_TRUE(e.load_saved(dir.file("lexical"), "s1"));
  EXPECT_EQ(read_engine(), whole);

  // continued from the first 400 rows
  e.index_corpus({}, 1);
  Builder first(dir.path(), "lexical", 2);
  first.add(std::vector<DocInput>(docs.begin(), docs.begin() + 400));
  ASSERT_TRUE(first.install("s3"));
  Builder rest(dir.path(), "lexical", 2);
  ASSERT_TRUE(rest.seed_from_engine("s3"));
  EXPECT_TRUE(rest.has("d399") && !rest.has("d400"));
  rest.add(std::vector<DocInput>(docs.begin() + 400, docs.end()));
  ASSERT_TRUE(rest.install("s4"));
  EXPECT_EQ(read_engine(), whole);

  // a loaded index changes like a built one, and is then no table state's build
  e.add({"d3", "", "w1 w1 replaced"});
  e.add({"extra", "", "w1 appended"});
  EXPECT_EQ(e.stamp(), "");
  std::vector<DocInput> changed = docs;
  changed[3] = {"d3", "", "w1 w1 replaced"};
  changed.push_back({"extra", "", "w1 appended"});
  const Reading after = read_engine();
  e.index_corpus(changed, 2);
  EXPECT_EQ(read_engine().ranked, after.ranked);
  e.reset();
}

// Texts read from the index file lie end to end in one block: the snapshot cuts each alone, never
// running a word on into the next text.
TEST(SavedIndex, SnapshotOfAFileIndexCutsEachTextAlone) {
  TempDir dir;
  Engine& e = Engine::instance();
  const std::vector<DocInput> docs = {{"a", "Head", "alpha"},     {"b", "", "Beta12"},
                                      {"c", "tail", "gamma caf\xc3\xa9"}, {"d", "", ""},
                                      {"e", "x", std::string(16, 'q')},   {"f", "", "end"}};
  Builder b(dir.path(), "lexical", 1);
  b.add(docs);
  ASSERT_TRUE(b.install("s"));
  expect_cut_as_tokenizer(*e.snapshot(1), docs);
  e.reset();
}

TEST(SavedIndex, BuildsThatCannotStandAreRefused) {
  TempDir dir;
  Engine& e = Engine::instance();
  e.index_corpus(corpus(), 1);
  {
    Builder b(dir.path(), "lexical", 1);
    b.add({{"x", "", "one"}});
    b.add({{"x", "", "again"}});  // the same id twice
    EXPECT_FALSE(b.install("s"));
    EXPECT_EQ(e.n_docs(), 3u);
  }
  {
    Builder b(dir.path(), "lexical", 1);
    EXPECT_FALSE(b.seed_from_engine("s"));  // the engine's index carries no stamp
  }
  Builder s(dir.path(), "lexical", 1);
  s.add(corpus());
  ASSERT_TRUE(s.install("s"));
  {
    Builder b(dir.path(), "lexical", 1);
    ASSERT_TRUE(b.seed_from_engine("s"));
    b.add({{"y", "", "new row"}});
    e.add({"z", "", "changed meanwhile"});  // the seed is no longer the engine's index as it was
    EXPECT_FALSE(b.install("t"));
    EXPECT_TRUE(e.has_doc_id("z") && !e.has_doc_id("y"));
  }
  // the refused builds left nothing behind; the installed one kept its file
  EXPECT_EQ(dir.names(), std::vector<std::string>{"lexical"});
  e.reset();
}

TEST(SavedIndex, TornDamagedOrForeignFilesAreNotLoaded) {
  TempDir dir;
  Engine& e = Engine::instance();
  Builder b(dir.path(), "lexical", 2);
  b.add(generated(300));
  ASSERT_TRUE(b.install("s"));
  const std::string path = dir.file("lexical");
  const std::string good = [&] {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  // The postings' rows: the section of 4-byte elements as many as the file's postings.
  vesk::section_file::Header h;
  std::memcpy(&h, good.data(), sizeof h);
  size_t rows_at = 0;
  for (uint32_t i = 0; i < h.n_sections; ++i)
    if (h.sections[i].elem == 4 && h.sections[i].count == h.meta[3]) rows_at = h.sections[i].offset;
  ASSERT_GT(rows_at, 0u);
  struct Case {
    const char* name;
    std::function<std::string(std::string)> damage;
    bool resealed = false;  // checksums made to hold the change: the postings' own checks refuse it
  };
  auto put_row = [rows_at](std::string f, size_t k, int32_t row) {
    std::memcpy(f.data() + rows_at + 4 * k, &row, 4);
    return f;
  };
  auto row_past_the_end = [&](std::string f) { return put_row(f, 0, 300); };
  auto rows_out_of_order = [&](std::string f) { return put_row(put_row(f, 0, 5), 1, 5); };
  const std::vector<Case> cases = {
      {"cut short", [](std::string f) { return f.substr(0, f.size() / 2); }},
      {"empty", [](std::string) { return std::string(); }},
      {"header byte", [](std::string f) { f[100] ^= 1; return f; }},
      {"other format", [](std::string f) { f[0] = 'X'; return f; }},
      {"text byte", [](std::string f) { f[vesk::section_file::kHeaderBytes + 10] ^= 1; return f; }},
      {"row past the end", row_past_the_end},
      {"rows out of order", rows_out_of_order},
      {"row past the end, resealed", row_past_the_end, true},
      {"rows out of order, resealed", rows_out_of_order, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << c.damage(good);
    }
    if (c.resealed) vesk::testing::reseal(dir.path(), "lexical");
    e.index_corpus(corpus(), 1);
    EXPECT_FALSE(e.load_saved(path, "s"));
    EXPECT_EQ(e.n_docs(), 3u);
  }
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << good;
  }
  vesk::testing::reseal(dir.path(), "lexical");  // sealing again changes nothing that is read
  EXPECT_TRUE(e.load_saved(path, "s"));
  EXPECT_EQ(e.n_docs(), 300u);
  e.reset();
}
