// CorpusKeeper's agent memories (memory.h): arguments to the core's records and back to the
// MemoryHit, MemoryRecord and MemorySummary dicts; the tags' JSON is Python's own.
#include "bind_parts.h"
#include "src/corpus_keeper/memory.h"

namespace vesk::corpus_keeper::binding {

namespace {

// ---- agent memories ----

// A stored tags text read back for a record: whatever its JSON holds, or [] when it is not JSON.
py::object tags_of(const ck::Value& stored) {
  py::object json = stdlib("json");
  try {
    // Any JSON value is returned as is, even one that is not a list (e.g. "5" gives 5). A null
    // stored value makes json.loads raise TypeError.
    return json.attr("loads")(to_py(stored));
  } catch (py::error_already_set& e) {
    // Both non-JSON text and a null stored value fall back to an empty list. Any other error
    // propagates.
    if (!e.matches(json.attr("JSONDecodeError")) && !e.matches(PyExc_TypeError)) throw;
  }
  return py::list();
}

// Tags given by a caller: none or an empty list count as no tags.
std::optional<ck::Tags> tags_arg(py::handle tags) {
  if (tags.is_none() || !truth(tags)) return std::nullopt;
  return utf8_list(tags);
}

// The memory flows' view of one CorpusKeeper instance.
class PyMemoryHost final : public ck::MemoryHost {
 public:
  // Borrows self without taking a reference. The host lives only on with_memories' stack while the
  // caller holds self.
  explicit PyMemoryHost(py::handle self) : self_(self) {}

  void lock_db() override { acquire_db_lock(self_); }
  void unlock_db() noexcept override { release_db_lock(self_); }
  std::string encoded_tokens(const std::string& text) override {
    return with_gil([&] {
      // Goes through self's own _query_token_set and _encode_tokens, so a subclass's overrides
      // apply.
      return utf8(self_.attr("_encode_tokens")(self_.attr("_query_token_set")(str(text))));
    });
  }
  std::optional<ck::Tags> parse_tags(const ck::Value& json_text) override {
    return with_gil([&]() -> std::optional<ck::Tags> {
      py::object v = tags_of(json_text);
      ck::Tags out;
      if (!PyList_Check(v.ptr())) return out;  // JSON that is no list holds no tag to share
      for (py::handle t : v) {
        if (!PyUnicode_Check(t.ptr())) return std::nullopt;
        out.push_back(utf8(t));
      }
      // "[]" and text that is no JSON list both share no tag with anything.
      return out;
    });
  }
  std::optional<std::string> find_superseded(const std::string& id, const ck::Tags& tags,
                                             const std::string& tokens) override {
    return with_gil([&]() -> std::optional<std::string> {
      py::list t;
      for (const std::string& tag : tags) t.append(str(tag));
      // Calls through self's method so that overrides apply. The default one, defined in
      // define_memories, runs the core's find_superseded inside a new with_memories.
      py::object r = self_.attr("_find_superseded_memory")(str(id), t, str(tokens));
      if (r.is_none()) return std::nullopt;
      return utf8(r);
    });
  }
  bool is_memory_chunk(const std::string& id) override {
    return with_gil([&] { return truth(self_.attr("_is_memory_chunk")(str(id))); });
  }
  void add_to_index(const std::string& id, const std::string& text,
                    const std::string& title) override {
    // _rt is looked up again on every call through rt().
    with_gil([&] { rt().attr("add_to_index")(str(id), str(text), "title"_a = str(title)); });
  }
  std::vector<Hit> retrieve(const std::string& query, int64_t top_k) override {
    return with_gil([&] {
      std::vector<Hit> out;
      // Takes the first top_k hits from the module's retriever. Each hit is read by subscripting
      // its "doc_id" and "score".
      for (py::handle h : rt().attr("retrieve")(str(query), "top_k"_a = top_k)) {
        py::object id = item(h, "doc_id");
        if (!PyUnicode_Check(id.ptr())) continue;  // no memory has an id that is not text
        // The score must convert to a float; otherwise pybind11 raises a cast error.
        out.push_back({utf8(id), py::cast<double>(item(h, "score"))});
      }
      return out;
    });
  }
  void recount_chunks() override {
    // Refreshes the cached count from the database after the core changes chunks.
    with_gil([&] { py::setattr(self_, "_chunk_count", self_.attr("_count_chunks_db")()); });
  }

 private:
  py::handle self_;
};

// Runs fn(memories) without the GIL.
template <class F>
auto with_memories(py::object self, F&& fn) {
  // The host and Memories are built with the GIL held, once per call. fn then runs without the
  // GIL, and the host takes the GIL back for each callback.
  PyMemoryHost host(self);
  ck::Memories memories(core(self), host);
  return without_gil([&] { return fn(memories); });
}

py::str store_memory(py::object self, py::object text, py::object tags, py::object session_id,
                     py::object source, py::object expires_at) {
  ck::MemoryInput in;
  in.text = utf8(vesk::bind::text_arg(text, "text"));
  in.tags = tags_arg(tags);
  // A failure here (a tag JSON cannot hold) comes before anything is written.
  in.tags_json = in.tags ? utf8(stdlib("json").attr("dumps")(tags)) : "[]";
  in.session_id = to_value(session_id);
  in.source = to_value(source);
  in.expires_at = to_value(expires_at);
  std::string id = with_memories(self, [&](ck::Memories& m) { return m.store(in); });
  {
    ck::MemoryInput drop = std::move(in);  // host values released with the GIL held
  }
  return str(id);
}

py::list recall_memories(py::object self, py::object query, py::object limit, py::object tags,
                         py::object session_id, py::object include_superseded) {
  ck::RecallOptions options;
  std::string q = utf8(vesk::bind::text_arg(query, "query"));
  // count_arg converts the limit argument. With no tags the filter is empty, and an empty or None
  // session_id sets no session.
  options.limit = vesk::bind::count_arg(limit);
  options.tags = tags_arg(tags).value_or(ck::Tags{});
  if (!session_id.is_none() && truth(session_id)) options.session_id = utf8(session_id);
  options.include_superseded = truth(include_superseded);
  std::vector<ck::RecalledMemory> found =
      with_memories(self, [&](ck::Memories& m) { return m.recall(q, options); });
  py::list out;
  py::object round = stdlib("builtins").attr("round");
  for (const ck::RecalledMemory& f : found) {
    const ck::Row& r = f.row;
    out.append(py::dict("memory_id"_a = str(f.memory_id), "text"_a = to_py(r[0]),
                        "tags"_a = tags_of(r[1]), "session_id"_a = to_py(r[2]),
                        "source"_a = to_py(r[3]), "created_at"_a = to_py(r[4]),
                        "updated_at"_a = to_py(r[5]), "expires_at"_a = to_py(r[6]),
                        "supersedes"_a = to_py(r[7]), "superseded_by"_a = to_py(r[8]),
                        "recall_count"_a = to_py(r[9]) + py::int_(1),
                        "score"_a = round(f.score, 4)));
  }
  return out;
}

py::object get_memory(py::object self, py::object memory_id) {
  ck::Value id = to_value(memory_id);
  std::optional<ck::Row> row =
      with_memories(self, [&](ck::Memories& m) { return m.get(id); });
  if (!row) return py::none();
  const ck::Row& r = *row;
  // memory_id is echoed back as the caller gave it. Rows from get carry an eleventh column,
  // last_recalled.
  return py::dict("memory_id"_a = memory_id, "text"_a = to_py(r[0]), "tags"_a = tags_of(r[1]),
                  "session_id"_a = to_py(r[2]), "source"_a = to_py(r[3]),
                  "created_at"_a = to_py(r[4]), "updated_at"_a = to_py(r[5]),
                  "expires_at"_a = to_py(r[6]), "supersedes"_a = to_py(r[7]),
                  "superseded_by"_a = to_py(r[8]), "recall_count"_a = to_py(r[9]),
                  "last_recalled"_a = to_py(r[10]));
}

py::list list_memories(py::object self, py::object session_id, py::object tags,
                       py::object limit) {
  // A None or empty session_id is passed on as a null value.
  ck::Value session = session_id.is_none() || !truth(session_id) ? ck::Value() : to_value(session_id);
  ck::Tags wanted = tags_arg(tags).value_or(ck::Tags{});
  int64_t n = vesk::bind::count_arg(limit);
  std::vector<ck::Row> rows =
      with_memories(self, [&](ck::Memories& m) { return m.list(session, wanted, n); });
  py::list out;
  for (const ck::Row& r : rows)
    out.append(py::dict("memory_id"_a = to_py(r[0]), "text"_a = to_py(r[1]),
                        "tags"_a = tags_of(r[2]), "session_id"_a = to_py(r[3]),
                        "source"_a = to_py(r[4]), "created_at"_a = to_py(r[5]),
                        "superseded_by"_a = to_py(r[6]), "recall_count"_a = to_py(r[7])));
  return out;
}

}  // namespace

void define_memories(Class& cls) {
  cls.def("store_memory", &store_memory, py::arg("text"), py::arg("tags") = py::none(),
           py::arg("session_id") = py::none(), py::arg("source") = "agent",
           py::arg("expires_at") = py::none(),
           "Store an agent memory (superseding a similar tagged one); returns its id.")
      .def("recall_memories", &recall_memories, py::arg("query"), py::arg("limit") = 10,
           py::arg("tags") = py::none(), py::arg("session_id") = py::none(),
           py::arg("include_superseded") = false,
           "Memories the lexical engine finds for the query, best first; each recall is counted.")
      .def("get_memory", &get_memory, py::arg("memory_id"), "One memory by id, or None.")
      .def(
          "delete_memory",
          [](py::object self, py::object memory_id) {
            ck::Value id = to_value(memory_id);
            // Returns the core's bool: True when the memory existed.
            return with_memories(self, [&](ck::Memories& m) { return m.remove(id); });
          },
          py::arg("memory_id"), "Delete a memory and its chunk; True when it existed.")
      .def("list_memories", &list_memories, py::arg("session_id") = py::none(),
           py::arg("tags") = py::none(), py::arg("limit") = 50, "Memories, newest first.")
      .def(
          "cleanup_expired_memories",
          [](py::object self) {
            // The timestamp is taken with the GIL held, before the core runs without it. Its
            // format comes from ck::utc_timestamp.
            std::string now = ck::utc_timestamp();
            return with_memories(self, [&](ck::Memories& m) { return m.cleanup_expired(now); });
          },
          "Remove memories whose expiry has passed; returns how many.")
      .def(
          "_find_superseded_memory",
          [](py::object self, py::object memory_id, py::object tags,
             py::object tokens) -> py::object {
            // Both arguments must be text for utf8 to convert them. A None tags argument means no
            // tags.
            std::string id = utf8(memory_id), enc = utf8(tokens);
            ck::Tags t = tags.is_none() ? ck::Tags{} : utf8_list(tags);
            std::optional<std::string> r = with_memories(
                self, [&](ck::Memories& m) { return m.find_superseded(id, t, enc); });
            // nullopt becomes None; otherwise the result is the id of the superseded memory as
            // str.
            return r ? py::object(str(*r)) : py::object(py::none());
          },
          py::arg("memory_id"), py::arg("tags"), py::arg("query_tokens"),
          "Id of the older memory a new one supersedes, or None.")
      .def(
          "_is_memory_chunk",
          [](py::object self, py::object doc_id) {
            ck::Value id = to_value(doc_id);
            // Returns the core's bool for this chunk id.
            return with_memories(self, [&](ck::Memories& m) { return m.is_memory_chunk(id); });
          },
          py::arg("doc_id"), "True when a memory's chunk with this id is stored.");
}

}  // namespace vesk::corpus_keeper::binding
