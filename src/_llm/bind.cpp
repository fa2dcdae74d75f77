// vesk_retrieval._llm: the language-model provider layer the answer composer configures through
// get_llm. Implements the core's Transport over one httpx.Client per backend and its LocalModel
// over onboard_llm.LocalBackend (imported when the "local" provider is first asked for). Requests
// run without the GIL; each call into Python takes it for that call only.
#include <pybind11/pybind11.h>

#include "bind/common.h"
#include "bind/gil.h"
#include "src/_llm/llm.h"

namespace py = pybind11;
namespace llm = vesk::llm;
using namespace pybind11::literals;
using vesk::bind::GilRef;
using vesk::bind::str;
using vesk::bind::utf8;
using vesk::bind::with_gil;

namespace {

std::string bytes_of(py::handle b) {
  char* data = nullptr;
  Py_ssize_t n = 0;
  if (PyBytes_AsStringAndSize(b.ptr(), &data, &n) < 0) throw py::error_already_set();
  return std::string(data, static_cast<size_t>(n));
}

// httpx's failures to get a response become the core's TransportError (type and message only).
[[noreturn]] void transport_failed(py::error_already_set& e) {
  if (e.matches(py::module_::import("httpx").attr("TransportError")))
    throw llm::TransportError(std::string(py::str(e.type().attr("__name__"))) + ": " + std::string(py::str(e.value())));
  throw;
}

py::dict headers_of(const llm::Request& r) {
  py::dict h;
  for (const auto& [k, v] : r.headers) h[py::str(k)] = str(v);
  return h;
}

class HttpxLines : public llm::LineReader {
 public:
  explicit HttpxLines(py::object resp)
      : status_(resp.attr("status_code").cast<int>()), resp_(resp), lines_(resp.attr("iter_lines")()) {}
  ~HttpxLines() override {
    // At exit the interpreter closes what is left.
    vesk::bind::cleanup_with_gil([&] {
      try {
        resp_.get().attr("close")();
      } catch (py::error_already_set&) {
        // closing a broken connection has nothing left to report
      }
    });
  }
  int status() const override { return status_; }
  bool next_line(std::string& line) override {
    return with_gil([&] {
      try {
        std::optional<py::object> item = vesk::bind::next_item(lines_.get());
        if (item) line = utf8(*item);
        return item.has_value();
      } catch (py::error_already_set& e) {
        transport_failed(e);
      }
    });
  }
  std::string rest() override {
    return with_gil([&] {
      try {
        return bytes_of(resp_.get().attr("read")());
      } catch (py::error_already_set& e) {
        transport_failed(e);
      }
    });
  }

 private:
  int status_;
  GilRef resp_, lines_;
};

class HttpxTransport : public llm::Transport {
 public:
  explicit HttpxTransport(py::object client) : client_(std::move(client)) {}
  llm::Response post(const llm::Request& r) override {
    return with_gil([&]() -> llm::Response {
      try {
        py::object resp = client_.get().attr("post")(str(r.url), "content"_a = py::bytes(r.body),
                                                     "headers"_a = headers_of(r), "timeout"_a = r.timeout);
        return {resp.attr("status_code").cast<int>(), bytes_of(resp.attr("content"))};
      } catch (py::error_already_set& e) {
        transport_failed(e);
      }
    });
  }
  std::unique_ptr<llm::LineReader> post_streamed(const llm::Request& r) override {
    return with_gil([&] {
      try {
        py::object req = client_.get().attr("build_request")("POST", str(r.url), "content"_a = py::bytes(r.body),
                                                              "headers"_a = headers_of(r), "timeout"_a = r.timeout);
        return std::make_unique<HttpxLines>(client_.get().attr("send")(req, "stream"_a = true));
      } catch (py::error_already_set& e) {
        transport_failed(e);
      }
    });
  }
  void close() {
    with_gil([&] { client_.get().attr("close")(); });
  }

 private:
  GilRef client_;
};

// ---- the built-in local model ----------------------------------------------------------------

class PyLocalPieces : public llm::LocalPieces {
 public:
  explicit PyLocalPieces(py::object it) : it_(std::move(it)) {}
  bool next(std::string& piece) override {
    return with_gil([&] {
      std::optional<py::object> item = vesk::bind::next_item(it_.get());
      if (item) piece = utf8(*item);
      return item.has_value();
    });
  }

 private:
  GilRef it_;
};

class PyLocalModel : public llm::LocalModel {
 public:
  PyLocalModel(py::object backend, py::object temperature, py::object max_tokens)
      : backend_(std::move(backend)), temperature_(std::move(temperature)), max_tokens_(std::move(max_tokens)) {}
  llm::LocalReply generate(const std::string& prompt, const std::string& system) override {
    return with_gil([&] {
      py::object r = backend_.get().attr("generate")(str(prompt), **kwargs(system));
      llm::LocalReply out{utf8(r.attr("text")), std::nullopt};
      py::object reason = py::getattr(r, "finish_reason", py::none());
      if (PyUnicode_Check(reason.ptr())) out.finish_reason = utf8(reason);
      return out;
    });
  }
  std::unique_ptr<llm::LocalPieces> stream(const std::string& prompt, const std::string& system) override {
    return with_gil([&] {
      py::object pieces = backend_.get().attr("stream")(str(prompt), **kwargs(system));
      return std::make_unique<PyLocalPieces>(vesk::bind::checked(PyObject_GetIter(pieces.ptr())));
    });
  }

 private:
  py::dict kwargs(const std::string& system) {
    py::dict kw("system"_a = str(system));
    if (!temperature_.get().is_none()) kw["temperature"] = temperature_.get();
    if (!max_tokens_.get().is_none()) kw["max_tokens"] = max_tokens_.get();
    return kw;
  }
  GilRef backend_, temperature_, max_tokens_;
};

// ---- the Python face -----------------------------------------------------------------------------

struct Backend {
  std::string provider, model, base_url;
  std::shared_ptr<llm::Client> remote;
  std::shared_ptr<HttpxTransport> transport;
  std::shared_ptr<llm::LocalClient> local;
};

// A streamed reply; dropping it abandons the reply (the connection is closed, the model freed).
// Any thread may read it, one at a time; close() waits for the read in progress.
struct Pieces {
  std::unique_ptr<llm::PieceStream> remote;
  std::unique_ptr<llm::LocalStream> local;
  std::unique_ptr<vesk::core::ReadTurn> turn = std::make_unique<vesk::core::ReadTurn>();
};

py::object response(const Backend& b, const std::string& text) {
  return vesk::bind::self_attr("LLMResponse")(str(text), b.model, b.provider);
}

py::object generate(const Backend& b, py::handle prompt, py::handle system) {
  std::string p = utf8(vesk::bind::text_arg(prompt, "prompt"));
  std::string s = system.is_none() ? std::string() : utf8(vesk::bind::text_arg(system, "system"));
  std::string text = vesk::bind::without_gil([&] { return b.remote ? b.remote->generate(p, s) : b.local->generate(p, s); });
  return response(b, text);
}

Pieces stream(const Backend& b, py::handle prompt, py::handle system) {
  std::string p = utf8(vesk::bind::text_arg(prompt, "prompt"));
  std::string s = system.is_none() ? std::string() : utf8(vesk::bind::text_arg(system, "system"));
  Pieces out;
  vesk::bind::without_gil([&] {
    if (b.remote)
      out.remote = b.remote->stream(p, s);
    else
      out.local = b.local->stream(p, s);
  });
  return out;
}

// The settings get_llm takes, each none or a value of its kind. Another kind is refused by the
// setting's name (ConfigError, a ValueError), as make_config refuses a value out of range, so a
// stored configuration that no answer can use says which setting is wrong.
std::optional<std::string> opt_text(py::handle obj, const char* what) {
  if (obj.is_none()) return std::nullopt;
  if (!PyUnicode_Check(obj.ptr())) throw llm::ConfigError(std::string(what) + " must be text");
  return utf8(obj);
}

// A real number (float, int, or what converts as they do); not a truth value, not text.
std::optional<double> opt_temperature(py::handle obj) {
  if (obj.is_none()) return std::nullopt;
  if (PyBool_Check(obj.ptr()) || PyUnicode_Check(obj.ptr())) throw llm::ConfigError(llm::kTemperatureRule);
  const double v = PyFloat_AsDouble(obj.ptr());
  if (v == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();  // no real number, or an integer past a double's range
    throw llm::ConfigError(llm::kTemperatureRule);
  }
  return v;
}

// A whole number (int, or what indexes as one); not a truth value, not a float.
std::optional<long long> opt_max_tokens(py::handle obj) {
  if (obj.is_none()) return std::nullopt;
  if (PyBool_Check(obj.ptr()) || !PyIndex_Check(obj.ptr())) throw llm::ConfigError(llm::kMaxTokensRule);
  py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(obj.ptr()));
  int overflow = 0;
  const long long v = index ? PyLong_AsLongLongAndOverflow(index.ptr(), &overflow) : -1;
  if (!index || overflow || (v == -1 && PyErr_Occurred())) {
    PyErr_Clear();
    throw llm::ConfigError(llm::kMaxTokensRule);
  }
  return v;
}

// The configuration get_llm builds a backend of, every setting checked; the key read from the
// provider's environment variable when none is given.
llm::Config config_of(py::handle backend, py::handle model, py::handle api_key, py::handle base_url,
                      py::handle temperature, py::handle max_tokens, double timeout) {
  if (!PyUnicode_Check(backend.ptr())) throw llm::ConfigError("provider must be text");
  const std::string provider = utf8(backend);
  const llm::Kind kind = llm::kind_of(provider);
  std::optional<std::string> key = opt_text(api_key, "api_key");
  if (!key && *llm::key_variable(kind)) {
    py::object env = py::module_::import("os").attr("environ").attr("get")(llm::key_variable(kind));
    if (!env.is_none()) key = utf8(env);
  }
  std::optional<std::string> named = opt_text(model, "model"), url = opt_text(base_url, "base_url");
  std::optional<double> temp = opt_temperature(temperature);
  std::optional<long long> max = opt_max_tokens(max_tokens);
  return llm::make_config(provider, std::move(named), std::move(key), std::move(url), temp, max, timeout);
}

// check_config: whether get_llm would take a stored configuration (a map of its settings).
void check_config(py::handle config) {
  if (!PyDict_Check(config.ptr())) throw llm::ConfigError("a language-model configuration is a map of its settings");
  auto get = [&](const char* name) { return config.attr("get")(name); };
  config_of(get("provider"), get("model"), get("api_key"), get("base_url"), get("temperature"), get("max_tokens"),
            120);
}

py::object import_local_backend() {
  try {
    return py::module_::import("vesk_retrieval.onboard_llm").attr("LocalBackend");
  } catch (py::error_already_set& e) {
    bool missing_module = e.matches(PyExc_ModuleNotFoundError) &&
                          py::str(py::getattr(e.value(), "name", py::none())).cast<std::string>() ==
                              "vesk_retrieval.onboard_llm";
    if (!missing_module && !e.matches(PyExc_AttributeError)) throw;
    py::object err = py::module_::import("builtins").attr("ImportError")(
        "the \"local\" provider needs vesk_retrieval.onboard_llm.LocalBackend (the built-in model), which is "
        "not installed; configure \"ollama\", \"openai\", \"anthropic\" or \"groq\" instead");
    PyErr_SetObject(PyExc_ImportError, err.ptr());
    throw py::error_already_set();
  }
}

Backend get_llm(py::handle backend, py::handle model, py::handle api_key, py::handle base_url, py::handle temperature,
                py::handle max_tokens, py::handle timeout, py::handle model_path, py::kwargs) {
  llm::Config cfg = config_of(backend, model, api_key, base_url, temperature, max_tokens, timeout.cast<double>());
  Backend b{cfg.provider, cfg.model, cfg.base_url, nullptr, nullptr, nullptr};
  if (cfg.kind == llm::Kind::kLocal) {
    py::object cls = import_local_backend();
    py::object obj = model_path.is_none() ? cls("n_ctx"_a = llm::kLocalContextTokens)
                                          : cls("model_path"_a = model_path, "n_ctx"_a = llm::kLocalContextTokens);
    b.local = std::make_shared<llm::LocalClient>(
        std::make_shared<PyLocalModel>(obj, py::reinterpret_borrow<py::object>(temperature),
                                       py::reinterpret_borrow<py::object>(max_tokens)));
    return b;
  }
  // One pooled client per backend, shared by its threads; redirects are not followed, and a key
  // over plain http ignores the environment's proxies, so it never goes where the configuration
  // did not send it.
  py::object client = py::module_::import("httpx").attr("Client")(
      "timeout"_a = cfg.timeout, "follow_redirects"_a = false, "trust_env"_a = !llm::direct_only(cfg));
  b.transport = std::make_shared<HttpxTransport>(client);
  b.remote = std::make_shared<llm::Client>(std::move(cfg), b.transport);
  return b;
}

}  // namespace

PYBIND11_MODULE(_llm, m) {
  vesk::bind::set_self(m);
  m.doc() = "Language-model providers (local, ollama, openai, anthropic, groq) behind one interface.";

  py::object builtins = py::module_::import("builtins");
  py::dict ns;
  ns["__module__"] = m.attr("__name__");
  ns["__doc__"] = "A provider request failed; `provider` and `status` (0 when no response came) say which.";
  ns["provider"] = py::none();
  ns["status"] = 0;
  py::object error_cls = builtins.attr("type")("LLMError", py::make_tuple(builtins.attr("RuntimeError")), ns);
  m.attr("LLMError") = error_cls;

  py::object response_cls = py::module_::import("dataclasses").attr("make_dataclass")(
      "LLMResponse", py::make_tuple("text", "model", "provider"), "frozen"_a = true);
  response_cls.attr("__module__") = m.attr("__name__");
  m.attr("LLMResponse") = response_cls;

  vesk::bind::translate_errors([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const llm::ProviderError& e) {
      py::object cls = vesk::bind::self_attr("LLMError");
      py::object err = cls(e.what());
      err.attr("provider") = e.provider();
      err.attr("status") = e.status();
      PyErr_SetObject(cls.ptr(), err.ptr());
    } catch (const llm::ConfigError& e) {
      PyErr_SetString(PyExc_ValueError, e.what());
    }
  });

  py::class_<Pieces>(m, "_Pieces")
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", [](Pieces& s) -> py::object {
        std::string piece;
        bool more = vesk::bind::read_in_turn(*s.turn, [&] {
          return s.remote ? s.remote->next(piece) : s.local && s.local->next(piece);
        });
        if (!more) throw py::stop_iteration();
        return str(piece);
      })
      .def("close", [](Pieces& s) {
        vesk::bind::close_turn(*s.turn);
        s.remote.reset();
        s.local.reset();
      });

  py::class_<Backend, std::shared_ptr<Backend>>(m, "LLMBackend",
                                                "A configured provider: generate(prompt, system=None) -> "
                                                "LLMResponse; stream(prompt, system=None) -> pieces of text.")
      .def_readonly("provider", &Backend::provider)
      .def_readonly("model", &Backend::model)
      .def_readonly("base_url", &Backend::base_url)
      .def("generate", &generate, py::arg("prompt"), py::arg("system") = py::none())
      .def("stream", &stream, py::arg("prompt"), py::arg("system") = py::none())
      .def("close",
           [](Backend& b) {
             if (b.transport) b.transport->close();
           })
      .def("__repr__", [](const Backend& b) {
        // The key is not part of the object's face: never in a repr, a print or an error.
        return "<LLMBackend provider=" + std::string(py::repr(str(b.provider))) +
               " model=" + std::string(py::repr(str(b.model))) + " base_url=" + std::string(py::repr(str(b.base_url))) +
               ">";
      });

  m.def("get_llm", &get_llm, py::arg("backend"), py::arg("model") = py::none(), py::arg("api_key") = py::none(),
        py::arg("base_url") = py::none(), py::arg("temperature") = py::none(), py::arg("max_tokens") = py::none(),
        py::arg("timeout") = 120.0, py::arg("model_path") = py::none(),
        "The backend of a provider (\"local\", \"ollama\", \"openai\", \"anthropic\", \"groq\"). Further keywords "
        "of a stored configuration are accepted and ignored.");
  m.def("check_config", &check_config, py::arg("config"),
        "Whether get_llm would take this language-model configuration (a map with provider, model, api_key, "
        "base_url, temperature and max_tokens; other keys are ignored): ValueError naming the setting that "
        "no backend can be made with, such as a temperature outside 0 to 2 or a max_tokens that is no whole "
        "number from 1 to 1000000; None when it would.");
}
