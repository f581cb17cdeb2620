#include "common/blake3_hash.h"

#include <gtest/gtest.h>

namespace quorvane {

// Reference digests from the published BLAKE3 test vectors, confirmed with b3sum.
TEST(Blake3, KnownDigests) {
  EXPECT_EQ(hex_lower(blake3_digest("")), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(hex_lower(blake3_digest("abc")), "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
}

TEST(Blake3, IncrementalMatchesOneShot) {
  std::string data(5000, 'x');
  Blake3Hasher h;
  h.update(std::string_view(data).substr(0, 1234));
  h.update(std::string_view(data).substr(1234));
  EXPECT_EQ(h.finalize(), blake3_digest(data));
}

}  // namespace quorvane
