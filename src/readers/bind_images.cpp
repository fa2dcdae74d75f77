// The picture readers' Python face: the OCR engines (PaddleOCR, Tesseract through pytesseract,
// RapidOCR) built lazily into the module's slots, the cascade and patch OCR, the whole-image
// rotation retry, the region pass, captions from the Florence-2 model and read_image. The decisions
// are in src/readers/images.h; this file implements its interfaces over the engines, Pillow and
// Transformers, and looks every replaceable helper and flag up on the module at the call.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <unistd.h>

#include <cstring>
#include <functional>
#include <new>
#include <optional>
#include <string>

#include "common.h"
#include "core/threads.h"
#include "src/readers/bind_parts.h"
#include "src/readers/images.h"
#include "src/readers/readers.h"

namespace py = pybind11;
namespace im = vesk::readers::images;
using namespace pybind11::literals;
using vesk::bind::self;
using vesk::bind::self_attr;
using vesk::bind::str;
using vesk::bind::truth;
using vesk::bind::utf8;
using vesk::bind::with_gil;
using vesk::bind::without_gil;

namespace {

// The captioning settings' environment variables: the commit to load, and a folder holding the
// converted checkpoint.
constexpr const char* kFlorenceRevisionEnv = "VESK_FLORENCE_REVISION";
constexpr const char* kFlorenceFolderEnv = "VESK_FLORENCE_MODEL";

// Runs one outside step: an ordinary Python error (an Exception) becomes StepFailed for the core's
// guards; anything else (KeyboardInterrupt, SystemExit) passes through as it is.
template <class F>
auto step(F&& f) -> decltype(f()) {
  try {
    return vesk::bind::with_gil(f);  // a step the interpreter's exit may stop
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_Exception)) throw im::StepFailed();
    throw;
  } catch (const py::builtin_exception&) {
    throw im::StepFailed();  // a value of another shape than expected
  }
}

// An OCR engine's call, a step that runs to its end at exit: onnxruntime (RapidOCR) and Paddle let
// the GIL go inside native frames that a forced unwind of the interpreter's exit cannot cross
// (std::terminate), and the engine's own Python may hold its logging locks; so the exit waits for
// the call in flight instead of leaving it, and the cascade's next step is refused.
template <class F>
auto engine_step(F&& f) -> decltype(f()) {
  return step([&] {
    vesk::bind::RunsToItsEnd to_its_end;
    return f();
  });
}

py::module_ pil_image() { return py::module_::import("PIL.Image"); }

// "Anything that can save itself" is an image; everything else is a path.
bool is_image(py::handle obj) { return py::hasattr(obj, "save"); }

// A picture named by a path is opened as the readers open a file (files::open_for_reading: no
// FIFO, device or file past the readers' limit, nothing outside the checked folder): the imaging
// library opens the name that file gives, while it is open.
py::object open_image(py::handle path) {
  vesk::readers::bind::ReaderFile file(path);
  return pil_image().attr("open")(file.where());
}

// Removes a temporary PNG when its one engine call is over, however it ended.
class TempPng {
 public:
  explicit TempPng(py::handle path) : path_(vesk::bind::fs_bytes(path)) {}
  ~TempPng() { ::unlink(path_.c_str()); }  // a file already gone is no failure
  TempPng(const TempPng&) = delete;
  TempPng& operator=(const TempPng&) = delete;

 private:
  std::string path_;
};

// _pil_to_path: mkstemp makes the file private to this user and unique; a failed save removes it.
py::str pil_to_path(py::handle img) {
  py::tuple made = py::module_::import("tempfile").attr("mkstemp")("suffix"_a = ".png");
  py::module_::import("os").attr("close")(made[0]);
  py::str path = made[1];
  std::string fs_path = vesk::bind::fs_bytes(path);
  try {
    img.attr("save")(path);
  } catch (...) {
    ::unlink(fs_path.c_str());
    throw;
  }
  return path;  // the caller owns the file from here
}

std::vector<std::string> texts_of(py::handle seq) {
  std::vector<std::string> out;
  for (py::handle t : seq) out.push_back(utf8(t));
  return out;
}

std::vector<double> numbers_of(py::handle seq) {
  std::vector<double> out;
  for (py::handle v : seq) out.push_back(py::float_(py::reinterpret_borrow<py::object>(v)));
  return out;
}

// A key of an engine's page result, an empty list when it is missing.
py::object page_key(py::handle page, const char* key) {
  return page.attr("get")(key, py::list());
}

// PaddleOCR's predict on an image or a path: its first page result, nullopt for no pages.
std::optional<py::object> paddle_page(py::handle engine, py::handle input) {
  py::object result;
  if (is_image(input)) {
    py::object path = self_attr("_pil_to_path")(input);
    TempPng temp(path);
    result = engine.attr("predict")(path);
  } else {
    result = engine.attr("predict")(py::str(input));
  }
  if (!truth(result)) return std::nullopt;
  return py::object(result[py::int_(0)]);
}

im::Page page_of(py::handle page) {
  im::Page p;
  p.texts = texts_of(page_key(page, "rec_texts"));
  p.scores = numbers_of(page_key(page, "rec_scores"));
  for (py::handle poly : page_key(page, "rec_polys")) {
    std::vector<im::Point> points;
    for (py::handle pt : poly) {
      std::vector<double> xy = numbers_of(pt);
      if (xy.size() < 2) throw im::StepFailed();
      points.push_back({xy[0], xy[1]});
    }
    p.polys.push_back(std::move(points));
  }
  return p;
}

const char* flag_of(im::Engine e) {
  switch (e) {
    case im::Engine::kPaddle: return "HAS_PADDLEOCR";
    case im::Engine::kTesseract: return "HAS_TESSERACT";
    case im::Engine::kRapid: return "HAS_RAPIDOCR";
  }
  return "";
}

// Tesseract's thread bound in the environment pytesseract passes on (os.environ, so Python's view
// and the process environment stay in step), brought in line with the usable CPUs before each run.
void limit_tesseract_threads() {
  static std::optional<std::string> ours;  // the value this process last set
  py::object env = py::module_::import("os").attr("environ");
  const char* var = im::kTesseractThreadsVariable;
  std::optional<std::string> current;
  if (py::object v = env.attr("get")(var); !v.is_none()) current = utf8(v);
  std::optional<std::string_view> seen;
  if (current) seen = *current;
  if (auto value = im::tesseract_thread_limit(seen, ours, vesk::core::usable_cpus())) {
    env[var] = *value;
    ours = std::move(value);
  }
}

// The engines over one input; Tesseract's step may replace a path by the image it opened.
class Engines final : public im::OcrEngines {
 public:
  explicit Engines(py::object input) : input_(std::move(input)) {}
  bool has(im::Engine e) override { return truth(self_attr(flag_of(e))); }
  std::optional<im::Reading> paddle() override {
    return engine_step([&]() -> std::optional<im::Reading> {
      auto page = paddle_page(self_attr("_get_paddle")(), input_);
      if (!page) return std::nullopt;
      return im::Reading{texts_of(page_key(*page, "rec_texts")),
                         numbers_of(page_key(*page, "rec_scores"))};
    });
  }
  std::string tesseract_text() override {
    return engine_step([&] {
      py::object image = is_image(input_) ? input_ : open_image(input_);
      limit_tesseract_threads();
      return utf8(py::module_::import("pytesseract").attr("image_to_string")(image));
    });
  }
  im::Reading tesseract_words() override {
    return engine_step([&] {
      if (!is_image(input_)) input_ = open_image(input_);
      py::module_ tess = py::module_::import("pytesseract");
      limit_tesseract_threads();
      py::object data =
          tess.attr("image_to_data")(input_, "output_type"_a = tess.attr("Output").attr("DICT"));
      return im::Reading{texts_of(data["text"]), numbers_of(data["conf"])};
    });
  }
  std::optional<im::Reading> rapid() override {
    return engine_step([&]() -> std::optional<im::Reading> {
      py::object result = self_attr("_get_rapid")()(input_);
      if (!truth(result)) return std::nullopt;
      py::object txts = py::getattr(result, "txts", py::none());
      if (txts.is_none() || !truth(txts)) return std::nullopt;
      py::object scores = py::getattr(result, "scores", py::none());
      std::vector<double> s;
      if (!scores.is_none() && truth(scores)) s = numbers_of(scores);
      return im::Reading{texts_of(txts), s};
    });
  }

 private:
  py::object input_;
};

// One engine slot of the module: `slot` holds the engine, `flag` says its package is there.
class ModuleSlot final : public im::EngineSlot {
 public:
  ModuleSlot(const char* slot, const char* flag, std::function<py::object()> make,
             std::function<void()> before = {})
      : slot_(slot), flag_(flag), make_(std::move(make)), before_(std::move(before)) {}
  bool filled() override { return !self_attr(slot_).is_none(); }
  bool flag() override { return truth(self_attr(flag_)); }
  void prepare() override {
    if (before_) before_();
  }
  void build() override { self().attr(slot_) = make_(); }

 private:
  const char* slot_;
  const char* flag_;
  std::function<py::object()> make_;
  std::function<void()> before_;
};

py::object get_paddle() {
  static bool prepared = false;  // the environment variable is set once per process
  ModuleSlot slot(
      "_paddle_instance", "HAS_PADDLEOCR",
      [] {
        return py::module_::import("paddleocr").attr("PaddleOCR")(
            "use_textline_orientation"_a = true,
            "text_detection_model_name"_a = "PP-OCRv5_server_det",
            "text_recognition_model_name"_a = "PP-OCRv5_server_rec",
            py::arg(im::kPaddleThreadsSetting) = vesk::core::usable_cpus());
      },
      [] {
        // through os.environ, so Python's view and the process environment stay in step; a value
        // the host set stays
        py::module_::import("os").attr("environ").attr("setdefault")(
            "PADDLE_PDX_DISABLE_MODEL_SOURCE_CHECK", "True");
      });
  im::fill_slot(slot, prepared);
  return self_attr("_paddle_instance");
}

py::object get_rapid() {
  static bool prepared = false;
  ModuleSlot slot("_rapid_instance", "HAS_RAPIDOCR",
                  [] {
                    py::dict params;
                    for (const char* key : im::kRapidThreadSettings)
                      params[key] = vesk::core::usable_cpus();
                    return py::module_::import("rapidocr").attr("RapidOCR")("params"_a = params);
                  });
  im::fill_slot(slot, prepared);
  return self_attr("_rapid_instance");
}

py::tuple ocr_result(const im::OcrResult& r) { return py::make_tuple(str(r.text), str(r.engine)); }

py::tuple raw_ocr(py::object img_or_path) {
  Engines engines(std::move(img_or_path));
  return ocr_result(im::raw_ocr(engines));
}

py::tuple ocr_with_conf(py::object img, bool fast_only) {
  py::module_ pil = pil_image();  // the imaging library must load: its failure is the caller's
  if (is_image(img)) {
    py::tuple size = img.attr("size");
    long w = size[0].cast<long>(), h = size[1].cast<long>();
    auto [nw, nh] = im::upscaled_size(w, h);
    if (nw != w || nh != h)
      img = img.attr("resize")(py::make_tuple(nw, nh), pil.attr("Resampling").attr("LANCZOS"));
  }
  Engines engines(std::move(img));
  im::ScoredText s = im::ocr_with_conf(engines, fast_only);
  return py::make_tuple(str(s.text), s.confidence);
}

class ModuleImageOcr final : public im::ImageOcr {
 public:
  explicit ModuleImageOcr(py::handle input) : input_(input) {}
  bool flag(const char* name) override { return truth(self_attr(name)); }
  im::OcrResult raw() override {
    py::tuple r = self_attr("_raw_ocr")(input_);
    return {utf8(r[0]), utf8(r[1])};
  }
  std::string rotation_retry() override { return utf8(self_attr("_rotation_retry_paddle")(input_)); }
  std::string regions() override { return utf8(self_attr("_rotation_ocr_regions")(input_)); }

 private:
  py::handle input_;
};

py::tuple ocr_image(py::handle img_or_path) {
  ModuleImageOcr m(img_or_path);
  return ocr_result(im::ocr_image(m));
}

// ---- rotation retry ----

class PaddleRetry final : public im::RetryEngine {
 public:
  explicit PaddleRetry(py::handle input) : input_(input) {}
  std::pair<double, double> size() override {
    return step([&] {
      working_ = py::reinterpret_borrow<py::object>(input_);
      if (!is_image(working_)) working_ = open_image(working_);
      if (utf8(working_.attr("mode")) != "RGB") working_ = working_.attr("convert")("RGB");
      py::tuple s = working_.attr("size");
      return std::pair<double, double>(s[0].cast<double>(), s[1].cast<double>());
    });
  }
  std::optional<im::Page> first_pass() override {
    return engine_step([&]() -> std::optional<im::Page> {
      engine_ = self_attr("_get_paddle")();
      auto page = paddle_page(engine_, input_);  // the input itself, not the RGB copy
      if (!page) return std::nullopt;
      return page_of(*page);
    });
  }
  std::optional<im::Page> turned_pass(int bin, double& tw, double& th) override {
    return engine_step([&]() -> std::optional<im::Page> {
      // Pillow turns counter-clockwise for positive angles
      py::object turned = working_.attr("rotate")(-bin, "expand"_a = true,
                                                  "fillcolor"_a = py::make_tuple(255, 255, 255));
      py::tuple s = turned.attr("size");
      tw = s[0].cast<double>(), th = s[1].cast<double>();
      auto page = paddle_page(engine_, turned);
      if (!page) return std::nullopt;
      return page_of(*page);
    });
  }

 private:
  py::handle input_;
  py::object working_, engine_;
};

py::str rotation_retry_paddle(py::handle img_or_path) {
  PaddleRetry engine(img_or_path);
  return str(im::rotation_retry(engine));
}

// ---- region pass ----

// One band of 16-bit, 32-bit integer or floating point samples, read as reals.
bool real_mode(const std::string& mode) {
  return mode == "I" || mode == "F" || mode.starts_with("I;16");
}

// The `n` samples of an image of one band, as 64-bit floats through NumPy's view, into out.
void real_samples(const py::object& img, long n, double* out) {
  // NumPy's conversion may let the GIL go with our objects on these frames: the exit waits for it.
  vesk::bind::PythonOnTop on_top;
  auto a = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(
      py::module_::import("numpy").attr("asarray")(img));
  if (!a || a.size() != n) throw py::value_error("unexpected sample layout");
  std::memcpy(out, a.data(), static_cast<size_t>(n) * sizeof(double));
}

// The images the region pass reads: grey, RGB, bilevel and the deeper single bands. A palette
// image is laid over white (its transparency key included) and read as RGB, since palette indices
// are no brightness. An alpha band (RGBA, LA, PA ...), CMYK, or three bands that are not RGB
// (YCbCr, LAB, HSV) give no grey image, so no regions.
py::object region_image(py::object img) {
  std::string mode = utf8(img.attr("mode"));
  if (mode == "L" || mode == "RGB" || mode == "1" || real_mode(mode)) return img;
  if (mode == "P") {
    py::module_ pil = pil_image();
    py::object rgba = img.attr("convert")("RGBA");
    py::object white = pil.attr("new")("RGBA", img.attr("size"), py::make_tuple(255, 255, 255, 255));
    return pil.attr("alpha_composite")(white, rgba).attr("convert")("RGB");
  }
  throw py::value_error("no grey image for the mode " + mode);
}

// An L, bilevel or RGB Pillow image read in strips through crop().tobytes(); an image of real
// samples through NumPy's view of the crop, as 64-bit floats.
class PilRaster final : public im::Raster {
 public:
  explicit PilRaster(py::object img) : img_(std::move(img)) {
    py::tuple s = img_.attr("size");
    cols_ = s[0].cast<long>(), rows_ = s[1].cast<long>();
    const std::string mode = utf8(img_.attr("mode"));
    bands_ = mode == "RGB" ? 3 : 1;
    bilevel_ = mode == "1";
    real_ = real_mode(mode);
    depth_max_ = mode.starts_with("I;16") ? 65535.0 : 0.0;
  }
  long rows() override { return rows_; }
  long cols() override { return cols_; }
  int bands() override { return bands_; }
  bool real() override { return real_; }
  double depth_max() override { return depth_max_; }
  // called by the kernels, which run without the GIL
  void read_real(long row0, long n, double* out) override {
    with_gil([&] {
      real_samples(img_.attr("crop")(py::make_tuple(0, row0, cols_, row0 + n)), n * cols_, out);
    });
  }
  void read(long row0, long n, uint8_t* out) override {
    with_gil([&] {
      py::object strip = img_.attr("crop")(py::make_tuple(0, row0, cols_, row0 + n));
      // a bilevel strip packs eight pixels a byte; as grey 0 and 255 its grey values are 0 and 1
      // all the same, while the patches are still cut from the bilevel image
      if (bilevel_) strip = strip.attr("convert")("L");
      py::bytes b = strip.attr("tobytes")();
      std::string_view v = b;
      size_t want = static_cast<size_t>(n * cols_ * bands_);
      if (v.size() != want) throw py::value_error("unexpected sample layout");
      std::memcpy(out, v.data(), want);
    });
  }
  const py::object& image() const { return img_; }

 private:
  py::object img_;
  long rows_ = 0, cols_ = 0;
  int bands_ = 1;
  bool bilevel_ = false;
  bool real_ = false;
  double depth_max_ = 0.0;
};

py::object region_input(py::object img_or_path) {
  bool path = py::isinstance<py::str>(img_or_path) ||
              py::isinstance(img_or_path, py::module_::import("os").attr("PathLike"));
  return region_image(path ? open_image(img_or_path) : img_or_path);
}

class ModulePatchOcr final : public im::PatchOcr {
 public:
  explicit ModulePatchOcr(const py::object& img) : img_(img) {}
  im::PatchReading read(const im::Box& b, double divisor) override {
    return with_gil([&]() -> im::PatchReading {  // the region pass runs without it
      py::object patch = img_.attr("crop")(py::make_tuple(b.col0, b.row0, b.col1, b.row1));
      if (divisor > 0) {
        std::vector<double> v(static_cast<size_t>((b.row1 - b.row0) * (b.col1 - b.col0)));
        real_samples(patch, static_cast<long>(v.size()), v.data());
        std::string grey(v.size(), '\0');
        for (size_t i = 0; i < v.size(); ++i) grey[i] = static_cast<char>(im::eight_bit(v[i], divisor));
        patch = pil_image().attr("frombytes")("L", patch.attr("size"), py::bytes(grey));
      }
      py::tuple r = self_attr("_rotation_ocr_patch")(patch);
      return {utf8(r[0]), r[1].cast<double>(), r[2].cast<int>()};
    });
  }

 private:
  const py::object& img_;
};

py::str rotation_ocr_regions(py::object img_or_path) {
  try {
    PilRaster raster(region_input(std::move(img_or_path)));
    ModulePatchOcr ocr(raster.image());
    std::string lines;
    without_gil([&] {  // other threads run while the image is scanned
      lines = im::region_pass(raster, ocr);
    });
    return str(lines);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  } catch (const py::builtin_exception&) {
  } catch (const im::StepFailed&) {
  } catch (const std::bad_alloc&) {  // an image too large for this machine reads as nothing
  }
  return py::str("");  // any failure drops the whole image's lines
}

class TurnedPatch final : public im::AngleReader {
 public:
  explicit TurnedPatch(py::handle patch) : patch_(patch) {}
  im::ScoredText read(int angle) override {
    py::object img = py::reinterpret_borrow<py::object>(patch_);
    if (angle != 0)
      img = img.attr("rotate")(-angle, "expand"_a = true, "fillcolor"_a = "white");
    py::tuple r = self_attr("_ocr_with_conf")(img, "fast_only"_a = true);
    return {utf8(r[0]), r[1].cast<double>()};
  }

 private:
  py::handle patch_;
};

py::tuple rotation_ocr_patch(py::handle patch_img) {
  TurnedPatch reader(patch_img);
  im::PatchReading p = im::patch_sweep(reader);
  return py::make_tuple(str(p.text), p.confidence, p.angle);
}

// The region scan as data, for tests and the benchmark: the threshold and every component.
py::dict region_scan(py::object img, bool keep_all) {
  PilRaster raster(region_input(std::move(img)));
  im::RegionScan scan;
  without_gil([&] { scan = im::scan_regions(raster, keep_all); });
  py::dict out;
  out["threshold"] = scan.threshold ? py::object(py::float_(scan.threshold->value)) : py::none();
  out["uniform"] = scan.threshold && scan.threshold->uniform;
  py::list regions;
  for (const im::Region& g : scan.regions) {
    im::Box box = im::patch_box(g, raster.rows(), raster.cols());
    regions.append(py::dict(
        "area"_a = g.area, "bbox"_a = py::make_tuple(g.min_row, g.min_col, g.max_row, g.max_col),
        "first"_a = g.first, "centroid"_a = py::make_tuple(g.centroid_row, g.centroid_col),
        "mu20"_a = g.mu20, "mu02"_a = g.mu02, "mu11"_a = g.mu11,
        "orientation"_a = g.orientation,
        "text_like"_a = im::text_like(g, raster.rows(), raster.cols()),
        "patch"_a = py::make_tuple(box.row0, box.col0, box.row1, box.col1)));
  }
  out["regions"] = regions;
  return out;
}

// Every pixel's grey value, for tests on small images.
py::array_t<double> grey_values(py::object img) {
  PilRaster raster(region_input(std::move(img)));
  std::vector<double> g;
  without_gil([&] { g = im::grey_values(raster); });
  py::array_t<double> out({raster.rows(), raster.cols()});
  std::memcpy(out.mutable_data(), g.data(), g.size() * sizeof(double));
  return out;
}

// ---- captioning ----

py::object tie_or_clone_weights(py::handle, py::handle output_emb, py::handle input_emb) {
  output_emb.attr("weight") = input_emb.attr("weight");  // tied: one weight object
  py::object bias = py::getattr(output_emb, "bias", py::none());
  if (!bias.is_none()) {
    py::object rows = output_emb.attr("weight").attr("shape")[py::int_(0)];
    py::object pad = py::module_::import("torch").attr("nn").attr("functional").attr("pad");
    py::object widths = py::make_tuple(0, rows - bias.attr("shape")[py::int_(0)]);
    bias.attr("data") = pad(bias.attr("data"), widths, "constant", 0);
  }
  if (py::hasattr(output_emb, "out_features") && py::hasattr(input_emb, "num_embeddings"))
    output_emb.attr("out_features") = input_emb.attr("num_embeddings");
  return py::none();
}

// Turns on gradient tracking again however generation ends.
class NoGrad {
 public:
  explicit NoGrad(py::handle torch) : ctx_(torch.attr("no_grad")()) { ctx_.attr("__enter__")(); }
  ~NoGrad() {
    try {
      ctx_.attr("__exit__")(py::none(), py::none(), py::none());
    } catch (py::error_already_set&) {
    }
  }

 private:
  py::object ctx_;
};

std::optional<std::string> text_setting(const char* name) {
  py::object v = self_attr(name);
  if (v.is_none()) return std::nullopt;
  return utf8(py::str(py::module_::import("os").attr("fspath")(v)));
}

class Florence final : public im::Captioner {
 public:
  explicit Florence(py::handle img = py::handle()) : img_(img) {}
  bool load() override { return truth(self_attr("_load_florence")()); }
  bool model_loaded() override { return !self_attr("_florence_model").is_none(); }
  bool flag() override { return truth(self_attr("HAS_FLORENCE")); }
  im::CaptionSettings settings() override {
    return step([&] {
      im::CaptionSettings s;
      s.builtin = py::hasattr(py::module_::import("transformers"), "Florence2ForConditionalGeneration");
      s.original = utf8(self_attr("_FLORENCE_MODEL_ID"));
      s.converted = utf8(self_attr("_FLORENCE_CONVERTED_ID"));
      s.folder = text_setting("_FLORENCE_MODEL_PATH");
      s.revision = text_setting("_FLORENCE_REVISION");
      return s;
    });
  }
  void install_compat() override {
    step([&] {
      py::module_::import("torch");  // no tensor library: nothing is loaded, not even half
      py::object base = py::module_::import("transformers").attr("PreTrainedModel");
      if (!py::hasattr(base, "_tie_or_clone_weights"))
        base.attr("_tie_or_clone_weights") = py::cpp_function(
            &tie_or_clone_weights, py::name("_tie_or_clone_weights"), py::is_method(base),
            py::arg("output_emb"), py::arg("input_emb"));
    });
  }
  void load_processor(const im::CaptionSource& src) override {
    step([&] {
      py::object tf = py::module_::import("transformers");
      py::object cls = src.builtin ? tf.attr("Florence2Processor") : tf.attr("AutoProcessor");
      py::dict kw = source_args(src);
      self().attr("_florence_processor") = cls.attr("from_pretrained")(str(src.model), **kw);
    });
  }
  void load_model(const im::CaptionSource& src) override {
    step([&] {
      py::object torch = py::module_::import("torch");
      bool cuda = truth(torch.attr("cuda").attr("is_available")());
      py::object tf = py::module_::import("transformers");
      py::object cls = src.builtin ? tf.attr("Florence2ForConditionalGeneration")
                                   : tf.attr("AutoModelForCausalLM");
      py::dict kw = source_args(src);
      // the releases with built-in classes name the weight type `dtype`
      kw[src.builtin ? "dtype" : "torch_dtype"] = torch.attr(cuda ? "float16" : "float32");
      kw["attn_implementation"] = "eager";
      py::object model = cls.attr("from_pretrained")(str(src.model), **kw);
      model = model.attr("to")(cuda ? "cuda" : "cpu");
      model.attr("eval")();
      self().attr("_florence_model") = model;
    });
  }
  bool files_present(const im::CaptionSource& src) override {
    return step([&] {
      py::module_ path = py::module_::import("os.path");
      bool here;
      if (truth(path.attr("isdir")(str(src.model)))) {
        here = truth(path.attr("isfile")(path.attr("join")(str(src.model), "config.json")));
      } else {  // the Hugging Face cache, as from_pretrained with local_files_only looks it up
        py::object revision = src.revision ? py::object(str(*src.revision)) : py::none();
        here = py::isinstance<py::str>(py::module_::import("huggingface_hub").attr("try_to_load_from_cache")(
            str(src.model), "config.json", "revision"_a = revision));
      }
      if (here) py::module_::import("torch");  // no tensor library: nothing would load
      return here;
    });
  }
  void open_image() override {
    step([&] {
      image_ = py::reinterpret_borrow<py::object>(img_);
      if (!is_image(image_)) image_ = open_image_at(image_);
      if (utf8(image_.attr("mode")) != "RGB") image_ = image_.attr("convert")("RGB");
    });
  }
  std::string run(std::string_view task) override {
    return step([&] {
      py::object torch = py::module_::import("torch");
      py::object model = self_attr("_florence_model"), processor = self_attr("_florence_processor");
      py::str prompt = str(task);
      py::object inputs = processor(
          "text"_a = prompt, "images"_a = image_, "return_tensors"_a = "pt");
      py::object device = model.attr("device");
      py::object dtype = py::iter(model.attr("parameters")()).attr("__next__")().attr("dtype");
      py::dict moved;
      for (auto item : inputs.attr("items")()) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
        py::object v = kv[1];
        // pixel values take the weights' type; token ids stay integers
        moved[kv[0]] = truth(v.attr("dtype").attr("is_floating_point")) ? v.attr("to")(device, dtype)
                                                                         : v.attr("to")(device);
      }
      py::object generated;
      {
        NoGrad scope(torch);
        generated = model.attr("generate")(**moved, "max_new_tokens"_a = 512, "num_beams"_a = 3);
      }
      py::object text = processor.attr("batch_decode")(generated, "skip_special_tokens"_a = false)[
          py::int_(0)];
      py::object parsed = processor.attr("post_process_generation")(
          text, "task"_a = prompt,
          "image_size"_a = py::make_tuple(image_.attr("width"), image_.attr("height")));
      py::object result = parsed.attr("get")(prompt, "");
      return utf8(py::str(result));
    });
  }

 private:
  static py::object open_image_at(py::handle path) { return ::open_image(path); }
  // Local files only; the model's own code runs only with the original at its pinned commit.
  static py::dict source_args(const im::CaptionSource& src) {
    py::dict kw;
    if (src.revision) kw["revision"] = str(*src.revision);
    kw["local_files_only"] = true;
    kw["trust_remote_code"] = !src.builtin;
    return kw;
  }

  py::handle img_;
  py::object image_;
};

bool load_florence() {
  Florence f;
  return im::load_captioner(f);
}

void unload_florence() {
  py::module_ m = self();
  if (m.attr("_florence_model").is_none()) return;
  py::object torch = py::module_::import("torch");
  m.attr("_florence_model") = py::none();
  m.attr("_florence_processor") = py::none();
  if (truth(torch.attr("cuda").attr("is_available")())) torch.attr("cuda").attr("empty_cache")();
}

py::str caption_image(py::handle img) {
  Florence f(img);
  return str(im::caption(f));
}

// ---- the image reader ----

// The module's OCR and caption helpers take a path: they get the checked file's name. A FIFO, a
// device or a file outside the checked folder is no picture: nothing is recognised in it, as in a
// missing one, without handing it to them.
class ModuleImageReading final : public im::ImageReading {
 public:
  explicit ModuleImageReading(py::handle path) {
    vesk::readers::bind::ReaderFile file(path);
    try {
      input_ = file.where();
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_OSError)) throw;
    }
    file_ = file.file();  // keeps the descriptor its name stands for
  }
  bool flag(const char* name) override { return truth(self_attr(name)); }
  im::OcrResult ocr() override {
    if (!input_) return {"", std::string(im::kNoEngine)};
    py::tuple r = self_attr("_ocr_image")(input_);
    return {utf8(r[0]), utf8(r[1])};
  }
  std::string caption() override { return input_ ? utf8(self_attr("_caption_image")(input_)) : ""; }
  std::optional<std::string> refused() override { return vesk::readers::refused_for_size(file_); }

 private:
  py::object input_;
  vesk::files::File file_;
};

py::tuple read_image(py::handle path) {
  ModuleImageReading r(path);
  im::ReadAnswer a = im::read_image(r);
  return py::make_tuple(str(a.text), str(a.name));
}

py::object low_confidence_box_class() {
  py::module_ dc = py::module_::import("dataclasses");
  py::list fields;
  fields.append(py::make_tuple("text", py::str().get_type()));
  for (const char* f : {"score", "angle", "cx", "cy"})
    fields.append(py::make_tuple(f, py::float_().get_type()));
  fields.append(py::make_tuple("improved", py::bool_().get_type(), dc.attr("field")("default"_a = false)));
  return dc.attr("make_dataclass")("LowConfidenceBox", fields, "module"_a = self().attr("__name__"));
}

}  // namespace

namespace vesk::readers::bind {

bool captions_ready() {
  Florence f;
  return im::captions_ready(f);
}

void define_images(py::module_& m) {
  py::object env = py::module_::import("os").attr("environ");
  m.attr("_FLORENCE_MODEL_ID") = str(im::kFlorenceOriginal);
  m.attr("_FLORENCE_CONVERTED_ID") = str(im::kFlorenceConverted);
  m.attr("_FLORENCE_REVISION") = env.attr("get")(kFlorenceRevisionEnv);
  m.attr("_FLORENCE_MODEL_PATH") = env.attr("get")(kFlorenceFolderEnv);
  m.attr("LowConfidenceBox") = low_confidence_box_class();

  def_on_top(m, "_get_paddle", &get_paddle, "The shared PaddleOCR engine, built on first use; None without it.");
  def_on_top(m, "_get_rapid", &get_rapid, "The shared RapidOCR engine, built on first use; None without it.");
  def_on_top(m, "_pil_to_path", &pil_to_path, py::arg("img"),
             "Write the image to a new private temporary PNG file and return its path; the caller "
             "removes it.");
  def_on_top(m, "_raw_ocr", &raw_ocr, py::arg("img_or_path"),
             "(text, engine): PaddleOCR, Tesseract, RapidOCR; the first that reads text wins.");
  def_on_top(m, "_ocr_with_conf", &ocr_with_conf, py::arg("img"), py::arg("fast_only") = false,
             "(text, confidence 0..1) of a small patch, upscaled first; ('', 0.0) when nothing is read.");
  def_on_top(m, "_ocr_image", &ocr_image, py::arg("img_or_path"),
             "(text, engine) of a whole image: the plain pass plus the lines of one rotation step.");
  def_on_top(m, "_rotation_retry_paddle", &rotation_retry_paddle, py::arg("img_or_path"),
             "Lines PaddleOCR read with low confidence, read again on the image turned to their angle.");
  def_on_top(m, "_rotation_ocr_regions", &rotation_ocr_regions, py::arg("img_or_path"),
             "Lines of the small tilted text regions of an image, each read by a rotation sweep.");
  def_on_top(m, "_rotation_ocr_patch", &rotation_ocr_patch, py::arg("patch_img"),
             "(text, confidence, angle): the best reading of a patch over a sweep of turns.");
  def_on_top(m, "_region_scan", &region_scan, py::arg("img"), py::arg("keep_all") = true,
             "The region pass's threshold and connected regions (for tests and benchmarks).");
  def_on_top(m, "_grey_values", &grey_values, py::arg("img"),
             "The region pass's grey value of every pixel (for tests on small images).");
  def_on_top(m, "_tie_or_clone_weights", &tie_or_clone_weights, py::arg("self"), py::arg("output_emb"),
             py::arg("input_emb"), "Tie an output layer's weight to an input embedding's.");
  def_on_top(m, "_load_florence", &load_florence, "Load the captioning model once; True when it is ready.");
  def_on_top(m, "_unload_florence", &unload_florence, "Release the captioning model and its processor.");
  def_on_top(m, "_caption_image", &caption_image, py::arg("img"),
             "A detailed caption and the model's reading of the text; '' when unavailable.");
  def_on_top(m, "read_image", &read_image, py::arg("path"),
             "Read an image file: OCR text and a marked caption; (text, methods joined by '+').");
}

}  // namespace vesk::readers::bind
