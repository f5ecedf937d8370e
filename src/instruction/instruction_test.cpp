#include "instruction/instruction.h"

#include <gtest/gtest.h>

namespace kestovan::instruction {
namespace {

TEST(VerifyChecks, StoredListIsReadBackAsACopy) {
  const base::Context bare = base::Background();
  EXPECT_EQ(FromContext(bare), std::nullopt);

  const std::vector<VerifyCheck> checks = {{"make test", "/w/AGENTS.md", 12},
                                           {"go vet ./...", "", 0}};
  const base::Context ctx = WithVerifyChecks(bare, checks);
  auto got = FromContext(ctx);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, checks);

  // Changing the copy leaves the stored list as it was; derived contexts still see it.
  got->front().Command = "rm -rf /";
  auto [child, cancel] = base::WithCancel(ctx);
  EXPECT_EQ(FromContext(child), checks);
  cancel();

  // An empty list is a list, not an absent value; a nearer value hides an outer one.
  EXPECT_EQ(FromContext(WithVerifyChecks(ctx, {})), std::vector<VerifyCheck>{});
  EXPECT_EQ(FromContext(bare), std::nullopt);
}

}  // namespace
}  // namespace kestovan::instruction
