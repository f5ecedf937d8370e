#include "cli/machineid.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "testsupport/temp_dir.h"
#include "testsupport/text.h"

namespace kestovan::cli {
namespace {

TEST(MachineIdentityKeyTest, CreatedOnceAndLoadedAfterwards) {
  testsupport::TempDir dir;
  const std::string support = dir / "support";
  auto first = loadMachineIdentityKeyIn(support);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->size(), kMachineKeySize);
  struct stat st {};
  ASSERT_EQ(stat((support + "/machine-id.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto again = loadMachineIdentityKeyIn(support);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);

  std::ofstream(support + "/machine-id.key", std::ios::trunc) << "short";
  auto broken = loadMachineIdentityKeyIn(support);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Message(),
            "machine identity key " + support + "/machine-id.key: expected 32 bytes, found 5");
  // The broken file is left for the user to look at.
  EXPECT_EQ(testsupport::FileText(support + "/machine-id.key"), "short");
}

TEST(MachineSessionIDTest, DerivedFromTheKeyAndTheTrimmedID) {
  std::string key;
  for (char c = 1; c <= 32; ++c) key.push_back(c);
  // HMAC-SHA-256 of "kestovan machine session id v1\0abc" under the bytes 1..32, first 16 bytes.
  EXPECT_EQ(machineSessionIDWithKey("abc", key), "session_7a294377e24a3ffc2cc1d39bd4734e12");
  EXPECT_EQ(machineSessionIDWithKey("  abc\n", key), "session_7a294377e24a3ffc2cc1d39bd4734e12");
  EXPECT_NE(machineSessionIDWithKey("abd", key), machineSessionIDWithKey("abc", key));
  EXPECT_EQ(machineSessionIDWithKey(" \t", key), "");
  EXPECT_EQ(machineSessionIDWithKey("abc", key.substr(1)), "");
}

}  // namespace
}  // namespace kestovan::cli
