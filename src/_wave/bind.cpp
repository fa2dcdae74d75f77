// vesk_retrieval._wave: Python face of the wave index (src/_wave/wave.h), built by the host from the
// lexical engine's token lists and IDF table, asked for query fingerprints and rescoring on the
// query road. The module state (_freq_map, _cos_waves, _sin_waves, _power_spectra,
// _phase_bands_arr, _wave_indexed and the query cache) are properties of the module's class that
// read the published state at every access; the matrices come out as read-only NumPy views. The
// functions that take the caller's objects hold the exit gate for their length
// (call_guard<PythonOnTop>): a mapping, a sequence or a number may run Python code on our frames,
// and numpy may let the GIL go.
#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "aux_arrays.h"
#include "common.h"
#include "gil.h"
#include "src/_wave/wave.h"

namespace py = pybind11;
namespace wave = vesk::wave;
using vesk::bind::array_arg;
using vesk::bind::frozen_view;
using vesk::bind::PythonOnTop;
using vesk::bind::result_array;
using vesk::bind::str;
using vesk::bind::tokens_arg;
using wave::Complex32;
using wave::WaveIndex;

namespace {

// Every binding goes through this one process-wide index. Each call to state() hands back a
// snapshot that is then read without the index's lock.
WaveIndex& index() { return WaveIndex::instance(); }

// Returns None when there is no fingerprint, e.g. from query_fingerprint before a build or from an
// empty query cache. Otherwise it returns a read-only view of the kPowerBins powers, with fp given
// to frozen_view as the owner.
py::object power_of(const std::shared_ptr<const wave::Fingerprint>& fp) {
  if (!fp) return py::none();
  return frozen_view(fp, fp->power.data(), {static_cast<py::ssize_t>(wave::kPowerBins)});
}

// This is the phase counterpart of power_of: kPhaseBands complex values, or None.
py::object phases_of(const std::shared_ptr<const wave::Fingerprint>& fp) {
  if (!fp) return py::none();
  return frozen_view(fp, fp->phases.data(), {static_cast<py::ssize_t>(wave::kPhaseBands)});
}

// One fingerprint matrix of the published state as a read-only view, or None before a build.
template <class T>
py::object matrix_view(std::vector<T> wave::Matrices::*field, size_t cols) {
  // One snapshot supplies both the row count and the data, so the shape always matches the
  // matrices it describes. The field argument picks power or phases.
  auto mx = index().state()->matrices;
  if (!mx) return py::none();
  return frozen_view(mx, ((*mx).*field).data(),
                     {static_cast<py::ssize_t>(mx->rows), static_cast<py::ssize_t>(cols)});
}

// Maps each stem to a view of its kSignalLength-sample cosine or sine wave. The waves object
// always exists, because the index starts with an empty map, so before a build this returns an
// empty dict rather than None.
py::dict waves_dict(bool cosine) {
  auto waves = index().state()->waves;
  py::dict out;
  for (size_t s = 0; s < waves->size(); ++s)
    out[str(waves->stems[s])] = frozen_view(waves, cosine ? waves->cos_wave(s) : waves->sin_wave(s),
                                            {static_cast<py::ssize_t>(wave::kSignalLength)});
  return out;
}

// Produces the (power, phases) tuple that _fingerprint returns; _fingerprint_batch builds its own
// 2-D arrays instead.
py::tuple fingerprint_pair(const wave::Fingerprint& fp) {
  return py::make_tuple(result_array(fp.power), result_array(fp.phases));
}

// One fingerprint argument: n values of dtype T, else ValueError.
template <class T>
py::array_t<T, py::array::c_style> fingerprint_arg(py::handle obj, size_t n, const char* what) {
  // The argument must be one-dimensional, and the count check rejects, say, 255 signal samples
  // before any data is read.
  auto a = array_arg<T>(obj, 1, what);
  if (static_cast<size_t>(a.size()) != n)
    throw py::value_error(std::string(what) + " must hold " + std::to_string(n) + " values, got " +
                          std::to_string(a.size()));
  return a;
}

// A batch argument: k rows of n values of dtype T, else ValueError.
template <class T>
py::array_t<T, py::array::c_style> batch_arg(py::handle obj, size_t n, const char* what) {
  // Only the column count is checked: any number of rows, including zero, passes and becomes the
  // batch size.
  auto a = array_arg<T>(obj, 2, what);
  if (static_cast<size_t>(a.shape(1)) != n)
    throw py::value_error(std::string(what) + " must have " + std::to_string(n) + " columns, got " +
                          std::to_string(a.shape(1)));
  return a;
}

}  // namespace

PYBIND11_MODULE(_wave, m) {
  vesk::bind::set_self(m);
  vesk::bind::translate_out_of_memory();
  m.doc() = "Spectral fingerprints of corpus rows and spectral rescoring of candidates.";
  // These attributes hold values copied from the C++ constants, so rebinding them from Python
  // leaves the index unchanged.
  m.attr("SIGNAL_LENGTH") = wave::kSignalLength;
  m.attr("POWER_BINS") = wave::kPowerBins;
  m.attr("PHASE_BANDS") = wave::kPhaseBands;
  m.attr("WAVE_WEIGHT") = wave::kWaveWeight;
  m.attr("PHASE_MIX") = wave::kPhaseMix;
  m.attr("_FREQ_LO") = wave::kFreqLo;
  m.attr("_FREQ_HI") = wave::kFreqHi;
  m.attr("_FFT_LEN") = wave::kFftLen;
  m.attr("_POWER_BIN_SIZE") = wave::kPowerBinSize;
  m.attr("_POWER_USABLE") = wave::kPowerUsable;
  m.attr("_PHASE_BAND_SIZE") = wave::kPhaseBandSize;
  m.attr("_PHASE_USABLE") = wave::kPhaseUsable;
  {
    // Holds the sample times k / kSignalLength, the same t at which make_waves evaluates each
    // stem's cosine and sine; for 256 samples, t[64] = 0.25.
    py::array_t<double> t(static_cast<py::ssize_t>(wave::kSignalLength));
    for (size_t k = 0; k < wave::kSignalLength; ++k)
      t.mutable_at(k) = static_cast<double>(k) / static_cast<double>(wave::kSignalLength);
    m.attr("_t_axis") = t;
  }

  m.def(
      "build_wave_index",
      [](py::handle doc_tokens_list, py::handle idf, py::handle stem_fn) {
        // Fast path: a token table that is already shared is passed straight to build, with no
        // TokenStore copy.
        if (auto shared = vesk::bind::shared_token_table(doc_tokens_list)) {
          // The IDF mapping is read into C++ items while the GIL is still held, because reading it
          // may run Python code. Only then does the build run without the GIL.
          wave::IdfItems items = vesk::bind::idf_items(idf);
          vesk::bind::without_gil([&] { index().build(*shared, items); });
          return;
        }
        vesk::bind::TokenStore docs;
        // Rows are added in list order, so doc_tokens_list[r] becomes row r of the fingerprint
        // matrices.
        for (py::handle entry : doc_tokens_list) docs.add_row(entry);
        wave::IdfItems items = vesk::bind::idf_items(idf);
        // The token views stay valid without the GIL: the store holds the lists (and their str).
        vesk::bind::without_gil([&] { index().build(docs.table, items); });
      },
      py::arg("doc_tokens_list"), py::arg("idf"), py::arg("stem_fn"), py::call_guard<PythonOnTop>(),
      "Build the whole index: row r from doc_tokens_list[r], frequencies from the IDF ranks.");
  m.def(
      "add_doc_to_wave_index",
      [](py::handle tokens, py::handle, py::handle) { index().append(tokens_arg(tokens).only_row()); },
      py::arg("tokens"), py::arg("idf"), py::arg("stem_fn"), py::call_guard<PythonOnTop>(),
      "Append one document as the new last row (nothing before the first build).");
  m.def(
      "_build_freq_map", [](py::handle idf) { index().rebuild_freq_map(vesk::bind::idf_items(idf)); },
      py::arg("idf"), py::call_guard<PythonOnTop>(),
      "Replace the frequency map and waves by those of an IDF map.");
  m.def(
      "_build_signal",
      [](py::handle tokens, py::handle) {
        // Uses the published waves. Before any build the map is empty, so signal_of returns an
        // all-zero signal.
        wave::Signal sig = wave::build_signal(*index().state()->waves, tokens_arg(tokens).only_row());
        return result_array(sig);
      },
      py::arg("tokens"), py::arg("idf"), py::call_guard<PythonOnTop>(),
      "The 256-sample signal of a token sequence.");
  m.def(
      "_fingerprint",
      [](py::handle signal) {
        // Exactly kSignalLength float64 samples are required, else ValueError. The fingerprint is
        // computed fresh and does not touch the query cache.
        auto s = fingerprint_arg<double>(signal, wave::kSignalLength, "signal");
        return fingerprint_pair(wave::fingerprint(s.data()));
      },
      py::arg("signal"), py::call_guard<PythonOnTop>(),
      "(PowerFingerprint, PhaseFingerprint) of one signal.");
  m.def(
      "_fingerprint_batch",
      [](py::handle signals) {
        auto s = batch_arg<double>(signals, wave::kSignalLength, "signals");
        const py::ssize_t n = s.shape(0);
        py::array_t<float> power({n, static_cast<py::ssize_t>(wave::kPowerBins)});
        py::array_t<Complex32> phases({n, static_cast<py::ssize_t>(wave::kPhaseBands)});
        // Each row is fingerprinted into preallocated n x kPowerBins and n x kPhaseBands arrays
        // while the GIL stays held. Zero rows give two empty matrices.
        for (py::ssize_t i = 0; i < n; ++i) {
          wave::Fingerprint fp = wave::fingerprint(s.data(i, 0));
          std::copy(fp.power.begin(), fp.power.end(), power.mutable_data(i, 0));
          std::copy(fp.phases.begin(), fp.phases.end(), phases.mutable_data(i, 0));
        }
        return py::make_tuple(power, phases);
      },
      py::arg("signals"), py::call_guard<PythonOnTop>(),
      "Fingerprints of every row of an n x 256 signal matrix.");
  m.def(
      "query_fingerprint",
      [](py::handle query_tokens, py::handle) {
        // This call also replaces the query cache, which wave_rescore reuses for the same tokens
        // under the same frequency map. It returns None while no build has completed.
        return power_of(index().query_fingerprint(tokens_arg(query_tokens).only_row()));
      },
      py::arg("query_tokens"), py::arg("idf"), py::call_guard<PythonOnTop>(),
      "The query's PowerFingerprint (cached for the rescoring that follows), or None while off.");
  m.def(
      "wave_rescore",
      [](py::handle query_tokens, py::handle candidate_indices, py::handle candidate_scores,
         py::handle) {
        // Rows and scores are converted first. A length mismatch is then thrown from rescore as
        // std::length_error, which pybind11 reports as ValueError, and rows outside the matrices
        // are rejected by rescore's row check.
        std::vector<int64_t> rows = vesk::bind::rows_arg(candidate_indices, "candidate_indices");
        auto scores = array_arg<double>(candidate_scores, 1, "candidate_scores");
        auto tokens = tokens_arg(query_tokens);
        // Each score gains kWaveWeight times its row's similarity, e.g. 1.0 with similarity 0.5
        // becomes 1.0 + 0.5 * kWaveWeight. Without an index, the scores come back unchanged.
        std::vector<double> out = index().rescore(
            tokens.only_row(), rows, {scores.data(), static_cast<size_t>(scores.size())});
        return result_array(out);
      },
      py::arg("query_tokens"), py::arg("candidate_indices"), py::arg("candidate_scores"),
      py::arg("idf"), py::call_guard<PythonOnTop>(),
      "Scores raised by WAVE_WEIGHT x spectral similarity, aligned with the rows.");
  // This stays true after a build over an empty corpus, which leaves zero rows.
  m.def("wave_indexed", [] { return index().state()->indexed; }, "A build has completed.");
  m.def(
      "wave_stats",
      [] {
        wave::Stats s = index().stats();
        py::dict d;
        d["indexed"] = s.indexed;
        if (!s.indexed) return d;
        d["n_docs"] = s.n_docs;
        d["n_frequencies"] = s.n_frequencies;
        d["bytes_per_doc"] = wave::kBytesPerDoc;
        // Counts only the fingerprint rows, at kBytesPerDoc each.
        d["total_bytes"] = s.n_docs * wave::kBytesPerDoc;
        d["signal_length"] = wave::kSignalLength;
        d["power_bins"] = wave::kPowerBins;
        d["phase_bands"] = wave::kPhaseBands;
        return d;
      },
      "Size of the index: {'indexed': False} alone while off.");
  m.def(
      "_spectral_score",
      [](py::handle power_a, py::handle phases_a, py::handle power_b, py::handle phases_b) {
        auto pa = fingerprint_arg<float>(power_a, wave::kPowerBins, "power_a");
        auto qa = fingerprint_arg<Complex32>(phases_a, wave::kPhaseBands, "phases_a");
        auto pb = fingerprint_arg<float>(power_b, wave::kPowerBins, "power_b");
        auto qb = fingerprint_arg<Complex32>(phases_b, wave::kPhaseBands, "phases_b");
        return wave::spectral_score(pa.data(), qa.data(), pb.data(), qb.data());
      },
      py::arg("power_a"), py::arg("phases_a"), py::arg("power_b"), py::arg("phases_b"),
      py::call_guard<PythonOnTop>(), "Spectral similarity of two fingerprint pairs, 0 to 1.");
  m.def(
      "_spectral_score_batch",
      [](py::handle power_a, py::handle phases_a, py::handle power_batch, py::handle phases_batch) {
        auto pa = fingerprint_arg<float>(power_a, wave::kPowerBins, "power_a");
        auto qa = fingerprint_arg<Complex32>(phases_a, wave::kPhaseBands, "phases_a");
        auto pb = batch_arg<float>(power_batch, wave::kPowerBins, "power_batch");
        auto qb = batch_arg<Complex32>(phases_batch, wave::kPhaseBands, "phases_batch");
        // Both batches must have the same row count K. The output holds one score per row, in row
        // order.
        if (pb.shape(0) != qb.shape(0))
          throw py::value_error("power_batch and phases_batch differ in rows");
        py::array_t<double> out(pb.shape(0));
        wave::spectral_score_batch(pa.data(), qa.data(), pb.data(), qb.data(),
                                   static_cast<size_t>(pb.shape(0)), out.mutable_data());
        return out;
      },
      py::arg("power_a"), py::arg("phases_a"), py::arg("power_batch"), py::arg("phases_batch"),
      py::call_guard<PythonOnTop>(), "Spectral similarity of one fingerprint pair against K rows.");

  // Module state as properties of the module's class: always the published state.
  py::dict ns;
  ns["_wave_indexed"] = vesk::bind::state_property([]() -> py::object { return py::bool_(index().state()->indexed); });
  // A fresh dict is built on each read, mapping each stem to its rank-derived frequency.
  ns["_freq_map"] = vesk::bind::state_property([]() -> py::object {
    auto waves = index().state()->waves;
    py::dict d;
    for (size_t s = 0; s < waves->size(); ++s) d[str(waves->stems[s])] = waves->freq[s];
    return d;
  });
  ns["_cos_waves"] = vesk::bind::state_property([]() -> py::object { return waves_dict(true); });
  ns["_sin_waves"] = vesk::bind::state_property([]() -> py::object { return waves_dict(false); });
  ns["_power_spectra"] = vesk::bind::state_property([] { return matrix_view(&wave::Matrices::power, wave::kPowerBins); });
  ns["_phase_bands_arr"] = vesk::bind::state_property([] { return matrix_view(&wave::Matrices::phases, wave::kPhaseBands); });
  // Holds None until a query fingerprint exists; otherwise it holds the token sequence that
  // fingerprint was made for, the exact key wave_rescore compares.
  ns["_query_cache_key"] = vesk::bind::state_property([]() -> py::object {
    wave::CacheEntry c = index().cache();
    if (!c.fingerprint) return py::none();
    py::tuple key(c.key.size());
    for (size_t i = 0; i < c.key.size(); ++i) key[i] = str(c.key[i]);
    return key;
  });
  // Views of the cached query fingerprint, or None when the cache is empty.
  ns["_query_cache_power"] = vesk::bind::state_property([]() -> py::object { return power_of(index().cache().fingerprint); });
  ns["_query_cache_phases"] = vesk::bind::state_property([]() -> py::object { return phases_of(index().cache().fingerprint); });
  vesk::bind::set_module_class(m, "_WaveModule", ns);
}
