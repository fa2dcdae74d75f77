// SHA-256 (FIPS 180-4) for the corpus store's identifiers: query hashes and corpus versions are the
// first 16 lower-case hex digits of a digest. Pure C++, no state.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vesk::corpus_keeper {

std::array<uint8_t, 32> sha256(std::string_view data);
// Lower-case hex of the digest, cut to its first `digits` characters (at most 64).
std::string sha256_hex(std::string_view data, size_t digits = 64);

}  // namespace vesk::corpus_keeper
