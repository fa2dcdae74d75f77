// Project settings and the API key's protection (see project_config.h). Called by the
// CorpusKeeper binding on request threads without the interpreter's lock.
#include "src/corpus_keeper/project_config.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "src/corpus_keeper/sha256.h"

namespace vesk::corpus_keeper {

namespace {

// Loops because getrandom may return fewer bytes than asked or be interrupted. EINTR is retried;
// any other error throws.
std::string random_bytes(size_t n) {
  std::string out(n, '\0');
  size_t done = 0;
  while (done < n) {
    ssize_t got = ::getrandom(out.data() + done, n - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw FileError(errno, "getrandom");
    }
    done += static_cast<size_t>(got);
  }
  return out;
}

void make_dir(const std::string& path) {
  // An existing path is accepted as it stands; its type and mode are not checked.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) throw FileError(errno, path);
}

std::optional<std::string> read_secret(const std::string& path) {
  // O_NOFOLLOW refuses a symbolic link as the key file. A missing file is reported as none so the
  // caller can create it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw FileError(errno, path);
  }
  // Reads one byte more than a secret, so a longer file is caught. Only exactly kSecretBytes is
  // accepted: 31 or 33 bytes give EINVAL.
  std::string out(kSecretBytes + 1, '\0');
  ssize_t n;
  do n = ::read(fd, out.data(), out.size());
  while (n < 0 && errno == EINTR);
  // Saved before close, which may change errno.
  int err = errno;
  ::close(fd);
  if (n < 0) throw FileError(err, path);
  if (static_cast<size_t>(n) != kSecretBytes) throw FileError(EINVAL, path);
  out.resize(kSecretBytes);
  return out;
}

// Writes a fresh secret to a private temporary file and links it into place, so a reader never
// sees a partial key and of two racing creators the first wins and both use its key.
std::string create_secret(const std::string& path) {
  std::string secret = random_bytes(kSecretBytes);
  // The name carries the process id, so racing processes write different temporary files. A
  // leftover from an earlier run with the same id is removed first.
  std::string tmp = path + ".tmp-" + std::to_string(::getpid());
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw FileError(errno, tmp);
  // fsync before linking makes the bytes durable before the file appears under its final name.
  bool ok = ::write(fd, secret.data(), secret.size()) == static_cast<ssize_t>(secret.size()) &&
            ::fsync(fd) == 0;
  int err = errno;
  ::close(fd);
  if (!ok) {
    ::unlink(tmp.c_str());
    throw FileError(err, tmp);
  }
  // link, unlike rename, fails with EEXIST rather than replacing an existing key.
  int linked = ::link(tmp.c_str(), path.c_str());
  err = errno;
  ::unlink(tmp.c_str());
  if (linked != 0) {
    if (err != EEXIST) throw FileError(err, path);
    // Uses the key another creator linked in first.
    return *read_secret(path);
  }
  return secret;
}

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::string key_file_path() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::string base;
  // XDG_CONFIG_HOME counts only when it is an absolute path. Otherwise a non-empty HOME gives
  // ~/.config, and with neither the result is empty.
  if (xdg && *xdg == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::string(home) + "/.config";
  } else {
    return "";
  }
  return base + "/vesk_retrieval/llm_config.key";
}

std::string config_secret() {
  // A non-empty variable yields its 32-byte digest without touching any file.
  if (const char* env = std::getenv(kKeyEnv); env && *env) {
    auto digest = sha256(env);
    return std::string(digest.begin(), digest.end());
  }
  std::string path = key_file_path();
  if (path.empty()) throw FileError(ENOENT, "$HOME");
  if (std::optional<std::string> s = read_secret(path)) return *s;
  // mkdir creates one level, so the parent goes first. For
  // /h/.config/vesk_retrieval/llm_config.key, this makes /h/.config and then
  // /h/.config/vesk_retrieval.
  std::string dir = path.substr(0, path.rfind('/'));
  make_dir(dir.substr(0, dir.rfind('/')));
  make_dir(dir);
  return create_secret(path);
}

bool is_protected(std::string_view value) {
  return value.substr(0, std::string_view(kProtectedPrefix).size()) == kProtectedPrefix;
}

std::string protect(Aead& aead, const std::string& plain) {
  std::string nonce = random_bytes(kNonceBytes);
  std::string sealed = aead.seal(config_secret(), nonce, plain, kKeyAad);
  // The nonce goes in front of the sealed bytes inside the base64, so unprotect can split off the
  // first kNonceBytes.
  return kProtectedPrefix + base64(nonce + sealed);
}

std::optional<std::string> unprotect(Aead& aead, std::string_view value) {
  if (!is_protected(value)) return std::nullopt;
  std::optional<std::string> raw =
      unbase64(value.substr(std::string_view(kProtectedPrefix).size()));
  // Fewer than 12 bytes cannot hold a nonce.
  if (!raw || raw->size() < kNonceBytes) return std::nullopt;
  return aead.open(config_secret(), raw->substr(0, kNonceBytes), raw->substr(kNonceBytes),
                   kKeyAad);
}

// Each 3-byte group becomes four characters. A short last group is padded: "f" gives two
// characters and "==", while "foobar" needs no padding.
std::string base64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back(i + 2 < bytes.size() ? kAlphabet[v & 63] : '=');
  }
  return out;
}

// '=' is accepted only as the third or fourth character of the last group. Any character after a
// '=' fails the pad check.
std::optional<std::string> unbase64(std::string_view text) {
  if (text.size() % 4) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < text.size(); i += 4) {
    uint32_t v = 0;
    int pad = 0;
    for (size_t j = 0; j < 4; ++j) {
      char c = text[i + j];
      const char* at = c ? std::char_traits<char>::find(kAlphabet, 64, c) : nullptr;
      if (c == '=' && i + 4 == text.size() && j >= 2) {
        ++pad;
        // Shifting for each pad keeps the decoded bytes in their places. Each pad then drops one
        // output byte, so "Zg==" yields one byte.
        v <<= 6;
        continue;
      }
      if (!at || pad) return std::nullopt;
      v = (v << 6) | static_cast<uint32_t>(at - kAlphabet);
    }
    out.push_back(static_cast<char>((v >> 16) & 255));
    if (pad < 2) out.push_back(static_cast<char>((v >> 8) & 255));
    if (pad < 1) out.push_back(static_cast<char>(v & 255));
  }
  return out;
}

std::optional<Value> config_value(Store& store, const Value& key) {
  std::optional<Row> row =
      store.db().fetch_one("SELECT value FROM project_config WHERE key = ?", {key});
  // An absent key gives none; a present value is returned as stored.
  if (!row) return std::nullopt;
  return std::move((*row)[0]);
}

void set_config_value(Store& store, const Guarded& guarded, const Value& key, const Value& value) {
  // The guarded wrapper runs first, then a write unit. INSERT OR REPLACE overwrites an existing
  // key's value.
  guarded([&] {
    store.write([&] {
      store.db().execute("INSERT OR REPLACE INTO project_config (key, value) VALUES (?, ?)",
                         {key, value});
    });
  });
}

}  // namespace vesk::corpus_keeper
