#include "fileutil/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>

namespace kestovan::fileutil {
namespace {

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }

int OpenNull() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

// Each descriptor is closed exactly once, by whoever holds it last.
TEST(FdTest, OwnershipFollowsMovesAndEndsWithTheHolder) {
  int a = OpenNull(), b = OpenNull();
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  {
    Fd first(a);
    Fd second(std::move(first));
    EXPECT_FALSE(first);
    EXPECT_EQ(second.get(), a);
    Fd other(b);
    other = std::move(second);  // b closes, a moves on
    EXPECT_FALSE(IsOpen(b));
    EXPECT_TRUE(IsOpen(a));
    EXPECT_EQ(other.get(), a);
  }
  EXPECT_FALSE(IsOpen(a));

  int c = OpenNull();
  Fd held(c);
  EXPECT_EQ(held.Release(), c);
  EXPECT_FALSE(held);
  held.Reset();  // nothing held: c stays open
  EXPECT_TRUE(IsOpen(c));
  held.Reset(c);
  EXPECT_EQ(held.Close(), 0);
  EXPECT_FALSE(held);
  EXPECT_FALSE(IsOpen(c));
  EXPECT_EQ(held.Close(), 0);  // a second close touches nothing
}

}  // namespace
}  // namespace kestovan::fileutil
