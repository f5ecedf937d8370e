#include "evidence/todo.h"

#include <gtest/gtest.h>

namespace kestovan::evidence {
namespace {

TEST(TodoPathTest, NormalizePath) { EXPECT_EQ(normalizePath("  Src\\App.GO \t"), "src/app.go"); }

}  // namespace
}  // namespace kestovan::evidence
