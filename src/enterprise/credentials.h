// Credential primitives of the enterprise store: PBKDF2-HMAC-SHA256 password hashes, SHA-256 key
// digests, the random identifiers (user ids, raw API keys, session tokens), constant-time
// comparison and the store's UTC timestamps. Used by the store, the access layer and the binding's
// module-level hashing helpers. Pure functions over OpenSSL's primitives; no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace vesk::enterprise {

inline constexpr int kPbkdf2Iterations = 260000;
inline constexpr size_t kSaltBytes = 32;
inline constexpr size_t kKeyPrefixChars = 16;  // the handle by which keys are listed and revoked
inline constexpr std::string_view kKeyProduct = "vesk_";

std::string hex(std::string_view bytes);  // lower-case
// Whether text is exactly `digits` lower-case hexadecimal digits: the form in which the store
// writes password hashes, salts and key digests.
bool lower_hex(std::string_view text, size_t digits);
// Bytes of a hexadecimal text; nullopt when it is not one (odd length, a non-hex digit).
std::optional<std::string> unhex(std::string_view text);
// A text that bytes.fromhex refuses; the message is the interpreter's.
class BadHex : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};
// Bytes of UTF-8 text as bytes.fromhex reads it: pairs of hexadecimal digits of either case, with
// ASCII whitespace allowed before each pair; BadHex names the first character it cannot read (the
// first non-ASCII one, if any).
std::string from_hex(std::string_view text);
std::string random_bytes(size_t n);  // from the cryptographically strong source
std::string urlsafe_b64(std::string_view bytes);  // RFC 4648 section 5, no trailing '='

std::string sha256_hex(std::string_view data);
std::string pbkdf2_sha256(std::string_view password, std::string_view salt, int iterations,
                          size_t length);
// Derivations made by this process so far: what an authentication cost, counted.
uint64_t derivation_count();
// (hash_hex, salt_hex); a new salt when salt is nullopt.
std::pair<std::string, std::string> hash_password(std::string_view password,
                                                  std::optional<std::string> salt = std::nullopt);
// The salt is decoded by from_hex: a salt that is not hexadecimal is a damaged row, not a wrong
// password, and throws BadHex.
bool verify_password(std::string_view password, std::string_view hash_hex, std::string_view salt_hex);
// Compares in time that depends on the lengths only, never on where the texts differ.
bool equal_constant_time(std::string_view a, std::string_view b);

std::string new_user_id();                     // "user_" + 16 hex digits
// The first n characters (code points) of UTF-8 text: never a cut through a character.
std::string_view first_chars(std::string_view utf8, size_t n);
// The organisation part of a new key: the first four characters of the id, each that is not a
// letter, digit, '-' or '_' of ASCII written as '-'.
std::string key_org_part(std::string_view org_id);
// "vesk_" + key_org_part(org_id) + "_" + 43-char token: ASCII throughout, so that the key can be
// sent in a header and its prefix in a path segment. Keys made before held org_id[:4] as it
// stood; their digests and prefixes are on file and still verify.
std::string new_api_key(std::string_view org_id);
std::string key_prefix(std::string_view raw_key);  // its first 16 characters
std::string new_session_token();               // 43 URL-safe Base64 characters

// Now in UTC as YYYY-MM-DDTHH:MM:SS.ffffff+00:00, the fraction left out at a whole second.
std::string timestamp_now();
std::string timestamp_of(long long seconds, int micros);
double wall_seconds();  // seconds since the Unix epoch by the wall clock

}  // namespace vesk::enterprise
