// The wave index (wave.h): frequency maps, signals, the 256-sample real FFT, fingerprints,
// spectral similarity and the process-wide index with its query cache.
#include "src/_wave/wave.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <thread>

#include "core/threads.h"

namespace vesk::wave {

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;

// Every make_waves call takes the next value, so no two frequency maps share a generation and the
// query cache can tell them apart.
std::atomic<uint64_t> g_generation{0};

// NumPy's maximum: NaN wins, so a NaN power is not hidden by its neighbour.
double nan_max(double a, double b) { return (std::isnan(a) || a >= b) ? a : b; }

// Twiddles and bit reversal of the 256-point transform, made once.
struct FftTables {
  std::array<double, kSignalLength / 2> wr{}, wi{};  // exp(-2 pi i k / 256)
  // Holds the bit reversal of 8-bit indexes (256 = 2^8): 1 maps to 128, and 6 (00000110) maps to
  // 96 (01100000). rfft256 loads its input in this order.
  std::array<uint8_t, kSignalLength> rev{};
  FftTables() {
    for (size_t k = 0; k < kSignalLength / 2; ++k) {
      // Only k below kSignalLength / 2 is needed, since the largest twiddle index rfft256 uses is
      // (half - 1) * step with half = 128 and step = 1.
      double a = kTwoPi * static_cast<double>(k) / static_cast<double>(kSignalLength);
      wr[k] = std::cos(a);
      wi[k] = -std::sin(a);
    }
    for (size_t i = 0; i < kSignalLength; ++i) {
      size_t r = 0;
      for (size_t b = 0; b < 8; ++b)
        if (i & (size_t{1} << b)) r |= size_t{1} << (7 - b);
      rev[i] = static_cast<uint8_t>(r);
    }
  }
};

// Runs work(from, to) over [0, n) split among up to 8 threads, each taking at least `grain` items;
// the calling thread takes the first share; all end before it returns, and a share's error propagates.
template <class F>
void parallel_for(size_t n, size_t grain, F&& work) {
  // hardware_concurrency may report 0, hence the floor of 1 alongside the cap of 8.
  unsigned threads = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
  // Capping by n / grain gives each share at least grain items: n = 5000 with grain 2048 gives 2
  // threads. An n below grain, including 0, gives a single share.
  threads = static_cast<unsigned>(std::min<size_t>(threads, std::max<size_t>(1, n / grain)));
  // Share t covers [n*t/threads, n*(t+1)/threads); with n = 5000 and 2 threads that is [0, 2500)
  // and [2500, 5000). The shares tile [0, n) with no gap or overlap.
  core::run_parts(threads, [&](size_t t) { work(n * t / threads, n * (t + 1) / threads); });
}

const FftTables& fft_tables() {
  // As a function-local static, the tables are built once on first use, and C++ runs that
  // initialization once even when threads arrive together.
  static const FftTables t;
  return t;
}

// Similarity of one query against rows named by row(i) (a pointer pair per row), as the batch form.
template <class RowOf>
void score_rows(const float* power_a, const Complex32* phases_a, size_t k, RowOf row, double* out) {
  const float floor32 = static_cast<float>(kDenomFloor);
  // The query-side totals are computed once per call, not per row: the power sum for the
  // coefficient's denominator and the squared phase magnitude for coherence.
  float sum_a = 0.0f, mag_a_sq = 0.0f;
  for (size_t m = 0; m < kPowerBins; ++m) sum_a += power_a[m];
  for (size_t b = 0; b < kPhaseBands; ++b) mag_a_sq += std::norm(phases_a[b]);
  const double mag_a = std::sqrt(static_cast<double>(mag_a_sq));
  for (size_t i = 0; i < k; ++i) {
    auto [power_b, phases_b] = row(i);
    float cross_sum = 0.0f, sum_b = 0.0f;
    for (size_t m = 0; m < kPowerBins; ++m) {
      // Computes bc = sum sqrt(a_m b_m) / sqrt(sum a * sum b), which is 1 for proportional
      // spectra: with b = 4a the top is sum 2a_m and the bottom is 2 sum a.
      cross_sum += std::sqrt(power_a[m] * power_b[m]);
      sum_b += power_b[m];
    }
    const float denom = std::sqrt(sum_a * sum_b);
    // A denominator at or below the floor, as when one side has no power, gives bc = 0 and so a
    // zero score whatever the phases.
    const double bc = denom > floor32 ? static_cast<double>(cross_sum / denom) : 0.0;
    Complex32 cross(0.0f, 0.0f);
    float mag_b_sq = 0.0f;
    for (size_t b = 0; b < kPhaseBands; ++b) {
      cross += phases_a[b] * std::conj(phases_b[b]);
      mag_b_sq += std::norm(phases_b[b]);
    }
    const double phase_denom = mag_a * static_cast<double>(std::sqrt(mag_b_sq));
    // Coherence |sum a conj(b)| / (|a| |b|) lies in [0, 1] by Cauchy-Schwarz and is unchanged by a
    // common phase rotation of either side.
    const double coherence =
        phase_denom > kDenomFloor ? static_cast<double>(std::abs(cross)) / phase_denom : 0.0;
    // Coherence only scales bc between bc * (1 - kPhaseMix), at coherence 0, and bc itself, at
    // coherence 1.
    out[i] = bc * ((1.0 - kPhaseMix) + kPhaseMix * coherence);
  }
}

}  // namespace

std::shared_ptr<const Waves> make_waves(const IdfItems& idf) {
  auto w = std::make_shared<Waves>();
  w->generation = ++g_generation;
  std::vector<size_t> order;
  order.reserve(idf.size());
  StrMap seen;
  // Repeated stems keep their first entry; later entries with the same stem are dropped before
  // ranking.
  for (size_t i = 0; i < idf.size(); ++i) {
    bool inserted;
    seen.insert(idf[i].first, 0, &inserted);
    if (inserted) order.push_back(i);
  }
  // A total order, so a NaN IDF cannot break the sort: NaN ranks above every number.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    double x = idf[a].second, y = idf[b].second;
    if (std::isnan(x)) return false;
    if (std::isnan(y)) return true;
    return x < y;
  });
  // Rank r now runs from the lowest IDF at 0 to the highest, with ties in input order and NaN
  // last. The rank fixes each stem's id, its place in stems and its frequency.
  const size_t n = order.size();
  w->stems.reserve(n);
  w->freq.reserve(n);
  w->cos_waves.resize(n * kSignalLength);
  w->sin_waves.resize(n * kSignalLength);
  // Using max(n, 2) - 1 avoids dividing by zero for one stem or none: with n = 1 the stem gets
  // kFreqLo. With n = 5, ranks 0 to 4 get kFreqLo plus 0, 1/4, 1/2, 3/4 and all of (kFreqHi -
  // kFreqLo).
  const double span = static_cast<double>(std::max<size_t>(n, 2) - 1);
  // Ids, stems and frequencies are filled on this thread before the parallel pass, which only
  // reads freq and writes its own rows of the wave matrices.
  for (size_t r = 0; r < n; ++r) {
    const std::string& stem = idf[order[r]].first;
    w->id.insert(stem, static_cast<uint32_t>(r));
    w->stems.push_back(stem);
    w->freq.push_back(kFreqLo + (static_cast<double>(r) / span) * (kFreqHi - kFreqLo));
  }
  // 512 trigonometric calls per stem: shared among threads for large vocabularies.
  parallel_for(n, 2048, [&](size_t from, size_t to) {
    for (size_t r = from; r < to; ++r) {
      // The IDF value itself is the amplitude, so a higher-IDF stem gets both a higher frequency
      // and a larger wave.
      const double amp = idf[order[r]].second;
      double* c = w->cos_waves.data() + r * kSignalLength;
      double* s = w->sin_waves.data() + r * kSignalLength;
      const double omega = kTwoPi * w->freq[r];
      for (size_t k = 0; k < kSignalLength; ++k) {
        const double phase = omega * (static_cast<double>(k) / static_cast<double>(kSignalLength));
        c[k] = amp * std::cos(phase);
        s[k] = amp * std::sin(phase);
      }
    }
  });
  return w;
}

namespace {

// The signal of `len` tokens whose waves are wave_at(0 .. len - 1) (kMissing: no wave).
template <class WaveAt>
Signal signal_of(const Waves& waves, size_t len, WaveAt&& wave_at) {
  Signal sig{};
  // Returns an all-zero signal for no tokens or an empty map.
  if (len == 0 || waves.size() == 0) return sig;
  const double inv_len = 1.0 / static_cast<double>(len);
  // A stem seen several times adds its waves once, with the summed cosines and sines of its
  // phases (angle addition): the same signal up to rounding, one vector pass per distinct stem.
  std::vector<std::pair<uint32_t, double>> hits;
  hits.reserve(len);
  // Position p gets phase 2*pi*p / len, so word order shifts each wave. A token without a wave
  // (kMissing) adds nothing but still takes its position and counts in len.
  for (size_t p = 0; p < len; ++p) {
    uint32_t s = wave_at(p);
    if (s != StrMap::kMissing) hits.emplace_back(s, (kTwoPi * static_cast<double>(p)) * inv_len);
  }
  // Sorting by stem id brings each stem's hits together for the per-stem sums below.
  std::sort(hits.begin(), hits.end());
  for (size_t i = 0; i < hits.size();) {
    const uint32_t s = hits[i].first;
    double cs = 0.0, sn = 0.0;
    // Example: with len 4 and one stem at positions 0 and 2, the phases are 0 and pi, so cs = 1 -
    // 1 = 0 and sn is near 0. The two occurrences cancel.
    for (; i < hits.size() && hits[i].first == s; ++i) {
      cs += std::cos(hits[i].second);
      sn += std::sin(hits[i].second);
    }
    const double* cw = waves.cos_wave(s);
    const double* sw = waves.sin_wave(s);
    // The term cw*cs - sw*sn equals the amplitude times the sum of cos(omega*t + phase) over the
    // stem's positions, by angle addition.
    for (size_t k = 0; k < kSignalLength; ++k) sig[k] += cw[k] * cs - sw[k] * sn;
  }
  return sig;
}

}  // namespace

Signal build_signal(const Waves& waves, std::span<const std::string_view> tokens) {
  // Tokens missing from the id map come back as kMissing, which signal_of skips.
  return signal_of(waves, tokens.size(), [&](size_t p) { return waves.id.find(tokens[p]); });
}

void rfft256(const double* x, std::complex<double>* out) {
  const FftTables& t = fft_tables();
  // The input is real, so every imaginary part starts at zero. re is filled in bit-reversed order
  // so the in-place butterflies leave the spectrum in natural order.
  std::array<double, kSignalLength> re, im{};
  for (size_t i = 0; i < kSignalLength; ++i) re[t.rev[i]] = x[i];
  // Each stage pairs a with b = a + half and uses every step-th twiddle: half = 1 uses only
  // exp(0), and half = 128 uses all 128. Each butterfly replaces (a, b) by (a + w*b, a - w*b).
  for (size_t half = 1, step = kSignalLength / 2; half < kSignalLength; half *= 2, step /= 2) {
    for (size_t start = 0; start < kSignalLength; start += 2 * half) {
      for (size_t j = 0; j < half; ++j) {
        const double wr = t.wr[j * step], wi = t.wi[j * step];
        const size_t a = start + j, b = a + half;
        const double br = re[b] * wr - im[b] * wi;
        const double bi = re[b] * wi + im[b] * wr;
        re[b] = re[a] - br;
        im[b] = im[a] - bi;
        re[a] += br;
        im[a] += bi;
      }
    }
  }
  // Only the first kFftLen bins are written, so out must hold that many.
  for (size_t j = 0; j < kFftLen; ++j) out[j] = {re[j], im[j]};
}

Fingerprint fingerprint(const double* signal) {
  std::array<std::complex<double>, kFftLen> x;
  rfft256(signal, x.data());
  Fingerprint fp;
  for (size_t m = 0; m < kPowerBins; ++m) {
    // Power bin m is the largest |X|^2 over FFT bins m*kPowerBinSize through (m+1)*kPowerBinSize -
    // 1, starting from bin 0.
    double best = std::norm(x[m * kPowerBinSize]);
    for (size_t j = 1; j < kPowerBinSize; ++j) best = nan_max(best, std::norm(x[m * kPowerBinSize + j]));
    fp.power[m] = static_cast<float>(best);
  }
  for (size_t b = 0; b < kPhaseBands; ++b) {
    double sr = 0.0, si = 0.0;
    // Phase band b is the mean complex FFT value over its kPhaseBandSize bins, so it keeps phase
    // as well as magnitude; both parts are then narrowed to float.
    for (size_t j = b * kPhaseBandSize; j < (b + 1) * kPhaseBandSize; ++j) {
      sr += x[j].real();
      si += x[j].imag();
    }
    const double n = static_cast<double>(kPhaseBandSize);
    fp.phases[b] = Complex32(static_cast<float>(sr / n), static_cast<float>(si / n));
  }
  return fp;
}

double spectral_score(const float* power_a, const Complex32* phases_a, const float* power_b,
                      const Complex32* phases_b) {
  // Sums accumulate in float, as in score_rows, though in a different order, so single and batch
  // scores can differ by rounding.
  float sum_a = 0.0f, sum_b = 0.0f, cross_sum = 0.0f;
  for (size_t m = 0; m < kPowerBins; ++m) {
    sum_a += power_a[m];
    sum_b += power_b[m];
    cross_sum += std::sqrt(power_a[m] * power_b[m]);
  }
  const float denom = std::sqrt(sum_a * sum_b);
  // Zero total power on either side returns 0 before the phases are read; score_rows reaches the
  // same 0 through bc = 0.
  if (denom < static_cast<float>(kDenomFloor)) return 0.0;
  const double bc = static_cast<double>(cross_sum / denom);
  Complex32 cross(0.0f, 0.0f);
  float mag_a_sq = 0.0f, mag_b_sq = 0.0f;
  for (size_t b = 0; b < kPhaseBands; ++b) {
    cross += phases_a[b] * std::conj(phases_b[b]);
    mag_a_sq += std::norm(phases_a[b]);
    mag_b_sq += std::norm(phases_b[b]);
  }
  const double phase_denom =
      std::sqrt(static_cast<double>(mag_a_sq)) * std::sqrt(static_cast<double>(mag_b_sq));
  const double coherence =
      phase_denom < kDenomFloor ? 0.0 : static_cast<double>(std::abs(cross)) / phase_denom;
  return bc * ((1.0 - kPhaseMix) + kPhaseMix * coherence);
}

void spectral_score_batch(const float* power_a, const Complex32* phases_a, const float* power_batch,
                          const Complex32* phases_batch, size_t k, double* out) {
  score_rows(power_a, phases_a, k,
             [&](size_t i) {
               // Rows sit back to back: row i starts i*kPowerBins floats and i*kPhaseBands complex
               // values in.
               return std::pair(power_batch + i * kPowerBins, phases_batch + i * kPhaseBands);
             },
             out);
}

std::shared_ptr<const Matrices> fingerprint_rows(const Waves& waves, const aux::TokenTable& docs) {
  auto m = std::make_shared<Matrices>();
  const size_t n = docs.rows();
  m->rows = n;
  m->power.assign(n * kPowerBins, 0.0f);
  m->phases.assign(n * kPhaseBands, Complex32(0.0f, 0.0f));
  // Each distinct word is looked up once, not once per occurrence.
  std::vector<uint32_t> wave_of(docs.words.size());
  parallel_for(wave_of.size(), 1 << 14, [&](size_t from, size_t to) {
    for (size_t w = from; w < to; ++w) wave_of[w] = waves.id.find(docs.words[w]);
  });
  // Each row writes only its own slice of power and phases, so shares need no lock. A row with no
  // known token keeps an all-zero fingerprint.
  auto work = [&](size_t from, size_t to) {
    for (size_t r = from; r < to; ++r) {
      std::span<const uint32_t> ids = docs.row(r);
      Signal sig = signal_of(waves, ids.size(), [&](size_t p) { return wave_of[ids[p]]; });
      Fingerprint fp = fingerprint(sig.data());
      std::copy(fp.power.begin(), fp.power.end(), m->power.begin() + r * kPowerBins);
      std::copy(fp.phases.begin(), fp.phases.end(), m->phases.begin() + r * kPhaseBands);
    }
  };
  parallel_for(n, 1024, work);
  return m;
}

// ---------------------------------------------------------------------------------------------
// The process-wide index

WaveIndex::WaveIndex() {
  // The index starts unindexed, with an empty frequency map and no matrices, so state()->waves is
  // never null and matrices stays null until the first build.
  auto s = std::make_shared<State>();
  s->waves = make_waves({});
  state_ = std::move(s);
}

// Never destroyed: the host may still hold views of its matrices while the process exits.
WaveIndex& WaveIndex::instance() {
  static WaveIndex* index = new WaveIndex;
  return *index;
}

std::shared_ptr<const State> WaveIndex::state() const {
  // Only the pointer copy is locked; callers read the snapshot without the mutex, because every
  // update shown here publishes a new State rather than changing one.
  std::lock_guard lock(mu_);
  return state_;
}

CacheEntry WaveIndex::cache() const {
  std::lock_guard lock(mu_);
  return cache_;
}

void WaveIndex::publish(std::shared_ptr<const State> s) {
  std::lock_guard lock(mu_);
  // Holders of the previous state keep it alive through their own shared_ptr.
  state_ = std::move(s);
}

void WaveIndex::build(const aux::TokenTable& docs, const IdfItems& idf) {
  // Works copy-on-write: the next state starts from the published one, the work runs outside the
  // lock, and publish swaps the result in at the end.
  auto next = std::make_shared<State>(*state());
  next->indexed = true;
  // An empty corpus still marks the index built, with a zero-row matrix set that append can grow.
  if (docs.rows() == 0) {
    // The frequency map stays: an empty corpus gives no IDF table worth ranking by.
    next->matrices = std::make_shared<Matrices>();
  } else {
    // The new waves take a new generation, so any cached query fingerprint misses from here on.
    next->waves = make_waves(idf);
    next->matrices = fingerprint_rows(*next->waves, docs);
  }
  publish(std::move(next));
}

void WaveIndex::append(std::span<const std::string_view> tokens) {
  std::shared_ptr<const State> cur = state();
  // Before a build, the document is dropped rather than queued.
  if (!cur->indexed || !cur->matrices) return;
  // The row is fingerprinted under the published frequency map, which a later rebuild_freq_map
  // does not revisit.
  Signal sig = build_signal(*cur->waves, tokens);
  Fingerprint fp = fingerprint(sig.data());
  // The whole matrix set is copied before the row is added, so each append costs time in
  // proportion to the corpus, and earlier snapshots keep their row count.
  auto m = std::make_shared<Matrices>(*cur->matrices);
  m->rows += 1;
  m->power.insert(m->power.end(), fp.power.begin(), fp.power.end());
  m->phases.insert(m->phases.end(), fp.phases.begin(), fp.phases.end());
  auto next = std::make_shared<State>(*cur);
  next->matrices = std::move(m);
  publish(std::move(next));
}

void WaveIndex::rebuild_freq_map(const IdfItems& idf) {
  auto next = std::make_shared<State>(*state());
  next->waves = make_waves(idf);
  publish(std::move(next));
}

std::shared_ptr<const Fingerprint> WaveIndex::make_query(const Waves& waves,
                                                         std::span<const std::string_view> tokens) {
  // The fingerprint is made outside the lock; only the cache swap and the counter take it. The
  // entry records the generation of the waves that were used.
  Signal sig = build_signal(waves, tokens);
  auto fp = std::make_shared<const Fingerprint>(fingerprint(sig.data()));
  CacheEntry entry{std::vector<std::string>(tokens.begin(), tokens.end()), waves.generation, fp};
  std::lock_guard lock(mu_);
  cache_ = std::move(entry);
  ++fingerprints_made_;
  return fp;
}

std::shared_ptr<const Fingerprint> WaveIndex::query_fingerprint(std::span<const std::string_view> tokens) {
  std::shared_ptr<const State> cur = state();
  // Returns null when no build has completed, which the binding reports as None.
  if (!cur->indexed) return nullptr;
  return make_query(*cur->waves, tokens);
}

std::vector<double> WaveIndex::rescore(std::span<const std::string_view> tokens,
                                       std::span<const int64_t> rows, std::span<const double> scores) {
  // This check runs first, so a mismatch throws even when the index is off.
  if (rows.size() != scores.size())
    throw std::length_error("wave_rescore: candidate_indices and candidate_scores differ in length (" +
                            std::to_string(rows.size()) + " and " + std::to_string(scores.size()) + ")");
  std::vector<double> out(scores.begin(), scores.end());
  std::shared_ptr<const State> cur = state();
  // When the index is off, has no matrices or gets no candidates, the scores are returned as
  // given.
  if (!cur->indexed || !cur->matrices || rows.empty()) return out;
  const Matrices& mx = *cur->matrices;
  // Bad rows throw here, before any fingerprint is made or cached.
  aux::check_rows(rows, mx.rows, "wave_rescore");

  // The cached fingerprints serve only the same tokens under the same frequency map: a build
  // since they were made would otherwise rescore against the old frequencies.
  std::shared_ptr<const Fingerprint> fp;
  {
    std::lock_guard lock(mu_);
    // A hit needs a fingerprint, the current generation and an element-by-element equal token
    // sequence; the same tokens in another order miss.
    if (cache_.fingerprint && cache_.generation == cur->waves->generation &&
        std::equal(cache_.key.begin(), cache_.key.end(), tokens.begin(), tokens.end()))
      fp = cache_.fingerprint;
  }
  // On a miss the fingerprint is made and replaces the cache.
  if (!fp) fp = make_query(*cur->waves, tokens);

  std::vector<double> sim(rows.size());
  score_rows(fp->power.data(), fp->phases.data(), rows.size(),
             [&](size_t i) {
               const size_t r = static_cast<size_t>(rows[i]);
               return std::pair(mx.power.data() + r * kPowerBins, mx.phases.data() + r * kPhaseBands);
             },
             sim.data());
  // Example: a score of 2.0 with similarity 0.25 becomes 2.0 + 0.25 * kWaveWeight; repeated rows
  // are each scored.
  for (size_t i = 0; i < out.size(); ++i) out[i] += kWaveWeight * sim[i];
  return out;
}

Stats WaveIndex::stats() const {
  std::shared_ptr<const State> cur = state();
  // n_docs is 0 when no matrices exist, and n_frequencies is the size of the published map.
  return {cur->indexed, cur->matrices ? cur->matrices->rows : 0, cur->waves->size()};
}

uint64_t WaveIndex::fingerprints_made() const {
  std::lock_guard lock(mu_);
  return fingerprints_made_;
}

}  // namespace vesk::wave
