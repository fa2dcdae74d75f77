// The project's settings in corpus.db (project_config: key TEXT PK, value TEXT NOT NULL): the
// instructions, the language-model record ("llm_config", JSON) and any key the host chooses; and
// the protection of the record's API key. Called by the CorpusKeeper binding from any thread.
//
// The API key is never stored in the clear, since corpus.db moves with backups of the data
// directory: the record holds "vesk-aead-v1:" + base64(nonce || AES-256-GCM ciphertext and tag)
// of the key's JSON text, bound to "llm_config.api_key" as associated data. The 32-byte secret
// lives outside the data directory: SHA-256 of $VESK_CONFIG_KEY when that is set and not empty,
// else a random key file, created once with mode 0600 as
// $XDG_CONFIG_HOME/vesk_retrieval/llm_config.key (or ~/.config/vesk_retrieval/llm_config.key).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "src/corpus_keeper/annotations.h"

namespace vesk::corpus_keeper {

constexpr const char* kProtectedPrefix = "vesk-aead-v1:";
constexpr const char* kKeyEnv = "VESK_CONFIG_KEY";
constexpr const char* kKeyAad = "llm_config.api_key";
constexpr size_t kNonceBytes = 12;
constexpr size_t kSecretBytes = 32;

// AES-256-GCM, which the host supplies (a well-kept library's).
class Aead {
 public:
  virtual ~Aead() = default;
  // Ciphertext with its tag appended.
  virtual std::string seal(const std::string& key, const std::string& nonce,
                           const std::string& plain, const std::string& aad) = 0;
  // None when the tag does not verify (another key, altered bytes).
  virtual std::optional<std::string> open(const std::string& key, const std::string& nonce,
                                          const std::string& sealed, const std::string& aad) = 0;
};

// The secret as described above; creates the key file when needed. FileError when it can be
// neither read nor made.
std::string config_secret();
std::string key_file_path();  // "" when neither XDG_CONFIG_HOME nor HOME is set

bool is_protected(std::string_view value);
// The protected form of plain under the secret, with a fresh random nonce.
std::string protect(Aead& aead, const std::string& plain);
// plain again, or none when it is not a protected form or cannot be opened with the secret.
std::optional<std::string> unprotect(Aead& aead, std::string_view value);

std::string base64(std::string_view bytes);
std::optional<std::string> unbase64(std::string_view text);

// ---- the table ----
std::optional<Value> config_value(Store& store, const Value& key);
void set_config_value(Store& store, const Guarded& guarded, const Value& key, const Value& value);

}  // namespace vesk::corpus_keeper
