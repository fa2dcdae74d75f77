"""The citations rules written plainly in Python with re and pathlib: the slow, obviously-right
twin that tests/test_citations.py compares vesk_retrieval.citations with on generated input.
"""
import re
from pathlib import PurePosixPath

FIELDS = {"author", "year", "title", "doi", "journal", "booktitle", "pages", "file", "arxiv",
          "eprint", "volume", "number", "publisher", "url"}
ENTRY_RE = re.compile(r"@(\w+)\s*\{([^,]+),\s*(.*?)\n\s*\}", re.DOTALL)
FIELD_RE = re.compile(r'(\w+)\s*=\s*(?:\{((?:[^{}]|\{[^{}]*\})*)\}|"([^"]*)"|(\d+))')
FN_ARXIV = re.compile(r"^(\d{4}\.\d{4,5})(v\d+)?\.pdf$")
FN_AUTHOR_YEAR = re.compile(r"^([A-Z][a-z]+(?:[-_]et[-_]al)?)[_\-](\d{4})(?:[_\-]|$)")
FN_COMPACT = re.compile(r"^([a-z]+)(\d{4})[a-z]*\.pdf$", re.IGNORECASE)
FN_YEAR_ONLY = re.compile(r"((?:19|20)\d{2})")
PAGE_MARKER_RE = re.compile(r"\[Page\s+(\d+)\]", re.IGNORECASE)
CITE_NUM_RE = re.compile(r"\[(\d+)\]")


def parse_bibtex(text, fields=FIELDS):
    entries = []
    for m in ENTRY_RE.finditer(text):
        entry = {"key": m.group(2).strip(), "type": m.group(1).lower()}
        for f in FIELD_RE.finditer(m.group(3)):
            name = f.group(1).lower()
            if name not in fields:
                continue
            value = f.group(2) or f.group(3) or f.group(4) or ""
            value = value.replace("\\&", "&").replace("\\%", "%")
            entry[name] = re.sub(r"[{}]", "", value).strip()
        if "author" in entry or "title" in entry:
            entries.append(entry)
    return entries


def extract_from_filename(filename):
    path = PurePosixPath(filename)
    name, stem = path.name, path.stem
    m = FN_ARXIV.match(name)
    if m:
        return {"arxiv_id": m.group(1), "year": "20" + m.group(1)[:2]}
    m = FN_AUTHOR_YEAR.match(stem)
    if m:
        author = m.group(1).replace("_", " ").replace("-", " ")
        return {"author": re.sub(r"\bet\b al", "et al.", author), "year": m.group(2)}
    m = FN_COMPACT.match(name)
    if m:
        return {"author": m.group(1).capitalize(), "year": m.group(2)}
    m = FN_YEAR_ONLY.search(stem)
    if m:
        return {"year": m.group(1)}
    return None


def match_bib_to_files(bib_entries, file_paths):
    matched, used, stems = {}, set(), {}

    def first_fit(i, entry, candidates):
        """candidates: (path, whether it fits), in the order the pass walks the paths."""
        for p, fits in candidates:
            if fits:
                matched[p] = entry
                used.add(i)
                return

    for p in file_paths:
        stems[PurePosixPath(p).stem.lower()] = p
    for i, entry in enumerate(bib_entries):
        bib_file = entry.get("file", "")
        if not bib_file:
            continue
        if ":" in bib_file:
            bib_file = bib_file.split(":")[1]
        base = PurePosixPath(bib_file).name.lower()
        # pass 1 also takes a file already matched: the later entry wins it
        first_fit(i, entry, ((p, PurePosixPath(p).name.lower() == base) for p in file_paths))
    for i, entry in enumerate(bib_entries):
        if i not in used:
            key = entry["key"].lower()
            first_fit(i, entry, ((p, p not in matched and (key in stem or stem in key))
                                 for stem, p in stems.items()))
    for i, entry in enumerate(bib_entries):
        author, year = entry.get("author", ""), entry.get("year", "")
        words = author.split(",")[0].split() if author and year else []
        if i not in used and words:
            token = words[-1].lower()
            first_fit(i, entry, ((p, p not in matched and token in name and year in name)
                                 for p in file_paths for name in [PurePosixPath(p).name.lower()]))
    return matched


def _authors(author_str):
    return [a.strip() for a in re.split(r"\s+and\s+", author_str)]


def _surname(a):
    if "," in a:
        return a.split(",")[0].strip()
    words = a.split()
    return words[-1] if words else a


def author_short(author_str):
    if not author_str:
        return ""
    authors = _authors(author_str)
    if len(authors) == 1:
        return _surname(authors[0])
    if len(authors) == 2:
        return _surname(authors[0]) + " & " + _surname(authors[1])
    return _surname(authors[0]) + " et al."


def _abbreviate_authors(author_str):
    out = []
    for a in _authors(author_str):
        if "," in a:
            last, first = a.split(",", 1)
            out.append(last.strip() + ", " + "".join(w[0] + "." for w in first.split()))
        else:
            words = a.split()
            if len(words) >= 2:
                out.append(words[-1] + ", " + "".join(w[0] + "." for w in words[:-1]))
            else:
                out.append(a)
    return ", ".join(out)


def _field(meta, name):
    value = meta.get(name)
    return str(value) if value else ""


def format_citation(meta, page=None):
    author = _field(meta, "author")
    short = author_short(author) if author else _field(meta, "author_short")
    year = _field(meta, "year")
    if short and year:
        label = short + ", " + year
    elif short or year:
        label = short or year
    else:
        return ""
    if page is not None:
        label += ", p." + str(page)
    return "[" + label + "]"


def format_reference(meta):
    parts = []
    if _field(meta, "author"):
        parts.append(_abbreviate_authors(_field(meta, "author")))
    if _field(meta, "year"):
        parts.append("(" + _field(meta, "year") + ").")
    if _field(meta, "title"):
        parts.append(_field(meta, "title") + ".")
    venue = _field(meta, "journal") or _field(meta, "booktitle")
    if venue:
        if _field(meta, "volume"):
            venue += ", " + _field(meta, "volume")
            if _field(meta, "number"):
                venue += "(" + _field(meta, "number") + ")"
        if _field(meta, "pages"):
            venue += ", " + _field(meta, "pages")
        parts.append(venue + ".")
    if _field(meta, "doi"):
        parts.append("doi:" + _field(meta, "doi"))
    return " ".join(parts)


def extract_page(chunk_text):
    m = PAGE_MARKER_RE.search(chunk_text)
    return int(m.group(1)) if m else None


def _find_citation_meta(source_path, citation_meta):
    if source_path in citation_meta:
        return citation_meta[source_path]
    base = PurePosixPath(source_path).name
    for key, value in citation_meta.items():
        if PurePosixPath(key).name == base:
            return value
    return None


def _fallback_label(src_label):
    if ":" in src_label:
        path, _, line = src_label.rpartition(":")
        return PurePosixPath(path).name + ":" + line
    return PurePosixPath(src_label).name


def format_inline_citations(answer, source_labels, citation_meta, chunk_texts=None):
    if not source_labels:
        return answer
    cite_labels, ref_entries, seen_labels = {}, [], set()
    for idx, label in enumerate(source_labels, 1):
        path = label.rpartition(":")[0] if ":" in label else label
        meta = _find_citation_meta(path, citation_meta)
        if meta:
            page = None
            if chunk_texts and idx - 1 < len(chunk_texts):
                page = extract_page(chunk_texts[idx - 1])
            inline = format_citation(meta, page)
            if inline:
                cite_labels[idx] = inline
                ref_label = format_citation(meta)
                if ref_label not in seen_labels:
                    seen_labels.add(ref_label)
                    ref = format_reference(meta)
                    if ref:
                        ref_entries.append((ref_label, ref))
                continue
        cite_labels[idx] = "[" + _fallback_label(label) + "]"

    def _replace(m):
        return cite_labels.get(int(m.group(1)), m.group(0))

    out = CITE_NUM_RE.sub(_replace, answer)
    if ref_entries:
        out += "\n\nReferences:\n" + "".join("  %s %s\n" % e for e in ref_entries)
    return out
