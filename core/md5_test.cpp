// MD5 against the test suite of RFC 1321, and across block boundaries.
#include "core/md5.h"

#include <gtest/gtest.h>

TEST(Md5, Rfc1321Vectors) {
  EXPECT_EQ(vesk::md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(vesk::md5_hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(vesk::md5_hex("message digest"), "f96b697d7cb7938d525a2f31aaf161d0");
  EXPECT_EQ(vesk::md5_hex("12345678901234567890123456789012345678901234567890123456789012345678901234567890"),
            "57edf4a22be3c955ac49da2e2107b67a");
  // 55 bytes plus the 0x80 padding byte and the 8-byte length fill exactly one 64-byte block; 56
  // bytes push the length into a second block, so these two cases straddle that padding edge.
  EXPECT_EQ(vesk::md5_hex(std::string(55, 'a')), "ef1772b6dff9a122358552954ad0df65");
  EXPECT_EQ(vesk::md5_hex(std::string(56, 'a')), "3b0c8ac703f828b04c6c197006d17218");
}
