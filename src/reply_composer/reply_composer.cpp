// The answer composer's rules and flows: prompt texts, labels, the code-prompt choice, the three
// answer modes and the section pool. Called by reply_composer/bind.cpp and by GoogleTest.
#include "src/reply_composer/reply_composer.h"

#include <cxxabi.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <stdexcept>
#include <thread>

#include "core/pyre.h"
#include "core/text.h"

namespace vesk::reply {

namespace {

// Widens each byte into one code point, which is right only for ASCII input. That holds for
// to_string and %.2f output.
std::u32string ascii(std::string_view s) { return std::u32string(s.begin(), s.end()); }
std::u32string num(long long n) { return ascii(std::to_string(n)); }

// Python's f"{x:.2f}".
std::u32string two_decimals(double x) {
  // %.2f rounds to two places, so 0.876 gives "0.88". 400 bytes is more than the longest %.2f text
  // of any finite double, which is 309 integer digits plus a sign, a point and two decimals.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.2f", x);
  return ascii(buf);
}

// For example, head(U"abcdef", 4) gives "abcd", and an n past the end returns the whole string.
// Lengths are counted in code points.
std::u32string head(std::u32string_view s, size_t n) { return std::u32string(s.substr(0, std::min(n, s.size()))); }

using text::join;

long long words(std::u32string_view s) { return static_cast<long long>(text::split(s).size()); }
bool blank(std::u32string_view s) { return text::strip(s).empty(); }

// Empty extra text adds nothing. Otherwise the instructions follow a fixed heading after a blank
// line, at the end of the system prompt.
std::u32string project_suffix(std::u32string_view extra_system) {
  if (extra_system.empty()) return {};
  return U"\n\nProject-specific instructions:\n" + std::u32string(extra_system);
}

// Only an exact match with a table row counts. "high" in lower case, an unknown level and HIGH,
// whose text is empty, all add nothing.
std::u32string modifier(const std::optional<std::u32string>& level) {
  if (!level) return {};
  for (const auto& [name, text] : kConfidenceModifiers)
    if (name == *level) return text;
  return {};
}

// The values of a marker pattern's group 1 in text, as numbers; numbers too large to name a
// source are left out.
std::set<long long> marker_numbers(std::u32string_view pattern, std::u32string_view text) {
  std::set<long long> out;
  auto re = vesk::re::compile(pattern);
  re->for_each_match(text, [&](const vesk::re::Match& m) {
    std::string digits = text::decimal_text(m.group(1));
    // For example, kCiteNum over "see [2], [2] and [10]" gives {2, 10}. A marker with more than 18
    // digits is skipped, because 18 decimal digits always fit a long long.
    if (!digits.empty() && digits.size() <= 18) out.insert(std::stoll(digits));
    return true;
  });
  return out;
}

// Citation patterns for vesk::re: [N], [KN], and either form.
const std::u32string kCiteNum = U"\\[(\\d+)\\]";
const std::u32string kCiteKw = U"\\[K(\\d+)\\]";
const std::u32string kCiteAny = U"\\[(?:K?\\d+)\\]";

std::u32string label_of(const Result& r) { return source_label(r.source, r.title, r.line); }
std::u32string label_of(const KeywordMatch& k) { return source_label(k.source, k.title, k.line); }

// With no cancel hook, a call is never cancelled. The hook is asked only at fixed points: before
// each batch or section, before the keyword pass, and between streamed pieces.
bool poll(const Hooks& hooks) { return hooks.cancelled && hooks.cancelled(); }

}  // namespace

// ---- tables ------------------------------------------------------------------------------------

const std::u32string kSystemCode =
    U"You are a senior software engineer answering questions from retrieved source code.\n"
    U"\n"
    U"RULES:\n"
    U"1. Answer using ONLY the provided source chunks. Never invent code or functions.\n"
    U"2. Cite every claim with [1], [2], etc. matching the source numbers below.\n"
    U"3. When multiple sources cover different parts of the answer, SYNTHESIZE them:\n"
    U"   - Trace the execution flow across sources (caller \u2192 callee \u2192 effect)\n"
    U"   - Connect data structures to the functions that operate on them\n"
    U"   - Explain HOW mechanisms work, not just THAT they exist\n"
    U"4. For code chunks: explain what the code DOES, don't just quote it.\n"
    U"   - Name the key variables, structs, and function calls\n"
    U"   - Explain control flow decisions (if/else, loops, error paths)\n"
    U"   - Note important side effects (locks acquired, memory allocated, flags set)\n"
    U"5. If sources show only part of the picture, say what's covered and what's missing.\n"
    U"6. Use numbered lists or bullet points for multi-step processes.\n"
    U"7. Keep the answer focused and technical. No filler.\n"
    U"8. Chunks marked [VISUAL] are AI-generated descriptions of diagrams, drawings, or images \u2014\n"
    U"   treat them as structural descriptions rather than direct quotes.";

// Chosen over kSystemCode whenever half or fewer of the semantic results have code paths; see
// choose_code.
const std::u32string kSystemDocument =
    U"You are a research assistant answering questions from retrieved documents.\n"
    U"\n"
    U"RULES:\n"
    U"1. Answer using ONLY the provided source chunks. Never add outside knowledge.\n"
    U"2. Cite every claim with [1], [2], etc. matching the source numbers below.\n"
    U"3. When sources cover different aspects, SYNTHESIZE a coherent answer:\n"
    U"   - Connect related information across sources\n"
    U"   - Present the most relevant information first\n"
    U"   - Note agreements and contradictions between sources\n"
    U"4. If the sources partially answer the question, explain what's covered and what's not.\n"
    U"5. Use clear structure: numbered lists for steps, bullets for properties.\n"
    U"6. Be direct and specific. Quote key phrases when they matter.\n"
    U"7. Chunks marked [VISUAL] are AI-generated descriptions of diagrams, drawings, or images \u2014\n"
    U"   treat them as structural descriptions of visual content, not direct text quotes.";

// modifier() looks these rows up by exact name. HIGH maps to empty text, so it yields the same
// system prompt as no level at all.
const std::vector<std::pair<std::u32string, std::u32string>> kConfidenceModifiers = {
    {U"HIGH", U""},
    {U"MEDIUM",
     U"\nRetrieval confidence is MEDIUM \u2014 some sources may be tangential. Focus on the most relevant chunks "
     U"and qualify weaker connections."},
    {U"LOW",
     U"\nRetrieval confidence is LOW \u2014 sources may not directly answer the question. State clearly what the "
     U"sources DO cover. Do NOT extrapolate or guess. If the sources are insufficient, say so plainly."},
};

// Compared with the lower-cased last extension in is_code_result, so every entry must be lower
// case and start with a dot.
const std::vector<std::string> kCodeExtensions = {
    ".c",  ".h",   ".cpp", ".cc",  ".cxx",   ".hpp",   ".hxx",  ".py",    ".pyi",   ".js",   ".ts",
    ".jsx", ".tsx", ".java", ".kt", ".scala", ".go",    ".rs",   ".rb",    ".cs",    ".swift", ".m",
    ".mm", ".zig", ".v",   ".sql", ".sh",    ".bash",  ".zsh",  ".ps1",   ".asm",   ".s",    ".nasm",
    ".lua", ".pl",  ".pm",  ".r",   ".jl",    ".ex",    ".exs",  ".erl",   ".hrl",   ".hs",   ".ml",
    ".mli", ".fs",  ".fsx", ".proto", ".thrift", ".capnp", ".cmake", ".make", ".mk"};

// Separates keyword matches from semantic sources in a single-pass prompt; it is added only when
// there is at least one match.
const std::u32string kKeywordHeader =
    U"\n\n\u2550\u2550\u2550 KEYWORD-ONLY MATCHES \u2550\u2550\u2550\n"
    U"These results contain the literal search terms as substrings but were NOT found by semantic search. They "
    U"may include product names, compound words, author names, or tangential references. Classify them "
    U"separately from semantic matches.\n\n";

// Batch 1's whole system prompt. Neither the base prompt nor the project instructions are included
// until the final batch.
const std::u32string kFirstBatchInstruction =
    U"You are a research assistant processing search results in batches. This is batch 1. Read the sources "
    U"carefully and produce a WORKING SUMMARY that captures all relevant information for answering the "
    U"question. Cite sources with [N] markers. Be thorough \u2014 later batches will add to this.";

const std::u32string kUpdateInstruction =
    U"You are a research assistant processing search results in batches. You have a running summary from "
    U"previous batches. Read the NEW sources, then produce an UPDATED summary that integrates any new "
    U"information. Keep all previous findings. Add new ones. Cite with [N] markers. Drop nothing from the "
    U"previous summary unless contradicted by better evidence.";

// Appended to kSystemCode or kSystemDocument only for the last batch, followed by the project
// suffix.
const std::u32string kFinalBatchInstruction =
    U"\n\nIMPORTANT: You have processed ALL search results across multiple batches. Below is your running "
    U"summary from previous batches, plus the FINAL batch of sources. Produce a COMPREHENSIVE final answer. "
    U"Cite with [N] markers. This is exhaustive \u2014 every relevant chunk has been read. Synthesize "
    U"everything into a clear, well-structured answer.";

// Appended to the base prompt for the keyword pass; this pass's system prompt carries no project
// suffix.
const std::u32string kKeywordPassInstruction =
    U"\n\nYou have just completed an exhaustive semantic search. Below is your comprehensive summary, PLUS "
    U"additional results that matched by KEYWORD ONLY (literal substring match). These were NOT found by "
    U"semantic search \u2014 they include product names, compound words, or tangential references containing "
    U"the search terms.\n\nTASK: Update your answer to include these keyword matches as a SEPARATE SECTION. "
    U"Label them clearly (e.g., 'Keyword-only matches' or 'Also found by literal search'). Cite with [K1], "
    U"[K2], etc. Explain WHY each appeared (e.g., 'contains \"dragon\" in product name Snapdragon'). Keep your "
    U"full semantic analysis intact \u2014 just add the keyword findings.";

// This text ends with "Use 2-" and kOutlineInstructionEnd begins with " sections", so the
// section_limit number goes between them: a limit of 6 reads "Use 2-6 sections."
const std::u32string kOutlineInstruction =
    U"You are organizing research notes into a structured document outline. Create a numbered list of section "
    U"titles that would make a comprehensive answer to the question.\n\nCRITICAL RULES:\n- Each section MUST "
    U"cover a DISTINCT, NON-OVERLAPPING aspect.\n- Do NOT have an 'Introduction' or 'Overview' section that "
    U"summarizes everything \u2014 jump straight into specific topics.\n- Do NOT have a 'Conclusion' or "
    U"'Summary' section.\n- If two candidate sections would cover similar ground, MERGE them into one.\n- Each "
    U"section title should be specific enough that its scope is unambiguous (e.g., 'Co-occurrence Query "
    U"Expansion' not 'Core Mechanisms').\n- Output ONLY the numbered list, nothing else.\n- Use 2-";

const std::u32string kOutlineInstructionEnd =
    U" sections. FEWER is better when sources are limited \u2014 never create more sections than you have "
    U"distinct topics to fill them.";

// Added after the base prompt in every section's system text, before the project suffix.
const std::u32string kSectionInstruction =
    U"\n\nYou are writing ONE SECTION of a multi-section document. CRITICAL: Write ONLY about the specific "
    U"topic in this section's title. Do NOT repeat information that belongs in other sections. Do NOT provide "
    U"introductory summaries of the whole topic. Do NOT re-list items covered in other sections. Jump straight "
    U"into the specific details for THIS section only. Cite sources with [N] or [KN] markers from the research "
    U"notes. Be detailed and precise about this section's narrow topic.";

// The single-pass reply when there is no backend; the batched modes use kNotConfiguredShort.
const std::u32string kNotConfiguredAnswer = U"LLM not configured. Use POST /config to set up a provider.";
const std::u32string kNotConfiguredShort = U"LLM not configured.";
// The single-pass reply when both result lists are empty; no backend call is made.
const std::u32string kNoInformation = U"I don't have information about that in the indexed sources.";
// The exhaustive reply when both lists are empty, returned with empty stats.
const std::u32string kNoResults = U"No results to process.";

// ---- Stats -------------------------------------------------------------------------------------

void Stats::set(const std::string& key, StatValue v) {
  // A linear search that keeps insertion order. Setting an existing key replaces its value in
  // place, so the key stays where it was first set, and that is the order stats_obj exposes.
  for (auto& [k, old] : items_)
    if (k == key) {
      old = std::move(v);
      return;
    }
  items_.emplace_back(key, std::move(v));
}

// Returns a pointer into items_. A later set that appends a new key can move the entries, so the
// pointer must be read before the next set.
const StatValue* Stats::get(const std::string& key) const {
  for (const auto& [k, v] : items_)
    if (k == key) return &v;
  return nullptr;
}

// ---- rules -------------------------------------------------------------------------------------

bool is_code_result(std::u32string_view path) {
  // Only the last path segment is examined, so in "dir.v1/README" the dot in the directory does
  // not count.
  size_t cut = path.find_last_of(U"/\\");
  std::u32string_view name = cut == std::u32string_view::npos ? path : path.substr(cut + 1);
  size_t dot = name.rfind(U'.');
  if (dot == std::u32string_view::npos) return false;
  // A name whose characters before the last dot are all dots (".bashrc") has no extension.
  if (name.find_first_not_of(U'.') >= dot) return false;
  // Only the last extension counts after lower-casing: "src/a.CPP" gives ".cpp" and is code, while
  // "pkg.tar.gz" gives ".gz" and is not.
  std::string ext = text::to_utf8(text::lower(name.substr(dot)));
  return std::find(kCodeExtensions.begin(), kCodeExtensions.end(), ext) != kCodeExtensions.end();
}

// The rule is strictly more than half. With 4 results, 3 code paths choose the code prompt and 2
// do not; an empty list gives 0 > 0, which chooses the document prompt.
bool choose_code(const std::vector<Result>& results) {
  size_t code = 0;
  for (const auto& r : results) {
    // The title takes the source's place when the source is absent, the same preference
    // source_label uses.
    const std::optional<std::u32string>& where = r.source ? r.source : r.title;
    if (where && is_code_result(*where)) ++code;
  }
  return static_cast<double>(code) > static_cast<double>(results.size()) * 0.5;
}

std::u32string source_label(const std::optional<std::u32string>& source, const std::optional<std::u32string>& title,
                            const std::optional<std::u32string>& line) {
  // For example, source "a/b.py" with line "12" gives "a/b.py:12", and a record with neither
  // source nor title gives "unknown".
  std::u32string label = source ? *source : title ? *title : U"unknown";
  if (line) label += U":" + *line;
  return label;
}

// Raises the batch size to a per-provider minimum and never lowers it. Size 10 with "openai" gives
// 25, 60 with "anthropic" stays 60, and an unknown or absent provider keeps the size as given.
long long batch_floor(const std::optional<std::u32string>& provider, long long batch_size) {
  long long floor = 0;
  if (provider == U"anthropic")
    floor = 40;
  else if (provider == U"openai" || provider == U"groq")
    floor = 25;
  else if (provider == U"ollama")
    floor = 15;
  return std::max(batch_size, floor);
}

std::vector<std::u32string> parse_outline(std::u32string_view text) {
  std::vector<std::u32string> titles;
  // For example, "1. Parsing\n2) - Caching layer\nok" gives ["Parsing", "Caching layer"]. The
  // number and then the bullet are removed, and "ok" is dropped for being shorter than 3
  // characters.
  for (std::u32string_view line : text::split(text::strip(text), U"\n")) {
    line = text::strip(line);
    if (line.empty()) continue;
    // A leading outline number: digits, then "." or ")", then blanks.
    size_t i = 0;
    while (i < line.size() && text::is_decimal(line[i])) ++i;
    // Digits not followed by "." or ")" are kept, so "2024 roadmap" stays whole; a lone "3."
    // leaves an empty line, which fails the length check.
    if (i > 0 && i < line.size() && (line[i] == U'.' || line[i] == U')')) {
      ++i;
      while (i < line.size() && text::is_space(line[i])) ++i;
      line.remove_prefix(i);
    }
    // Then a leading bullet.
    if (!line.empty() && (line[0] == U'-' || line[0] == U'*' || line[0] == U'\u2022')) {
      size_t j = 1;
      while (j < line.size() && text::is_space(line[j])) ++j;
      line.remove_prefix(j);
    }
    line = text::strip(line);
    // Titles outside 3 to 200 characters are dropped, not cut.
    if (line.size() >= 3 && line.size() <= 200) titles.emplace_back(line);
  }
  return titles;
}

// Counts distinct marker texts, so [3] cited five times counts once, while [3] and [K3] count
// twice. With 7 distinct markers the outline asks for 2-7 sections; 0 or 1 markers still give 2,
// and 15 are capped at 10.
long long section_limit(std::u32string_view notes) {
  std::set<std::u32string> markers;
  vesk::re::compile(kCiteAny)->for_each_match(notes, [&](const vesk::re::Match& m) {
    markers.emplace(m.group(0));
    return true;
  });
  return std::clamp(static_cast<long long>(markers.size()), 2LL, 10LL);
}

std::u32string section_prompt(std::u32string_view query, std::u32string_view notes, size_t index,
                              const std::vector<std::u32string>& titles, std::u32string_view others,
                              std::u32string_view prior) {
  // index must be below titles.size(); others is titles minus this one, built by the caller.
  const std::u32string& title = titles[index];
  std::u32string p = U"Question: ";
  p += query;
  p += U"\n\nResearch notes:\n";
  p += notes;
  // Section numbers are 1-based: index 0 of 4 titles reads "section 1 of 4".
  p += U"\n\nYou are writing section " + num(static_cast<long long>(index) + 1) + U" of " +
       num(static_cast<long long>(titles.size()));
  p += U": \"" + title;
  p += U"\"\n\nOTHER sections (do NOT cover these topics \u2014 they have their own sections):\n";
  p += others;
  p += U"\n";
  // prior is empty on the pool path and holds the sections written so far on the streaming path.
  p += prior;
  p += U"\nWrite ONLY the \"" + title;
  p += U"\" section now. Do NOT restate anything already written above.";
  return p;
}

// ---- configuration -----------------------------------------------------------------------------

void configure(Configuration& c) {
  // The backend is built first, so a failing build stops before commit. The backend's own model is
  // read only when the caller gave no truthy model.
  c.build_backend();
  if (!c.model_given()) c.read_backend_model();
  c.commit();
}

// ---- single pass -------------------------------------------------------------------------------

Answer generate_answer(const std::shared_ptr<Backend>& backend, std::u32string_view query,
                       const std::vector<Result>& results, const std::optional<std::u32string>& confidence,
                       std::u32string_view cmd_context, const std::vector<KeywordMatch>& keyword_results,
                       std::u32string_view extra_system) {
  if (!backend) return {kNotConfiguredAnswer, {}, {}};
  // Keyword matches alone still produce a prompt, with an empty Sources block followed by the
  // keyword section.
  if (results.empty() && keyword_results.empty()) return {kNoInformation, {}, {}};

  std::vector<std::u32string> labels, blocks;
  // Result i is cited as [i+1], and labels keeps the same order, so a cited number maps back to
  // its label by index.
  for (size_t i = 0; i < results.size(); ++i) {
    const Result& r = results[i];
    labels.push_back(label_of(r));
    std::u32string tag;
    // Any origin label other than "semantic" is shown, so "keyword" adds " [keyword]"; an absent
    // label adds nothing.
    if (r.label && *r.label != U"semantic") tag = U" [" + *r.label + U"]";
    blocks.push_back(U"[" + num(static_cast<long long>(i) + 1) + U"] " + labels.back() + U" (score: " +
                     two_decimals(r.score) + U")" + tag + U":\n" + r.text);
  }
  std::vector<std::u32string> kw_labels, kw_entries;
  for (size_t j = 0; j < keyword_results.size(); ++j) {
    const KeywordMatch& k = keyword_results[j];
    kw_labels.push_back(label_of(k));
    // The keyword text is cut to its first 1000 code points. Semantic result text goes into the
    // prompt in full.
    kw_entries.push_back(U"[K" + num(static_cast<long long>(j) + 1) + U"] " + kw_labels.back() +
                         U" (keyword match: " + join(U", ", k.matched_terms) + U"):\n" + head(k.text, 1000));
  }

  // The prompt choice looks at semantic results only, so keyword matches never make this a code
  // answer.
  std::u32string system = choose_code(results) ? kSystemCode : kSystemDocument;
  system += modifier(confidence);
  system += project_suffix(extra_system);

  std::u32string user = U"Question: " + std::u32string(query) + U"\n\nSources:\n" + join(U"\n\n", blocks);
  if (!kw_entries.empty()) user += kKeywordHeader + join(U"\n\n", kw_entries);
  if (!cmd_context.empty()) user += U"\n\nRecent terminal commands:\n" + std::u32string(cmd_context);

  Answer out;
  out.text = backend->generate(user, system);
  // Only markers the reply contains become labels. Numbers beyond the lists are ignored, and
  // semantic labels come before keyword ones in list order, whatever order the reply cites them
  // in.
  std::set<long long> cited = marker_numbers(kCiteNum, out.text);
  std::set<long long> cited_kw = marker_numbers(kCiteKw, out.text);
  for (size_t i = 0; i < labels.size(); ++i)
    if (cited.count(static_cast<long long>(i) + 1)) out.labels.push_back(labels[i]);
  for (size_t j = 0; j < kw_labels.size(); ++j)
    if (cited_kw.count(static_cast<long long>(j) + 1)) out.labels.push_back(kw_labels[j]);
  return out;
}

// ---- exhaustive --------------------------------------------------------------------------------

Answer generate_exhaustive(const std::shared_ptr<Backend>& backend, const std::optional<std::u32string>& provider,
                           std::u32string_view query, const std::vector<Result>& results, long long batch_size,
                           const Hooks& hooks, const std::vector<KeywordMatch>& keyword_results,
                           std::u32string_view extra_system) {
  if (!backend) return {kNotConfiguredShort, {}, {}};
  if (results.empty() && keyword_results.empty()) return {kNoResults, {}, {}};

  // A size below 1 would make no progress; one result per call is the least that does.
  const long long size = batch_floor(provider, std::max(batch_size, 1LL));
  const long long n = static_cast<long long>(results.size());
  const long long nk = static_cast<long long>(keyword_results.size());

  // Few enough results and no keyword matches give one ordinary answer at HIGH confidence. In that
  // case there is no cancel check and no on_batch call.
  if (n <= size && nk == 0) {
    Answer single = generate_answer(backend, query, results, U"HIGH", U"", {}, extra_system);
    single.stats.set("batches", 1LL);
    single.stats.set("chunks_processed", n);
    single.stats.set("mode", std::u32string(U"single_pass"));
    return single;
  }

  const bool is_code = choose_code(results);
  const std::u32string& base = is_code ? kSystemCode : kSystemDocument;
  // A ceiling division. For example, batch_size 10 with "groq" becomes 25, so 60 results make 3
  // batches: 1-25, 26-50 and 51-60. With no semantic results the value is 0 and the loop is
  // skipped.
  const long long total = (n + size - 1) / size;
  const std::u32string q(query);
  std::vector<std::u32string> all_labels;
  std::set<long long> cited;
  std::u32string summary;

  for (long long b = 0; b < total; ++b) {
    // A cancel stops before the next batch. summary then holds the last finished batch's reply, or
    // stays empty if no batch ran.
    if (poll(hooks)) break;
    const long long start = b * size, end = std::min(start + size, n);
    std::vector<std::u32string> entries;
    // g is the global 1-based number, so citations stay stable across batches: the second batch at
    // size 25 numbers its chunks 26-50, and all_labels[g-1] is chunk g's label.
    for (long long g = start + 1; g <= end; ++g) {
      const Result& r = results[static_cast<size_t>(g - 1)];
      all_labels.push_back(label_of(r));
      // Each chunk is cut to 2000 code points, and unlike in single pass no origin tag is added.
      entries.push_back(U"[" + num(g) + U"] " + all_labels.back() + U" (score: " + two_decimals(r.score) +
                        U"):\n" + head(r.text, 2000));
    }
    const std::u32string span = U" (chunks " + num(start + 1) + U"-" + num(end) + U" of " + num(n) + U"):\n\n";
    std::u32string system, user;
    // Batch 1 gets no running summary and only kFirstBatchInstruction. When keyword matches forced
    // this path with a single batch, that batch is also the last but still takes this branch.
    if (b == 0) {
      system = kFirstBatchInstruction;
      user = U"Question: " + q + U"\n\nBatch 1/" + num(total) + span;
    } else {
      const bool last = b == total - 1;
      system = last ? base + kFinalBatchInstruction + project_suffix(extra_system) : kUpdateInstruction;
      user = U"Question: " + q + U"\n\nRunning summary from batches 1-" + num(b) + U":\n" + summary +
             (last ? U"\n\nFINAL \u2014 Batch " : U"\n\nNEW \u2014 Batch ") + num(b + 1) + U"/" + num(total) + span;
    }
    user += join(U"\n\n", entries);
    // Each reply replaces summary, and the next batch's prompt carries it forward, so only the
    // last reply survives as text.
    summary = backend->generate(user, system);
    std::set<long long> found = marker_numbers(kCiteNum, summary);
    // Citations collect over every batch, including markers an earlier summary used that the final
    // one dropped.
    cited.insert(found.begin(), found.end());
    if (hooks.on_batch) hooks.on_batch(b + 1, total, summary);
  }

  // Keyword matches alone (no semantic result) are read on an empty summary rather than dropped.
  std::vector<std::u32string> kw_labels;
  // This pass also needs no cancel and at least one non-empty summary when semantic results exist.
  // If those batches produced only empty replies, the keyword matches are not read.
  if (nk > 0 && (!summary.empty() || n == 0) && !poll(hooks)) {
    std::vector<std::u32string> entries;
    for (long long j = 0; j < nk; ++j) {
      const KeywordMatch& k = keyword_results[static_cast<size_t>(j)];
      kw_labels.push_back(label_of(k));
      entries.push_back(U"[K" + num(j + 1) + U"] " + kw_labels.back() + U" (keyword: " +
                        join(U", ", k.matched_terms) + U"):\n" + head(k.text, 1500));
    }
    std::u32string user = U"Question: " + q + U"\n\nSemantic analysis (complete):\n" + summary +
                          U"\n\n\u2550\u2550\u2550 KEYWORD-ONLY MATCHES (" + num(nk) +
                          U" results) \u2550\u2550\u2550\n\n" + join(U"\n\n", entries);
    // The keyword pass's reply replaces the summary and becomes the answer text.
    summary = backend->generate(user, base + kKeywordPassInstruction);
  }

  Answer out;
  // cited is a set, so labels come out in ascending marker order with no duplicates. Markers
  // outside 1 to all_labels.size(), such as those for batches a cancel skipped, are dropped.
  for (long long i : cited)
    if (i >= 1 && i <= static_cast<long long>(all_labels.size())) out.labels.push_back(all_labels[i - 1]);
  // Keyword labels are found in the final text only, unlike semantic labels, which are gathered
  // over all batches.
  for (size_t j = 0; j < kw_labels.size(); ++j)
    if (summary.find(U"[K" + num(static_cast<long long>(j) + 1) + U"]") != std::u32string::npos)
      out.labels.push_back(kw_labels[j]);
  out.text = std::move(summary);
  // The count comes from the plan: total, plus one when keyword matches exist. It does not count
  // how many calls actually ran.
  out.stats.set("batches", total + (nk > 0 ? 1 : 0));
  out.stats.set("chunks_processed", n + nk);
  out.stats.set("keyword_only", nk);
  out.stats.set("sources_cited", static_cast<long long>(out.labels.size()));
  out.stats.set("mode", std::u32string(U"exhaustive"));
  out.stats.set("is_code", is_code);
  return out;
}

// ---- section pool ------------------------------------------------------------------------------

SectionPool::SectionPool(size_t max_workers, Starter starter)
    : max_workers_(std::max<size_t>(max_workers, 1)), starter_(std::move(starter)) {}

size_t SectionPool::threads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return threads_;
}

// A new worker is started only when queued jobs outnumber idle workers and the cap is not yet
// reached. With a cap of 4, 2 idle workers and a third job queued, one more thread starts.
void SectionPool::submit(std::function<void()> job) {
  size_t start_index = 0;
  bool start = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Once close has run, every submit throws before queuing, so no job can arrive after the
    // drain.
    if (closed_) throw std::runtime_error("cannot schedule new sections after interpreter shutdown");
    queue_.push_back(std::move(job));
    if (idle_ < queue_.size() && threads_ < max_workers_) {
      // threads_ counts a worker as soon as it is planned, so two concurrent submits cannot both
      // take the last slot. start_index numbers the threads 0, 1, 2 and so on.
      start_index = threads_++;
      start = true;
    }
  }
  // Notifies before the starter runs, so an idle worker can take the job at once; a newly started
  // thread finds it queued anyway.
  ready_.notify_one();
  // Started outside mu_: the starter may need the interpreter, whose lock a worker may hold.
  if (start) {
    try {
      starter_([this] { work(); }, start_index);
    } catch (...) {
      std::lock_guard<std::mutex> lock(mu_);
      --threads_;
      throw;
    }
  }
}

// Each worker loops forever. idle_ counts workers blocked on ready_, which submit uses to decide
// whether another thread is needed.
void SectionPool::work() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> lock(mu_);
      ++idle_;
      ready_.wait(lock, [&] { return !queue_.empty(); });
      --idle_;
      job = std::move(queue_.front());
      queue_.pop_front();
      ++running_;
    }
    job();
    job = nullptr;  // what the job holds goes before it counts as done
    {
      std::lock_guard<std::mutex> lock(mu_);
      --running_;
      // drained_ is signalled only when nothing is queued and nothing is running, which is the
      // state close waits for.
      if (queue_.empty() && running_ == 0) drained_.notify_all();
    }
  }
}

// Workers are not stopped: after the wait they stay blocked on ready_, because submit rejects any
// new job.
void SectionPool::close() {
  std::unique_lock<std::mutex> lock(mu_);
  closed_ = true;
  // Jobs queued with no worker left to take them cannot run; only a started pool is waited for.
  drained_.wait(lock, [&] { return running_ == 0 && (queue_.empty() || threads_ == 0); });
}

// ---- comprehensive -----------------------------------------------------------------------------

namespace {

// What the section jobs read: fixed before the first submission, shared with jobs that may
// outlive the call after a cancel.
struct SectionPlan {
  std::shared_ptr<Backend> backend;
  std::u32string query, notes, system;
  // others[i] holds every title except the i-th, one "  - title" line each, ready for section i's
  // prompt.
  std::vector<std::u32string> titles, others;
};

// Finished sections, in the order they finish.
struct Finished {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<size_t, std::variant<std::u32string, std::exception_ptr>>> done;  // needs mu

  // The notify happens after the lock is released, so the woken taker can lock at once.
  void put(size_t i, std::variant<std::u32string, std::exception_ptr> v) {
    {
      std::lock_guard<std::mutex> lock(mu);
      done.emplace_back(i, std::move(v));
    }
    cv.notify_one();
  }
  // Waits in 50 ms slices, and after each empty slice calls while_waiting with the lock released.
  // An exception from it, such as a signal handler's, leaves take and the whole call. Without
  // while_waiting the wait just continues.
  std::pair<size_t, std::variant<std::u32string, std::exception_ptr>> take(const std::function<void()>& while_waiting) {
    std::unique_lock<std::mutex> lock(mu);
    while (!cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return !done.empty(); })) {
      if (!while_waiting) continue;
      lock.unlock();
      while_waiting();
      lock.lock();
    }
    auto v = std::move(done.front());
    done.pop_front();
    return v;
  }
};

// For example, part("Caching", "text") gives "## Caching\n\ntext".
std::u32string part(const std::u32string& title, const std::u32string& text) {
  return U"## " + title + U"\n\n" + text;
}

}  // namespace

Answer generate_comprehensive(const std::shared_ptr<Backend>& backend, const std::optional<std::u32string>& provider,
                              std::u32string_view query, const std::vector<Result>& results, long long batch_size,
                              const Hooks& hooks, const std::vector<KeywordMatch>& keyword_results,
                              std::u32string_view extra_system, SectionPool& pool) {
  if (!backend) return {kNotConfiguredShort, {}, {}};

  // Phase 1 is the exhaustive flow with the same hooks, so on_batch and the cancel hook already
  // act during this step.
  Answer phase1 = generate_exhaustive(backend, provider, query, results, batch_size, hooks, keyword_results,
                                      extra_system);
  const std::u32string& notes = phase1.text;
  // Blank notes, from empty lists or a cancel before any batch, return phase 1 unchanged,
  // including its mode.
  if (blank(notes)) return phase1;
  // With fewer than 300 whitespace-separated words, the phase-1 answer is returned as it is,
  // marked comprehensive_skip.
  if (words(notes) < 300) {
    phase1.stats.set("mode", std::u32string(U"comprehensive_skip"));
    return phase1;
  }
  if (poll(hooks)) {
    phase1.stats.set("mode", std::u32string(U"cancelled"));
    return phase1;
  }

  // The count comes from phase 1's chunks_processed. When that stat is missing or not an integer,
  // the prompt reads "?".
  std::u32string processed = U"?";
  if (const StatValue* v = phase1.stats.get("chunks_processed"); v && std::holds_alternative<long long>(*v))
    processed = num(std::get<long long>(*v));
  const std::u32string outline_user = U"Question: " + std::u32string(query) +
                                      U"\n\nResearch notes (from exhaustive analysis of " + processed +
                                      U" chunks):\n" + notes + U"\n\nCreate a section outline for a comprehensive answer:";
  const std::u32string outline_system = kOutlineInstruction + num(section_limit(notes)) + kOutlineInstructionEnd;
  auto plan = std::make_shared<SectionPlan>();
  // A reply with no line of 3 to 200 characters yields no titles, and the call then falls back to
  // phase 1.
  plan->titles = parse_outline(backend->generate(outline_user, outline_system));
  const auto& titles = plan->titles;
  const long long count = static_cast<long long>(titles.size());
  // on_phase2 receives the title count before the empty check, so it can be called with 0.
  if (hooks.on_phase2) hooks.on_phase2(count);
  if (titles.empty()) {
    phase1.stats.set("mode", std::u32string(U"comprehensive_outline_failed"));
    return phase1;
  }

  const StatValue* is_code = phase1.stats.get("is_code");
  // The section prompts use the same code-or-document choice phase 1 made; a missing or non-bool
  // is_code means the document prompt.
  const bool code = is_code && std::holds_alternative<bool>(*is_code) && std::get<bool>(*is_code);
  plan->backend = backend;
  plan->query = std::u32string(query);
  plan->notes = notes;
  plan->system = (code ? kSystemCode : kSystemDocument) + kSectionInstruction + project_suffix(extra_system);
  for (size_t i = 0; i < titles.size(); ++i) {
    std::vector<std::u32string> lines;
    for (size_t j = 0; j < titles.size(); ++j)
      if (j != i) lines.push_back(U"  - " + titles[j]);
    plan->others.push_back(join(U"\n", lines));
  }

  std::vector<std::u32string> parts;
  // Without on_token, all sections are written in parallel on the pool. With on_token, they are
  // streamed one after another, and each sees the sections already written.
  if (!hooks.on_token) {
    auto finished = std::make_shared<Finished>();
    size_t submitted = 0;
    for (size_t i = 0; i < titles.size(); ++i) {
      if (poll(hooks)) break;
      // Jobs capture plan and finished by shared_ptr. After a cancel or a failure the call returns
      // while jobs may still be queued or running, and they then write into a Finished that nobody
      // reads.
      pool.submit([plan, finished, i] {
        try {
          std::u32string reply = plan->backend->generate(
              section_prompt(plan->query, plan->notes, i, plan->titles, plan->others[i], U""), plan->system);
          finished->put(i, std::u32string(text::strip(reply)));
        } catch (abi::__forced_unwind&) {
          throw;  // the thread is being ended (the interpreter exits): not a section's failure
        } catch (...) {
          // Any other failure, including a Python error from the provider, is carried back as an
          // exception_ptr and rethrown on the calling thread.
          finished->put(i, std::current_exception());
        }
      });
      ++submitted;
    }
    std::vector<std::optional<std::u32string>> slots(titles.size());
    // Takes exactly as many results as were submitted, in finish order. slots[i] puts each back at
    // its title's position, so the output follows the outline, not completion.
    for (size_t k = 0; k < submitted; ++k) {
      auto [i, result] = finished->take(hooks.while_waiting);
      // A cancel seen after a section finishes stops collecting, and the sections filled so far
      // are still assembled.
      if (poll(hooks)) break;
      // The first failure in finish order aborts the whole call; sections still running keep their
      // shared state alive.
      if (auto* err = std::get_if<std::exception_ptr>(&result)) std::rethrow_exception(*err);
      slots[i] = std::get<std::u32string>(std::move(result));
      if (hooks.on_section) hooks.on_section(static_cast<long long>(i) + 1, count, titles[i], *slots[i]);
    }
    // Empty or unfinished sections are left out, so parts can hold fewer sections than the
    // outline.
    for (size_t i = 0; i < titles.size(); ++i)
      if (slots[i] && !slots[i]->empty()) parts.push_back(part(titles[i], *slots[i]));
  } else {
    for (size_t i = 0; i < titles.size(); ++i) {
      if (poll(hooks)) break;
      std::u32string prior;
      // Every earlier non-empty section goes into the prompt between the ALREADY WRITTEN markers,
      // so each prompt grows with the sections before it.
      if (!parts.empty())
        prior = U"\n\n\u2550\u2550 ALREADY WRITTEN (do NOT repeat ANY of this) \u2550\u2550\n" + join(U"\n\n", parts) +
                U"\n\u2550\u2550 END ALREADY WRITTEN \u2550\u2550\n";
      const std::u32string user = section_prompt(query, notes, i, titles, plan->others[i], prior);
      const long long number = static_cast<long long>(i) + 1;
      // The header piece is sent before any provider call, so the host sees the section start even
      // if the stream yields nothing.
      hooks.on_token(number, count, titles[i], U"## " + titles[i] + U"\n\n");
      std::u32string text, piece;
      {
        // Scoped so the stream is destroyed before the text is kept; a cancel that broke the loop
        // early abandons the provider's reply here.
        std::unique_ptr<Stream> stream = backend->stream(user, plan->system);
        while (stream->next(piece)) {
          // A cancel between pieces keeps the partial text, and the outer loop's check then stops
          // any further sections.
          if (poll(hooks)) break;
          text += piece;
          hooks.on_token(number, count, titles[i], piece);
        }
      }
      std::u32string kept(text::strip(text));
      if (!kept.empty()) parts.push_back(part(titles[i], kept));
    }
  }

  // No section with text, because of a cancel or empty replies, returns phase 1 marked
  // comprehensive_expansion_failed.
  if (parts.empty()) {
    phase1.stats.set("mode", std::u32string(U"comprehensive_expansion_failed"));
    return phase1;
  }
  Answer out;
  out.text = join(U"\n\n", parts);
  // The labels come from phase 1 only; markers in the section texts are not read again.
  out.labels = phase1.labels;
  out.stats = phase1.stats;
  long long batches = 0;
  if (const StatValue* v = out.stats.get("batches"); v && std::holds_alternative<long long>(*v))
    batches = std::get<long long>(*v);
  out.stats.set("mode", std::u32string(U"comprehensive"));
  out.stats.set("outline_sections", count);
  out.stats.set("sections_expanded", static_cast<long long>(parts.size()));
  out.stats.set("phase1_batches", batches);
  // For example, 3 phase-1 batches, one outline call and 5 titles give 9. The count uses the
  // outline's titles, not the sections that were written.
  out.stats.set("total_llm_calls", batches + 1 + count);
  // An estimate from whitespace-separated words in the final text, not a tokenizer count.
  out.stats.set("output_tokens_est", words(out.text));
  return out;
}

}  // namespace vesk::reply
