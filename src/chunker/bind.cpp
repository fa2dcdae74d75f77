// vesk_retrieval.chunker: chunk_text and its helpers over the C++ chunker, and the ingestion
// front-ends (chunk_file, chunk_directory, clone_and_chunk, chunk_web). The front-ends call
// read_file, the citation services and the crawler as Python callables looked up when used, so
// callers can replace them; git runs through subprocess so its errors are Python's own.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "common.h"
#include "core/md5.h"
#include "core/text.h"
#include "core/walk.h"
#include "src/chunker/chunker.h"

namespace py = pybind11;
using namespace vesk;
using bind::str;
using bind::u32;

namespace {

template <class Ch>
py::str py_text(const std::basic_string<Ch>& s) {
  constexpr int kind = sizeof(Ch) == 1 ? PyUnicode_1BYTE_KIND
                       : sizeof(Ch) == 2 ? PyUnicode_2BYTE_KIND : PyUnicode_4BYTE_KIND;
  PyObject* o = PyUnicode_FromKindAndData(kind, s.data(), static_cast<Py_ssize_t>(s.size()));
  if (!o) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(o);
}

template <class Ch>
py::dict text_chunk(const chunker::BasicChunk<Ch>& c) {
  py::dict d;
  d["text"] = py_text(c.text);
  d["char_start"] = c.char_start;
  d["line_start"] = c.line_start;
  return d;
}

// Chunks the text in the width Python stores it in (1, 2 or 4 bytes per code point).
template <class Ch>
py::list chunk_in_width(const py::str& text, long target_tokens, long overlap_tokens) {
  const auto* data = static_cast<const Ch*>(PyUnicode_DATA(text.ptr()));
  std::basic_string<Ch> copy(data, static_cast<size_t>(PyUnicode_GET_LENGTH(text.ptr())));
  std::vector<chunker::BasicChunk<Ch>> chunks;
  {
    py::gil_scoped_release nogil;
    chunks = chunker::chunk_text<Ch>(copy, target_tokens, overlap_tokens);
  }
  py::list out;
  for (const auto& c : chunks) out.append(text_chunk(c));
  return out;
}

py::list chunk_text(const py::str& text, long target_tokens, long overlap_tokens) {
  switch (PyUnicode_KIND(text.ptr())) {
    case PyUnicode_1BYTE_KIND: return chunk_in_width<char8_t>(text, target_tokens, overlap_tokens);
    case PyUnicode_2BYTE_KIND: return chunk_in_width<char16_t>(text, target_tokens, overlap_tokens);
    default: return chunk_in_width<char32_t>(text, target_tokens, overlap_tokens);
  }
}

chunker::EntityWindow window_from(const py::dict& d) {
  chunker::EntityWindow w;
  for (auto item : d) w.emplace_back(u32(item.first), py::cast<long>(item.second));
  return w;
}

void window_into(const chunker::EntityWindow& w, py::dict& d) {
  d.clear();
  for (const auto& [name, idx] : w) d[str(name)] = idx;
}

std::vector<long> longs(const py::handle& seq) {
  std::vector<long> out;
  for (auto v : seq) out.push_back(py::cast<long>(v));
  return out;
}

// The 8 hex digits of a text's MD5; text without a UTF-8 form raises (str.encode's own error).
std::string file_hash(const py::str& path) {
  py::bytes utf8 = path.attr("encode")("utf-8");
  return md5_hex(std::string_view(PyBytes_AS_STRING(utf8.ptr()),
                                  static_cast<size_t>(PyBytes_GET_SIZE(utf8.ptr()))))
      .substr(0, 8);
}

py::object module_attr(const char* name) {
  return py::module_::import("vesk_retrieval.chunker").attr(name);
}

py::dict record(const std::string& doc_id, const py::object& title, const py::dict& chunk,
                const py::object& source_file, const py::object& source_name) {
  py::dict r;
  r["doc_id"] = doc_id;
  r["title"] = title;
  r["text"] = chunk["text"];
  r["source_file"] = source_file;
  r["source_name"] = source_name;
  r["line"] = chunk["line_start"];
  return r;
}

py::list chunk_file(const py::str& file_path, const py::object& source_name) {
  py::object result = module_attr("read_file")(file_path);
  py::object text = result[py::int_(0)];
  py::list out;
  if (text::strip(std::u32string_view(u32(text))).empty()) return out;
  std::string hash = file_hash(file_path);
  py::str name = py::module_::import("os.path").attr("basename")(file_path);
  std::string prefix = hash + ":" + bind::utf8(name) + ":";
  py::list chunks = chunk_text(text, chunker::kDefaultTarget, chunker::kDefaultOverlap);
  for (size_t i = 0; i < chunks.size(); ++i)
    out.append(record(prefix + std::to_string(i), name, chunks[i], file_path, source_name));
  return out;
}

py::dict build_citations(const py::handle& bib_files, const py::handle& docs) {
  py::module_ cit = py::module_::import("vesk_retrieval.citations");
  py::object parse_bibtex = cit.attr("parse_bibtex");
  py::object match_bib_to_files = cit.attr("match_bib_to_files");
  py::object extract_from_filename = cit.attr("extract_from_filename");
  // distinct non-empty source paths in order of first appearance
  py::list paths;
  py::set seen;
  for (auto doc : docs) {
    py::object sf = doc.attr("get")("source_file");
    if (sf.is_none() || !py::bool_(sf) || seen.contains(sf)) continue;
    seen.add(sf);
    paths.append(sf);
  }
  py::list entries;
  py::object open = py::module_::import("builtins").attr("open");
  for (auto path : bib_files) {
    py::object text;
    try {
      py::object f = open(path, "r", py::arg("encoding") = "utf-8", py::arg("errors") = "replace");
      try {
        text = f.attr("read")();
      } catch (...) {
        f.attr("close")();
        throw;
      }
      f.attr("close")();
    } catch (py::error_already_set& e) {
      if (e.matches(PyExc_OSError)) continue;  // unreadable .bib: skipped
      throw;
    }
    for (auto entry : parse_bibtex(text)) entries.append(entry);
  }
  py::dict cmap;
  if (py::len(entries) > 0 && py::len(paths) > 0) cmap = match_bib_to_files(entries, paths);
  py::object basename = py::module_::import("os.path").attr("basename");
  for (auto path : paths) {
    if (cmap.contains(path)) continue;
    py::object guess = extract_from_filename(basename(path));
    if (py::bool_(guess)) cmap[path] = guess;
  }
  return cmap;
}

py::tuple chunk_directory(const py::str& dir_path, const py::object& source_name) {
  py::module_ os = py::module_::import("os");
  py::object exts = module_attr("TEXT_EXTENSIONS");
  py::object fsdecode = os.attr("fsdecode");
  py::bytes root = os.attr("fsencode")(dir_path);
  py::list records, bibs;
  walk::walk_files(std::string(root), [&](const std::string& path_b, const std::string& name_b) {
    py::object path = fsdecode(py::bytes(path_b));
    const std::u32string decoded = walk::fs_decode(name_b);
    const std::u32string name = text::lower(decoded);
    if (name.size() >= 4 && name.compare(name.size() - 4, 4, U".bib") == 0) bibs.append(path);
    const std::u32string suffix = text::lower(text::path_suffix(decoded));
    if (!exts.contains(str(suffix))) return;
    try {
      py::list recs = chunk_file(path, source_name);
      for (auto r : recs) records.append(r);
    } catch (py::error_already_set& e) {
      // an unreadable or undecodable file is dropped; anything else ends the walk
      if (!e.matches(PyExc_OSError) && !e.matches(PyExc_ValueError)) throw;
    }
  });
  return py::make_tuple(records, build_citations(bibs, records));
}

// Safe form of the git environment: no prompt, and only transports that cannot run commands.
py::dict git_env() {
  py::dict env = py::dict(py::module_::import("os").attr("environ"));
  env["GIT_TERMINAL_PROMPT"] = "0";
  env["GIT_ALLOW_PROTOCOL"] = "https:http:ssh:git:file";
  return env;
}

py::object run_git(const py::list& args) {
  py::module_ sp = py::module_::import("subprocess");
  return sp.attr("run")(args, py::arg("stdin") = sp.attr("DEVNULL"),
                        py::arg("capture_output") = true, py::arg("env") = git_env());
}

// Name of the clone folder: the URL's last part without "/" at the end or ".git".
std::string repo_name(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  size_t slash = url.rfind('/');
  std::string name = slash == std::string::npos ? url : url.substr(slash + 1);
  if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".git") == 0) name.resize(name.size() - 4);
  return name;
}

py::tuple clone_and_chunk(const py::str& git_url, const py::object& source_name,
                          const py::object& clone_dir) {
  py::module_ os = py::module_::import("os");
  std::string url = bind::utf8(git_url);
  py::object target = clone_dir;
  if (clone_dir.is_none()) {
    py::object here = py::module_::import("pathlib").attr("Path")(module_attr("__file__"));
    py::object repos = here.attr("resolve")().attr("parents")[py::int_(1)].attr("joinpath")("_repos");
    repos.attr("mkdir")(py::arg("exist_ok") = true);
    std::string name = repo_name(url);
    // the target must be a folder directly inside _repos
    if (name.empty() || name == "." || name == ".." || name.find('\\') != std::string::npos)
      throw py::value_error("Refusing repository name " + py::repr(py::str(name)).cast<std::string>() +
                            " derived from " + url);
    target = os.attr("path").attr("join")(py::str(repos), py::str(name));
  }
  if (url.rfind("-", 0) == 0)
    throw py::value_error("Refusing repository URL beginning with '-': " + url);
  if (py::isinstance<py::str>(target) && bind::utf8(target).rfind("-", 0) == 0)
    throw py::value_error("Refusing clone folder beginning with '-': " + bind::utf8(target));
  if (py::bool_(os.attr("path").attr("lexists")(target))) {
    // Reuse only a clone of this very URL; another repository under the same name is not it.
    py::list args;
    for (const char* a : {"git", "-C"}) args.append(a);
    args.append(target);
    for (const char* a : {"config", "--get", "remote.origin.url"}) args.append(a);
    py::object done = run_git(args);
    std::string origin = py::cast<int>(done.attr("returncode")) == 0
                             ? std::string(py::bytes(done.attr("stdout")))
                             : std::string();
    while (!origin.empty() && (origin.back() == '\n' || origin.back() == '\r')) origin.pop_back();
    if (origin != url)
      throw py::value_error(bind::utf8(py::str(target)) + " exists and is not a clone of " + url +
                            (origin.empty() ? "" : " (its origin is " + origin + ")"));
  } else {
    py::list args;
    for (const char* a : {"git", "clone", "--depth=1"}) args.append(a);
    args.append(git_url);
    args.append(target);
    py::object done = run_git(args);
    int status = py::cast<int>(done.attr("returncode"));
    if (status != 0) {
      py::object err = py::module_::import("subprocess").attr("CalledProcessError")(
          status, args, py::arg("output") = done.attr("stdout"), py::arg("stderr") = done.attr("stderr"));
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(err.ptr())), err.ptr());
      throw py::error_already_set();
    }
  }
  py::tuple walked = chunk_directory(target, source_name);
  return py::make_tuple(target, walked[0], walked[1]);
}

py::list chunk_web(const py::object& url, const py::object& source_name, const py::object& max_depth,
                   const py::object& max_pages) {
  py::object crawl = py::module_::import("vesk_retrieval.page_grabber").attr("crawl");
  py::list pages = crawl(url, py::arg("max_depth") = max_depth, py::arg("max_pages") = max_pages);
  py::list out;
  for (auto page : pages) {
    py::object page_url = page["url"];
    py::object title = page.attr("get")("title");
    if (title.is_none() || !py::bool_(title)) title = page_url;
    std::string prefix = file_hash(page_url) + ":";
    py::list chunks = chunk_text(page["text"], chunker::kDefaultTarget, chunker::kDefaultOverlap);
    for (size_t i = 0; i < chunks.size(); ++i)
      out.append(record(prefix + std::to_string(i), title, chunks[i], page_url, source_name));
  }
  return out;
}

}  // namespace

PYBIND11_MODULE(chunker, m) {
  m.doc() = "Paragraph chunker with entity context, and the file, folder, repository and web "
            "front-ends that turn sources into chunk records.";
  py::module_ readers = py::module_::import("vesk_retrieval.readers");
  m.attr("read_file") = readers.attr("read_file");
  m.attr("TEXT_EXTENSIONS") = readers.attr("ALL_EXTENSIONS");  // the very set, not a copy

  py::object frozenset = py::module_::import("builtins").attr("frozenset");
  py::list skip;
  for (const auto& d : walk::skip_dirs()) skip.append(d);
  m.attr("SKIP_DIRS") = frozenset(skip);
  py::list stop;
  for (const auto& w : chunker::context_stop_words()) stop.append(w);
  m.attr("_CONTEXT_STOP") = frozenset(stop);
  m.attr("_ENTITY_WINDOW_DEPTH") = chunker::kEntityWindowDepth;
  // The same patterns as Python objects, for callers that use them directly.
  py::module_ re = py::module_::import("re");
  m.attr("_SENTENCE_RE") = re.attr("compile")(R"((?<=[.!?])\s+)");
  m.attr("_PROPER_NOUN_RE") = re.attr("compile")(R"(\b([A-Z][a-z]{2,})\b)");

  m.def("chunk_text", &chunk_text, py::arg("text"), py::arg("target_tokens") = chunker::kDefaultTarget,
        py::arg("overlap_tokens") = chunker::kDefaultOverlap,
        "Split text into chunks of about target_tokens words: [{'text', 'char_start', 'line_start'}].");
  m.def("_split_long_paragraph", [](const py::str& text, long target, long overlap) {
    py::list out;
    for (const auto& piece : chunker::split_long_paragraph<char32_t>(u32(text), target, overlap)) {
      py::dict d;
      d["text"] = str(piece);
      out.append(d);
    }
    return out;
  }, py::arg("text"), py::arg("target_tokens"), py::arg("overlap_tokens"));
  m.def("_emit_chunk", [](const py::list& parts, long char_start, py::list& chunks,
                          const py::object& line_starts, py::dict& entity_window) {
    std::vector<std::u32string> owned;
    for (auto p : parts) owned.push_back(u32(p));
    std::vector<std::u32string_view> views(owned.begin(), owned.end());
    std::u32string joined = text::join(U"\n\n", views);
    std::vector<std::u32string> names = chunker::extract_entity_names<char32_t>(joined);
    chunks.append(text_chunk(chunker::TextChunk{joined, char_start,
                                                chunker::line_at_char(longs(line_starts), char_start)}));
    chunker::EntityWindow window = window_from(entity_window);
    chunker::record_names(window, names, static_cast<long>(py::len(chunks)) - 1);
    window_into(window, entity_window);
  }, py::arg("parts"), py::arg("char_start"), py::arg("chunks"), py::arg("line_starts"),
     py::arg("entity_window"));
  m.def("_extract_entity_names", [](const py::str& text) {
    py::list out;
    for (const auto& n : chunker::extract_entity_names<char32_t>(u32(text))) out.append(str(n));
    return out;
  }, py::arg("text"));
  m.def("_make_context_prefix", [](const py::dict& entity_window) {
    return str(chunker::make_context_prefix(window_from(entity_window)));
  }, py::arg("entity_window"));
  m.def("_entity_sort_key", [](const py::tuple& item) {
    return py::make_tuple(-py::cast<long>(item[1]), item[0]);
  }, py::arg("item"));
  m.def("_estimate_tokens", [](const py::str& text) { return chunker::estimate_tokens<char32_t>(u32(text)); },
        py::arg("text"));
  m.def("_build_line_starts", [](const py::str& text) { return chunker::build_line_starts(u32(text)); },
        py::arg("text"));
  m.def("_line_at_char", [](const py::object& line_starts, long char_offset) {
    return chunker::line_at_char(longs(line_starts), char_offset);
  }, py::arg("line_starts"), py::arg("char_offset"));

  m.def("_file_hash", &file_hash, py::arg("path"), "First 8 hex digits of the MD5 of the UTF-8 text.");
  m.def("chunk_file", &chunk_file, py::arg("file_path"), py::arg("source_name"),
        "Chunk records of one file (empty when the readers give no text).");
  m.def("chunk_directory", &chunk_directory, py::arg("dir_path"), py::arg("source_name"),
        "(records, citation map) of every readable file under a folder, in walk order.");
  m.def("_build_citations", &build_citations, py::arg("bib_files"), py::arg("docs"));
  m.def("clone_and_chunk", &clone_and_chunk, py::arg("git_url"), py::arg("source_name"),
        py::arg("clone_dir") = py::none(),
        "Shallow-clone a repository (or reuse a clone of the same URL) and chunk it: "
        "(folder, records, citation map).");
  m.def("chunk_web", &chunk_web, py::arg("url"), py::arg("source_name"), py::arg("max_depth") = 0,
        py::arg("max_pages") = 500, "Crawl a site and chunk its pages.");
}
