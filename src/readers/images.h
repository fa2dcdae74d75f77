// Text from pictures, the decisions of it: the OCR engine cascade and the patch OCR with a
// confidence, the whole-image rotation retry (line angles, 10-degree bins, mapping readings back,
// matching them to uncertain lines), the region pass (grey image, Otsu threshold, 8-connected
// regions with their moments, the region filters, the patch sweep over angles), captioning and the
// image reader's layout. Called by the `readers` binding (src/readers/bind_images.cpp), which
// implements the interfaces below over the Python engines, Pillow and the captioning model.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::readers::images {

// An ordinary failure of an outside step (an engine, the imaging library, the captioning model).
// The steps that the cascade guards catch it; anything else (an interrupt) passes through.
struct StepFailed : std::exception {
  const char* what() const noexcept override { return "outside step failed"; }
};

// ---- shared rules ----

// True when the UTF-8 text holds no character other than str.isspace ones.
bool blank(std::string_view utf8);
// str.strip() of a UTF-8 text.
std::string trimmed(std::string_view utf8);
// Code points of str.strip() of the text.
size_t trimmed_length(std::string_view utf8);
// " [OCR confidence: P%]", P = round(confidence * 100), halves to the even neighbour.
std::string confidence_tag(double confidence);
std::string join(const std::vector<std::string>& parts, std::string_view sep);

// ---- engines: the cascade and the patch OCR ----

enum class Engine { kPaddle, kTesseract, kRapid };

// One engine's reading: its lines (or words) and, where it gives them, one score per line.
struct Reading {
  std::vector<std::string> texts;
  std::vector<double> scores;  // 0..1 (Tesseract: its 0..100 confidences, -1 for non-words)
};

// What the cascade reaches of the engines, each on the caller's input (an image or a path).
// Every method may throw StepFailed; the cascade then goes on with the next engine.
class OcrEngines {
 public:
  virtual ~OcrEngines() = default;
  virtual bool has(Engine e) = 0;  // the engine's flag, read at the call
  // PaddleOCR's first page result; nullopt when the engine returned no pages.
  virtual std::optional<Reading> paddle() = 0;
  virtual std::string tesseract_text() = 0;  // image_to_string
  virtual Reading tesseract_words() = 0;     // image_to_data: words and confidences 0..100
  // RapidOCR's texts and scores; nullopt when it returned an empty result.
  virtual std::optional<Reading> rapid() = 0;
};

struct OcrResult {
  std::string text;
  std::string engine;  // "ocr-paddle", "ocr-tesseract", "ocr-rapid" or "no_ocr_engine"
};
struct ScoredText {
  std::string text;
  double confidence = 0.0;
};

inline constexpr std::string_view kNoEngine = "no_ocr_engine";

// A module slot holding one shared engine, filled on first use while its package is installed.
class EngineSlot {
 public:
  virtual ~EngineSlot() = default;
  virtual bool filled() = 0;   // the slot holds an engine
  virtual bool flag() = 0;     // the package's flag, read at the call
  virtual void prepare() = 0;  // what the engine needs before its first build (may be nothing)
  virtual void build() = 0;    // builds the engine into the slot; its failure propagates
};
// The engines' own thread pools are sized by the CPUs this process may use (its affinity), as
// every pool of the package is: their defaults count the machine's cores, so under a narrower
// affinity their threads only take turns (spinning ones slow each other down badly).
// PaddleOCR's setting, and RapidOCR's (a setting per onnxruntime session pool).
inline constexpr const char* kPaddleThreadsSetting = "cpu_threads";
inline constexpr std::array<const char*, 2> kRapidThreadSettings{
    "EngineConfig.onnxruntime.intra_op_num_threads", "EngineConfig.onnxruntime.inter_op_num_threads"};
// Tesseract runs as a program whose OpenMP pool is bounded by this variable of the environment
// pytesseract hands it (the process's own).
inline constexpr const char* kTesseractThreadsVariable = "OMP_THREAD_LIMIT";
// The value to give the variable before a Tesseract run, or nullopt to leave it: set when absent,
// and kept in step with the usable CPUs while it holds the value this process last set (`ours`);
// a value set by anyone else is theirs and stays.
std::optional<std::string> tesseract_thread_limit(std::optional<std::string_view> current,
                                                  const std::optional<std::string>& ours,
                                                  size_t usable_cpus);

// Builds the engine when the slot is empty and the flag is on (the slot is tested first).
// prepare() runs before the first build attempt only: `prepared` is the caller's process-wide
// record of it, kept even when that build fails.
void fill_slot(EngineSlot& s, bool& prepared);

// PaddleOCR, Tesseract, RapidOCR: the first that returns text wins.
OcrResult raw_ocr(OcrEngines& e);
// Tesseract's words with a confidence; then RapidOCR (fast_only) or PaddleOCR and RapidOCR.
ScoredText ocr_with_conf(OcrEngines& e, bool fast_only);
// The size a patch is scaled to before patch OCR (small patches read badly); the same size when
// it is large enough.
std::pair<long, long> upscaled_size(long width, long height);

// ---- the whole image ----

// What _ocr_image reaches of the module, each looked up at the call.
class ImageOcr {
 public:
  virtual ~ImageOcr() = default;
  virtual bool flag(const char* name) = 0;  // HAS_PADDLEOCR, HAS_SKIMAGE, HAS_OCR
  virtual OcrResult raw() = 0;              // _raw_ocr
  virtual std::string rotation_retry() = 0;  // _rotation_retry_paddle
  virtual std::string regions() = 0;         // _rotation_ocr_regions
};
// The plain pass, then one rotation step (PaddleOCR's retry, else the region pass) appended.
OcrResult ocr_image(ImageOcr& m);

// ---- rotation retry over the whole image ----

inline constexpr double kMatchRadius = 50.0;  // px: a turned reading improves a line this close
inline constexpr int kBinWidth = 10;           // degrees

struct Point {
  double x, y;
};
// One PaddleOCR page with the line polygons (points in pixels, x right, y down).
struct Page {
  std::vector<std::string> texts;
  std::vector<double> scores;
  std::vector<std::vector<Point>> polys;
};
struct LowConfidenceBox {
  std::string text;  // as read, not trimmed
  double score;      // 0..1
  double angle;      // degrees, -180..180: the slant of the polygon's first edge, clockwise positive
  double cx, cy;     // the polygon's centre in pixels of the input image
  bool improved = false;
};

// Lines read below kConfRetry with at least 2 characters, in the engine's order.
std::vector<LowConfidenceBox> low_confidence_boxes(const Page& page);
// 10 x round(angle / 10), halves to the even neighbour.
int angle_bin(double angle);
// The distinct bins worth a turned pass, ascending: 5 < |bin| < 175.
std::vector<int> retry_bins(const std::vector<LowConfidenceBox>& boxes);
// A point of the image turned clockwise by `bin` degrees (size turned_w x turned_h, canvas
// expanded) mapped back into the unturned image of size w x h.
Point map_back(Point turned, int bin, double w, double h, double turned_w, double turned_h);

// What the retry reaches: the working image (RGB) and PaddleOCR. Every method may throw StepFailed.
class RetryEngine {
 public:
  virtual ~RetryEngine() = default;
  virtual std::pair<double, double> size() = 0;  // the working image's width and height
  virtual std::optional<Page> first_pass() = 0;  // the input as received; nullopt: no pages
  // The working image turned clockwise by `bin` degrees (white fill, canvas expanded): its page
  // (nullopt: no pages) and its size.
  virtual std::optional<Page> turned_pass(int bin, double& turned_w, double& turned_h) = 0;
};
// The improved lines joined by "\n"; "" when none or on any StepFailed.
std::string rotation_retry(RetryEngine& e);

// ---- region pass kernels ----

// A raster read in strips of rows, top first: 8-bit samples in 1 band (grey) or 3 (RGB), or one
// band of real samples (16-bit, 32-bit integer and floating point images). The kernels stream over
// it, so no copy of the whole image in reals is made.
class Raster {
 public:
  virtual ~Raster() = default;
  virtual long rows() = 0;
  virtual long cols() = 0;
  virtual int bands() = 0;
  virtual bool real() { return false; }  // one band of real samples, read by read_real
  // The largest sample of the image's depth (65535 for 16 bits); 0 when its samples have no fixed
  // range (32-bit integers, floating point) and the samples themselves decide.
  virtual double depth_max() { return 0.0; }
  // rows [row0, row0 + n) into out: n x cols x bands samples
  virtual void read(long row0, long n, uint8_t* out) = 0;
  virtual void read_real(long row0, long n, double* out);  // n x cols samples
};

// The grey value of one pixel: for RGB the luminance of the samples scaled to 0..1; for one band
// the sample divided by `divisor` (sample_divisor's).
double grey_rgb(uint8_t r, uint8_t g, uint8_t b);
inline double grey_band(double v, double divisor) { return v / divisor; }
// What one band's samples are divided by: the depth's maximum when the depth has one (a 16-bit
// image reads as its 8-bit twin), else 255 when the largest sample is above 1, else 1 (samples
// already within 0..1, bilevel images).
double sample_divisor(double depth_max, double largest);
// The 8-bit grey sample that a real sample stands for: 255 x sample / divisor, rounded and clipped
// to 0..255 (a sample that is not a number gives 0).
uint8_t eight_bit(double sample, double divisor);

// Every pixel's grey value, row by row (for tests on small images).
std::vector<double> grey_values(Raster& r);

struct Threshold {
  double value = 0.0;    // ink is grey strictly below it
  bool uniform = false;  // every pixel has the same grey value (then value is that value)
};
// Otsu's threshold over a 256-bin histogram spanning the grey values; nullopt for no pixels, or
// for a real sample that is not finite (no histogram spans it).
std::optional<Threshold> otsu_threshold(Raster& r);

struct Region {
  int64_t area = 0;                              // pixels
  long min_row = 0, min_col = 0;                 // bounding box, inclusive
  long max_row = 0, max_col = 0;                 // bounding box, exclusive
  int64_t first = 0;                             // row * cols + col of its first pixel in a row scan
  double centroid_row = 0.0, centroid_col = 0.0;  // mean row and column of its pixels
  double mu20 = 0.0, mu02 = 0.0, mu11 = 0.0;     // second central moments (rows, columns, mixed)
  double orientation = 0.0;  // degrees -90..90 between the row axis and the major axis
};
struct RegionScan {
  std::optional<Threshold> threshold;  // nullopt: an image without pixels
  std::vector<Region> regions;         // in the order of their first pixels
  double divisor = 1.0;                // one band: what its samples were divided by
};
// The 8-connected components of the ink mask. keep_all: every component; else only those that
// pass text_like (the rest are dropped as soon as they are complete, to bound memory).
RegionScan scan_regions(Raster& r, bool keep_all);
// Small, elongated, not too large, tilted at least 15 degrees from vertical: a text label.
bool text_like(const Region& g, long rows, long cols);

struct Box {
  long row0, col0, row1, col1;  // rows [row0, row1), columns [col0, col1)
};
// The region's bounding box with a 6 px margin, clipped at the image.
Box patch_box(const Region& g, long rows, long cols);

struct PatchReading {
  std::string text;
  double confidence = 0.0;
  int angle = 0;  // degrees the patch was turned clockwise before the reading
};

// What the patch sweep reaches: the patch turned clockwise by `angle` degrees (0: as it is), read
// by the patch OCR. Failures of turning the patch propagate.
class AngleReader {
 public:
  virtual ~AngleReader() = default;
  virtual ScoredText read(int angle) = 0;
};
// The unturned reading, a coarse sweep over kIsoAngles, a fine sweep of +-15 degrees around the
// best when it is still below kConfRetry; stops at the first reading at kConfAccept.
PatchReading patch_sweep(AngleReader& r);

// The patch reading of one region (the module's _rotation_ocr_patch on its cut-out).
class PatchOcr {
 public:
  virtual ~PatchOcr() = default;
  // `divisor`: 0 for an 8-bit raster, whose patch keeps its samples; for a raster of real samples
  // the patch is read as 8-bit grey, eight_bit(sample, divisor) for each sample: the engines read
  // a deeper patch as noise or not at all.
  virtual PatchReading read(const Box& box, double divisor) = 0;
};
// The region's line: the trimmed text, tagged when below kConfRetry; nullopt under 2 characters.
std::optional<std::string> region_line(const PatchReading& p);
// The lines of the text-like regions, in region order, joined by "\n". Throws what the raster
// or the patch OCR throws; an image without pixels gives "".
std::string region_pass(Raster& r, PatchOcr& ocr);

// ---- captioning ----

inline constexpr std::array<std::string_view, 2> kCaptionTasks{"<MORE_DETAILED_CAPTION>", "<OCR>"};
// The model as published, whose own code the framework runs (`trust_remote_code`), and the same
// weights converted for the classes the framework has had built in since transformers 4.56.
inline constexpr std::string_view kFlorenceOriginal = "microsoft/Florence-2-base";
inline constexpr std::string_view kFlorenceConverted = "florence-community/Florence-2-base";

struct CaptionSettings {
  bool builtin = false;                 // the framework has built-in Florence-2 classes
  std::string original{kFlorenceOriginal}, converted{kFlorenceConverted};
  std::optional<std::string> folder;    // a folder holding the converted checkpoint
  std::optional<std::string> revision;  // the commit to load
};
// Where the model comes from, always from local files only: no code is fetched, and the model's
// own code runs only from a pinned commit.
struct CaptionSource {
  std::string model;                    // identifier or folder for from_pretrained
  std::optional<std::string> revision;  // a full commit, when one is set
  bool builtin = false;                 // the framework's classes; else the model's own code
};
bool full_commit(std::string_view revision);
// With built-in classes: the folder when one is named, else the converted checkpoint, at the
// revision when one is set. Without them: the original at a full commit. A revision that is set
// must be a full commit. Throws StepFailed otherwise.
CaptionSource caption_source(const CaptionSettings& settings);
// What a user installs and puts where for captions, as the command line prints it; `builtin`:
// the installed framework has the built-in classes (or none is installed).
std::vector<std::string> caption_setup_lines(bool builtin);

// The captioning model behind _load_florence and _caption_image. Every step may throw StepFailed.
class Captioner {
 public:
  virtual ~Captioner() = default;
  virtual bool load() = 0;          // the module's _load_florence, as it is at the call
  virtual bool model_loaded() = 0;  // the model slot is set
  virtual bool flag() = 0;          // HAS_FLORENCE
  virtual CaptionSettings settings() = 0;  // the module's settings and the framework's classes
  virtual void install_compat() = 0;  // the weight-tying method, where the framework lacks it
  virtual void load_processor(const CaptionSource& source) = 0;  // stored at once
  virtual void load_model(const CaptionSource& source) = 0;
  // The tensor library and the source's files are on this machine (nothing is fetched to know).
  virtual bool files_present(const CaptionSource& source) = 0;
  virtual void open_image() = 0;  // the image, opened and in RGB
  virtual std::string run(std::string_view task) = 0;  // the task's result as text
};
// False, and nothing printed, when the model cannot be loaded: readers that capture standard
// output get only their own text, and `vesk-readers --formats` says what captions need. Every
// caption tries the load again.
bool load_captioner(Captioner& c);
// Captions can run here: the model is loaded, or it would load from files on this machine (its
// framework installed, the settings naming a source, that source's files present). Loads nothing.
bool captions_ready(Captioner& c);
// The trimmed non-blank task results joined by "\n", caption first; "" when the model cannot be
// loaded or any step fails.
std::string caption(Captioner& c);

// ---- the image reader ----

inline constexpr std::string_view kImageNeeds =
    "needs: pip install getvesk[ocr]  (pytesseract + Tesseract binary)";
inline constexpr std::string_view kOcrNoText = "ocr_no_text";
inline constexpr std::string_view kImageError = "image_error: ";
inline constexpr std::string_view kVisualMarker = "[VISUAL]\n";

class ImageReading {
 public:
  virtual ~ImageReading() = default;
  virtual bool flag(const char* name) = 0;  // HAS_OCR, HAS_FLORENCE
  virtual OcrResult ocr() = 0;              // _ocr_image(path)
  virtual std::string caption() = 0;        // _caption_image(path)
  // Why the picture was refused when it was opened (larger than the readers' limit), or nullopt.
  virtual std::optional<std::string> refused() { return std::nullopt; }
};
struct ReadAnswer {
  std::string text;
  std::string name;
};
// OCR text, then the marked caption, separated by an empty line; the methods name the format. A
// picture refused when opened is "image_error: " and why, nothing recognised in it or described.
ReadAnswer read_image(ImageReading& r);

}  // namespace vesk::readers::images
