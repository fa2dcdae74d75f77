// Citations: BibTeX entries and file-name guesses at ingest time, matching of bibliography
// entries to ingested files, and at answer time author-year labels, reference lines and the
// rewriting of numeric source markers. Called by src/citations/bind.cpp (the chunker, the corpus
// store and the host reach it as vesk_retrieval.citations). Pure functions over code point text;
// malformed input gives fewer or no results, never a failure.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::citations {

using Text = std::u32string;

// A record as Python's dict holds it: field name -> text in insertion order. Assigning an
// existing name replaces its text in place.
struct Record {
  std::vector<std::pair<Text, Text>> fields;

  const Text* get(std::u32string_view name) const;
  // The text of a field that is present with a non-empty value, else nullptr.
  const Text* present(std::u32string_view name) const;
  void set(std::u32string_view name, std::u32string_view value);
  bool operator==(const Record&) const = default;
};

// The 14 BibTeX fields kept in an entry, in the order the bibliography format lists them.
const std::vector<Text>& default_fields_of_interest();

// BibEntry records of a bibliography file's text: key, type, then the fields of interest in order
// of first appearance. `fields` are the names kept (lower case).
std::vector<Record> parse_bibtex(std::u32string_view text,
                                 const std::vector<Text>& fields = default_fields_of_interest());

// FilenameCitation of a path or file name: {arxiv_id, year}, {author, year} or {year}; nothing
// when the name tells nothing.
std::optional<Record> extract_from_filename(std::u32string_view filename);

// What matching reads of one BibEntry ("" for a missing field).
struct BibFields {
  Text key, file, author, year;
};

// The matches of the three passes, as (index into paths, index into entries) in the order the
// paths were first matched; a path matched again in pass 1 keeps its place with the later entry.
std::vector<std::pair<size_t, size_t>> match_bib_to_files(const std::vector<BibFields>& entries,
                                                          const std::vector<Text>& paths);

// "Lee", "Lee & Ruiz" or "Lee et al." from a BibTeX author list; "" for "".
Text author_short(std::u32string_view author);
// Every author as "Last, I.N." (a one-word author unchanged), joined by ", ".
Text abbreviate_authors(std::u32string_view author);

// Citation records for labels hold only present fields: the binding leaves out missing keys and
// empty values and turns other values into their text.
// The fields the label functions read, so a binding converts no others.
const std::vector<Text>& label_fields();
// "[Lee & Ruiz, 2019, p.7]"; "" when neither an author nor a year is known. `page` is the page
// number's text.
Text format_citation(const Record& meta, const std::optional<Text>& page = std::nullopt);
// One reference line without label; "" when nothing is known.
Text format_reference(const Record& meta);

// The number of the first "[Page N]" marker, as decimal text without leading zeros; nothing when
// the text holds no marker or the number has more digits than Python converts to int (4300).
std::optional<std::string> extract_page(std::u32string_view chunk_text);

// The key of a citation metadata map that a source path finds: the path itself, else the first
// key (in map order) with the same base name. Indexes `keys`.
std::optional<size_t> find_citation_meta(std::u32string_view source_path, const std::vector<Text>& keys);

// "plan.md:14" from "notes/2021/plan.md:14"; the base name alone for a label without a colon.
Text fallback_label(std::u32string_view src_label);

// One entry of the citation metadata map.
struct MetaEntry {
  Text path;      // the key: a source path
  bool truthy;    // the value is a non-empty record (Python truth)
  Record record;  // its present fields
};

// The answer with every "[N]" whose source has a label replaced by it, and the reference list
// appended. `chunk_texts` may be absent (nullptr) or shorter than `source_labels`.
Text format_inline_citations(std::u32string_view answer, const std::vector<Text>& source_labels,
                             const std::vector<MetaEntry>& citation_meta,
                             const std::vector<Text>* chunk_texts);

// The pattern texts of the module's constants, for the binding to compile with Python's re.
struct PatternText {
  const char* name;     // module attribute
  const char* pattern;  // re syntax
  int flags;            // re flags
};
const std::vector<PatternText>& pattern_texts();

}  // namespace vesk::citations
