// Tests of the picture readers' decisions with fake engines, rasters and models: the cascade,
// patch OCR, the rotation retry's bins, mapping and matching, the streaming labeller against a
// flood-fill twin, the patch sweep, captions and the image reader's layout.
#include "src/readers/images.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <numbers>
#include <set>
#include <tuple>
#include <queue>
#include <random>

#include "src/readers/readers.h"

using namespace vesk::readers::images;

namespace {

// Tests the picture readers' decision functions through fakes for the engines, the raster, the
// patch OCR and the captioning model. Each fake records what it was asked: engine order, turned
// bins, patch boxes and divisors, swept angles, load counts. The tests can therefore check the
// order and number of outside calls as well as the results. Failures are injected as StepFailed
// from sets, counters or a chosen bin or task. The region tests compare the streaming labeller
// with a flood-fill twin over random masks, using the threshold that scan_regions itself chose. No
// state is shared between tests: each builds its own fakes.
constexpr double kPi = std::numbers::pi;

// ---- the cascade ----

struct FakeEngines : OcrEngines {
  // operator[] inserts false for an engine that is not listed, so an unlisted engine counts as
  // off.
  std::map<Engine, bool> on;
  std::optional<Reading> paddle_r, rapid_r;
  std::string tess_text;
  Reading tess_words;
  std::set<Engine> failing;
  std::vector<Engine> asked;

  bool has(Engine e) override { return on[e]; }
  // The call is recorded before the throw, so a failing engine still shows in `asked` (the first
  // test's order relies on it).
  void ask(Engine e) {
    asked.push_back(e);
    if (failing.count(e)) throw StepFailed();
  }
  // Comma operator: ask() runs first and may throw; only then is the stored reading returned.
  std::optional<Reading> paddle() override { return ask(Engine::kPaddle), paddle_r; }
  std::string tesseract_text() override { return ask(Engine::kTesseract), tess_text; }
  // Both Tesseract calls record kTesseract, so `asked` cannot tell image_to_string from
  // image_to_data.
  Reading tesseract_words() override { return ask(Engine::kTesseract), tess_words; }
  std::optional<Reading> rapid() override { return ask(Engine::kRapid), rapid_r; }
};

// Trace: PaddleOCR throws, and Tesseract's " \n\f" is blank. RapidOCR's two lines therefore win,
// joined by "\n", after all three were asked.
TEST(ImagesCascade, FirstEngineWithTextWinsAndFailuresPassOn) {
  FakeEngines e;
  e.on = {{Engine::kPaddle, true}, {Engine::kTesseract, true}, {Engine::kRapid, true}};
  e.failing = {Engine::kPaddle};
  e.tess_text = " \n\f";
  e.rapid_r = Reading{{"a", "b"}, {}};
  OcrResult r = raw_ocr(e);
  EXPECT_EQ(r.text, "a\nb");
  EXPECT_EQ(r.engine, "ocr-rapid");
  EXPECT_EQ(e.asked, (std::vector<Engine>{Engine::kPaddle, Engine::kTesseract, Engine::kRapid}));

  FakeEngines none;
  // With no flag on, no engine is asked at all and the engine name is kNoEngine.
  EXPECT_EQ(raw_ocr(none).engine, "no_ocr_engine");
  EXPECT_TRUE(none.asked.empty());
}

TEST(ImagesCascade, PatchOcrWordsScoresAndFastMode) {
  FakeEngines e;
  e.on = {{Engine::kPaddle, true}, {Engine::kTesseract, true}, {Engine::kRapid, true}};
  // The empty word scored -1 and "C3" at 0 are both left out. The rest averages (90 + 80) / 100 /
  // 2 = 0.85.
  e.tess_words = Reading{{"A1", "", "B2", "C3"}, {90, -1, 80, 0}};
  ScoredText s = ocr_with_conf(e, true);
  EXPECT_EQ(s.text, "A1 B2");
  EXPECT_DOUBLE_EQ(s.confidence, (0.9 + 0.8) / 2);

  // In fast mode PaddleOCR is skipped. RapidOCR's scores average (0.9 + 0.7) / 2 = 0.8.
  e.tess_words = Reading{{"x"}, {}};  // lists out of step: Tesseract's step reads nothing
  e.paddle_r = Reading{{"p"}, {}};
  e.rapid_r = Reading{{"r"}, {0.9, 0.7}};
  e.asked.clear();
  s = ocr_with_conf(e, true);
  EXPECT_EQ(s.text, "r");
  EXPECT_DOUBLE_EQ(s.confidence, 0.8);
  EXPECT_EQ(e.asked, (std::vector<Engine>{Engine::kTesseract, Engine::kRapid}));
  // Without fast_only PaddleOCR comes before RapidOCR. Its single text has no scores, so it gets
  // 0.5. `asked` is not cleared here and goes unchecked.
  s = ocr_with_conf(e, false);
  EXPECT_EQ(s.text, "p");
  EXPECT_EQ(s.confidence, 0.5);  // text without scores
}

struct FakeSlot : EngineSlot {
  bool has = true, full = false;
  int prepares = 0, builds = 0, failures = 0;
  bool filled() override { return full; }
  bool flag() override { return has; }
  void prepare() override { ++prepares; }
  void build() override {
    ++builds;
    // Post-decrement: with failures = 1 the first build throws and the second fills the slot.
    if (failures-- > 0) throw StepFailed();
    full = true;
  }
};

// Trace: a slot with its flag off is neither prepared nor built, and `prepared` stays false. Next,
// s is prepared and its build throws, yet `prepared` stays set. The second call builds without
// preparing again. The third finds the slot filled and does nothing: 1 prepare, 2 builds.
TEST(ImagesCascade, EngineSlotsFillOnceAndPrepareBeforeTheFirstBuildOnly) {
  bool prepared = false;
  FakeSlot off;
  off.has = false;
  fill_slot(off, prepared);
  EXPECT_EQ(off.prepares + off.builds, 0);
  EXPECT_FALSE(prepared);
  FakeSlot s;
  s.failures = 1;
  EXPECT_THROW(fill_slot(s, prepared), StepFailed);
  fill_slot(s, prepared);
  fill_slot(s, prepared);
  EXPECT_EQ(s.prepares, 1);
  EXPECT_EQ(s.builds, 2);
}

TEST(ImagesCascade, TesseractThreadLimitFollowsUsableCpusUnlessSetByOthers) {
  using S = std::optional<std::string>;
  struct Case {
    S current, ours;
    size_t cpus;
    S want;
  } cases[] = {
      {std::nullopt, std::nullopt, 2, "2"},  // absent: set
      {std::nullopt, "4", 1, "1"},           // removed since: set again
      {"4", "4", 1, "1"},                    // ours, affinity narrowed: follows
      {"1", "1", 1, std::nullopt},           // ours and right: left
      {"8", std::nullopt, 1, std::nullopt},  // the host's: kept
      {"8", "2", 1, std::nullopt},           // the host's since: kept
      {std::nullopt, std::nullopt, 0, "1"},  // never below one
  };
  for (const Case& c : cases) {
    // The view points into c.current, which outlives the call.
    std::optional<std::string_view> cur;
    if (c.current) cur = *c.current;
    EXPECT_EQ(tesseract_thread_limit(cur, c.ours, c.cpus), c.want)
        << c.current.value_or("-") << " " << c.ours.value_or("-") << " " << c.cpus;
  }
}

// Worked sizes: 10x5 grows eightfold, 40x20 and 79x30 threefold, 100x30 twofold. 150x10 and 0x0
// are returned unchanged.
TEST(ImagesCascade, UpscaledSizes) {
  using P = std::pair<long, long>;
  EXPECT_EQ(upscaled_size(10, 5), P(80, 40));
  EXPECT_EQ(upscaled_size(40, 20), P(120, 60));
  EXPECT_EQ(upscaled_size(79, 30), P(237, 90));
  EXPECT_EQ(upscaled_size(100, 30), P(200, 60));
  EXPECT_EQ(upscaled_size(150, 10), P(150, 10));
  EXPECT_EQ(upscaled_size(0, 0), P(0, 0));
}

TEST(ImagesRules, TagsRoundHalvesToEven) {
  // 0.845 gives 84 and 0.625 gives 62, both exact halves rounded to the even neighbour. 0.849999
  // still rounds up to 85.
  for (auto [conf, pct] : std::vector<std::pair<double, int>>{
           {0.78, 78}, {0.715, 72}, {0.845, 84}, {0.849999, 85}, {0.655, 66}, {0.625, 62},
           {0.69999, 70}})
    EXPECT_EQ(confidence_tag(conf), " [OCR confidence: " + std::to_string(pct) + "%]") << conf;
  // A confidence that is not a number cannot be tagged and throws StepFailed.
  EXPECT_THROW(confidence_tag(NAN), StepFailed);
}

// ---- rotation retry ----

TEST(ImagesRetry, BinsAndTheirRange) {
  // 15, 25 and 35 are halves of a bin (1.5, 2.5, 3.5) and round to the even bins 20, 20 and 40.
  // Likewise -95 gives -100.
  for (auto [angle, bin] : std::vector<std::pair<double, int>>{
           {3, 0}, {14.9, 10}, {15, 20}, {25, 20}, {35, 40}, {-95, -100}, {175, 180}, {-175, -180}})
    EXPECT_EQ(angle_bin(angle), bin) << angle;
  std::vector<LowConfidenceBox> boxes;
  // 25 and 15 share bin 20, 87 gives 90 and -95 gives -100. Bin 0 (from 3) and ±180 (from ±175)
  // fall outside 5 < |bin| < 175. That leaves {-100, 20, 90}.
  for (double a : {25.0, 15.0, 3.0, 175.0, -175.0, -95.0, 87.0})
    boxes.push_back({"ab", 0.5, a, 0, 0});
  EXPECT_EQ(retry_bins(boxes), (std::vector<int>{-100, 20, 90}));
}

TEST(ImagesRetry, MapBackInvertsTheClockwiseTurn) {
  // A fixed seed keeps the sampled points the same on every run.
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(0, 300);
  for (int bin : {-170, -90, -30, 20, 90, 140}) {
    double w = 300, h = 200, c = std::cos(bin * kPi / 180), s = std::sin(bin * kPi / 180);
    // The expanded canvas of a w x h image turned by the bin: its sides are the sums of |cos| and
    // |sin| projections.
    double tw = std::abs(w * c) + std::abs(h * s), th = std::abs(w * s) + std::abs(h * c);
    for (int i = 0; i < 20; ++i) {
      // y is scaled by 2/3 so the points stay inside the 300 x 200 image.
      double x = u(rng), y = u(rng) * 2 / 3;
      // clockwise as displayed, with y downwards
      Point turned{c * (x - w / 2) - s * (y - h / 2) + tw / 2, s * (x - w / 2) + c * (y - h / 2) + th / 2};
      Point back = map_back(turned, bin, w, h, tw, th);
      EXPECT_NEAR(back.x, x, 1e-9);
      EXPECT_NEAR(back.y, y, 1e-9);
    }
  }
}

// A 200 x 100 working image. Each turned pass is logged before fail_at is checked. The default 999
// is never a bin, so no pass fails unless a test sets it.
struct FakeRetry : RetryEngine {
  Page first;
  std::map<int, Page> turned;
  int fail_at = 999;
  std::vector<int> passes;
  std::pair<double, double> size() override { return {200, 100}; }
  std::optional<Page> first_pass() override { return first; }
  std::optional<Page> turned_pass(int bin, double& tw, double& th) override {
    passes.push_back(bin);
    if (bin == fail_at) throw StepFailed();
    // at 90 degrees the canvas swaps its sides
    tw = bin == 90 ? 100 : 200, th = bin == 90 ? 200 : 100;
    auto it = turned.find(bin);
    // A bin without a scripted page reads as a pass with no pages.
    if (it == turned.end()) return std::nullopt;
    return it->second;
  }
};

// A square polygon around (x, y).
std::vector<Point> at(double x, double y) { return {{x - 2, y - 2}, {x + 2, y - 2}, {x + 2, y + 2}, {x - 2, y + 2}}; }
// A line polygon whose first edge runs at `deg` through (x, y).
std::vector<Point> line(double x, double y, double deg) {
  // Half-lengths of 10 px. The points repeat, so the polygon is flat. Its first edge carries the
  // slant, and its four points average to (x, y).
  double c = std::cos(deg * kPi / 180) * 10, s = std::sin(deg * kPi / 180) * 10;
  return {{x - c, y - s}, {x + c, y + s}, {x + c, y + s}, {x - c, y - s}};
}

// Where the point (x, y) of the 200 x 100 image shows once it is turned by `bin` degrees
// clockwise onto the fake's canvas.
Point shown(double x, double y, int bin) {
  // The forward turn of the MapBack test with the fake's canvas sizes. map_back of a shown point
  // therefore lands back on (x, y).
  double c = std::cos(bin * kPi / 180), s = std::sin(bin * kPi / 180);
  double tw = bin == 90 ? 100 : 200, th = bin == 90 ? 200 : 100;
  return {c * (x - 100) - s * (y - 50) + tw / 2, s * (x - 100) + c * (y - 50) + th / 2};
}
std::vector<Point> seen_at(double x, double y, int bin) {
  Point p = shown(x, y, bin);
  return at(p.x, p.y);
}

// Trace: "ab" (0.5) and "cd" (0.6) are low, and both at 87 degrees fall in bin 90, so exactly one
// pass runs; "ok" at 0.9 is not retried. "far" is exactly 50 px from "ab" and is not matched. "X1"
// and "X2" each improve one line, and the third copy "x" adds nothing.
TEST(ImagesRetry, MatchesStrictlyInsideTheRadiusAndOnlyOnce) {
  FakeRetry e;
  e.first = Page{{"ab", "cd", "ok"}, {0.5, 0.6, 0.9},
                 {line(100, 50, 87), line(100, 55, 87), line(0, 0, 87)}};
  e.turned[90] = Page{{"far", "X1", "X2", "x"}, {0.99, 0.9, 0.78, 0.99},
                      {seen_at(100, 0, 90),  // exactly 50 px above the first line: no match
                       seen_at(100, 55, 90), seen_at(100, 55, 90), seen_at(100, 55, 90)}};
  // X1 at 0.9 is untagged, while X2 at 0.78 carries its confidence.
  EXPECT_EQ(rotation_retry(e), "X1\nX2 [OCR confidence: 78%]");
  EXPECT_EQ(e.passes, (std::vector<int>{90}));
}

// Trace: "ab" at 20 degrees gets bin 20 and "cd" at 31 gets bin 30, passed in that order. Bin 20
// improves "ab" with "one". Bin 30's "two" at the same place cannot replace it, though it scores
// 0.99, while "three" improves "cd".
TEST(ImagesRetry, FirstBinKeepsItsLineAndAFailureDropsAll) {
  FakeRetry e;
  e.first = Page{{"ab", "cd"}, {0.5, 0.5}, {line(100, 50, 20), line(20, 20, 31)}};
  e.turned[20] = Page{{"one"}, {0.8}, {seen_at(100, 50, 20)}};
  e.turned[30] = Page{{"two", "three"}, {0.99, 0.7}, {seen_at(100, 50, 30), seen_at(20, 20, 30)}};
  EXPECT_EQ(rotation_retry(e), "one [OCR confidence: 80%]\nthree [OCR confidence: 70%]");
  EXPECT_EQ(e.passes, (std::vector<int>{20, 30}));
  // e is reused. When only the second pass fails, the whole retry gives "", and bin 20's
  // improvement is dropped with it.
  e.fail_at = 30;
  EXPECT_EQ(rotation_retry(e), "");
}

TEST(ImagesRetry, NothingToRetry) {
  FakeRetry e;
  // " a " trims to one character and "ab" falls in bin 0. "cd" at 0.7 is not taken as low, so no
  // turned pass runs.
  e.first = Page{{"ab", " a ", "cd"}, {0.65, 0.1, 0.7}, {line(0, 0, 3), line(0, 0, 90), line(0, 0, 90)}};
  EXPECT_EQ(rotation_retry(e), "");
  EXPECT_TRUE(e.passes.empty());
  e.first.polys[0] = {{1, 1}};  // a polygon without a first edge: a result of another shape
  EXPECT_EQ(rotation_retry(e), "");
}

// ---- region kernels ----

struct MemRaster : Raster {
  long h, w;
  int b;
  std::vector<uint8_t> px;
  int reads = 0;
  MemRaster(long rows, long cols, int bands) : h(rows), w(cols), b(bands), px(rows * cols * bands, 255) {}
  long rows() override { return h; }
  long cols() override { return w; }
  int bands() override { return b; }
  void read(long row0, long n, uint8_t* out) override {
    ++reads;
    // Strips are contiguous: rows row0..row0+n-1, each cols x bands samples.
    std::copy_n(px.begin() + row0 * w * b, n * w * b, out);
  }
  void ink(long r, long c) { std::fill_n(px.begin() + (r * w + c) * b, b, 0); }
};

// Flood fill over the same mask, components numbered by their first pixel: the twin.
std::vector<Region> flood(MemRaster& r, double t) {
  // 0 marks an unlabelled pixel. Ids start at 1 in order of the first pixel met in a row scan.
  std::vector<int> lab(r.h * r.w, 0);
  std::vector<Region> out;
  auto ink = [&](long y, long x) {
    const uint8_t* p = &r.px[(y * r.w + x) * r.b];
    // The same grey functions and the same strict "below the threshold" test as the scan, so both
    // label the same mask.
    return (r.b == 3 ? grey_rgb(p[0], p[1], p[2]) : grey_band(p[0], 255.0)) < t;
  };
  for (long y = 0; y < r.h; ++y)
    for (long x = 0; x < r.w; ++x) {
      if (!ink(y, x) || lab[y * r.w + x]) continue;
      int id = static_cast<int>(out.size()) + 1;
      std::vector<std::pair<long, long>> px;
      std::queue<std::pair<long, long>> q;
      q.push({y, x});
      lab[y * r.w + x] = id;
      while (!q.empty()) {
        auto [cy, cx] = q.front();
        q.pop();
        px.push_back({cy, cx});
        for (long dy = -1; dy <= 1; ++dy)
          for (long dx = -1; dx <= 1; ++dx) {
            long ny = cy + dy, nx = cx + dx;
            // All eight neighbours are tried. The centre is skipped because it is already
            // labelled.
            if (ny < 0 || nx < 0 || ny >= r.h || nx >= r.w || lab[ny * r.w + nx] || !ink(ny, nx)) continue;
            lab[ny * r.w + nx] = id;
            q.push({ny, nx});
          }
      }
      Region g;
      g.area = static_cast<int64_t>(px.size());
      g.first = y * r.w + x;
      // Bounds start at the first pixel. The loop then sets the maxima to one past the last row
      // and column, exclusive as in Region.
      g.min_row = g.max_row = y, g.min_col = g.max_col = x;
      double sr = 0, sc = 0;
      for (auto [py, pxx] : px) {
        g.min_row = std::min(g.min_row, py), g.max_row = std::max(g.max_row, py + 1);
        g.min_col = std::min(g.min_col, pxx), g.max_col = std::max(g.max_col, pxx + 1);
        sr += py, sc += pxx;
      }
      g.centroid_row = sr / g.area, g.centroid_col = sc / g.area;
      for (auto [py, pxx] : px) {
        double dr = py - g.centroid_row, dc = pxx - g.centroid_col;
        // Second moments are kept as sums over the pixels, the form the scan's fields are compared
        // against.
        g.mu20 += dr * dr, g.mu02 += dc * dc, g.mu11 += dr * dc;
      }
      out.push_back(g);
    }
  return out;
}

TEST(ImagesRegions, StreamingLabelsMatchAFloodFillAcrossStrips) {
  std::mt19937 rng(11);
  // The 600- and 520-row rasters cross strip boundaries, and the 5-column one gives long thin
  // components. Bands of 1 and 3 test both grey paths.
  for (auto [rows, cols, density, bands] : std::vector<std::tuple<long, long, double, int>>{
           {600, 90, 0.45, 1}, {300, 70, 0.6, 3}, {40, 40, 0.3, 1}, {520, 5, 0.5, 1}}) {
    MemRaster r(rows, cols, bands);
    std::bernoulli_distribution dark(density);
    for (long y = 0; y < rows; ++y)
      for (long x = 0; x < cols; ++x)
        if (dark(rng)) r.ink(y, x);
    r.px[0] = 128;  // a third grey value, so the threshold is not trivially between two
    RegionScan scan = scan_regions(r, true);
    ASSERT_TRUE(scan.threshold);
    // The twin uses the threshold the scan chose, so only the labelling is compared, not Otsu's
    // choice.
    std::vector<Region> twin = flood(r, scan.threshold->value);
    ASSERT_EQ(scan.regions.size(), twin.size()) << rows;
    for (size_t i = 0; i < twin.size(); ++i) {
      const Region &a = scan.regions[i], &b = twin[i];
      EXPECT_EQ(std::tie(a.area, a.first, a.min_row, a.min_col, a.max_row, a.max_col),
                std::tie(b.area, b.first, b.min_row, b.min_col, b.max_row, b.max_col));
      EXPECT_NEAR(a.mu20, b.mu20, 1e-6 * (1 + b.mu20));
      EXPECT_NEAR(a.mu02, b.mu02, 1e-6 * (1 + b.mu02));
      EXPECT_NEAR(a.mu11, b.mu11, 1e-6 * (1 + std::abs(b.mu11)));
    }
  }
}

// Pixel counts: left arm 25, right arm 20, bottom row 19. The speck at index 40 comes before the
// right arm's first pixel at 5 x 30 + 20 = 170.
TEST(ImagesRegions, LateMergesKeepTheFirstPixelsPlace) {
  // two arms joined only at the bottom, and a speck between them met before the right arm
  MemRaster r(30, 30, 1);
  for (long y = 0; y < 25; ++y) r.ink(y, 2);
  for (long y = 5; y < 25; ++y) r.ink(y, 20);
  for (long x = 2; x <= 20; ++x) r.ink(25, x);
  r.ink(1, 10);
  RegionScan scan = scan_regions(r, true);
  ASSERT_EQ(scan.regions.size(), 2u);
  // The arms merge only at row 25, yet the merged region keeps the left arm's first pixel (index
  // 2) and its place before the speck.
  EXPECT_EQ(scan.regions[0].first, 2);
  EXPECT_EQ(scan.regions[0].area, 25 + 20 + 19);
  EXPECT_EQ(scan.regions[1].first, 30 + 10);
}

TEST(ImagesRegions, UniformAndEmptyImages) {
  MemRaster flat(10, 10, 3);
  // Pure white has no pixel strictly below the threshold, so there are no regions.
  RegionScan scan = scan_regions(flat, true);
  ASSERT_TRUE(scan.threshold);
  EXPECT_TRUE(scan.threshold->uniform);
  EXPECT_DOUBLE_EQ(scan.threshold->value, grey_rgb(255, 255, 255));
  EXPECT_TRUE(scan.regions.empty());
  // With no rows there are no pixels, and otsu_threshold gives nullopt.
  MemRaster none(0, 10, 1);
  EXPECT_FALSE(otsu_threshold(none));
}

TEST(ImagesRegions, OneBandImagesAreCountedInOnePass) {
  MemRaster r(700, 20, 1);
  r.ink(3, 3);
  r.reads = 0;
  otsu_threshold(r);
  EXPECT_EQ(r.reads, 3);  // 700 rows: three strips, read once
}

// ---- the patch sweep and region lines ----

struct ScriptedAngles : AngleReader {
  std::map<int, double> conf;
  std::vector<int> asked;
  ScoredText read(int angle) override {
    asked.push_back(angle);
    auto it = conf.find(angle);
    return {"t" + std::to_string(angle), it == conf.end() ? 0.1 : it->second};
  }
};

// Trace: 0 and 30..330 make 12 reads, and 330 is best at 0.6. The fine offsets -15, -10, -5, +5,
// +10, +15 apply to the best at each step: 315, 320, 325, then 335 (0.62). From 335 comes 345
// (0.64), and from 345 comes 360 (0.66). That is 18 reads, and the angle is not wrapped.
TEST(ImagesSweep, CoarseThenFineAroundTheMovingBest) {
  ScriptedAngles s;
  s.conf = {{0, 0.5}, {330, 0.6}, {335, 0.62}, {345, 0.64}, {360, 0.66}};
  PatchReading p = patch_sweep(s);
  EXPECT_EQ(p.angle, 360);
  EXPECT_EQ(p.text, "t360");
  EXPECT_EQ(s.asked.size(), 18u);

  ScriptedAngles first;
  // 0.85 on the unturned reading ends the sweep after one read.
  first.conf = {{0, 0.85}};
  EXPECT_EQ(patch_sweep(first).angle, 0);
  EXPECT_EQ(first.asked.size(), 1u);

  ScriptedAngles coarse;
  coarse.conf = {{0, 0.5}, {60, 0.6}, {120, 0.6}, {90, 0.1}};
  EXPECT_EQ(patch_sweep(coarse).angle, 60);  // ties keep the earlier angle

  // Trace: the coarse best is 0. Offset -15 gives -15 (0.55), then -10 gives -25 (0.6). The
  // remaining offsets apply from -25: -30, -20, -15, -10.
  ScriptedAngles negative;
  negative.conf = {{0, 0.5}, {-15, 0.55}, {-25, 0.6}};
  EXPECT_EQ(patch_sweep(negative).angle, -25);
  EXPECT_EQ(negative.asked, (std::vector<int>{0, 30, 60, 90, 120, 150, 180, 210, 240, 270, 300,
                                              330, -15, -25, -30, -20, -15, -10}));
}

struct FakePatches : PatchOcr {
  std::vector<PatchReading> answers;
  std::vector<Box> boxes;
  std::vector<double> divisors;
  PatchReading read(const Box& b, double divisor) override {
    boxes.push_back(b);
    divisors.push_back(divisor);
    // at() throws once more regions are read than answers scripted, so an extra patch fails the
    // test.
    return answers.at(boxes.size() - 1);
  }
};

// One band of real samples: an 8-bit raster's samples times `factor`, at the depth `depth`.
struct RealRaster : Raster {
  MemRaster& eight;
  double factor, depth;
  RealRaster(MemRaster& e, double f, double d) : eight(e), factor(f), depth(d) {}
  long rows() override { return eight.h; }
  long cols() override { return eight.w; }
  int bands() override { return 1; }
  bool real() override { return true; }
  double depth_max() override { return depth; }
  // A raster of real samples must be read through read_real only; any 8-bit read fails.
  void read(long, long, uint8_t*) override { throw StepFailed(); }
  void read_real(long row0, long n, double* out) override {
    for (long i = 0; i < n * eight.w; ++i) out[i] = eight.px[row0 * eight.w + i] * factor;
  }
};

TEST(ImagesRegions, DeepSamplesScaledByTheirDepth) {
  // a 16-bit image is divided by 65535; samples without a fixed range by 255 above 1, else by 1
  EXPECT_EQ(sample_divisor(65535, 1), 65535);
  EXPECT_EQ(sample_divisor(65535, 70000), 65535);
  EXPECT_EQ(sample_divisor(0, 1000), 255);
  EXPECT_EQ(sample_divisor(0, 1), 1);
  // 255 x 257 = 65535, so a sample v x 257 at 16-bit depth returns exactly v.
  for (int v : {0, 1, 127, 128, 254, 255}) EXPECT_EQ(eight_bit(v * 257.0, 65535), v);
  EXPECT_EQ(eight_bit(128.0, 65535), 0);  // 0.498 of a step
  EXPECT_EQ(eight_bit(129.0, 65535), 1);
  EXPECT_EQ(eight_bit(-3, 255), 0);
  EXPECT_EQ(eight_bit(300, 255), 255);
  // 255 x 0.5 = 127.5 gives 128.
  EXPECT_EQ(eight_bit(0.5, 1), 128);
  EXPECT_EQ(eight_bit(std::nan(""), 255), 0);

  MemRaster eight(120, 200, 1);
  for (long y = 10; y < 22; ++y)
    for (long x = 5; x < 45; ++x) eight.px[y * 200 + x] = static_cast<uint8_t>(x);  // a graded bar
  // 257 times each 8-bit sample: once at 16-bit depth, and once with no fixed range, where the
  // largest sample (65535) is above 1 and so the divisor is 255.
  RealRaster sixteen(eight, 257, 65535), wide(eight, 257, 0);
  EXPECT_EQ(grey_values(sixteen), grey_values(eight));
  std::vector<double> by_255 = grey_values(wide);
  // White becomes 65535 / 255 = 257.
  EXPECT_DOUBLE_EQ(by_255[0], 257.0);  // no fixed range: the largest sample decides
  // The graded bar forms one text-like region in both rasters. The 8-bit raster passes divisor 0,
  // the 16-bit one its depth.
  for (Raster* r : std::initializer_list<Raster*>{&eight, &sixteen}) {
    FakePatches ocr;
    ocr.answers = {{"AB", 0.9, 0}};
    EXPECT_EQ(region_pass(*r, ocr), "AB");
    EXPECT_EQ(ocr.divisors, std::vector<double>{r == &eight ? 0.0 : 65535.0});  // 0: as cut
  }
}

TEST(ImagesSweep, RegionPassLinesInRegionOrder) {
  MemRaster r(120, 200, 1);
  // A 50 x 12 bar at rows 10..21, columns 0..49. With the 6 px margin its box becomes rows 4..28
  // and columns 0..56, clipped to 0 at the left.
  for (long y = 10; y < 22; ++y)
    for (long x = 0; x < 50; ++x) r.ink(y, x);  // at the left edge
  for (long y = 60; y < 72; ++y)
    for (long x = 100; x < 150; ++x) r.ink(y, x);
  // A 6 x 70 upright rule. Its first pixel (row 30) comes between the bars, but it is not
  // text-like, so no patch is read for it.
  for (long y = 30; y < 100; ++y)
    for (long x = 60; x < 66; ++x) r.ink(y, x);  // a vertical rule: skipped
  FakePatches ocr;
  ocr.answers = {{" top ", 0.9, 0}, {"LOW", 0.655, 30}};
  // " top " is trimmed; "LOW" at 0.655 rounds to a 66% tag.
  EXPECT_EQ(region_pass(r, ocr), "top\nLOW [OCR confidence: 66%]");
  ASSERT_EQ(ocr.boxes.size(), 2u);
  EXPECT_EQ(std::tie(ocr.boxes[0].row0, ocr.boxes[0].col0, ocr.boxes[0].row1, ocr.boxes[0].col1),
            std::make_tuple(4L, 0L, 28L, 56L));
  // " A " trims to one character, so it gives no line. 0.7 is not tagged.
  EXPECT_FALSE(region_line({" A ", 0.9, 0}));
  EXPECT_EQ(*region_line({"AB", 0.7, 0}), "AB");
}

// ---- captions and the image reader ----

struct FakeCaptioner : Captioner {
  bool loaded = false, has = true;
  int processor_loads = 0, model_loads = 0, model_failures = 0;
  std::map<std::string, std::string> results;
  std::string failing_task;
  CaptionSettings given;
  std::optional<CaptionSource> source;
  std::set<std::string> present;  // sources whose files are on this machine
  // load() goes through the real load_captioner, so caption() exercises the real loading path.
  bool load() override { return load_captioner(*this); }
  bool model_loaded() override { return loaded; }
  bool flag() override { return has; }
  CaptionSettings settings() override { return given; }
  void install_compat() override {}
  void load_processor(const CaptionSource& s) override { ++processor_loads, source = s; }
  void load_model(const CaptionSource&) override {
    ++model_loads;
    // Post-decrement: model_failures counts the loads that throw before one succeeds.
    if (model_failures-- > 0) throw StepFailed();
    loaded = true;
  }
  // Files count as present only for a source whose model string is in `present`.
  bool files_present(const CaptionSource& s) override { return present.contains(s.model); }
  void open_image() override {}
  std::string run(std::string_view task) override {
    if (task == failing_task) throw StepFailed();
    return results[std::string(task)];
  }
};

TEST(ImagesCaptions, HalfLoadRetriedAndResultsTrimmed) {
  FakeCaptioner c;
  c.given.builtin = true;
  c.model_failures = 1;
  c.results = {{"<MORE_DETAILED_CAPTION>", " a pump \n"}, {"<OCR>", "\t"}};
  // Trace: the processor loads and the model throws, giving "". The second caption loads both and
  // trims " a pump \n"; the blank OCR result is dropped. The third finds the model loaded and
  // loads nothing.
  EXPECT_EQ(caption(c), "");
  EXPECT_EQ(caption(c), "a pump");
  EXPECT_EQ(caption(c), "a pump");
  EXPECT_EQ(c.processor_loads, 2);
  EXPECT_EQ(c.model_loads, 2);
  c.failing_task = "<OCR>";
  // A failing second task empties the whole result, even though the caption task succeeded.
  EXPECT_EQ(caption(c), "");
  FakeCaptioner off;
  off.has = false;
  EXPECT_EQ(caption(off), "");
  EXPECT_EQ(off.processor_loads, 0);
}

TEST(ImagesCaptions, SourceByTheFrameworksClasses) {
  // Forty hex characters make a full commit. "main" and "0123abc" are refused.
  const std::string commit(40, 'a');
  struct Case {
    const char* what;
    CaptionSettings settings;
    std::optional<CaptionSource> source;  // nullopt: refused
  };
  auto with = [](bool builtin, std::optional<std::string> folder, std::optional<std::string> rev) {
    CaptionSettings s;
    s.builtin = builtin, s.folder = std::move(folder), s.revision = std::move(rev);
    return s;
  };
  const Case cases[] = {
      {"built in, no revision", with(true, {}, {}), CaptionSource{"florence-community/Florence-2-base", {}, true}},
      {"built in, a commit", with(true, {}, commit), CaptionSource{"florence-community/Florence-2-base", commit, true}},
      {"built in, a folder", with(true, "/m/f2", {}), CaptionSource{"/m/f2", {}, true}},
      {"built in, a branch", with(true, {}, "main"), std::nullopt},
      {"own code at a commit", with(false, "/m/f2", commit), CaptionSource{"microsoft/Florence-2-base", commit, false}},
      {"own code unpinned", with(false, {}, {}), std::nullopt},
      {"own code, short commit", with(false, {}, "0123abc"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.source) {
      const CaptionSource got = caption_source(c.settings);
      EXPECT_EQ(std::tie(got.model, got.revision, got.builtin),
                std::tie(c.source->model, c.source->revision, c.source->builtin));
    } else {
      EXPECT_THROW(caption_source(c.settings), StepFailed);
    }
  }
}

TEST(ImagesCaptions, AFailedLoadIsTriedAgainAtEveryCaption) {
  FakeCaptioner c;
  c.given.builtin = true;
  c.model_failures = 3;
  // Each call tries again: three calls make three model loads, and none succeeds.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(load_captioner(c));
  EXPECT_EQ(c.model_loads, 3);
  c.given.builtin = false;  // the model's own code without a pinned commit: nothing is loaded
  EXPECT_EQ(caption(c), "");
  // caption_source throws before the processor loads, so processor_loads stays 3.
  EXPECT_EQ(c.processor_loads, 3);
  c.given.builtin = true;  // no memory of earlier failures
  c.results = {{"<MORE_DETAILED_CAPTION>", "a pump"}};
  EXPECT_EQ(caption(c), "a pump");
  EXPECT_EQ(c.model_loads, 4);
}

TEST(ImagesCaptions, ReadyWhenLoadedOrItsFilesAreHere) {
  FakeCaptioner c;
  c.given.builtin = true;
  EXPECT_FALSE(captions_ready(c));  // the checkpoint is not here
  c.present = {"florence-community/Florence-2-base"};
  EXPECT_TRUE(captions_ready(c));
  // A named folder replaces the converted checkpoint as the source, and the folder's files are
  // absent.
  c.given.folder = "/m/f2";  // the folder named instead, and it is not here
  EXPECT_FALSE(captions_ready(c));
  c.given.builtin = false;  // the own code unpinned: no source at all
  EXPECT_FALSE(captions_ready(c));
  c.has = false;
  EXPECT_FALSE(captions_ready(c));
  // With the model slot set the answer is true, whatever the flag and settings say now.
  c.loaded = true;  // a model in the slot runs whatever the settings say now
  EXPECT_TRUE(captions_ready(c));
  EXPECT_EQ(c.processor_loads + c.model_loads, 0);  // asking loads nothing
}

struct FakeReading : ImageReading {
  bool ocr_on, cap_on;
  OcrResult o;
  std::string c;
  std::optional<std::string> why;
  int runs = 0;
  // Any name other than HAS_OCR reads the caption flag.
  bool flag(const char* name) override { return std::string(name) == "HAS_OCR" ? ocr_on : cap_on; }
  // `runs` counts both OCR and caption calls, so a refused picture can be shown to run neither.
  OcrResult ocr() override { return ++runs, o; }
  std::string caption() override { return ++runs, c; }
  std::optional<std::string> refused() override { return why; }
};

TEST(ImagesReader, LayoutAndFormatNames) {
  FakeReading r;
  r.ocr_on = r.cap_on = true;
  r.o = {"label\n", "ocr-tesseract+deskew"};
  r.c = "a pump";
  ReadAnswer a = read_image(r);
  // The OCR text is kept as read ("label\n"), then "\n\n", then the marker and the caption.
  EXPECT_EQ(a.text, "label\n\n\n[VISUAL]\na pump");
  EXPECT_EQ(a.name, "ocr-tesseract+deskew+visual");
  r.o.text = " \n";
  // With blank OCR text only the caption counts, and the name is just "visual".
  EXPECT_EQ(read_image(r).name, "visual");
  r.c = "";
  EXPECT_EQ(read_image(r).name, "ocr_no_text");
  r.ocr_on = r.cap_on = false;
  // With both flags off the answer names kImageNeeds, even when the picture was refused.
  EXPECT_EQ(read_image(r).name, kImageNeeds);
  // a picture refused when it was opened (past the readers' limit) says why, unless nothing could
  // read it anyway; neither OCR nor a caption runs on it
  r.why = "File of 9 bytes is larger than the read limit of 8 bytes";
  EXPECT_EQ(read_image(r).name, kImageNeeds);
  r.ocr_on = r.cap_on = true;
  r.runs = 0;
  a = read_image(r);
  EXPECT_EQ(a.text, "");
  EXPECT_EQ(a.name, "image_error: File of 9 bytes is larger than the read limit of 8 bytes");
  EXPECT_EQ(r.runs, 0);
}

}  // namespace
