#include "base/random.h"

#include <gtest/gtest.h>

#include <set>

namespace kestovan::base {
namespace {

TEST(RandomTest, HexIsLowerCaseOfTwiceTheLengthAndDiffers) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; i++) {
    auto hex = RandomHex(16);
    ASSERT_TRUE(hex) << hex.error().Message();
    EXPECT_EQ(hex->size(), 32u);
    EXPECT_EQ(hex->find_first_not_of("0123456789abcdef"), std::string::npos) << *hex;
    seen.insert(*hex);
  }
  EXPECT_EQ(seen.size(), 8u);
}

TEST(RandomTest, FillsLargeAndEmptyBuffers) {
  // Above 256 bytes the kernel may return fewer bytes than asked; the loop completes them.
  auto big = RandomBytes(1 << 20);
  ASSERT_TRUE(big);
  ASSERT_EQ(big->size(), size_t{1} << 20);
  // A megabyte of zeros in its last kilobyte would mean the tail was never filled.
  EXPECT_NE(big->substr(big->size() - 1024), std::string(1024, '\0'));
  auto none = RandomBytes(0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace kestovan::base
