// The wave index: a spectral fingerprint of every corpus row's token sequence, and rescoring of
// candidate rows by spectral similarity to a query. Called by the `_wave` binding (the host, after
// each lexical rebuild and on its query road).
//
// Each stem gets a frequency by its IDF rank (2 to 128 cycles per signal) and its IDF as amplitude;
// a document is the sum of its tokens' waves, each shifted by the token's relative position, over
// 256 samples. Its real FFT gives 64 power values (max of bin pairs 0..127) and 4 phase bands (mean
// of 32 bins). Every build or append publishes a new immutable State, so readers (and NumPy views of
// the matrices) keep the one they took.
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/aux_inputs.h"
#include "core/strmap.h"

namespace vesk::wave {

constexpr size_t kSignalLength = 256;
constexpr size_t kPowerBins = 64;
constexpr size_t kPhaseBands = 4;
constexpr double kWaveWeight = 2.0;  // weight of the spectral similarity added to a score
constexpr double kPhaseMix = 0.7;    // share of phase coherence in the similarity
constexpr double kFreqLo = 2.0;      // cycles per signal of the lowest-IDF stem
constexpr double kFreqHi = 128.0;    // ... of the highest-IDF stem
constexpr size_t kFftLen = kSignalLength / 2 + 1;
constexpr size_t kPowerBinSize = kFftLen / kPowerBins;
constexpr size_t kPowerUsable = kPowerBinSize * kPowerBins;
constexpr size_t kPhaseBandSize = kFftLen / kPhaseBands;
constexpr size_t kPhaseUsable = kPhaseBandSize * kPhaseBands;
constexpr size_t kBytesPerDoc = kPowerBins * 4 + kPhaseBands * 8;
constexpr double kDenomFloor = 1e-12;  // below it a similarity's denominator counts as zero

using Complex32 = std::complex<float>;
using Signal = std::array<double, kSignalLength>;
using IdfItems = std::vector<std::pair<std::string, double>>;  // in the caller's map order

// Fingerprints of one signal.
struct Fingerprint {
  std::array<float, kPowerBins> power{};       // PowerFingerprint
  std::array<Complex32, kPhaseBands> phases{};  // PhaseFingerprint
};

// The frequency map and the waves of one build; never changed once made.
struct Waves {
  uint64_t generation = 0;          // differs for every frequency map made in the process
  std::vector<std::string> stems;   // ascending IDF rank
  std::vector<double> freq;         // cycles per signal, by stem
  std::vector<double> cos_waves;    // stems x 256: IDF * cos(2 pi f t)
  std::vector<double> sin_waves;    // stems x 256: IDF * sin(2 pi f t)
  StrMap id;                        // stem -> position in stems

  size_t size() const { return stems.size(); }
  const double* cos_wave(size_t s) const { return cos_waves.data() + s * kSignalLength; }
  const double* sin_wave(size_t s) const { return sin_waves.data() + s * kSignalLength; }
};

// The fingerprint matrices of all rows, in corpus row order.
struct Matrices {
  size_t rows = 0;
  std::vector<float> power;       // rows x 64
  std::vector<Complex32> phases;  // rows x 4
};

// One published state of the index.
struct State {
  std::shared_ptr<const Waves> waves;        // never null; empty before the first build
  std::shared_ptr<const Matrices> matrices;  // null until a build
  bool indexed = false;
};

// The one-entry query cache: the tokens and the frequency map they were fingerprinted under.
struct CacheEntry {
  std::vector<std::string> key;
  uint64_t generation = 0;
  std::shared_ptr<const Fingerprint> fingerprint;
};

struct Stats {
  bool indexed = false;
  size_t n_docs = 0;
  size_t n_frequencies = 0;
};

// ---- the steps, on plain data ----

// Stems sorted by IDF (stable; NaN ranks above every number) with their frequencies and waves.
std::shared_ptr<const Waves> make_waves(const IdfItems& idf);
// Signal of one token sequence: tokens without a wave are skipped but their positions count.
Signal build_signal(const Waves& waves, std::span<const std::string_view> tokens);
// Forward real FFT of 256 samples, unnormalised: bins 0..128.
void rfft256(const double* x, std::complex<double>* out);
Fingerprint fingerprint(const double* signal);
// Similarity of two fingerprint pairs: the single-pair and the batch form differ only at a
// denominator of exactly the floor (the batch form needs each one above it).
double spectral_score(const float* power_a, const Complex32* phases_a, const float* power_b,
                      const Complex32* phases_b);
void spectral_score_batch(const float* power_a, const Complex32* phases_a, const float* power_batch,
                          const Complex32* phases_batch, size_t k, double* out);
// Fingerprints of every row of a token table under one frequency map (threads split the rows).
std::shared_ptr<const Matrices> fingerprint_rows(const Waves& waves, const aux::TokenTable& docs);

// The process-wide index. A build or an append publishes a new State; the query cache is
// replaced whole. Both are guarded by one mutex, held only to take or publish a pointer.
class WaveIndex {
 public:
  static WaveIndex& instance();
  WaveIndex();

  std::shared_ptr<const State> state() const;
  CacheEntry cache() const;

  void build(const aux::TokenTable& docs, const IdfItems& idf);
  void append(std::span<const std::string_view> tokens);
  void rebuild_freq_map(const IdfItems& idf);
  // Null while the index is off; otherwise fingerprints made afresh and cached.
  std::shared_ptr<const Fingerprint> query_fingerprint(std::span<const std::string_view> tokens);
  // scores + WAVE_WEIGHT * similarity per candidate; the scores unchanged while the index is off
  // or the candidate list is empty. Rows are checked before the cache is read or written.
  std::vector<double> rescore(std::span<const std::string_view> tokens,
                              std::span<const int64_t> rows, std::span<const double> scores);
  Stats stats() const;
  uint64_t fingerprints_made() const;  // query fingerprints built so far (the cache's misses)

 private:
  void publish(std::shared_ptr<const State> s);
  std::shared_ptr<const Fingerprint> make_query(const Waves& waves,
                                                std::span<const std::string_view> tokens);
  mutable std::mutex mu_;
  std::shared_ptr<const State> state_;  // guarded by mu_
  CacheEntry cache_;                    // guarded by mu_
  uint64_t fingerprints_made_ = 0;      // guarded by mu_
};

}  // namespace vesk::wave
