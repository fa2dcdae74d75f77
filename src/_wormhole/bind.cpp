// vesk_retrieval._wormhole: Python face of block routing (src/_wormhole/wormhole.h), built by the
// host from the lexical engine's postings and IDF table and the wave index's power spectra, asked
// on the query road which rows BM25 should score. The module state attributes are properties of
// the module's class over the published build. The functions that take the caller's objects hold
// the exit gate for their length (call_guard<PythonOnTop>): a mapping, a sequence or a number may run
// Python code on our frames, and numpy may let the GIL go.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "aux_arrays.h"
#include "common.h"
#include "src/_wormhole/wormhole.h"

namespace py = pybind11;
namespace wh = vesk::wormhole;
using vesk::bind::array_arg;
using vesk::bind::PythonOnTop;
using vesk::bind::result_array;
using vesk::bind::str;
using wh::Router;

namespace {

// The process-wide Router that every function and property below goes through.
Router& router() { return Router::instance(); }

// Turns (start, end) row ranges into a Python list of tuples.
py::list ranges_list(const std::vector<std::pair<size_t, size_t>>& ranges) {
  py::list out;
  for (const auto& [start, end] : ranges) out.append(py::make_tuple(start, end));
  return out;
}

// One dict per block, keyed by the term as a Python str, valued by its summed weight.
py::list term_maps_list(const std::vector<wh::TermMap>& maps) {
  py::list out;
  for (const wh::TermMap& m : maps) {
    py::dict d;
    for (const auto& [term, sum] : m) d[str(term)] = sum;
    out.append(std::move(d));
  }
  return out;
}

// The postings of a build: every term of postings_idx with its postings_tf array (a term missing
// there is the KeyError of the lookup), held alive for the call.
struct PostingsArgs {
  // Owned copies of the terms; each Postings holds a view into one of them.
  std::vector<std::string> terms;
  // The converted arrays are kept here so the spans in postings stay valid for the call.
  std::vector<py::array_t<int32_t, py::array::c_style>> rows;
  std::vector<py::array_t<float, py::array::c_style>> tfs;
  // Views over terms, rows and tfs, filled only after those vectors stop growing.
  std::vector<wh::Postings> postings;

  PostingsArgs(py::handle postings_idx, py::handle postings_tf) {
    // Any object with an items attribute is taken as a mapping; anything else is refused up front.
    if (!py::hasattr(postings_idx, "items"))
      throw py::type_error("postings_idx must be a mapping of term to rows");
    for (py::handle item : postings_idx.attr("items")()) {
      py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
      // The tf array is looked up under the same key before anything is pushed for the term, so a
      // missing key raises KeyError and leaves the vectors consistent.
      py::object tf = vesk::bind::checked(PyObject_GetItem(postings_tf.ptr(), kv[0].ptr()));
      terms.push_back(vesk::bind::utf8(kv[0]));
      // array_arg converts each value to a one-dimensional C-contiguous array of the stated type.
      rows.push_back(array_arg<int32_t>(kv[1], 1, "postings_idx rows"));
      tfs.push_back(array_arg<float>(tf, 1, "postings_tf values"));
    }
    // A second pass: a short term string is stored inside the std::string itself, so views taken
    // while terms was still growing could dangle after a reallocation.
    for (size_t i = 0; i < terms.size(); ++i)
      postings.push_back({terms[i], {rows[i].data(), static_cast<size_t>(rows[i].size())},
                          {tfs[i].data(), static_cast<size_t>(tfs[i].size())}});
  }
};

}  // namespace

PYBIND11_MODULE(_wormhole, m) {
  vesk::bind::set_self(m);
  vesk::bind::translate_out_of_memory();
  m.doc() = "Block routing: a query's best blocks of 256 consecutive corpus rows.";
  m.attr("BLOCK_SIZE") = wh::kBlockSize;
  m.attr("MIN_BLOCKS") = wh::kMinBlocks;
  m.attr("TOP_BLOCKS") = wh::kTopBlocks;
  m.attr("_BLOCK_TERM_LIMIT") = wh::kBlockTermLimit;

  m.def(
      "build_wormhole_index",
      [](py::handle postings_idx, py::handle postings_tf, py::handle idf, py::handle doc_len,
         py::handle n_docs, py::handle power_spectra) {
        // Postings are parsed first, so a malformed mapping fails before n_docs or the spectra are
        // looked at.
        PostingsArgs args(postings_idx, postings_tf);
        const long n = vesk::bind::count_arg(n_docs);
        // Checked before the cast to size_t, where a negative count would wrap to a huge one.
        if (n < 0) throw py::value_error("n_docs must not be negative");
        std::optional<wh::Spectra> spectra;
        // Keeps the converted float32 array alive while build reads Spectra's raw pointer.
        py::array_t<float, py::array::c_style> held;
        if (!power_spectra.is_none()) {
          // Any dtype or layout is converted to C-contiguous float32. A 0-d array has no row count
          // and is refused; a 1-D array gets no column count, which build refuses only when its
          // rows match n_docs.
          held = py::module_::import("numpy").attr("ascontiguousarray")(power_spectra, py::dtype::of<float>());
          if (held.ndim() == 0) throw py::value_error("power_spectra must be an array of rows");
          spectra = wh::Spectra{held.data(), static_cast<size_t>(held.shape(0)),
                                held.ndim() == 2 ? std::optional<size_t>(held.shape(1)) : std::nullopt};
        }
        // Adapts the caller's IDF mapping to the lookup the router reads.
        vesk::bind::PyIdf lookup(idf);
        router().build(args.postings, lookup, static_cast<size_t>(n), spectra);
      },
      py::arg("postings_idx"), py::arg("postings_tf"), py::arg("idf"), py::arg("doc_len"),
      py::arg("n_docs"), py::arg("power_spectra") = py::none(), py::call_guard<PythonOnTop>(),
      "Build the routing over n_docs rows (off below 8 blocks of 256).");

  // Gives the router a lazy getter: power_query is converted only if scoring reaches the spectral
  // step, and the result is stored in held, which the caller owns, so the returned span outlives
  // the getter. held must outlive the route call that uses it.
  auto power_query_of = [](py::handle power_query, py::array_t<float, py::array::c_style>& held) {
    return [power_query, &held]() -> std::optional<std::span<const float>> {
      if (power_query.is_none()) return std::nullopt;
      held = array_arg<float>(power_query, 1, "power_query");
      return std::span<const float>(held.data(), static_cast<size_t>(held.size()));
    };
  };
  m.def(
      "wormhole_route",
      [power_query_of](py::handle query_tokens, py::handle idf, py::handle power_query, py::handle top_blocks) {
        auto tokens = vesk::bind::tokens_arg(query_tokens);
        vesk::bind::PyIdf lookup(idf);
        std::optional<long> count;
        // None leaves the count empty, and route then falls back to TOP_BLOCKS.
        if (!top_blocks.is_none()) count = vesk::bind::count_arg(top_blocks);
        py::array_t<float, py::array::c_style> held;
        // The query arrives as a one-row token table, and only_row takes that row.
        std::vector<int32_t> rows = router().route(tokens.only_row(), lookup, power_query_of(power_query, held), count);
        return result_array(rows);
      },
      py::arg("query_tokens"), py::arg("idf"), py::arg("power_query") = py::none(),
      py::arg("top_blocks") = py::none(), py::call_guard<PythonOnTop>(),
      "Rows of the query's best blocks as int32 (every row when the count covers all blocks).");
  m.def(
      "_block_scores",
      [power_query_of](py::handle query_tokens, py::handle idf, py::handle power_query) {
        auto tokens = vesk::bind::tokens_arg(query_tokens);
        vesk::bind::PyIdf lookup(idf);
        py::array_t<float, py::array::c_style> held;
        std::vector<double> s = router().block_scores(tokens.only_row(), lookup, power_query_of(power_query, held));
        return result_array(s);
      },
      py::arg("query_tokens"), py::arg("idf"), py::arg("power_query") = py::none(),
      py::call_guard<PythonOnTop>(),
      "The score of every block for a query, as routing ranks them (empty while off).");
  m.def(
      "_build_term_fingerprints",
      [](py::handle postings_idx, py::handle postings_tf, py::handle idf) {
        PostingsArgs args(postings_idx, postings_tf);
        vesk::bind::PyIdf lookup(idf);
        // Uses the published block count even while routing is off, because a build stores
        // n_blocks either way.
        return term_maps_list(wh::term_maps(router().state()->n_blocks, args.postings, lookup));
      },
      py::arg("postings_idx"), py::arg("postings_tf"), py::arg("idf"), py::call_guard<PythonOnTop>(),
      "The term map of each of the current _n_blocks blocks.");
  m.def("wormhole_indexed", [] { return router().state()->indexed; }, "Routing is on.");
  m.def(
      "wormhole_stats",
      [] {
        wh::Stats s = router().stats();
        py::dict d;
        d["indexed"] = s.indexed;
        // While routing is off the dict carries only the indexed flag.
        if (!s.indexed) return d;
        d["n_docs"] = s.n_docs;
        d["n_blocks"] = s.n_blocks;
        d["block_size"] = wh::kBlockSize;
        d["block_ranges"] = ranges_list(s.ranges);
        d["top_blocks"] = wh::kTopBlocks;
        d["total_terms_stored"] = s.total_terms;
        d["avg_terms_per_block"] = s.avg_terms_per_block;
        d["has_power_spectra"] = s.has_powers;
        d["power_bins"] = s.power_bins;
        d["estimated_bytes"] = s.estimated_bytes;
        return d;
      },
      "Size of the routing: {'indexed': False} alone while off.");

  // Each property reads the current published state on every access, so values follow later builds
  // without re-import.
  py::dict ns;
  using vesk::bind::state_property;
  ns["_wormhole_indexed"] = state_property([]() -> py::object { return py::bool_(router().state()->indexed); });
  ns["_n_docs"] = state_property([]() -> py::object { return py::int_(router().state()->n_docs); });
  ns["_n_blocks"] = state_property([]() -> py::object { return py::int_(router().state()->n_blocks); });
  ns["_block_ranges"] = state_property([]() -> py::object { return ranges_list(router().state()->ranges); });
  ns["_block_terms"] = state_property([]() -> py::object { return term_maps_list(router().state()->block_terms); });
  ns["_power_bins"] = state_property([]() -> py::object { return py::int_(router().state()->power_bins); });
  ns["_block_powers"] = state_property([]() -> py::object {
    auto b = router().state();
    // No block spectra gives None, not an empty array.
    if (!b->has_powers) return py::none();
    // The view shares ownership of the Built, so the n_blocks x power_bins array stays valid after
    // a later build replaces the state.
    return vesk::bind::frozen_view(b, b->powers.data(),
                                   {static_cast<py::ssize_t>(b->n_blocks), static_cast<py::ssize_t>(b->power_bins)});
  });
  // Installs the properties on the module's class, so they read as module attributes.
  vesk::bind::set_module_class(m, "_WormholeModule", ns);
}
