// vesk_retrieval._spatial: Python face of the spatial candidate index and its hash grid
// (src/_spatial/spatial.h), built by the host from the wave index's power spectra and the lexical
// engine's postings, asked for candidate rows on the query road. _HAS_KDTREE is read at every build
// (a caller may switch it off to force the hash grid); the module state attributes are properties
// of the module's class over the published build. The functions and methods that take the caller's
// objects hold the exit gate for their length (call_guard<PythonOnTop>): a mapping, a sequence or a
// number may run Python code on our frames, and numpy may let the GIL go.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "aux_arrays.h"
#include "common.h"
#include "src/_spatial/spatial.h"

namespace py = pybind11;
namespace sp = vesk::spatial;
using vesk::bind::array_arg;
using vesk::bind::frozen_view;
using vesk::bind::PythonOnTop;
using vesk::bind::result_array;
using vesk::bind::str;
using sp::SpatialIndex;

namespace {

// The process-wide index that every function and state property below reads or rebuilds.
SpatialIndex& index() { return SpatialIndex::instance(); }

// A point argument of at least n float32 values (exactly n when `exact`), else ValueError.
py::array_t<float, py::array::c_style> point_arg(py::handle obj, size_t n, const char* what,
                                                 bool exact = false) {
  // got counts every value of the 1-d array. With n=3, a 5-value point passes unless exact is set.
  auto a = array_arg<float>(obj, 1, what);
  const size_t got = static_cast<size_t>(a.size());
  if (got < n || (exact && got != n))
    throw py::value_error(std::string(what) + " must hold " + (exact ? "" : "at least ") +
                          std::to_string(n) + " values, got " + std::to_string(got));
  return a;
}

// A _HashGrid: over a caller's array (which it keeps, as `_positions`) or over the published
// index's positions (read-only: the index's grid is never refiled).
class PyHashGrid {
 public:
  // The converted array is kept as _positions. A None cell_size passes nullopt to the grid, and
  // any other value goes through float(). owned_ and grid_ point at the same grid. owned_ is set
  // only for grids built here, and build checks exactly that.
  PyHashGrid(py::handle positions, py::handle cell_size) {
    auto a = array_arg<float>(positions, 2, "positions");
    positions_ = a;
    std::optional<double> size;
    if (!cell_size.is_none()) size = py::cast<double>(py::float_(py::reinterpret_borrow<py::object>(cell_size)));
    owned_ = std::make_shared<sp::HashGrid>(a.data(), static_cast<size_t>(a.shape(0)),
                                            static_cast<size_t>(a.shape(1)), size);
    grid_ = owned_;
  }
  // Wraps the published index's grid. owned_ stays null, so build refuses.
  PyHashGrid(std::shared_ptr<const sp::HashGrid> grid, py::array positions)
      : positions_(std::move(positions)), grid_(std::move(grid)) {}

  py::tuple cell_key(py::handle pos) const {
    // Needs at least hash_dims values. A longer point is accepted.
    auto p = point_arg(pos, grid_->hash_dims(), "pos");
    sp::HashGrid::Key key = grid_->cell_key(p.data());
    py::tuple out(grid_->hash_dims());
    for (size_t j = 0; j < grid_->hash_dims(); ++j) out[j] = key[j];
    return out;
  }
  // Refiles the rows from a new array of the grid's original shape. _positions still refers to the
  // array given at construction.
  void build(py::handle positions) {
    if (!owned_) throw py::type_error("the index's hash grid is read-only");
    auto a = array_arg<float>(positions, 2, "positions");
    if (a.shape(0) != positions_.shape(0) || a.shape(1) != positions_.shape(1))
      throw py::value_error("positions must have the grid's shape");
    owned_->file(a.data(), static_cast<size_t>(a.shape(0)));
  }
  py::array_t<int32_t> query(py::handle pos, py::handle k) const {
    // the distance runs over the grid's D coordinates: a point with more has no distance to them
    auto p = point_arg(pos, grid_->dims(), "pos", true);
    return result_array(grid_->query(p.data(), vesk::bind::count_arg(k)));
  }
  // Rebuilt on every read: one entry per cell, mapping its key tuple to the list of its rows.
  py::dict grid() const {
    py::dict out;
    for (size_t c = 0; c < grid_->n_cells(); ++c) {
      py::tuple key(grid_->hash_dims());
      for (size_t j = 0; j < grid_->hash_dims(); ++j) key[j] = grid_->keys()[c][j];
      py::list rows;
      for (int32_t r : grid_->rows_of(c)) rows.append(r);
      out[key] = rows;
    }
    return out;
  }
  const sp::HashGrid& core() const { return *grid_; }
  py::array positions_;

 private:
  std::shared_ptr<sp::HashGrid> owned_;
  std::shared_ptr<const sp::HashGrid> grid_;
};

// The index's k-d tree, answering as the k-d tree library's query does: (distances, indices),
// scalars for k = 1.
class PyKdTree {
 public:
  PyKdTree(std::shared_ptr<const sp::KdTree> tree, py::array data) : data(std::move(data)), tree_(std::move(tree)) {}
  py::tuple query(py::handle x, py::handle k) const {
    // The core returns squared distances, and they are square-rooted here.
    auto p = point_arg(x, sp::kDims, "x");
    long kk = vesk::bind::count_arg(k);
    std::vector<double> d2;
    std::vector<int32_t> rows = tree_->query(p.data(), kk, &d2);
    std::vector<double> d(d2.size());
    for (size_t i = 0; i < d.size(); ++i) d[i] = std::sqrt(d2[i]);
    // Only k=1 with exactly one row found gives scalars, e.g. (0.5, 7). Any other case, including
    // k=1 on an empty tree, gives a pair of arrays.
    if (kk == 1 && rows.size() == 1) return py::make_tuple(d[0], static_cast<py::ssize_t>(rows[0]));
    py::array_t<py::ssize_t> idx(static_cast<py::ssize_t>(rows.size()));
    for (size_t i = 0; i < rows.size(); ++i) idx.mutable_at(i) = rows[i];
    return py::make_tuple(result_array(d), idx);
  }
  size_t n() const { return tree_->size(); }
  py::array data;

 private:
  std::shared_ptr<const sp::KdTree> tree_;
};

// The frozen view holds b, so the array keeps the whole build alive after a rebuild replaces it.
// The shape is (n_docs, kDims).
py::object positions_view(const std::shared_ptr<const sp::Built>& b) {
  return frozen_view(b, b->positions.data(),
                     {static_cast<py::ssize_t>(b->n_docs), static_cast<py::ssize_t>(sp::kDims)});
}

}  // namespace

PYBIND11_MODULE(_spatial, m) {
  vesk::bind::set_self(m);
  vesk::bind::translate_out_of_memory();
  m.doc() = "Spatial candidate rows: projected power fingerprints and their nearest neighbours.";
  m.attr("SPATIAL_DIMS") = sp::kDims;
  m.attr("SPATIAL_K") = sp::kSpatialK;
  m.attr("_MIN_DOCS") = sp::kMinDocs;
  m.attr("_CENTROID_SAMPLE") = sp::kCentroidSample;
  m.attr("_CENTROID_MIX") = static_cast<double>(sp::kCentroidMix);
  m.attr("_IDF_FLOOR") = sp::kIdfFloor;
  // Whether the k-d tree library is installed, found without importing it.
  bool has_kdtree = false;
  try {
    has_kdtree = !py::module_::import("importlib.util").attr("find_spec")("scipy.spatial").is_none();
  } catch (py::error_already_set&) {
    has_kdtree = false;
  }
  m.attr("_HAS_KDTREE") = has_kdtree;

  // Only the constructor and the methods that take caller objects hold PythonOnTop. The properties
  // read core state alone.
  py::class_<PyHashGrid>(m, "_HashGrid")
      .def(py::init<py::handle, py::handle>(), py::arg("positions"), py::arg("cell_size") = py::none(),
           py::call_guard<PythonOnTop>())
      .def("_cell_key", &PyHashGrid::cell_key, py::arg("pos"), py::call_guard<PythonOnTop>())
      .def("_build", &PyHashGrid::build, py::arg("positions"), py::call_guard<PythonOnTop>())
      .def("query", &PyHashGrid::query, py::arg("pos"), py::arg("k") = 200, py::call_guard<PythonOnTop>())
      .def("__len__", [](const PyHashGrid& g) { return g.core().size(); })
      .def_property_readonly("n_cells", [](const PyHashGrid& g) { return g.core().n_cells(); })
      .def_readonly("_positions", &PyHashGrid::positions_)
      .def_property_readonly("_hash_dims", [](const PyHashGrid& g) { return g.core().hash_dims(); })
      .def_property_readonly("_cell_size", [](const PyHashGrid& g) { return g.core().cell_size(); })
      .def_property_readonly("_grid", &PyHashGrid::grid);
  // No constructor is bound. _KDTree objects come only from the _tree state property.
  py::class_<PyKdTree>(m, "_KDTree")
      .def("query", &PyKdTree::query, py::arg("x"), py::arg("k") = 1, py::call_guard<PythonOnTop>())
      .def_property_readonly("n", &PyKdTree::n)
      .def_readonly("data", &PyKdTree::data);

  m.def(
      "build_spatial_index",
      [](py::handle power_spectra, py::handle postings_idx, py::handle idf) {
        auto spectra = array_arg<float>(power_spectra, 2, "power_spectra");
        if (!py::hasattr(postings_idx, "items"))
          throw py::type_error("postings_idx must be a mapping of term to rows");
        // Holds each converted rows array, so the pointers kept in arrays stay valid until build
        // returns.
        std::vector<py::object> keep;
        std::vector<std::string> terms;
        std::vector<std::pair<const int32_t*, size_t>> arrays;
        for (py::handle item : postings_idx.attr("items")()) {
          py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
          auto rows = array_arg<int32_t>(kv[1], 1, "postings_idx rows");
          terms.push_back(vesk::bind::utf8(kv[0]));
          arrays.emplace_back(rows.data(), static_cast<size_t>(rows.size()));
          keep.push_back(std::move(rows));
        }
        std::vector<sp::Postings> postings;
        for (size_t i = 0; i < terms.size(); ++i)
          postings.push_back({terms[i], {arrays[i].first, arrays[i].second}});
        vesk::bind::PyIdf lookup(idf);
        // The backend choice follows the module attribute as it stands now, so setting _HAS_KDTREE
        // false forces the hash grid on the next build.
        const bool kdtree = vesk::bind::truth(vesk::bind::self_attr("_HAS_KDTREE"));
        index().build(spectra.data(), static_cast<size_t>(spectra.shape(0)),
                      static_cast<size_t>(spectra.shape(1)), postings, lookup,
                      kdtree ? sp::Backend::kKdTree : sp::Backend::kHashGrid);
      },
      py::arg("power_spectra"), py::arg("postings_idx"), py::arg("idf"), py::call_guard<PythonOnTop>(),
      "Build the index over the rows of power_spectra (not built below 50 rows).");
  m.def(
      "spatial_candidates",
      [](py::handle query_power, py::handle query_tokens, py::handle idf, py::handle k) {
        auto tokens = vesk::bind::tokens_arg(query_tokens);
        vesk::bind::PyIdf lookup(idf);
        std::optional<long> count;
        // k=None passes nullopt, so the index uses its own count.
        if (!k.is_none()) count = vesk::bind::count_arg(k);
        // Converted only when the index asks for it: while off, query_power may be None.
        py::array_t<float, py::array::c_style> power;
        // The converted array is stored in power, outside the lambda, so the returned span still
        // points at live memory after the lambda returns.
        auto power_of = [&]() -> std::span<const float> {
          power = array_arg<float>(query_power, 1, "query_power");
          return {power.data(), static_cast<size_t>(power.size())};
        };
        return result_array(index().candidates(power_of, tokens.only_row(), lookup, count));
      },
      py::arg("query_power"), py::arg("query_tokens"), py::arg("idf"), py::arg("k") = py::none(),
      py::call_guard<PythonOnTop>(),
      "Corpus rows near the query's point, as int32 (empty while the index is off).");
  m.def(
      "_compute_token_centroid",
      [](py::handle query_tokens, py::handle idf) -> py::object {
        auto tokens = vesk::bind::tokens_arg(query_tokens);
        vesk::bind::PyIdf lookup(idf);
        std::optional<sp::Point> c = index().token_centroid(tokens.only_row(), lookup);
        // None when the index gives no centroid for these tokens.
        if (!c) return py::none();
        return result_array(*c);
      },
      py::arg("query_tokens"), py::arg("idf"), py::call_guard<PythonOnTop>(),
      "IDF-weighted mean of the query terms' centroids, or None.");
  m.def("spatial_indexed", [] { return index().state()->indexed; }, "The index is built.");
  m.def(
      "spatial_stats",
      [] {
        // While the index is off, the dict holds only indexed. The hashgrid fields appear only for
        // the grid backend. total_bytes is n_docs times bytes_per_doc, e.g. 1000 documents take
        // 1000 times bytes_per_doc.
        sp::Stats s = index().stats();
        py::dict d;
        d["indexed"] = s.indexed;
        if (!s.indexed) return d;
        const bool tree = s.backend == sp::Backend::kKdTree;
        d["n_docs"] = s.n_docs;
        d["dims"] = sp::kDims;
        d["n_term_centroids"] = s.n_term_centroids;
        d["has_kdtree"] = tree;
        d["backend"] = tree ? "kdtree" : "hashgrid";
        d["bytes_per_doc"] = sp::kDims * sp::kBytesPerCoord;
        d["total_bytes"] = s.n_docs * sp::kDims * sp::kBytesPerCoord;
        if (!tree) {
          d["hashgrid_cells"] = s.hashgrid_cells;
          d["hashgrid_cell_size"] = s.hashgrid_cell_size;
        }
        return d;
      },
      "Size of the index: {'indexed': False} alone while off.");

  // Each property reads the index state at every access, so it follows rebuilds. While off, each
  // gives False, None or an empty dict.
  py::dict ns;
  ns["_spatial_indexed"] = vesk::bind::state_property([]() -> py::object { return py::bool_(index().state()->indexed); });
  ns["_n_docs"] = vesk::bind::state_property([]() -> py::object { return py::int_(index().state()->n_docs); });
  ns["_positions"] = vesk::bind::state_property([]() -> py::object {
    auto b = index().state()->built;
    return b ? positions_view(b) : py::none();
  });
  ns["_projection"] = vesk::bind::state_property([]() -> py::object {
    auto b = index().state()->built;
    if (!b) return py::none();
    return frozen_view(b, b->projection.data(), {static_cast<py::ssize_t>(b->p), static_cast<py::ssize_t>(sp::kDims)});
  });
  ns["_tree"] = vesk::bind::state_property([]() -> py::object {
    auto b = index().state()->built;
    if (!b || !b->tree) return py::none();
    // The aliasing shared_ptr shares ownership with b, so the wrapper keeps the whole build alive,
    // not just the tree.
    return py::cast(PyKdTree(std::shared_ptr<const sp::KdTree>(b, b->tree.get()), positions_view(b)));
  });
  ns["_hashgrid"] = vesk::bind::state_property([]() -> py::object {
    auto b = index().state()->built;
    if (!b || !b->grid) return py::none();
    // Built through the read-only constructor, so _build on this grid raises TypeError.
    return py::cast(PyHashGrid(std::shared_ptr<const sp::HashGrid>(b, b->grid.get()), positions_view(b)));
  });
  // One frozen centroid view per term, each keeping the build alive. The dict is empty while off.
  ns["_term_centroids"] = vesk::bind::state_property([]() -> py::object {
    auto b = index().state()->built;
    py::dict d;
    if (!b) return d;
    for (size_t i = 0; i < b->terms.size(); ++i)
      d[str(b->terms[i])] = frozen_view(b, b->centroids[i].data(), {static_cast<py::ssize_t>(sp::kDims)});
    return d;
  });
  vesk::bind::set_module_class(m, "_SpatialModule", ns);
}
