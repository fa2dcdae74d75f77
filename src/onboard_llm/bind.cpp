// vesk_retrieval.onboard_llm: the built-in local model's Python face (src/onboard_llm/onboard_llm.h).
// The model file's functions, the download (urllib for the plain way, huggingface_hub when it
// loads), LocalBackend over llama.cpp's binding `llama_cpp` (loaded when a backend is built, never
// at import), the self-check `_main` and `_command`, the vesk-onboard-llm-check command that runs
// it unless asked for help. Settings are module attributes read at call time; everything runs on
// the caller's thread, and a backend's requests wait for one another with the GIL released.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "command.h"
#include "common.h"
#include "src/onboard_llm/onboard_llm.h"

namespace py = pybind11;
namespace ol = vesk::onboard_llm;
using vesk::bind::checked;
using vesk::bind::self_attr;
using vesk::bind::str;
using vesk::bind::utf8;
using vesk::bind::with_gil;
using vesk::bind::without_gil;

namespace {

constexpr const char* kMissingBinding =
    "llama-cpp-python is required for the built-in model.\n"
    "Install with: pip install llama-cpp-python\n"
    "Or use Ollama/OpenAI instead.";

py::object std_attr(const char* module, const char* name) { return py::module_::import(module).attr(name); }

ol::Path path_of(py::handle p, const char* what = "path") {
  return {vesk::bind::fs_bytes(p, what), utf8(vesk::bind::path_arg(p, what))};
}

// MODEL_DIR as a pathlib.Path, whether a caller set it to a Path or to text.
py::object model_dir() { return std_attr("pathlib", "Path")(vesk::bind::path_arg(self_attr("MODEL_DIR"), "MODEL_DIR")); }
py::object model_path() { return model_dir().attr("joinpath")(self_attr("MODEL_FILE")); }

struct StdoutConsole final : ol::Console {
  void print(std::string_view line) override { std_attr("builtins", "print")(str(line)); }
  void write(std::string_view text) override {
    py::object out = std_attr("sys", "stdout");
    out.attr("write")(str(text));
    out.attr("flush")();
  }
};

// ---- the plain download over urllib ----

struct UrllibResponse final : ol::Response {
  py::object response;
  explicit UrllibResponse(py::object r) : response(std::move(r)) {}
  std::optional<int64_t> content_length() override {
    py::object v = response.attr("headers").attr("get")("Content-Length");
    if (v.is_none()) return std::nullopt;
    // int()'s reading of the text; its ValueError is the download's failure.
    py::object n = std_attr("builtins", "int")(v);
    int overflow = 0;
    const long long total = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
    if (total == -1 && PyErr_Occurred()) throw py::error_already_set();
    // No file has such a length, and the count after the body could never match it.
    if (overflow) throw ol::BadLength("Content-Length out of range: " + utf8(py::repr(v)));
    return total;
  }
  std::string read(size_t max_bytes) override {
    py::object piece = response.attr("read")(max_bytes);
    return std::string(piece.cast<py::bytes>());
  }
  void close() override { response.attr("close")(); }
};

// Redirects are followed as urllib does, but only to addresses the download may use.
py::object redirect_guard_class() {
  static PyObject* cls = nullptr;  // built once, kept for the process (no destructor at exit)
  if (cls) return py::reinterpret_borrow<py::object>(cls);
  py::object base = std_attr("urllib.request", "HTTPRedirectHandler");
  py::dict ns;
  ns["__module__"] = py::str("vesk_retrieval.onboard_llm");
  py::object c = std_attr("builtins", "type")("_RedirectGuard", py::make_tuple(base), ns);
  c.attr("redirect_request") = py::cpp_function(
      [base](py::object self, py::object req, py::object fp, py::object code, py::object msg, py::object headers,
             py::object newurl) -> py::object {
        if (auto why = ol::refused_address(utf8(newurl))) throw ol::RefusedAddress(*why);
        return base.attr("redirect_request")(self, req, fp, code, msg, headers, newurl);
      },
      py::name("redirect_request"), py::is_method(c));
  cls = c.release().ptr();
  return py::reinterpret_borrow<py::object>(cls);
}

struct UrllibHttp final : ol::Http {
  std::unique_ptr<ol::Response> get(const std::string& url, std::string_view user_agent,
                                    double timeout_seconds) override {
    py::dict headers;
    headers["User-Agent"] = str(user_agent);
    py::object request = std_attr("urllib.request", "Request")(str(url), py::arg("headers") = headers);
    py::object opener = std_attr("urllib.request", "build_opener")(redirect_guard_class()());
    // The time-out bounds the connect and each read of the body.
    return std::make_unique<UrllibResponse>(opener.attr("open")(request, py::arg("timeout") = timeout_seconds));
  }
};

bool is_import_error(py::error_already_set& e) { return e.matches(PyExc_ImportError); }

struct HubClient final : ol::Hub {
  py::object download_fn;
  bool answered = false;  // the file came through the client
  void load() override {
    try {
      download_fn = py::module_::import("huggingface_hub").attr("hf_hub_download");
    } catch (py::error_already_set& e) {
      if (is_import_error(e)) throw ol::HubUnavailable();
      throw;
    }
  }
  std::string download(std::string_view repo, std::string_view file, const std::string& local_dir_text) override {
    try {
      py::object got = download_fn(py::arg("repo_id") = str(repo), py::arg("filename") = str(file),
                                   py::arg("local_dir") = str(local_dir_text),
                                   py::arg("local_dir_use_symlinks") = false);
      answered = true;
      return utf8(checked(PyOS_FSPath(got.ptr())));
    } catch (py::error_already_set& e) {
      if (is_import_error(e)) throw ol::HubUnavailable();
      throw;
    }
  }
};

ol::DownloadPlan current_plan() {
  ol::DownloadPlan plan;
  plan.model_dir = path_of(model_dir());
  plan.model_path = path_of(model_path());
  plan.url = utf8(self_attr("DOWNLOAD_URL"));
  plan.timeout_seconds = self_attr("DOWNLOAD_TIMEOUT").cast<double>();
  return plan;
}

py::object ensure_model(py::object callback) {
  ol::DownloadPlan plan = current_plan();
  StdoutConsole console;
  UrllibHttp http;
  HubClient hub;
  ol::Progress progress;
  if (!callback.is_none()) progress = [&](int64_t done, int64_t total) { callback(done, total); };
  std::string got = ol::ensure_model(plan, console, http, hub, progress);
  if (hub.answered) return str(got);  // the client's own answer, as it gave it
  return model_path();
}

// The Python exception a failed download carries as its cause.
py::object cause_of(const std::nested_exception& failed) {
  try {
    failed.rethrow_nested();
  } catch (py::error_already_set& e) {
    return e.value();
  } catch (const ol::RefusedAddress& e) {
    return std_attr("builtins", "ValueError")(str(e.what()));
  } catch (const ol::BadLength& e) {
    return std_attr("builtins", "ValueError")(str(e.what()));
  } catch (const ol::IncompleteBody& e) {
    return std_attr("builtins", "ConnectionError")(str(e.what()));
  } catch (const ol::FileError& e) {
    return std_attr("builtins", "OSError")(e.err, str(e.what()), str(e.path_text));
  } catch (const std::exception& e) {
    return std_attr("builtins", "RuntimeError")(str(e.what()));
  }
  return std_attr("builtins", "RuntimeError")(py::str("unknown failure"));
}

// ---- the backend over llama.cpp's binding ----

py::list message_list(const std::vector<ol::Message>& messages) {
  py::list out;
  for (const ol::Message& m : messages) {
    py::dict d;
    d["role"] = str(m.role);
    d["content"] = str(m.content);
    out.append(d);
  }
  return out;
}

// Runs f with the GIL held; an ordinary Python failure becomes the core's ModelFailure (its text
// is str() of the exception), anything else (KeyboardInterrupt, ...) goes on as it is.
template <class F>
auto model_call(F&& f) {
  return with_gil([&] {
    // The model's decode stops at exit (abort_decode_at_exit); the Python around it still has to
    // unwind, which on a loaded machine can take longer than the exit's usual wait.
    vesk::bind::StopsAtExit stops;
    try {
      return f();
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      throw ol::ModelFailure(utf8(py::str(e.value())));
    } catch (const ol::ModelFailure&) {
      throw;
    } catch (const std::exception& e) {
      // a record of the wrong shape (content that is not text, a count that is not a number)
      throw ol::ModelFailure(e.what());
    }
  });
}

py::object get_or(py::handle record, const char* key, py::object fallback) {
  return record.attr("get")(key, fallback);
}

struct LlamaChunks final : ol::ChunkStream {
  py::object it;
  explicit LlamaChunks(py::object i) : it(std::move(i)) {}
  ~LlamaChunks() override {
    bool closed = vesk::bind::cleanup_with_gil([&] {
      // Closing the generator tells the binding to stop producing tokens.
      if (PyObject_HasAttrString(it.ptr(), "close")) {
        PyObject* r = PyObject_CallMethod(it.ptr(), "close", nullptr);
        if (!r) PyErr_Clear();
        Py_XDECREF(r);
      }
      it = py::object();
    });
    if (!closed) it.release();  // the interpreter is exiting: it frees the generator
  }
  std::optional<std::string> next() override {
    return model_call([&]() -> std::optional<std::string> {
      PyObject* chunk = PyIter_Next(it.ptr());
      if (!chunk) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return std::nullopt;
      }
      py::object c = py::reinterpret_steal<py::object>(chunk);
      py::object choice = c["choices"][py::int_(0)];
      py::object delta = get_or(choice, "delta", py::dict());
      py::object content = get_or(delta, "content", py::str(""));
      if (content.is_none()) return std::string();
      return utf8(content);
    });
  }
};

struct LlamaModel final : ol::ChatModel {
  py::object llm;
  explicit LlamaModel(py::object l) : llm(std::move(l)) {}
  ~LlamaModel() override { vesk::bind::GilRef drop(std::move(llm)); }
  ol::Completion complete(const std::vector<ol::Message>& messages, double temperature,
                          int64_t max_tokens) override {
    return model_call([&] {
      py::object r = llm.attr("create_chat_completion")(py::arg("messages") = message_list(messages),
                                                         py::arg("temperature") = temperature,
                                                         py::arg("max_tokens") = max_tokens);
      py::object choice = r["choices"][py::int_(0)];
      ol::Completion c;
      c.text = utf8(choice["message"]["content"]);
      py::object usage = get_or(r, "usage", py::none());
      if (!usage.is_none()) {
        py::object t = get_or(usage, "total_tokens", py::none());
        if (!t.is_none()) c.total_tokens = t.cast<int64_t>();
      }
      py::object reason = get_or(choice, "finish_reason", py::none());
      if (!reason.is_none()) c.finish_reason = utf8(reason);
      return c;
    });
  }
  std::unique_ptr<ol::ChunkStream> stream(const std::vector<ol::Message>& messages, double temperature,
                                          int64_t max_tokens) override {
    return model_call([&]() -> std::unique_ptr<ol::ChunkStream> {
      py::object gen = llm.attr("create_chat_completion")(py::arg("messages") = message_list(messages),
                                                           py::arg("temperature") = temperature,
                                                           py::arg("max_tokens") = max_tokens,
                                                           py::arg("stream") = true);
      return std::make_unique<LlamaChunks>(py::iter(gen));
    });
  }
};

// llama.cpp asks this between the steps of a decode (on the thread that runs it): a completion on
// any thread but the finalising one stops once the interpreter begins to exit, its decode failing
// as the binding reports any failed decode. Its thread runs Python on top of our frames, so the
// exit waits for it; a decode runs for seconds on a large model or a loaded machine, longer than
// that wait. Plain C++: called without the GIL.
bool abort_decode_at_exit(void*) { return vesk::bind::exiting_elsewhere(); }

// Hands abort_decode_at_exit to the model's context (a binding without the function, or a model
// object without a context, is left as it is).
void stop_decoding_at_exit(py::handle llama_module, py::handle llm) {
  if (!py::hasattr(llama_module, "llama_set_abort_callback") || !py::hasattr(llama_module, "ggml_abort_callback") ||
      !py::hasattr(llm, "ctx"))
    return;
  // A ctypes function pointer made from our function's address: no Python callable behind it.
  py::object callback =
      llama_module.attr("ggml_abort_callback")(reinterpret_cast<uintptr_t>(&abort_decode_at_exit));
  llama_module.attr("llama_set_abort_callback")(llm.attr("ctx"), callback, py::none());
}

struct LlamaHost final : ol::BackendHost {
  py::object llama_module;
  py::object llm;  // the model object of the last load
  void load_binding() override {
    try {
      llama_module = py::module_::import("llama_cpp");
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ImportError)) throw;
      py::object err = std_attr("builtins", "ImportError")(py::str(kMissingBinding));
      err.attr("__cause__") = e.value();
      PyErr_SetObject(PyExc_ImportError, err.ptr());
      throw py::error_already_set();
    }
  }
  ol::Path ensure_model() override { return path_of(self_attr("ensure_model")()); }
  bool exists(const std::string& path_text) override {
    return std_attr("os.path", "exists")(str(path_text)).cast<bool>();
  }
  std::unique_ptr<ol::ChatModel> load(const std::string& path_text, int64_t n_ctx, int n_threads) override {
    llm = llama_module.attr("Llama")(py::arg("model_path") = str(path_text), py::arg("n_ctx") = n_ctx,
                                     py::arg("n_threads") = n_threads, py::arg("n_gpu_layers") = 0,
                                     py::arg("verbose") = false);
    stop_decoding_at_exit(llama_module, llm);
    return std::make_unique<LlamaModel>(llm);
  }
  void print(std::string_view line) override { StdoutConsole().print(line); }
};

// The Python LocalBackend: the core backend and the model object it answers with.
struct PyBackend {
  std::unique_ptr<ol::LocalBackend> core;
  py::object llm;
};

std::optional<std::string> opt_text(py::handle v, const char* what) {
  if (v.is_none()) return std::nullopt;
  return utf8(vesk::bind::text_arg(v, what));
}

ol::Request request_of(py::handle prompt, py::handle system, py::handle context, double temperature,
                       int64_t max_tokens) {
  return {utf8(vesk::bind::text_arg(prompt, "prompt")), opt_text(system, "system"), opt_text(context, "context"),
          temperature, max_tokens};
}

py::object generation_result(const ol::GenerationResult& r) {
  return self_attr("GenerationResult")(str(r.text), str(ol::kResultModel), str(ol::kBackendName), r.tokens_used,
                                       r.latency_ms, str(r.finish_reason));
}

py::object backend_stats(const ol::BackendStats& s) {
  return self_attr("BackendStats")(str(ol::kBackendName), str(ol::kStatsModel), s.total_tokens, s.total_requests);
}

// The lazy sequence of one streamed request; holds its backend alive (members go in reverse
// order: the session, which gives the backend's lock back, before the backend). Any thread may
// read it, one at a time; close() waits for the read in progress.
struct PyStream {
  py::object owner;
  std::unique_ptr<ol::StreamSession> session;
  std::unique_ptr<vesk::core::ReadTurn> turn = std::make_unique<vesk::core::ReadTurn>();
};

py::object make_record(py::module_& m, const char* name, std::initializer_list<std::pair<const char*, const char*>> fields) {
  py::list spec;
  py::object builtins = py::module_::import("builtins");
  for (const auto& [field, type] : fields) spec.append(py::make_tuple(field, builtins.attr(type)));
  py::object cls = std_attr("dataclasses", "make_dataclass")(name, spec);
  cls.attr("__module__") = m.attr("__name__");
  return cls;
}

struct SelfCheck final : ol::SelfCheckHost {
  py::object backend_obj;
  bool as_command = false;  // a model that cannot be fetched ends the command in one line
  void print(std::string_view line) override { StdoutConsole().print(line); }
  void write(std::string_view text) override { StdoutConsole().write(text); }
  ol::LocalBackend& backend() override {
    py::object path;
    try {
      path = self_attr("ensure_model")();
    } catch (py::error_already_set& e) {
      if (!as_command || !e.matches(PyExc_Exception)) throw;
      // The download's own failure is the reason (its error only adds where to fetch it by hand).
      py::object cause = e.value().attr("__cause__");
      throw vesk::core::CommandFailed(ol::unreachable_model(utf8(self_attr("DOWNLOAD_URL")),
                                                            utf8(py::str(model_dir())),
                                                            utf8(py::str(cause.is_none() ? e.value() : cause))));
    }
    backend_obj = self_attr("LocalBackend")(std_attr("builtins", "str")(path));
    return *backend_obj.cast<PyBackend&>().core;
  }
  std::string stats_text(const ol::BackendStats& s) override { return utf8(py::str(backend_stats(s))); }
};

int command_main() {
  return vesk::bind::run_command(ol::command_usage(utf8(self_attr("DOWNLOAD_URL")), utf8(py::str(model_dir()))), [] {
    SelfCheck host;
    host.as_command = true;
    ol::self_check(host);
  });
}

}  // namespace

PYBIND11_MODULE(onboard_llm, m) {
  m.doc() = "The built-in local model: its file, its one-time download and the backend that runs it.";
  vesk::bind::set_self(m);
  vesk::bind::translate_errors([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const ol::DownloadFailed& e) {
      py::object cause = cause_of(e);
      py::object err = std_attr("builtins", "RuntimeError")(
          str(ol::failure_message(utf8(py::str(cause)), e.url, e.model_path)));
      err.attr("__cause__") = cause;
      PyErr_SetObject(PyExc_RuntimeError, err.ptr());
    } catch (const ol::ModelNotFound& e) {
      PyErr_SetString(PyExc_FileNotFoundError, e.what());
    } catch (const ol::RefusedAddress& e) {
      PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const ol::FileError& e) {
      py::object err = std_attr("builtins", "OSError")(e.err, str(e.what()), str(e.path_text));
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(err.ptr())), err.ptr());
    }
  });

  m.attr("MODEL_REPO") = str(ol::kModelRepo);
  m.attr("MODEL_FILE") = str(ol::kModelFile);
  m.attr("MODEL_SIZE_GB") = ol::kModelSizeGb;
  m.attr("MODEL_DIR") = std_attr("pathlib", "Path").attr("home")().attr("__truediv__")(".vesk").attr("__truediv__")("models");
  // The hub's address may be set in the environment (a mirror) before the module loads; the
  // download's address is formed from it once, here, and read when a download starts.
  m.attr("MODEL_HUB_BASE") = std_attr("os", "environ").attr("get")("VESK_MODEL_HUB_BASE", str(ol::kHubBase));
  m.attr("DOWNLOAD_URL") = str(ol::download_url(utf8(m.attr("MODEL_HUB_BASE"))));
  m.attr("DOWNLOAD_TIMEOUT") = ol::kTimeoutSeconds;

  m.attr("GenerationResult") = make_record(m, "GenerationResult", {{"text", "str"}, {"model", "str"},
                                                                   {"backend", "str"}, {"tokens_used", "int"},
                                                                   {"latency_ms", "float"}, {"finish_reason", "str"}});
  m.attr("BackendStats") = make_record(m, "BackendStats", {{"backend", "str"}, {"model", "str"},
                                                           {"total_tokens", "int"}, {"total_requests", "int"}});

  m.def("get_model_path", &model_path, "The model file's path, whether or not it exists.");
  m.def(
      "model_exists", [] { return ol::model_file_present(vesk::bind::fs_bytes(model_path())); },
      "True when the model file is there and larger than 100,000,000 bytes.");
  m.def("ensure_model", &ensure_model, py::arg("callback") = py::none(),
        "The model file's path, downloading it first when it is missing.");
  m.def(
      "delete_model",
      [] {
        StdoutConsole console;
        ol::delete_model(path_of(model_path()), console);
      },
      "Delete the model file if there is one.");
  m.def("_progress_line", &ol::progress_line, py::arg("done"), py::arg("total"),
        "The progress line after done of total (> 0) bytes.");

  py::class_<PyStream>(m, "_Stream")
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__",
           [](PyStream& s) {
             std::optional<std::string> piece = vesk::bind::read_in_turn(*s.turn, [&] { return s.session->next(); });
             if (!piece) throw py::stop_iteration();
             return str(*piece);
           })
      .def("close", [](PyStream& s) {
        vesk::bind::close_turn(*s.turn);
        s.session->close();
      });

  py::class_<PyBackend>(m, "LocalBackend")
      .def(py::init([](py::object model_path, int64_t n_ctx, py::object n_threads) {
             // The model loads through ctypes, which lets the GIL go with our objects on these
             // frames: the exit waits for the load.
             vesk::bind::PythonOnTop on_top;
             LlamaHost host;
             std::optional<ol::Path> path;
             if (!model_path.is_none()) path = path_of(model_path, "model_path");
             std::optional<int64_t> threads;
             if (!n_threads.is_none()) threads = n_threads.cast<int64_t>();
             auto core = ol::LocalBackend::open(host, path, n_ctx, threads);
             return PyBackend{std::move(core), host.llm};
           }),
           py::arg("model_path") = py::none(), py::arg("n_ctx") = ol::kDefaultContext,
           py::arg("n_threads") = py::none())
      .def_static("_default_threads", &ol::default_threads)
      .def(
          "generate",
          [](PyBackend& b, py::handle prompt, py::handle system, py::handle context, double temperature,
             int64_t max_tokens) {
            ol::Request req = request_of(prompt, system, context, temperature, max_tokens);
            ol::GenerationResult r;
            without_gil([&] { r = b.core->generate(req); });
            return generation_result(r);
          },
          py::arg("prompt"), py::arg("system") = py::none(), py::arg("context") = py::none(),
          py::arg("temperature") = ol::kDefaultTemperature, py::arg("max_tokens") = ol::kDefaultMaxTokens)
      .def(
          "stream",
          [](py::object self, py::handle prompt, py::handle system, py::handle context, double temperature,
             int64_t max_tokens) {
            PyBackend& b = self.cast<PyBackend&>();
            auto session = b.core->stream(request_of(prompt, system, context, temperature, max_tokens));
            return PyStream{self, std::move(session), std::make_unique<vesk::core::ReadTurn>()};
          },
          py::arg("prompt"), py::arg("system") = py::none(), py::arg("context") = py::none(),
          py::arg("temperature") = ol::kDefaultTemperature, py::arg("max_tokens") = ol::kDefaultMaxTokens)
      .def("get_stats", [](PyBackend& b) { return backend_stats(b.core->stats()); })
      .def_property_readonly("llm", [](PyBackend& b) { return b.llm; })
      .def_property(
          "total_tokens", [](PyBackend& b) { return b.core->stats().total_tokens; },
          [](PyBackend& b, int64_t v) { b.core->set_total_tokens(v); })
      .def_property(
          "total_requests", [](PyBackend& b) { return b.core->stats().total_requests; },
          [](PyBackend& b, int64_t v) { b.core->set_total_requests(v); });

  m.def(
      "_main",
      [] {
        SelfCheck host;
        ol::self_check(host);
      },
      "Self-check: sample requests through a backend on the built-in model.");
  m.def(
      "_command", &command_main,
      "The vesk-onboard-llm-check command: -h/--help prints its usage (where the model comes from and "
      "goes), else _main runs, a model it cannot fetch ending it in one line; the exit status.");
}
