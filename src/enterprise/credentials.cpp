// Credential primitives of the enterprise store over OpenSSL's libcrypto (see credentials.h).
#include "src/enterprise/credentials.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <stdexcept>

namespace vesk::enterprise {

// Two lowercase digits per byte, high nibble first, so a byte 0xA5 becomes "a5" and the output is
// twice the input length.
std::string hex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

namespace {
int digit(char c) {  // -1 for a character that is no hexadecimal digit
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// Requires exactly `digits` characters, all lowercase hexadecimal; uppercase is refused, unlike
// unhex.
bool lower_hex(std::string_view text, size_t digits) {
  if (text.size() != digits) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Accepts either case. An odd length, or any pair with a non-digit, gives an empty optional
// instead of throwing.
std::optional<std::string> unhex(std::string_view text) {
  if (text.size() % 2) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

std::string from_hex(std::string_view text) {
  auto refused = [](size_t position) {
    return BadHex("non-hexadecimal number found in fromhex() arg at position " + std::to_string(position));
  };
  // Before a non-ASCII character every byte is one character, so its byte offset is its position.
  for (size_t i = 0; i < text.size(); ++i)
    if (static_cast<unsigned char>(text[i]) >= 0x80) throw refused(i);
  // Whitespace is skipped only between pairs, never inside one. "ab cd" gives two bytes, while "a
  // b" is refused at position 1, where the space stands in place of the low digit.
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  std::string out;
  size_t i = 0;
  while (true) {
    while (i < text.size() && space(text[i])) ++i;
    if (i == text.size()) return out;
    const int hi = digit(text[i]);
    if (hi < 0) throw refused(i);
    ++i;
    const int lo = i < text.size() ? digit(text[i]) : -1;
    if (lo < 0) throw refused(i);
    ++i;
    out += static_cast<char>(hi * 16 + lo);
  }
}

std::string random_bytes(size_t n) {
  std::string out(n, '\0');
  // Zero bytes skip the random source entirely and return an empty string.
  if (n && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    throw std::runtime_error("the random source failed");
  return out;
}

// Unpadded URL-safe base64. Each 3 bytes give 4 characters, and a trailing 1 or 2 bytes give 2 or
// 3. So 32 bytes give 10 full groups (40 characters) plus 3, for 43 characters.
std::string urlsafe_b64(std::string_view bytes) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest) {
    uint32_t v = uint8_t(bytes[i]) << 16;
    if (rest == 2) v |= uint8_t(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    if (rest == 2) out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::string sha256_hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return hex(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

namespace {
std::atomic<uint64_t> g_derivations{0};
}  // namespace

uint64_t derivation_count() { return g_derivations.load(); }

std::string pbkdf2_sha256(std::string_view password, std::string_view salt, int iterations,
                          size_t length) {
  // Counts every derivation, including failed ones, so derivation_count() can show how many were
  // run.
  g_derivations.fetch_add(1);
  std::string out(length, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()),
                        static_cast<int>(salt.size()), iterations, EVP_sha256(),
                        static_cast<int>(length), reinterpret_cast<unsigned char*>(out.data())) != 1)
    throw std::runtime_error("PBKDF2 failed");
  return out;
}

// Returns (hash hex, salt hex). The 32-byte key becomes 64 hex characters; a new random salt is
// drawn unless one is given.
std::pair<std::string, std::string> hash_password(std::string_view password,
                                                  std::optional<std::string> salt) {
  std::string s = salt ? std::move(*salt) : random_bytes(kSaltBytes);
  return {hex(pbkdf2_sha256(password, s, kPbkdf2Iterations, 32)), hex(s)};
}

// A malformed salt throws BadHex from from_hex instead of returning false. The recomputed hex hash
// is compared without an early exit on the first differing byte.
bool verify_password(std::string_view password, std::string_view hash_hex,
                     std::string_view salt_hex) {
  const std::string salt = from_hex(salt_hex);
  return equal_constant_time(hex(pbkdf2_sha256(password, salt, kPbkdf2Iterations, 32)), hash_hex);
}

bool equal_constant_time(std::string_view a, std::string_view b) {
  // Only the length check returns early; equal-length inputs are compared in full.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// "user_" followed by 16 hex characters from 8 random bytes.
std::string new_user_id() { return "user_" + hex(random_bytes(8)); }

// Counts characters by their UTF-8 lead bytes and stops at the start of character n+1. For
// "abcdef" with n 4, the loop breaks at index 4, giving "abcd"; a shorter text is returned whole.
std::string_view first_chars(std::string_view utf8, size_t n) {
  size_t i = 0;
  for (size_t seen = 0; i < utf8.size(); ++i) {
    if ((static_cast<unsigned char>(utf8[i]) & 0xC0) == 0x80) continue;  // inside a character
    if (seen++ == n) break;
  }
  return utf8.substr(0, i);
}

std::string key_org_part(std::string_view org_id) {
  // A key travels in a header (read as Latin-1 by servers) and its prefix in a route's path
  // segment: only the token's own alphabet is safe in both, so any other character of the
  // organisation id stands as '-'. The part keeps one place per character.
  std::string part;
  // For "Zoë1x", the first four characters are the bytes Z, o, C3, AB, 1. The lead byte C3 is not
  // in the safe set and becomes '-', and AB is skipped, so the part is "Zo-1".
  for (char c : first_chars(org_id, 4)) {
    const unsigned char u = static_cast<unsigned char>(c);
    if ((u & 0xC0) == 0x80) continue;  // a continuation byte: its character is already written
    const bool safe = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
    part += safe ? c : '-';
  }
  return part;
}

std::string new_api_key(std::string_view org_id) {
  // The product mark, the organisation part, an underscore, then 43 URL-safe characters from 32
  // random bytes.
  return std::string(kKeyProduct) + key_org_part(org_id) + "_" + urlsafe_b64(random_bytes(32));
}

// Cut by characters, not bytes, so a multi-byte character is never split.
std::string key_prefix(std::string_view raw_key) {
  return std::string(first_chars(raw_key, kKeyPrefixChars));
}

// 43 URL-safe characters from 32 random bytes.
std::string new_session_token() { return urlsafe_b64(random_bytes(32)); }

std::string timestamp_of(long long seconds, int micros) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  // A zero micros omits the fraction. Otherwise the fraction has six digits, as in
  // HH:MM:SS.000005+00:00.
  if (micros)
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06d+00:00", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
  else
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d+00:00", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string timestamp_now() {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // Splits the microsecond count into whole seconds and the remaining microseconds for
  // timestamp_of.
  return timestamp_of(us / 1000000, static_cast<int>(us % 1000000));
}

// Seconds since the epoch with a fractional part, as a double.
double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace vesk::enterprise
