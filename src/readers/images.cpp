// Text from pictures: the OCR cascade, the rotation retry's geometry, the region pass's kernels
// (grey values, Otsu, streaming 8-connected labelling with moments) and sweeps, captioning and the
// image reader's layout. The binding (bind_images.cpp) supplies the engines and the pixels.
#include "src/readers/images.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <type_traits>

#include "core/text.h"
#include "src/readers/readers.h"

namespace vesk::readers::images {

// ---- shared rules ----

bool blank(std::string_view utf8) { return vesk::text::strip(utf8).empty(); }

std::string trimmed(std::string_view utf8) { return std::string(vesk::text::strip(utf8)); }

size_t trimmed_length(std::string_view utf8) {
  return vesk::text::utf8_length(vesk::text::strip(utf8));
}

std::string confidence_tag(double confidence) {
  // nearbyint under the default rounding mode is Python's round(): halves go to the even side
  double pct = std::nearbyint(confidence * 100.0);
  if (!std::isfinite(pct)) throw StepFailed();  // no percentage to show: round() refuses it too
  return " [OCR confidence: " + std::to_string(static_cast<long long>(pct)) + "%]";
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

namespace {

// Python's sum(values) / len(values), summed left to right.
double mean(const std::vector<double>& values) {
  double s = 0.0;
  for (double v : values) s += v;
  return s / static_cast<double>(values.size());
}

// A line-reading engine's answer as a ScoredText: no scores at all count as an even chance.
std::optional<ScoredText> scored(const std::optional<Reading>& r) {
  if (!r || r->texts.empty()) return std::nullopt;
  return ScoredText{join(r->texts, "\n"), r->scores.empty() ? 0.5 : mean(r->scores)};
}

// Runs one guarded engine step: a StepFailed means "this engine read nothing".
template <class F>
auto guarded(F&& step) -> decltype(step()) {
  try {
    return step();
  } catch (const StepFailed&) {
    return std::nullopt;
  }
}

}  // namespace

// ---- engines ----

std::optional<std::string> tesseract_thread_limit(std::optional<std::string_view> current,
                                                  const std::optional<std::string>& ours,
                                                  size_t usable_cpus) {
  if (current && !(ours && *current == *ours)) return std::nullopt;
  std::string wanted = std::to_string(std::max<size_t>(usable_cpus, 1));
  if (current && *current == wanted) return std::nullopt;
  return wanted;
}

void fill_slot(EngineSlot& s, bool& prepared) {
  if (s.filled() || !s.flag()) return;
  if (!prepared) {
    prepared = true;
    s.prepare();
  }
  s.build();  // a failed build leaves the slot empty: the next call builds again
}

OcrResult raw_ocr(OcrEngines& e) {
  auto lines = [](const std::optional<Reading>& r) -> std::optional<std::string> {
    if (!r || r->texts.empty()) return std::nullopt;
    return join(r->texts, "\n");  // every line, blank ones too, whatever its score
  };
  if (e.has(Engine::kPaddle)) {
    if (auto t = guarded([&]() -> std::optional<std::string> { return lines(e.paddle()); }))
      return {*t, "ocr-paddle"};
  }
  if (e.has(Engine::kTesseract)) {
    auto t = guarded([&]() -> std::optional<std::string> {
      std::string s = e.tesseract_text();
      if (blank(s)) return std::nullopt;
      return s;  // untrimmed: the caller decides
    });
    if (t) return {*t, "ocr-tesseract"};
  }
  if (e.has(Engine::kRapid)) {
    if (auto t = guarded([&]() -> std::optional<std::string> { return lines(e.rapid()); }))
      return {*t, "ocr-rapid"};
  }
  return {"", std::string(kNoEngine)};
}

ScoredText ocr_with_conf(OcrEngines& e, bool fast_only) {
  if (e.has(Engine::kTesseract)) {
    auto t = guarded([&]() -> std::optional<ScoredText> {
      Reading words = e.tesseract_words();
      std::vector<std::string> kept;
      std::vector<double> conf;
      for (size_t i = 0; i < words.texts.size(); ++i) {
        if (blank(words.texts[i])) continue;
        if (i >= words.scores.size()) throw StepFailed();  // lists out of step: no reading
        // -1 marks boxes that are no words; a confidence of exactly 0 is no reading either
        if (words.scores[i] > 0) {
          kept.push_back(words.texts[i]);
          conf.push_back(words.scores[i] / 100.0);
        }
      }
      if (kept.empty()) return std::nullopt;
      return ScoredText{join(kept, " "), mean(conf)};
    });
    if (t) return *t;
  }
  auto rapid = [&]() -> std::optional<ScoredText> {
    if (!e.has(Engine::kRapid)) return std::nullopt;
    return guarded([&] { return scored(e.rapid()); });
  };
  if (!fast_only && e.has(Engine::kPaddle)) {
    if (auto t = guarded([&] { return scored(e.paddle()); })) return *t;
  }
  if (auto t = rapid()) return *t;
  return {"", 0.0};
}

std::pair<long, long> upscaled_size(long width, long height) {
  long m = std::max(width, height);
  if (m <= 0) return {width, height};  // no pixels: nothing to scale
  if (m < 80) {
    long scale = std::max(3L, 80 / m);
    return {width * scale, height * scale};
  }
  if (m < 150) return {width * 2, height * 2};
  return {width, height};
}

// ---- the whole image ----

OcrResult ocr_image(ImageOcr& m) {
  OcrResult r = m.raw();
  auto append = [&](const std::string& extra, std::string_view suffix) {
    if (extra.empty()) return;
    r.text = r.text.empty() ? extra : r.text + "\n" + extra;
    r.engine += suffix;
  };
  if (m.flag("HAS_PADDLEOCR")) {
    append(m.rotation_retry(), "+rotation");
  } else if (m.flag("HAS_SKIMAGE") && m.flag("HAS_OCR")) {
    append(m.regions(), "+deskew");
  }
  if (blank(r.text)) return {"", std::string(kNoEngine)};
  return r;
}

// ---- rotation retry ----

namespace {

constexpr double kDegree = std::numbers::pi / 180.0;

// The mean of a polygon's points; nullopt for an empty polygon (nothing to match).
std::optional<Point> centre(const std::vector<Point>& poly) {
  if (poly.empty()) return std::nullopt;
  double sx = 0.0, sy = 0.0;
  for (const Point& p : poly) sx += p.x, sy += p.y;
  double n = static_cast<double>(poly.size());
  return Point{sx / n, sy / n};
}

bool readable(const std::string& text, double score) {
  return score >= kConfRetry && trimmed_length(text) >= 2;
}

}  // namespace

std::vector<LowConfidenceBox> low_confidence_boxes(const Page& page) {
  std::vector<LowConfidenceBox> boxes;
  size_t n = std::min({page.texts.size(), page.scores.size(), page.polys.size()});
  for (size_t i = 0; i < n; ++i) {
    const std::string& text = page.texts[i];
    double score = page.scores[i];
    if (!(score < kConfRetry) || trimmed_length(text) < 2) continue;
    const auto& poly = page.polys[i];
    if (poly.size() < 2) throw StepFailed();  // no first edge: a result of another shape
    double dx = poly[1].x - poly[0].x, dy = poly[1].y - poly[0].y;
    Point c = *centre(poly);
    boxes.push_back({text, score, std::atan2(dy, dx) * (180.0 / std::numbers::pi), c.x, c.y});
  }
  return boxes;
}

int angle_bin(double angle) {
  return static_cast<int>(std::nearbyint(angle / kBinWidth)) * kBinWidth;
}

std::vector<int> retry_bins(const std::vector<LowConfidenceBox>& boxes) {
  std::vector<int> bins;
  for (const auto& b : boxes) {
    int bin = angle_bin(b.angle);
    // a level line needs no turn; a line upside down is no better read by a half turn here
    if (std::abs(bin) > 5 && std::abs(bin) < 175) bins.push_back(bin);
  }
  std::sort(bins.begin(), bins.end());
  bins.erase(std::unique(bins.begin(), bins.end()), bins.end());
  return bins;
}

Point map_back(Point turned, int bin, double w, double h, double turned_w, double turned_h) {
  double c = std::cos(bin * kDegree), s = std::sin(bin * kDegree);
  double dx = turned.x - turned_w / 2, dy = turned.y - turned_h / 2;
  return {c * dx + s * dy + w / 2, -s * dx + c * dy + h / 2};
}

std::string rotation_retry(RetryEngine& e) {
  try {
    auto [w, h] = e.size();
    std::optional<Page> first = e.first_pass();
    if (!first || first->texts.empty() || first->scores.empty()) return "";
    std::vector<LowConfidenceBox> boxes = low_confidence_boxes(*first);
    std::vector<int> bins = retry_bins(boxes);
    std::vector<std::string> lines;
    for (int bin : bins) {
      double tw = 0, th = 0;
      std::optional<Page> page = e.turned_pass(bin, tw, th);
      if (!page || page->texts.empty()) continue;
      size_t n = std::min({page->texts.size(), page->scores.size(), page->polys.size()});
      for (size_t i = 0; i < n; ++i) {
        double score = page->scores[i];
        if (!readable(page->texts[i], score)) continue;
        std::optional<Point> c = centre(page->polys[i]);
        if (!c) continue;
        Point at = map_back(*c, bin, w, h, tw, th);
        for (auto& box : boxes) {
          if (box.improved || !(box.score < score)) continue;
          if (!(std::sqrt((box.cx - at.x) * (box.cx - at.x) + (box.cy - at.y) * (box.cy - at.y)) <
                kMatchRadius))
            continue;
          box.improved = true;
          std::string line = trimmed(page->texts[i]);
          if (score < kConfAccept) line += confidence_tag(score);
          lines.push_back(std::move(line));
          break;  // one reading improves one line
        }
      }
    }
    return join(lines, "\n");
  } catch (const StepFailed&) {
    return "";  // lines found at earlier angles go too: the retry is all or nothing
  }
}

// ---- region pass kernels ----

double grey_rgb(uint8_t r, uint8_t g, uint8_t b) {
  // samples scaled by multiplying with 1/255, then the luminance weights summed left to right
  constexpr double k = 1.0 / 255.0;
  return r * k * 0.2125 + g * k * 0.7154 + b * k * 0.0721;
}

double sample_divisor(double depth_max, double largest) {
  if (depth_max > 0) return depth_max;
  return largest > 1 ? 255.0 : 1.0;
}

uint8_t eight_bit(double sample, double divisor) {
  double v = std::floor(255.0 * sample / divisor + 0.5);
  if (!(v > 0)) return 0;
  return v >= 255 ? 255 : static_cast<uint8_t>(v);
}

void Raster::read_real(long, long, double*) { throw StepFailed(); }  // only real rasters have them

namespace {

constexpr long kStripRows = 256;  // rows read at once: memory stays a few strips wide
constexpr int kBins = 256;

// Reads the raster strip by strip and hands each row's samples to `row(y, samples)`: 8-bit
// samples (T = uint8_t) or real ones (T = double).
template <class T, class F>
void each_row(Raster& r, F&& row) {
  long rows = r.rows(), cols = r.cols();
  int bands = r.bands();
  std::vector<T> strip;
  for (long y0 = 0; y0 < rows; y0 += kStripRows) {
    long n = std::min(kStripRows, rows - y0);
    strip.resize(static_cast<size_t>(n * cols * bands));
    if constexpr (std::is_same_v<T, double>) {
      r.read_real(y0, n, strip.data());
    } else {
      r.read(y0, n, strip.data());
    }
    for (long y = 0; y < n; ++y) row(y0 + y, strip.data() + y * cols * bands);
  }
}

// The grey value of a pixel for the raster at hand.
struct GreyRule {
  int bands = 1;
  double divisor = 1.0;  // one band: sample_divisor's
  double operator()(const uint8_t* px) const {
    return bands == 3 ? grey_rgb(px[0], px[1], px[2]) : grey_band(px[0], divisor);
  }
  double operator()(const double* px) const { return grey_band(*px, divisor); }
};

// The bin of a grey value, exactly as numpy.histogram places it for bins of equal width.
struct Binning {
  double first, last;
  std::array<double, kBins + 1> edges;
  Binning(double lo, double hi) : first(lo), last(hi) {
    double step = (hi - lo) / kBins;
    for (int i = 0; i < kBins; ++i) edges[i] = i * step + lo;
    edges[kBins] = hi;
  }
  int operator()(double v) const {
    auto i = static_cast<long>((v - first) / (last - first) * kBins);
    if (i == kBins) --i;
    if (v < edges[i]) --i;
    if (v >= edges[i + 1] && i != kBins - 1) ++i;
    return static_cast<int>(i);
  }
  double centre(int k) const { return (edges[k] + edges[k + 1]) / 2.0; }
};

// Otsu over the histogram, with the count sums kept in single precision as the reference
// implementation keeps them (so the same bin wins on near ties).
double otsu_from_histogram(const std::array<int64_t, kBins>& hist, const Binning& bins) {
  std::array<float, kBins> w1{}, w2{};
  std::array<double, kBins> m1{}, m2{};
  float acc = 0.0f;
  double moment = 0.0;
  for (int k = 0; k < kBins; ++k) {
    float c = static_cast<float>(hist[k]);
    acc += c;
    w1[k] = acc;
    moment += static_cast<double>(c) * bins.centre(k);
    m1[k] = moment / static_cast<double>(acc);
  }
  acc = 0.0f;
  moment = 0.0;
  for (int k = kBins - 1; k >= 0; --k) {
    float c = static_cast<float>(hist[k]);
    acc += c;
    w2[k] = acc;
    moment += static_cast<double>(c) * bins.centre(k);
    m2[k] = moment / static_cast<double>(acc);
  }
  int best = 0;
  double best_v = 0.0;
  for (int k = 0; k + 1 < kBins; ++k) {
    float w = w1[k] * w2[k + 1];
    double d = m1[k] - m2[k + 1];
    double v = static_cast<double>(w) * (d * d);
    if (k == 0 || v > best_v || (std::isnan(v) && !std::isnan(best_v))) best = k, best_v = v;
  }
  return bins.centre(best);
}

struct Otsu {
  Threshold threshold;
  GreyRule grey;
};

// One band of real samples: a pass for the range (and the scale it decides), one to count.
std::optional<Otsu> otsu_real(Raster& r) {
  long cols = r.cols();
  double lo = INFINITY, hi = -INFINITY;
  bool finite = true;
  each_row<double>(r, [&](long, const double* px) {
    for (long x = 0; x < cols; ++x) {
      finite = finite && std::isfinite(px[x]);
      lo = std::min(lo, px[x]), hi = std::max(hi, px[x]);
    }
  });
  if (!finite) return std::nullopt;
  GreyRule grey{1, sample_divisor(r.depth_max(), hi)};
  const double glo = grey_band(lo, grey.divisor), ghi = grey_band(hi, grey.divisor);
  if (lo == hi) return Otsu{{glo, true}, grey};
  Binning bins(glo, ghi);
  std::array<int64_t, kBins> hist{};
  each_row<double>(r, [&](long, const double* px) {
    for (long x = 0; x < cols; ++x) ++hist[bins(grey(px + x))];
  });
  return Otsu{{otsu_from_histogram(hist, bins), false}, grey};
}

std::optional<Otsu> otsu(Raster& r) {
  long rows = r.rows(), cols = r.cols();
  int bands = r.bands();
  if (rows <= 0 || cols <= 0) return std::nullopt;
  if (r.real()) return otsu_real(r);
  GreyRule grey{bands};
  std::array<int64_t, kBins> hist{};
  if (bands == 1) {
    // one band: the grey value is a function of the sample, so one pass counts everything
    std::array<int64_t, 256> samples{};
    each_row<uint8_t>(r, [&](long, const uint8_t* px) {
      for (long x = 0; x < cols; ++x) ++samples[px[x]];
    });
    int lo = 0, hi = 255;
    while (!samples[lo]) ++lo;
    while (!samples[hi]) --hi;
    grey.divisor = sample_divisor(0.0, hi);
    double glo = grey_band(lo, grey.divisor), ghi = grey_band(hi, grey.divisor);
    if (lo == hi) return Otsu{{glo, true}, grey};
    Binning bins(glo, ghi);
    for (int v = lo; v <= hi; ++v)
      if (samples[v]) hist[bins(grey_band(v, grey.divisor))] += samples[v];
    return Otsu{{otsu_from_histogram(hist, bins), false}, grey};
  }
  double lo = INFINITY, hi = -INFINITY;
  each_row<uint8_t>(r, [&](long, const uint8_t* px) {
    for (long x = 0; x < cols; ++x) {
      double g = grey(px + x * bands);
      lo = std::min(lo, g), hi = std::max(hi, g);
    }
  });
  if (lo == hi) return Otsu{{lo, true}, grey};
  Binning bins(lo, hi);
  each_row<uint8_t>(r, [&](long, const uint8_t* px) {
    for (long x = 0; x < cols; ++x) ++hist[bins(grey(px + x * bands))];
  });
  return Otsu{{otsu_from_histogram(hist, bins), false}, grey};
}

using i128 = __int128;

// Sums over a component's pixels, in image coordinates, kept exact in integers: the squares of a
// long thin image (millions of rows or columns) pass 64 bits.
struct Sums {
  int64_t n = 0;
  i128 r = 0, c = 0, rr = 0, cc = 0, rc = 0;
  long min_row = 0, max_row = 0, min_col = 0, max_col = 0;  // inclusive
  int64_t first = 0;
  void add_run(long y, long s, long e) {  // columns s..e of row y
    i128 k = e - s + 1;
    auto sq = [](i128 m) { return m * (m + 1) * (2 * m + 1) / 6; };  // 0^2 + ... + m^2
    i128 sc = (i128(s) + e) * k / 2;
    i128 scc = sq(e) - (s > 0 ? sq(s - 1) : 0);
    if (n == 0) min_row = max_row = y, min_col = s, max_col = e;
    n += static_cast<int64_t>(k), r += y * k, c += sc, rr += i128(y) * y * k, cc += scc,
        rc += y * sc;
    min_row = std::min(min_row, y), max_row = std::max(max_row, y);
    min_col = std::min(min_col, s), max_col = std::max(max_col, e);
  }
  void merge(const Sums& o) {
    n += o.n, r += o.r, c += o.c, rr += o.rr, cc += o.cc, rc += o.rc;
    min_row = std::min(min_row, o.min_row), max_row = std::max(max_row, o.max_row);
    min_col = std::min(min_col, o.min_col), max_col = std::max(max_col, o.max_col);
    first = std::min(first, o.first);
  }
};

Region region_of(const Sums& s) {
  Region g;
  g.area = s.n;
  g.min_row = s.min_row, g.min_col = s.min_col;
  g.max_row = s.max_row + 1, g.max_col = s.max_col + 1;
  g.first = s.first;
  double n = static_cast<double>(s.n);
  g.centroid_row = static_cast<double>(s.r) / n;
  g.centroid_col = static_cast<double>(s.c) / n;
  // n^2 times the central moments, exact: the equal-axes case is decided without rounding
  i128 n20 = s.n * s.rr - s.r * s.r;
  i128 n02 = s.n * s.cc - s.c * s.c;
  i128 n11 = s.n * s.rc - s.r * s.c;
  g.mu20 = static_cast<double>(n20) / n;
  g.mu02 = static_cast<double>(n02) / n;
  g.mu11 = static_cast<double>(n11) / n;
  constexpr double deg = 180.0 / std::numbers::pi;
  if (n20 == n02) {
    g.orientation = (n11 > 0 ? 45.0 : -45.0);
  } else {
    g.orientation = 0.5 * std::atan2(2.0 * static_cast<double>(n11),
                                     static_cast<double>(n20 - n02)) * deg;
  }
  return g;
}

struct Run {
  long s, e;  // columns, inclusive
  int comp;   // a pool entry; its root owns the component
};

// Components of the current and the previous row, in a pool whose entries are reused once their
// component is complete: memory follows the widest rows, not the image.
class Labeller {
 public:
  Labeller(long cols, bool keep_all, long rows) : cols_(cols), keep_all_(keep_all), rows_(rows) {}

  void row(long y, const std::vector<std::pair<long, long>>& runs) {
    cur_.clear();
    size_t j = 0;
    for (auto [s, e] : runs) {
      while (j < prev_.size() && prev_[j].e < s - 1) ++j;
      int comp = -1;
      for (size_t k = j; k < prev_.size() && prev_[k].s <= e + 1; ++k) {
        int other = find(prev_[k].comp);
        if (comp < 0) {
          comp = other;
          pool_[comp].sums.add_run(y, s, e);
        } else if (other != comp) {
          comp = unite(comp, other);
        }
      }
      if (comp < 0) {
        comp = alloc();
        pool_[comp].sums = Sums{};
        pool_[comp].sums.add_run(y, s, e);
        pool_[comp].sums.first = y * cols_ + s;
      }
      cur_.push_back({s, e, comp});
    }
    ++stamp_;
    for (Run& run : cur_) {
      run.comp = find(run.comp);
      pool_[run.comp].stamp = stamp_;
    }
    // a component of the previous row that no run of this row continues is complete
    std::vector<int> completed;
    for (const Run& run : prev_) {
      int root = find(run.comp);
      if (pool_[root].stamp == stamp_ || pool_[root].done) continue;
      complete(root);
      completed.push_back(root);
    }
    // nothing refers to merged or completed entries any more: runs now name roots only
    for (int d : completed) release(d);
    for (int d : dead_) release(d);
    dead_.clear();
    std::swap(prev_, cur_);
  }

  std::vector<Region> finish() {
    for (const Run& run : prev_) {
      int root = find(run.comp);
      if (!pool_[root].done) complete(root);
    }
    std::sort(out_.begin(), out_.end(),
              [](const Region& a, const Region& b) { return a.first < b.first; });
    return std::move(out_);
  }

 private:
  struct Entry {
    Sums sums;
    int parent = 0;
    uint64_t stamp = 0;
    bool done = false;
    bool free = false;
  };

  int alloc() {
    if (!free_.empty()) {
      int i = free_.back();
      free_.pop_back();
      pool_[i] = Entry{};
      pool_[i].parent = i;
      return i;
    }
    pool_.push_back(Entry{});
    pool_.back().parent = static_cast<int>(pool_.size() - 1);
    return pool_.back().parent;
  }
  void release(int i) {
    if (pool_[i].free) return;
    pool_[i].free = true;
    free_.push_back(i);
  }
  int find(int i) {
    int root = i;
    while (pool_[root].parent != root) root = pool_[root].parent;
    while (pool_[i].parent != root) {
      int next = pool_[i].parent;
      pool_[i].parent = root;
      i = next;
    }
    return root;
  }
  // The component met first in a row scan keeps its entry (and so its place in the order).
  int unite(int a, int b) {
    if (pool_[b].sums.first < pool_[a].sums.first) std::swap(a, b);
    pool_[a].sums.merge(pool_[b].sums);
    pool_[b].parent = a;
    dead_.push_back(b);
    return a;
  }
  void complete(int root) {
    pool_[root].done = true;
    Region g = region_of(pool_[root].sums);
    if (keep_all_ || text_like(g, rows_, cols_)) out_.push_back(g);
  }

  long cols_;
  bool keep_all_;
  long rows_;
  std::vector<Entry> pool_;
  std::vector<int> free_, dead_;
  std::vector<Run> prev_, cur_;
  std::vector<Region> out_;
  uint64_t stamp_ = 0;
};

}  // namespace

namespace {

// Every grey value of a raster whose samples are T.
template <class T>
std::vector<double> grey_values_of(Raster& r) {
  long cols = r.cols();
  int bands = r.bands();
  GreyRule grey{bands};
  if (bands == 1) {
    double hi = -INFINITY;
    each_row<T>(r, [&](long, const T* px) {
      for (long x = 0; x < cols; ++x) hi = std::max(hi, static_cast<double>(px[x]));
    });
    grey.divisor = sample_divisor(r.real() ? r.depth_max() : 0.0, hi);
  }
  std::vector<double> out;
  out.reserve(static_cast<size_t>(r.rows() * cols));
  each_row<T>(r, [&](long, const T* px) {
    for (long x = 0; x < cols; ++x) out.push_back(grey(px + x * bands));
  });
  return out;
}

}  // namespace

std::vector<double> grey_values(Raster& r) {
  return r.real() ? grey_values_of<double>(r) : grey_values_of<uint8_t>(r);
}

std::optional<Threshold> otsu_threshold(Raster& r) {
  auto o = otsu(r);
  if (!o) return std::nullopt;
  return o->threshold;
}

RegionScan scan_regions(Raster& r, bool keep_all) {
  RegionScan scan;
  std::optional<Otsu> o = otsu(r);
  if (!o) return scan;
  scan.threshold = o->threshold;
  scan.divisor = o->grey.divisor;
  if (o->threshold.uniform) return scan;  // nothing is below the one grey value: no ink
  long rows = r.rows(), cols = r.cols();
  int bands = r.bands();
  double t = o->threshold.value;
  GreyRule grey = o->grey;
  // one 8-bit band: ink is decided per sample value once
  std::array<bool, 256> ink_of{};
  if (bands == 1)
    for (int v = 0; v < 256; ++v) ink_of[v] = grey_band(v, grey.divisor) < t;
  Labeller labels(cols, keep_all, rows);
  std::vector<std::pair<long, long>> runs;
  auto row = [&](long y, auto&& ink) {
    runs.clear();
    long start = -1;
    for (long x = 0; x < cols; ++x) {
      bool dark = ink(x);
      if (dark && start < 0) start = x;
      if (!dark && start >= 0) runs.emplace_back(start, x - 1), start = -1;
    }
    if (start >= 0) runs.emplace_back(start, cols - 1);
    labels.row(y, runs);
  };
  if (r.real()) {
    each_row<double>(r, [&](long y, const double* px) { row(y, [&](long x) { return grey(px + x) < t; }); });
  } else {
    each_row<uint8_t>(r, [&](long y, const uint8_t* px) {
      row(y, [&](long x) { return bands == 1 ? ink_of[px[x]] : grey(px + x * bands) < t; });
    });
  }
  scan.regions = labels.finish();
  return scan;
}

bool text_like(const Region& g, long rows, long cols) {
  if (g.area < 100 || static_cast<double>(g.area) > 0.05 * rows * cols) return false;
  long h = g.max_row - g.min_row, w = g.max_col - g.min_col;
  if (h < 10 || w < 10) return false;
  long longer = std::max(h, w);
  double aspect = static_cast<double>(longer) / static_cast<double>(std::max(1L, std::min(h, w)));
  if (aspect < 1.5) return false;
  if (longer > 300) return false;
  return std::abs(g.orientation) >= 15.0;  // near-vertical strokes are rules and borders
}

Box patch_box(const Region& g, long rows, long cols) {
  constexpr long kMargin = 6;
  return {std::max(0L, g.min_row - kMargin), std::max(0L, g.min_col - kMargin),
          std::min(rows, g.max_row + kMargin), std::min(cols, g.max_col + kMargin)};
}

PatchReading patch_sweep(AngleReader& r) {
  ScoredText first = r.read(0);
  PatchReading best{first.text, first.confidence, 0};
  if (first.confidence >= kConfAccept) return best;
  for (int a : kIsoAngles) {
    if (a == 0) continue;
    ScoredText s = r.read(a);
    if (s.confidence >= kConfAccept) return {s.text, s.confidence, a};
    if (s.confidence > best.confidence) best = {s.text, s.confidence, a};  // ties keep the earlier
  }
  if (best.confidence < kConfRetry) {
    for (int d : {-15, -10, -5, 0, 5, 10, 15}) {
      int candidate = best.angle + d;
      if (candidate == best.angle) continue;
      ScoredText s = r.read(candidate);
      if (s.confidence > best.confidence) {
        best = {s.text, s.confidence, candidate};
        if (s.confidence >= kConfAccept) break;
      }
    }
  }
  return best;
}

std::optional<std::string> region_line(const PatchReading& p) {
  if (trimmed_length(p.text) < 2) return std::nullopt;
  std::string line = trimmed(p.text);
  if (p.confidence < kConfRetry) line += confidence_tag(p.confidence);
  return line;
}

std::string region_pass(Raster& r, PatchOcr& ocr) {
  RegionScan scan = scan_regions(r, false);
  long rows = r.rows(), cols = r.cols();
  std::vector<std::string> lines;
  for (const Region& g : scan.regions)
    if (auto line = region_line(ocr.read(patch_box(g, rows, cols), r.real() ? scan.divisor : 0.0)))
      lines.push_back(*line);
  return join(lines, "\n");
}

// ---- captioning ----

bool full_commit(std::string_view revision) {
  return revision.size() == 40 && std::all_of(revision.begin(), revision.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

CaptionSource caption_source(const CaptionSettings& s) {
  if (s.revision && !full_commit(*s.revision)) throw StepFailed();  // a branch or tag can move
  if (s.builtin) return {s.folder ? *s.folder : s.converted, s.revision, true};
  if (!s.revision) throw StepFailed();  // the model's own code runs only from a pinned commit
  return {s.original, s.revision, false};
}

std::vector<std::string> caption_setup_lines(bool builtin) {
  std::vector<std::string> lines{"Image captions (Florence-2), loaded from local files only:"};
  if (builtin) {
    lines.push_back("  pip install torch \"transformers>=4.56\"");
    lines.push_back("  hf download " + std::string(kFlorenceConverted) +
                    "   (into the Hugging Face cache, ~/.cache/huggingface/hub)");
    lines.push_back("  or put that checkpoint in a folder and set VESK_FLORENCE_MODEL to the folder");
  } else {
    lines.push_back("  this transformers has no built-in Florence-2 classes: pip install "
                    "\"transformers>=4.56\", or");
    lines.push_back("  huggingface-cli download " + std::string(kFlorenceOriginal) + " --revision COMMIT");
    lines.push_back("  and set VESK_FLORENCE_REVISION to that full 40-character COMMIT (its own code runs)");
  }
  return lines;
}

bool load_captioner(Captioner& c) {
  if (c.model_loaded()) return true;
  if (!c.flag()) return false;
  try {
    c.install_compat();
    const CaptionSource source = caption_source(c.settings());
    c.load_processor(source);
    c.load_model(source);  // a failure here leaves the processor stored: the next call loads both
    return true;
  } catch (const StepFailed&) {
    return false;
  }
}

bool captions_ready(Captioner& c) {
  if (c.model_loaded()) return true;
  if (!c.flag()) return false;
  try {
    return c.files_present(caption_source(c.settings()));
  } catch (const StepFailed&) {
    return false;
  }
}

std::string caption(Captioner& c) {
  if (!c.load()) return "";
  try {
    c.open_image();
    std::vector<std::string> parts;
    for (std::string_view task : kCaptionTasks) {
      std::string t = trimmed(c.run(task));
      if (!t.empty()) parts.push_back(std::move(t));
    }
    return join(parts, "\n");
  } catch (const StepFailed&) {
    return "";  // a caption without its OCR half is dropped too
  }
}

// ---- the image reader ----

ReadAnswer read_image(ImageReading& r) {
  bool ocr = r.flag("HAS_OCR"), captions = r.flag("HAS_FLORENCE");
  if (!ocr && !captions) return {"", std::string(kImageNeeds)};
  if (std::optional<std::string> why = r.refused()) return {"", std::string(kImageError) + *why};
  std::vector<std::string> parts, methods;
  if (ocr) {
    OcrResult o = r.ocr();
    if (!blank(o.text)) parts.push_back(o.text), methods.push_back(o.engine);
  }
  if (captions) {
    std::string c = r.caption();
    if (!blank(c)) parts.push_back(std::string(kVisualMarker) + c), methods.push_back("visual");
  }
  if (parts.empty()) return {"", std::string(kOcrNoText)};
  return {join(parts, "\n\n"), join(methods, "+")};
}

}  // namespace vesk::readers::images
