/*
 * Flips the process-wide switch both ways, reading it back, then restores the earlier value so
 * other tests see it unchanged.
 */
#include "secrets/sensitive_files.h"

#include <gtest/gtest.h>

namespace kestovan::secrets {
namespace {

TEST(SwitchesTest, SetAndRead) {
  bool saved = ProtectSensitiveFiles();
  SetProtectSensitiveFiles(true);
  EXPECT_TRUE(ProtectSensitiveFiles());
  SetProtectSensitiveFiles(false);
  EXPECT_FALSE(ProtectSensitiveFiles());
  SetProtectSensitiveFiles(saved);
}

}  // namespace
}  // namespace kestovan::secrets
