"""Judged sets for the query road, built from Debian documentation packages on this machine.

Three sets, each a folder of documents, a list of queries and their judgements
(bench/data/judged/<set>/docs/ and queries.json):

- man-known (known-item): the Linux manual pages (packages manpages, manpages-dev), each page
  rendered by man(1) into one .txt file. A query is the description of a page's NAME line (what
  follows " - "), and that page is the one answer. Pages that only include another (.so) are left
  out, and so are descriptions that more than one page carries.
- debref-known (known-item): the Debian Reference (debian-reference-en), every HTML chapter cut
  into its sections, one .txt file per section; a query is a section's heading without its number
  ("The hostname resolution"), and that section is the one answer. Headings that more than one
  section carries are left out.
- pydoc-topics (topical, graded): the Python 3.11 documentation (python3.11-doc), every HTML page
  cut into its sections, one .txt file per section (its heading first). A query is a concept entry
  of the documentation's general index (words, not API names: no parentheses), with its
  sub-entry when it has one, e.g. "list comprehensions". Every section the entry points to is
  relevant: grade 2 when the index marks the entry there as the main one (bold) or the section's
  heading holds every word of the query, grade 1 otherwise. Entries pointing to one section only
  are left out.

Queries are sampled with a fixed seed, so a build is the same on every machine with the same
packages. `bench/get_corpus.sh` installs the packages.

    .venv/bin/python bench/judged_sets.py            # build both sets (skips one already built)
    .venv/bin/python bench/judged_sets.py --rebuild  # build again
"""

from __future__ import annotations

import argparse
import html.parser
import json
import os
import random
import re
import shutil
import subprocess
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE / "data" / "judged"
QUERIES_PER_SET = 300
SEED = 29


def package_files(*pkgs: str) -> list[str]:
    out = []
    for pkg in pkgs:
        try:
            listing = subprocess.run(["dpkg", "-L", pkg], capture_output=True, text=True, check=True)
        except (OSError, subprocess.CalledProcessError):
            raise SystemExit(f"{pkg} is not installed: run bench/get_corpus.sh first")
        out += listing.stdout.splitlines()
    return out


def write_set(name: str, docs: dict[str, str], queries: list[dict]) -> None:
    """docs: relative path -> text; queries: {"id", "query", "relevant": {relative path: grade}}."""
    folder = ROOT / name
    shutil.rmtree(folder, ignore_errors=True)
    for rel, text in docs.items():
        path = folder / "docs" / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text, encoding="utf-8")
    (folder / "queries.json").write_text(json.dumps(queries, indent=1, ensure_ascii=False), encoding="utf-8")
    print(f"  {name}: {len(docs):,} documents, {len(queries):,} queries")


def sample(queries: list[dict], n: int = QUERIES_PER_SET) -> list[dict]:
    queries = sorted(queries, key=lambda q: q["query"])
    picked = random.Random(SEED).sample(queries, min(n, len(queries)))
    return [{**q, "id": f"q{i}"} for i, q in enumerate(picked)]


# ---- man-known ---------------------------------------------------------------------------------

_NAME_LINE = re.compile(r"^NAME\n((?:[ \t]+.*\n)+)", re.M)


def render_man(path: str) -> str:
    env = {**os.environ, "MANWIDTH": "80", "LC_ALL": "C.UTF-8"}
    out = subprocess.run(["man", "--nh", "--nj", "-l", path], capture_output=True, text=True, env=env, check=False).stdout
    return re.sub(r".\x08", "", out)  # overstrike (bold, underline) to plain text


def man_known() -> None:
    pages = []
    for p in package_files("manpages", "manpages-dev"):
        if re.search(r"/man/man\d/[^/]+\.\d\w*\.gz$", p) and os.path.isfile(p) and not os.path.islink(p):
            pages.append(p)
    with ThreadPoolExecutor(8) as pool:
        texts = dict(zip(pages, pool.map(render_man, pages)))
    docs, described = {}, {}
    for path, text in sorted(texts.items()):
        m = _NAME_LINE.search(text)
        if not m or len(text) < 400:  # a stub that includes another page
            continue
        name = " ".join(m.group(1).split())
        if " - " not in name:
            continue
        rel = f"{Path(path).parent.name}/{Path(path).name[:-3]}.txt"
        docs[rel] = text
        described.setdefault(name.split(" - ", 1)[1].strip(), []).append(rel)
    queries = [{"query": d, "relevant": {rels[0]: 1}} for d, rels in described.items()
               if len(rels) == 1 and len(d.split()) >= 2]
    write_set("man-known", docs, sample(queries))


# ---- pydoc-topics ------------------------------------------------------------------------------

_BLOCK = {"p", "div", "li", "dt", "dd", "pre", "tr", "br", "h1", "h2", "h3", "h4", "h5", "h6", "table",
          "section", "blockquote"}


class Sections(html.parser.HTMLParser):
    """A page's sections: for each <section id>, its heading and its own text (not that of the
    sections inside it), and which section every element id (anchor) lies in."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.stack = [("", [])]  # (section id, text pieces); "" is the page outside any section
        self.heading: dict[str, str] = {}
        self.texts: dict[str, str] = {}
        self.anchor: dict[str, str] = {}
        self.skip = 0
        self.in_heading = None

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag in ("script", "style"):
            self.skip += 1
        sid = self.opens(tag, a)
        if sid:
            self.stack.append((sid, []))
        if a.get("id"):
            self.anchor[a["id"]] = self.stack[-1][0]
        if tag in ("h1", "h2", "h3", "h4", "h5", "h6") and self.stack[-1][0] not in self.heading:
            self.in_heading = []
        if tag in _BLOCK:
            self.stack[-1][1].append("\n")

    def opens(self, tag: str, attrs: dict) -> str | None:
        """The id of the section this tag opens, or None."""
        return attrs.get("id") if tag == "section" else None

    def closes(self, tag: str) -> bool:
        return tag == "section"

    def handle_endtag(self, tag):
        if tag in ("script", "style"):
            self.skip = max(0, self.skip - 1)
        if tag in ("h1", "h2", "h3", "h4", "h5", "h6") and self.in_heading is not None:
            self.heading[self.stack[-1][0]] = " ".join("".join(self.in_heading).replace("¶", "").split())
            self.in_heading = None
        if self.closes(tag) and len(self.stack) > 1:
            sid, pieces = self.stack.pop()
            self.texts[sid] = "".join(pieces)
        if tag in _BLOCK:
            self.stack[-1][1].append("\n")

    def handle_data(self, data):
        if self.skip:
            return
        self.stack[-1][1].append(data)
        if self.in_heading is not None:
            self.in_heading.append(data)


def tidy(text: str) -> str:
    lines = (" ".join(ln.split()) for ln in text.replace("¶", "").splitlines())
    return re.sub(r"\n{3,}", "\n\n", "\n".join(lines)).strip() + "\n"


class IndexEntries(html.parser.HTMLParser):
    """The general index as (entry words, [(href, main)]): an entry's own links, and each sub-entry
    with its entry's words before its own."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.entries: list[tuple[str, list[tuple[str, bool]]]] = []
        self.stack: list[dict] = []  # open <li>: {"words", "links", "text_done"}
        self.href = None
        self.strong = False
        self.link_text: list[str] = []

    def handle_starttag(self, tag, attrs):
        if tag == "li":
            self.stack.append({"words": [], "links": [], "done": False})
        elif tag == "ul" and self.stack:
            self.stack[-1]["done"] = True
        elif tag == "a" and self.stack:
            self.href, self.link_text = dict(attrs).get("href"), []
        elif tag == "strong":
            self.strong = True

    def handle_endtag(self, tag):
        if tag == "a" and self.stack and self.href:
            item = self.stack[-1]
            text = "".join(self.link_text).strip()
            if not item["links"] and not re.fullmatch(r"\[\d+\]", text) and not item["done"]:
                item["words"].append(text)
            item["links"].append((self.href, self.strong))
            self.href = None
        elif tag == "strong":
            self.strong = False
        elif tag == "li" and self.stack:
            item = self.stack.pop()
            words = " ".join(item["words"]).strip()
            if self.stack:
                words = f"{' '.join(self.stack[-1]['words']).strip()} {words}".strip()
            self.entries.append((words, item["links"]))

    def handle_data(self, data):
        if self.href is not None:
            self.link_text.append(data)
        elif self.stack and not self.stack[-1]["done"] and re.search(r"\w", data):
            self.stack[-1]["words"].append(data.strip())


def pydoc_topics() -> None:
    base = "/usr/share/doc/python3.11/html/"
    pages = [p for p in package_files("python3.11-doc")
             if p.startswith(base) and p.endswith(".html") and "/_" not in p[len(base):]
             and not re.search(r"/(genindex[^/]*|py-modindex|search|contents)\.html$", p)]
    docs, where = {}, {}  # where: (page, anchor) -> relative path of its section's document
    for page in sorted(set(pages)):
        rel_page = page[len(base):]
        parser = Sections()
        parser.feed(Path(page).read_text(encoding="utf-8", errors="replace"))
        parser.close()
        for sid, text in parser.texts.items():
            body = tidy(text)
            if len(body.split()) < 5:
                continue
            rel = f"{rel_page[:-5]}/{sid}.txt"
            docs[rel] = f"{parser.heading.get(sid, sid)}\n\n{body}"
            where[(rel_page, sid)] = rel
        for anchor, sid in parser.anchor.items():
            if (rel_page, sid) in where:
                where[(rel_page, anchor)] = where[(rel_page, sid)]
    index = IndexEntries()
    index.feed(Path(base, "genindex-all.html").read_text(encoding="utf-8"))
    queries, spelled = {}, {}
    for words, links in index.entries:
        words = " ".join(words.split())
        if not words or "(" in words or ")" in words or not re.search(r"[A-Za-z]{3}", words) \
                or len(words) > 60:
            continue
        # the index lists "Boolean; operations" and "operations; Boolean": one query, the first form
        words = spelled.setdefault(frozenset(words.lower().split()), words)
        relevant = queries.setdefault(words, {})
        for href, main in links:
            page, _, anchor = href.partition("#")
            rel = where.get((page, anchor)) or where.get((page, ""))
            if rel is None:
                continue
            heading = docs[rel].split("\n", 1)[0].lower()
            grade = 2 if main or all(w in heading for w in words.lower().split()) else 1
            relevant[rel] = max(grade, relevant.get(rel, 0))
    picked = [{"query": w, "relevant": rel} for w, rel in queries.items() if len(rel) >= 2]
    write_set("pydoc-topics", docs, sample(picked))


# ---- debref-known ------------------------------------------------------------------------------

class DivSections(Sections):
    """DocBook's sections: <div class="section">, numbered in page order; only a section's <div>s
    are counted to find where it ends."""

    def __init__(self):
        super().__init__()
        self.divs: list[bool] = []  # open <div>s: whether each opened a section

    def opens(self, tag, attrs):
        if tag != "div":
            return None
        self.divs.append(attrs.get("class") == "section")
        return f"s{len(self.texts) + len(self.stack)}-{self.getpos()[0]}" if self.divs[-1] else None

    def closes(self, tag):
        return tag == "div" and bool(self.divs) and self.divs.pop()


def debref_known() -> None:
    base = "/usr/share/debian-reference/"
    pages = sorted(p for p in package_files("debian-reference-en")
                   if p.startswith(base) and re.search(r"/(ch\d+|ap[a-z])\.en\.html$", p))
    docs, headed = {}, {}
    for page in pages:
        parser = DivSections()
        parser.feed(Path(page).read_text(encoding="utf-8", errors="replace"))
        parser.close()
        for sid, text in parser.texts.items():
            heading = parser.heading.get(sid, "")
            body = tidy(text)
            if not heading or len(body.split()) < 20:
                continue
            rel = f"{Path(page).name.split('.')[0]}/{sid}.txt"
            docs[rel] = body
            query = re.sub(r"^(\d+\.|[A-Z]\.)+(\d+\.)*\s*", "", heading).strip()
            headed.setdefault(query.lower(), (query, []))[1].append(rel)
    queries = [{"query": q, "relevant": {rels[0]: 1}} for q, rels in headed.values()
               if len(rels) == 1 and len(q.split()) >= 2]
    write_set("debref-known", docs, sample(queries))


BUILDERS = {"man-known": man_known, "pydoc-topics": pydoc_topics, "debref-known": debref_known}


def load(name: str) -> tuple[Path, list[dict]]:
    """(documents folder, queries) of a built set."""
    folder = ROOT / name
    return folder / "docs", json.loads((folder / "queries.json").read_text(encoding="utf-8"))


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rebuild", action="store_true", help="build the sets again")
    args = ap.parse_args()
    for name, build in BUILDERS.items():
        if args.rebuild or not (ROOT / name / "queries.json").is_file():
            build()
        else:
            print(f"  {name}: built ({ROOT / name})")


if __name__ == "__main__":
    main()
