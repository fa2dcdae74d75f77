// vesk_retrieval.enterprise: the Python face of the enterprise store (EnterpriseDB), its module
// tables and the hashing helpers; the access layer binds in bind_access.cpp. Converts records to
// dicts, runs the store's work without the GIL, and implements the core's interfaces over Python
// objects: the zip archive (zipfile) and the session table (the module's `_sessions`).
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "common.h"
#include "gil.h"
#include "src/corpus_keeper/corpus_keeper.h"
#include "src/enterprise/access.h"
#include "src/enterprise/bind_parts.h"
#include "src/enterprise/credentials.h"
#include "src/enterprise/enterprise.h"

namespace py = pybind11;
namespace ent = vesk::enterprise;
using vesk::bind::with_gil;
using vesk::bind::self_attr;
using vesk::bind::str;
using vesk::bind::utf8;
using vesk::bind::without_gil;
using vesk::enterprise::bind::stdlib;

namespace {

py::object none_or(const ent::Text& t) { return t ? py::object(str(*t)) : py::object(py::none()); }

// A str argument, or nullopt for None.
ent::Text opt_arg(py::handle obj, const char* what) {
  if (obj.is_none()) return std::nullopt;
  return utf8(vesk::bind::text_arg(obj, what));
}
std::string text_arg(py::handle obj, const char* what) { return utf8(vesk::bind::text_arg(obj, what)); }

// A role argument: a value that is no str is no role, refused with the store's own message.
std::string role_arg(py::handle obj, bool with_roles) {
  if (!py::isinstance<py::str>(obj))
    throw ent::CallerError(ent::invalid_role_message(utf8(py::str(obj)), with_roles));
  return utf8(obj);
}

py::dict user_info(const ent::UserInfo& u, std::initializer_list<const char*> order) {
  py::dict d;
  for (const char* k : order) {
    std::string_view key(k);
    // Keys other than org_id, user_id and username all map to the role, and the order list sets
    // the key order of the returned dict, which is why the callers below pass different orders.
    d[k] = str(key == "org_id" ? u.org_id : key == "user_id" ? u.user_id : key == "username" ? u.username : u.role);
  }
  return d;
}

// Holds the store behind a pointer so the Python object can exist before the store is built, which
// happens without the GIL in the constructor binding.
struct EnterpriseDB {
  std::unique_ptr<ent::Store> store;
  ent::Store& s() { return *store; }
};

// ---- archives through zipfile ----

class ZipWriter final : public ent::ArchiveWriter {
 public:
  // file: a binary file open for writing (the route's unnamed file, or a BytesIO).
  explicit ZipWriter(py::object file) {
    // Runs while the caller holds the GIL. The archive is deflate-compressed and written straight
    // into the given file.
    zip_ = stdlib("zipfile").attr("ZipFile")(file, "w", stdlib("zipfile").attr("ZIP_DEFLATED"));
  }
  // The store calls begin, write and end from inside without_gil, so each one takes the GIL back
  // before touching Python objects.
  void begin(const std::string& name, uint64_t size, double mtime) override {
    with_gil([&] {
      py::object zipfile = stdlib("zipfile");
      // time.localtime gives a struct_time; its first six fields (year, month, day, hour, minute,
      // second) are the date_time that ZipInfo takes.
      py::tuple local = stdlib("time").attr("localtime")(mtime);
      py::object info = zipfile.attr("ZipInfo")(str(name), local[py::slice(0, 6, 1)]);
      info.attr("compress_type") = zipfile.attr("ZIP_DEFLATED");
      info.attr("file_size") = size;  // decides the Zip64 fields, as for a member written whole
      // Opens the member for streaming, so write can hand over the contents chunk by chunk instead
      // of as one bytes object.
      member_ = zip_.attr("open")(info, "w");
    });
  }
  void write(std::string_view bytes) override {
    with_gil([&] { member_.attr("write")(py::bytes(bytes.data(), bytes.size())); });
  }
  void end() override {
    with_gil([&] {
      member_.attr("close")();
      // Resetting to None tells abandon that no member is left open.
      member_ = py::none();
    });
  }
  // Writes the archive's directory; after a failure, closes what is open and lets the error pass.
  void finish() { zip_.attr("close")(); }
  void abandon() {
    try {
      // Python errors raised while closing are swallowed, so the exception that caused the abandon
      // is the one that reaches the caller.
      if (!member_.is_none()) member_.attr("close")();
      zip_.attr("close")();
    } catch (py::error_already_set&) {
    }
  }

 private:
  py::object zip_;
  py::object member_ = py::none();
};

// The archive of the store's backup set, written to file.
void write_backup(EnterpriseDB& d, py::object file) {
  // Built while the GIL is held, before the store's work releases it.
  ZipWriter zip(file);
  try {
    without_gil([&] { d.s().create_backup(zip); });
  } catch (...) {
    // Closes what is open, then rethrows the store's own error unchanged.
    zip.abandon();
    throw;
  }
  // Only a backup that finished writes the archive's central directory.
  zip.finish();
}

class ZipReader final : public ent::ArchiveReader {
 public:
  // data: the archive's bytes, or a binary file open on it (the restore route spools the request
  // body to one, so that a large archive is never held in memory).
  explicit ZipReader(py::handle data) {
    // Anything with a read attribute is used as the file itself; other data, such as bytes, is
    // wrapped in a BytesIO.
    py::object source = py::hasattr(data, "read") ? py::reinterpret_borrow<py::object>(data)
                                                  : stdlib("io").attr("BytesIO")(data);
    zip_ = stdlib("zipfile").attr("ZipFile")(source);
    // The info list is taken once, so index i in members() and open(i) always refer to the same
    // entry.
    infos_ = zip_.attr("infolist")();
  }
  std::vector<ent::ArchiveMember> members() override {
    return with_gil([&] {
      std::vector<ent::ArchiveMember> out;
      // Each member reports its name, size, flag bits and compression type, which lets the store
      // check them before reading.
      for (py::handle info : infos_)
        out.push_back({utf8(info.attr("filename")), info.attr("file_size").cast<uint64_t>(),
                       info.attr("flag_bits").cast<uint16_t>(),
                       info.attr("compress_type").cast<uint16_t>()});
      return out;
    });
  }
  void open(size_t i) override {
    with_gil([&] {
      close_member();
      // A member left open by an earlier open is closed first, so at most one is open at a time.
      member_ = zip_.attr("open")(infos_[py::int_(i)]);
    });
  }
  std::string read(size_t max_bytes) override {
    return with_gil([&] {
      // Returns at most max_bytes; an empty string means the member is exhausted.
      py::bytes b = member_.attr("read")(max_bytes);
      return std::string(b);
    });
  }
  // Called without with_gil, so it may only run where the GIL is already held, as it is at the end
  // of restore_backup.
  void close() {
    close_member();
    zip_.attr("close")();
  }

 private:
  void close_member() {
    if (!member_.is_none()) member_.attr("close")();
    member_ = py::none();
  }
  py::object zip_;
  py::list infos_;
  py::object member_ = py::none();
};

class ModuleSessions final : public ent::SessionTable {
 public:
  void clear() override {
    // The module's `_sessions` dict is looked up at call time, so a replaced table is the one that
    // gets cleared.
    with_gil([&] { self_attr("_sessions").attr("clear")(); });
  }
};

// ---- records ----

py::dict audit_entry(const ent::AuditEntry& e) {
  py::dict d;
  d["timestamp"] = str(e.timestamp);
  d["org_id"] = none_or(e.org_id);
  d["user_id"] = none_or(e.user_id);
  d["username"] = none_or(e.username);
  d["action"] = str(e.action);
  d["resource"] = none_or(e.resource);
  d["detail"] = none_or(e.detail);
  d["ip"] = none_or(e.ip);
  return d;
}

py::dict org_record(const ent::OrgRecord& o) {
  py::dict d;
  d["org_id"] = str(o.org_id);
  d["name"] = str(o.name);
  d["created_at"] = str(o.created_at);
  return d;
}

void define_store(py::module_& m) {
  py::class_<EnterpriseDB> cls(m, "EnterpriseDB", py::dynamic_attr(),
                               "Organisations, users, API keys and the audit log of one data directory.");
  cls.def(py::init([](py::object data_dir) {
            // The path is turned into bytes before the GIL is released, because building the store
            // needs no Python objects.
            std::string dir = vesk::bind::fs_bytes(data_dir, "data_dir");  // the name the OS knows
            auto db = std::make_unique<EnterpriseDB>();
            db->store = without_gil([&] { return std::make_unique<ent::Store>(dir); });
            return db;
          }),
          py::arg("data_dir"));
  // Converts the store's byte path back into a Python str.
  cls.def_property_readonly("_data_dir", [](EnterpriseDB& d) { return vesk::bind::fs_text(d.s().data_dir()); });
  cls.def_property(
      "_bootstrapped", [](EnterpriseDB& d) { return d.s().bootstrapped(); },
      [](EnterpriseDB& d, py::object v) { d.s().set_bootstrapped(vesk::bind::truth(v)); });
  cls.def("_create_tables", [](EnterpriseDB& d) { without_gil([&] { d.s().create_tables(); }); });
  cls.def("_has_any_user", [](EnterpriseDB& d) { return without_gil([&] { return d.s().has_any_user(); }); });
  cls.def(
      "bootstrap",
      [](EnterpriseDB& d, py::object admin_password, py::object client) {
        // None becomes nullopt for both arguments; any other value must pass as text.
        ent::Text pw = opt_arg(admin_password, "admin_password");
        ent::Text host = opt_arg(client, "client");
        ent::BootstrapResult r = without_gil([&] { return d.s().bootstrap(pw, host); });
        py::dict out;
        // A store that is already bootstrapped answers only with this flag, with no key or user
        // fields.
        if (r.already_bootstrapped) {
          out["already_bootstrapped"] = true;
          return out;
        }
        out["org_id"] = str(r.org_id);
        out["user_id"] = str(r.user_id);
        out["username"] = str(r.username);
        out["api_key"] = str(r.api_key);
        out["key_prefix"] = str(r.key_prefix);
        return out;
      },
      py::arg("admin_password") = py::none(), py::kw_only(), py::arg("client") = py::none());
  cls.def(
      "authenticate_key",
      [](EnterpriseDB& d, py::object api_key) -> py::object {
        std::string key = text_arg(api_key, "api_key");
        auto u = without_gil([&] { return d.s().authenticate_key(key); });
        if (!u) return py::none();
        // This one puts org_id first, unlike authenticate_password.
        return user_info(*u, {"org_id", "user_id", "username", "role"});
      },
      py::arg("api_key"));
  cls.def(
      "authenticate_password",
      [](EnterpriseDB& d, py::object username, py::object password) -> py::object {
        std::string name = text_arg(username, "username"), pw = text_arg(password, "password");
        auto u = without_gil([&] { return d.s().authenticate_password(name, pw); });
        if (!u) return py::none();
        return user_info(*u, {"user_id", "org_id", "username", "role"});
      },
      py::arg("username"), py::arg("password"));
  cls.def(
      "_user_role",
      [](EnterpriseDB& d, py::object user_id) {
        std::string id = text_arg(user_id, "user_id");
        // An unknown user comes back as None rather than raising.
        return none_or(without_gil([&] { return d.s().current_role(id); }));
      },
      py::arg("user_id"));
  cls.def(
      "create_user",
      [](EnterpriseDB& d, py::object username, py::object password, py::object role, py::object org_id) {
        // The role is checked before the other arguments, so a non-str role is reported first;
        // true here and false in update_user_role changes only the refusal's message.
        std::string r = role_arg(role, true);
        std::string n = text_arg(username, "username"), p = text_arg(password, "password"),
                    o = text_arg(org_id, "org_id");
        auto u = without_gil([&] { return d.s().create_user(n, p, r, o); });
        return user_info(u, {"user_id", "username", "role", "org_id"});
      },
      py::arg("username"), py::arg("password"), py::arg("role") = "viewer",
      py::arg("org_id") = "default");
  cls.def(
      "list_users",
      [](EnterpriseDB& d, py::object org_id) {
        ent::Text o = opt_arg(org_id, "org_id");
        auto rows = without_gil([&] { return d.s().list_users(o); });
        py::list out;
        for (auto& u : rows) {
          py::dict r;
          r["user_id"] = str(u.user_id);
          r["org_id"] = str(u.org_id);
          r["username"] = str(u.username);
          r["role"] = str(u.role);
          r["created_at"] = str(u.created_at);
          r["last_login"] = none_or(u.last_login);
          out.append(r);
        }
        return out;
      },
      py::arg("org_id") = py::none());
  cls.def(
      "delete_user",
      [](EnterpriseDB& d, py::object user_id) {
        std::string id = text_arg(user_id, "user_id");
        return without_gil([&] { return d.s().delete_user(id); });
      },
      py::arg("user_id"));
  cls.def(
      "update_user_role",
      [](EnterpriseDB& d, py::object user_id, py::object role) {
        std::string r = role_arg(role, false), id = text_arg(user_id, "user_id");
        return without_gil([&] { return d.s().update_user_role(id, r); });
      },
      py::arg("user_id"), py::arg("role"));
  cls.def(
      "create_api_key",
      [](EnterpriseDB& d, py::object user_id, py::object name, py::object org_id, py::object permissions) {
        std::string u = text_arg(user_id, "user_id"), n = text_arg(name, "name"),
                    o = text_arg(org_id, "org_id");
        ent::Text perms;
        // A permissions value of None, or an empty list or dict, stores nothing; otherwise it is
        // saved as JSON text, so ["read"] becomes the string '["read"]'.
        if (!permissions.is_none() && vesk::bind::truth(permissions))
          perms = utf8(stdlib("json").attr("dumps")(permissions));
        auto k = without_gil([&] { return d.s().create_api_key(u, n, o, perms); });
        py::dict out;
        out["api_key"] = str(k.api_key);
        out["prefix"] = str(k.prefix);
        out["name"] = str(k.name);
        return out;
      },
      py::arg("user_id"), py::arg("name"), py::arg("org_id") = "default",
      py::arg("permissions") = py::none());
  cls.def(
      "list_api_keys",
      [](EnterpriseDB& d, py::object org_id) {
        ent::Text o = opt_arg(org_id, "org_id");
        auto rows = without_gil([&] { return d.s().list_api_keys(o); });
        py::list out;
        for (auto& k : rows) {
          py::dict r;
          r["prefix"] = str(k.prefix);
          r["org_id"] = str(k.org_id);
          r["user_id"] = str(k.user_id);
          r["name"] = str(k.name);
          r["created_at"] = str(k.created_at);
          r["last_used"] = none_or(k.last_used);
          r["revoked"] = k.revoked;
          r["username"] = str(k.username);
          out.append(r);
        }
        return out;
      },
      py::arg("org_id") = py::none());
  cls.def(
      "revoke_api_key",
      [](EnterpriseDB& d, py::object key_prefix) {
        std::string p = text_arg(key_prefix, "key_prefix");
        return without_gil([&] { return d.s().revoke_api_key(p); });
      },
      py::arg("key_prefix"));
  cls.def(
      "create_org",
      [](EnterpriseDB& d, py::object org_id, py::object name) {
        std::string o = text_arg(org_id, "org_id"), n = text_arg(name, "name");
        return org_record(without_gil([&] { return d.s().create_org(o, n); }));
      },
      py::arg("org_id"), py::arg("name"));
  cls.def("list_orgs", [](EnterpriseDB& d) {
    py::list out;
    for (auto& o : without_gil([&] { return d.s().list_orgs(); })) out.append(org_record(o));
    return out;
  });
  cls.def(
      "log_audit",
      [](EnterpriseDB& d, py::object action, py::object resource, py::object detail, py::object org_id,
         py::object user_id, py::object username, py::object ip) {
        // Only the action is required. None becomes nullopt, but the "" defaults are passed as
        // empty strings.
        ent::AuditEvent e{text_arg(action, "action"), opt_arg(resource, "resource"),
                          opt_arg(detail, "detail"),  opt_arg(org_id, "org_id"),
                          opt_arg(user_id, "user_id"), opt_arg(username, "username"),
                          opt_arg(ip, "ip")};
        // Both caps are read from module attributes on each call, so assigning AUDIT_MAX_ENTRIES
        // on the module changes them without a rebuild.
        int64_t cap = self_attr("AUDIT_MAX_ENTRIES").cast<int64_t>();
        int64_t anonymous_cap = self_attr("AUDIT_MAX_ANONYMOUS").cast<int64_t>();
        without_gil([&] { d.s().log_audit(e, cap, anonymous_cap); });
      },
      py::arg("action"), py::arg("resource") = "", py::arg("detail") = "", py::arg("org_id") = "",
      py::arg("user_id") = "", py::arg("username") = "", py::arg("ip") = "");
  cls.def(
      "query_audit",
      [](EnterpriseDB& d, py::object action, py::object username, py::object limit, py::object offset) {
        ent::Text a = opt_arg(action, "action"), u = opt_arg(username, "username");
        // Both counts are converted while the GIL is held, before the query releases it.
        int64_t l = vesk::bind::count_arg(limit), o = vesk::bind::count_arg(offset);
        auto rows = without_gil([&] { return d.s().query_audit(a, u, l, o); });
        py::list out;
        for (auto& e : rows) out.append(audit_entry(e));
        return out;
      },
      py::arg("action") = py::none(), py::arg("username") = py::none(), py::arg("limit") = 50,
      py::arg("offset") = 0);
  cls.def("get_enterprise_stats", [](EnterpriseDB& d) {
    ent::Stats s = without_gil([&] { return d.s().stats(); });
    py::dict out;
    out["users"] = s.users;
    out["active_api_keys"] = s.active_api_keys;
    out["organizations"] = s.organizations;
    out["audit_entries"] = s.audit_entries;
    return out;
  });
  cls.def(
      "_recent_queries",
      [](EnterpriseDB& d, int64_t limit) {
        auto rows = without_gil([&] { return d.s().recent_queries(limit); });
        py::list out;
        for (auto& q : rows) {
          py::dict e;
          e["query"] = str(q.query);
          e["hits"] = q.hits;
          e["last_used"] = str(q.last_used);
          out.append(e);
        }
        return out;
      },
      py::arg("limit"));
  cls.def("create_backup", [](EnterpriseDB& d) {
    // Holds the whole archive in memory; _write_backup streams it to a file instead.
    py::object buffer = stdlib("io").attr("BytesIO")();
    write_backup(d, buffer);
    return buffer.attr("getvalue")();
  });
  cls.def(
      "_write_backup", [](EnterpriseDB& d, py::object file) { write_backup(d, file); }, py::arg("file"),
      "Writes the backup archive to a binary file open for writing: the memory it needs does not grow "
      "with the store.");
  cls.def(
      "restore_backup",
      [](EnterpriseDB& d, py::object data) {
        // Opening the archive happens before the store is touched, so bytes that are not a zip
        // raise zipfile's error first.
        ZipReader zip(data);
        ModuleSessions sessions;
        ent::RestoreLimits limits;
        // The limits are the module attributes that define_tables seeds from RestoreLimits'
        // defaults, so changing them on the module adjusts later restores.
        limits.max_member_bytes = self_attr("_RESTORE_MAX_MEMBER_BYTES").cast<uint64_t>();
        limits.max_total_bytes = self_attr("_RESTORE_MAX_TOTAL_BYTES").cast<uint64_t>();
        limits.max_manifest_bytes = self_attr("_RESTORE_MAX_MANIFEST_BYTES").cast<uint64_t>();
        const double wait = self_attr("_RESTORE_WRITE_WAIT").cast<double>();  // seconds; NaN waits not
        limits.write_wait =
            std::chrono::milliseconds(wait > 0 ? static_cast<int64_t>(std::min(wait, 86400.0) * 1000) : 0);
        auto names = without_gil([&] { return d.s().restore_backup(zip, sessions, limits); });
        // Runs only after the restore returns, while the GIL is held again.
        zip.close();
        py::list restored;
        for (auto& n : names) restored.append(str(n));
        py::dict out;
        out["restored"] = restored;
        return out;
      },
      py::arg("data"));
}

void define_tables(py::module_& m) {
  // ROLES keeps the first three entries of kRoles in order, and ROLE_RANK maps each one to its
  // index, 0 to 2. RequestGate.rank reads that map.
  py::tuple roles(3);
  py::dict rank;
  for (int i = 0; i < 3; ++i) {
    roles[i] = str(std::string_view(ent::kRoles[i]));
    rank[roles[i]] = i;
  }
  m.attr("ROLES") = roles;
  m.attr("ROLE_RANK") = rank;
  py::dict perms;
  // Keys are (method, path) tuples and values are role names; RequestGate.listed_role looks routes
  // up here on each request.
  for (const auto& p : ent::kRoutePermissions)
    perms[py::make_tuple(str(std::string_view(p.method)), str(std::string_view(p.path)))] =
        str(std::string_view(p.role));
  m.attr("ROUTE_PERMISSIONS") = perms;
  m.attr("AUDIT_MAX_ENTRIES") = ent::kAuditMaxEntries;
  m.attr("AUDIT_MAX_ANONYMOUS") = ent::kAuditMaxAnonymous;
  py::set exempt;
  for (const auto& [method, path] : ent::kExemptRoutes)
    exempt.add(py::make_tuple(str(std::string_view(method)), str(std::string_view(path))));
  m.attr("EXEMPT_ROUTES") = exempt;
  // A default-constructed RestoreLimits supplies the starting values that restore_backup reads
  // back.
  ent::RestoreLimits limits;
  m.attr("_RESTORE_MAX_MEMBER_BYTES") = limits.max_member_bytes;
  m.attr("_RESTORE_MAX_TOTAL_BYTES") = limits.max_total_bytes;
  m.attr("_RESTORE_MAX_MANIFEST_BYTES") = limits.max_manifest_bytes;
  // Stored in seconds as a float; restore_backup converts the value back to milliseconds.
  m.attr("_RESTORE_WRITE_WAIT") = std::chrono::duration<double>(limits.write_wait).count();  // seconds
}

}  // namespace

PYBIND11_MODULE(enterprise, m) {
  // self_attr reads from this module, as the `_sessions` lookups and the tables defined here show.
  vesk::bind::set_self(m);
  py::module_::import("fastapi");  // the module serves a FastAPI host and needs it present

  // The catch clauses are tried in order, so an exception that matches several types gets the
  // Python class of the first one that matches.
  vesk::bind::translate_errors([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const ent::UnknownReference& e) {
      // A ValueError for the routes, and the integrity error that callers of the store know.
      vesk::bind::set_error(self_attr("_UnknownReferenceError"), e.what());
    } catch (const ent::LastAdministrator& e) {
      vesk::bind::set_error(self_attr("_LastAdministratorError"), e.what());
    } catch (const ent::WritesRunning& e) {
      vesk::bind::set_error(self_attr("_WritesRunningError"), e.what());
    } catch (const ent::DamagedCredentials& e) {
      vesk::bind::set_error(self_attr("_DamagedCredentialsError"), e.what());
    } catch (const ent::CallerError& e) {
      PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const ent::BadHex& e) {
      PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const vesk::corpus_keeper::FileError& e) {
      // Raised as an OSError carrying errno, the message and the file's name as a str.
      py::str name = vesk::bind::fs_text(e.path());
      vesk::bind::set_error(PyExc_OSError, e.code().value(), e.code().message(), name);
    } catch (const ent::DbError& e) {
      // The integer value of e.kind() indexes this table, so reordering the names changes which
      // sqlite3 class each kind raises.
      static const char* const kClasses[] = {"OperationalError", "IntegrityError", "ProgrammingError",
                                             "InterfaceError",   "DataError",      "InternalError",
                                             "DatabaseError"};
      vesk::bind::set_error(stdlib("sqlite3").attr(kClasses[static_cast<int>(e.kind())]), e.what());
    }
  });

  define_tables(m);
  // With both bases, code that catches sqlite3.IntegrityError and code that catches ValueError
  // both catch _UnknownReferenceError.
  py::tuple bases = py::make_tuple(stdlib("sqlite3").attr("IntegrityError"), py::handle(PyExc_ValueError));
  // PyErr_NewException returns a new reference, so it is stolen rather than borrowed.
  m.attr("_UnknownReferenceError") = py::reinterpret_steal<py::object>(
      PyErr_NewException("vesk_retrieval.enterprise._UnknownReferenceError", bases.ptr(), nullptr));
  // A caller's request that the store's state refuses (the routes answer 409): the last
  // administrator's removal is a ValueError like other refused values; a restore that met the
  // corpus store's writes is the locked database that a store's callers know.
  m.attr("_LastAdministratorError") = py::reinterpret_steal<py::object>(PyErr_NewException(
      "vesk_retrieval.enterprise._LastAdministratorError", PyExc_ValueError, nullptr));
  // A user's stored password that cannot be checked (a damaged row), as bytes.fromhex refuses it.
  m.attr("_DamagedCredentialsError") = py::reinterpret_steal<py::object>(PyErr_NewException(
      "vesk_retrieval.enterprise._DamagedCredentialsError", PyExc_ValueError, nullptr));
  // Callers that catch sqlite3.OperationalError, as for a locked database, also catch this class.
  m.attr("_WritesRunningError") = py::reinterpret_steal<py::object>(
      PyErr_NewException("vesk_retrieval.enterprise._WritesRunningError",
                         stdlib("sqlite3").attr("OperationalError").ptr(), nullptr));
  m.def(
      "_hash_password",
      [](py::object password, py::object salt) {
        std::string pw = text_arg(password, "password");
        std::optional<std::string> s;
        // A salt that is not None is converted to raw bytes; None lets hash_password choose one,
        // and the pair returned holds the hash and the salt.
        if (!salt.is_none()) s = std::string(py::bytes(salt));
        auto [h, sh] = without_gil([&] { return ent::hash_password(pw, s); });
        return py::make_tuple(str(h), str(sh));
      },
      py::arg("password"), py::arg("salt") = py::none());
  m.def(
      "_verify_password",
      [](py::object password, py::object hash_hex, py::object salt_hex) {
        std::string pw = text_arg(password, "password"), h = text_arg(hash_hex, "hash_hex"),
                    s = text_arg(salt_hex, "salt_hex");
        // The check runs without the GIL, like the store's own work.
        return without_gil([&] { return ent::verify_password(pw, h, s); });
      },
      py::arg("password"), py::arg("hash_hex"), py::arg("salt_hex"));
  // Hashes the key while the GIL is still held.
  m.def(
      "_hash_api_key", [](py::object key) { return str(ent::sha256_hex(text_arg(key, "key"))); },
      py::arg("key"));
  define_store(m);
  // These calls come after the tables and error classes exist, since the access layer reads both
  // as module attributes.
  vesk::enterprise::bind::define_access(m);
  vesk::enterprise::bind::define_admin(m);
}
