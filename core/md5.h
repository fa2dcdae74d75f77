// MD5 (RFC 1321) for stable ids such as the chunker's file hashes. Not for security.
#pragma once

#include <string>
#include <string_view>

namespace vesk {

// 32 lower-case hexadecimal digits of the MD5 digest of the bytes.
std::string md5_hex(std::string_view bytes);

}  // namespace vesk
