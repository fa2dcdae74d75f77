// vesk_retrieval._pyre: a thin Python face of the core's Python-compatible regex engine
// (core/pyre.h), so the test suite can compare it with the interpreter's own `re` over generated
// patterns and texts. Private: modules use the engine from C++. Matches come back as spans
// (tuples of (start, end) per group, (-1, -1) for a group that did not take part) and lastindex.
#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "common.h"
#include "core/pyre.h"
#include "re_error.h"

namespace py = pybind11;
using vesk::bind::str;
using vesk::bind::u32;
using vesk::bind::without_gil;
namespace re = vesk::re;

namespace {

// Returns None when nothing matched, else the pair (spans, lastindex). The spans tuple holds one
// (start, end) entry per group, with group 0 first, taken as the engine stored them. lastindex
// becomes None when the engine reports a negative value, and a Python int otherwise.
py::object match_result(const std::optional<re::Match>& m) {
  if (!m) return py::none();
  py::tuple spans(m->spans_.size());
  for (size_t g = 0; g < m->spans_.size(); ++g)
    spans[g] = py::make_tuple(m->spans_[g].first, m->spans_[g].second);
  py::object last = m->lastindex() < 0 ? py::none() : py::object(py::int_(m->lastindex()));
  return py::make_tuple(spans, last);
}

// None means no end bound, passed on as re::npos. A negative endpos clamps to 0, so endpos=-3
// searches an empty range. A value past the text's end goes to the engine unchanged.
size_t opt_endpos(const py::object& endpos) {
  if (endpos.is_none()) return re::npos;
  long v = endpos.cast<long>();
  return v < 0 ? 0 : static_cast<size_t>(v);
}
// A negative pos clamps to 0, so pos=-5 starts at the text's beginning. Larger values go to the
// engine as they are.
size_t clamp_pos(long pos) { return pos < 0 ? 0 : static_cast<size_t>(pos); }

// The arguments every search-like call takes, converted once.
struct Call {
  std::shared_ptr<const re::Pattern> p;
  std::u32string s;
  size_t pos, end;
  // Members initialise in declaration order, so the pattern compiles before the string is
  // converted. A bad pattern therefore raises re.error before the text argument is looked at.
  Call(py::handle pattern, py::handle string, int flags, long pos_, const py::object& endpos)
      : p(re::compile(u32(pattern), flags)), s(u32(string)), pos(clamp_pos(pos_)),
        end(opt_endpos(endpos)) {}
};

using Finder = std::optional<re::Match> (re::Pattern::*)(std::u32string_view, size_t, size_t) const;

// One body serves search, match and fullmatch, chosen at compile time by the member pointer. The
// engine call runs without the GIL because it reads only c's own copy of the text and the shared
// pattern, and writes only m.
template <Finder finder>
py::object find(py::handle pattern, py::handle string, int flags, long pos, const py::object& endpos) {
  Call c(pattern, string, flags, pos, endpos);
  std::optional<re::Match> m;
  without_gil([&] { m = ((*c.p).*finder)(c.s, c.pos, c.end); });
  return match_result(m);
}

// Every match is collected in C++ with the GIL released, then converted with it held. The result
// is a complete list, not a lazy iterator.
py::list finditer(py::handle pattern, py::handle string, int flags, long pos, const py::object& endpos) {
  Call c(pattern, string, flags, pos, endpos);
  std::vector<re::Match> ms;
  without_gil([&] { ms = c.p->finditer(c.s, c.pos, c.end); });
  py::list out;
  for (const auto& m : ms) out.append(match_result(m));
  return out;
}

// Returns (new text, substitutions made), like re.subn. A str repl runs with the GIL released. Any
// other repl is treated as a callable.
py::tuple sub(py::handle pattern, py::handle repl, py::handle string, size_t count, int flags) {
  auto p = re::compile(u32(pattern), flags);
  std::u32string s = u32(string);
  size_t n = 0;
  std::u32string out;
  if (PyUnicode_Check(repl.ptr())) {
    std::u32string r = u32(repl);
    without_gil([&] { out = p->sub(r, s, count, &n); });
  } else {
    // The callable gets the groups' texts (group 0 first, None where a group did not take part).
    py::object fn = py::reinterpret_borrow<py::object>(repl);
    // The GIL stays held here, because the lambda builds Python objects and calls fn once per
    // match.
    out = p->sub(
        [&](const re::Match& m) {
          py::tuple groups(m.spans_.size());
          for (size_t g = 0; g < m.spans_.size(); ++g)
            groups[g] = m.matched(g) ? py::object(str(m.group(g))) : py::none();
          return u32(fn(groups));
        },
        s, count, &n);
  }
  return py::make_tuple(str(out), n);
}

// A nullopt part stands for a capturing group that did not take part in a split match, and it
// comes back as None, as re.split gives.
py::list split(py::handle pattern, py::handle string, size_t maxsplit, int flags) {
  auto p = re::compile(u32(pattern), flags);
  std::u32string s = u32(string);
  std::vector<std::optional<std::u32string>> parts;
  without_gil([&] { parts = p->split(s, maxsplit); });
  py::list out;
  for (const auto& part : parts) out.append(part ? py::object(str(*part)) : py::none());
  return out;
}

// Compiling is the whole check, so a bad pattern raises re.error here just as re.compile would.
// Otherwise the call gives the group count, the name-to-number map and the pattern's flags, in the
// shape of re.Pattern's groups, groupindex and flags.
py::tuple compile_info(py::handle pattern, int flags) {
  auto p = re::compile(u32(pattern), flags);
  py::dict index;
  for (const auto& [name, g] : p->group_names()) index[str(name)] = g;
  return py::make_tuple(p->group_count(), index, p->flags());
}

}  // namespace

PYBIND11_MODULE(_pyre, m) {
  m.doc() = "Python-compatible regular expressions of the core (PCRE2), for comparison with re.";
  vesk::bind::set_self(m);
  vesk::bind::translate_re_errors();  // engine errors are re.error, with re's message
  // search, match and fullmatch take re's function arguments plus the pos and endpos that
  // re.Pattern's methods accept.
  m.def("search", &find<&re::Pattern::search>, py::arg("pattern"), py::arg("string"),
        py::arg("flags") = 0, py::arg("pos") = 0, py::arg("endpos") = py::none());
  m.def("match", &find<&re::Pattern::match>, py::arg("pattern"), py::arg("string"),
        py::arg("flags") = 0, py::arg("pos") = 0, py::arg("endpos") = py::none());
  m.def("fullmatch", &find<&re::Pattern::fullmatch>, py::arg("pattern"), py::arg("string"),
        py::arg("flags") = 0, py::arg("pos") = 0, py::arg("endpos") = py::none());
  m.def("finditer", &finditer, py::arg("pattern"), py::arg("string"), py::arg("flags") = 0,
        py::arg("pos") = 0, py::arg("endpos") = py::none());
  m.def("sub", &sub, py::arg("pattern"), py::arg("repl"), py::arg("string"), py::arg("count") = 0,
        py::arg("flags") = 0);
  m.def("split", &split, py::arg("pattern"), py::arg("string"), py::arg("maxsplit") = 0,
        py::arg("flags") = 0);
  m.def("compile", &compile_info, py::arg("pattern"), py::arg("flags") = 0,
        "(groups, groupindex, flags) of the pattern, or re.error");
  // Returns the PCRE2 text the engine actually runs, for inspecting a comparison that disagrees
  // with re.
  m.def("translate", [](py::handle pattern, int flags) { return str(re::compile(u32(pattern), flags)->translated()); },
        py::arg("pattern"), py::arg("flags") = 0, "the PCRE2 pattern the engine runs");
  m.def("escape", [](py::handle s) { return str(re::escape(u32(s))); }, py::arg("pattern"));
}
