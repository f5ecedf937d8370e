// The stack text taken in this very process, and the names frames and types are given.
#include "crashreport/stack.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <typeinfo>

#include "crashreport/crashreport.h"

namespace kestovan::crashreport::stacktest {

// The line CaptureStack is called from, for the expected top frame.
int capture_line = 0;

[[gnu::noinline]] std::string TakeStackHere() {
  capture_line = __LINE__ + 1;
  std::string stack = CaptureStack();
  asm volatile("" ::: "memory");  // keeps the call from becoming a tail call
  return stack;
}

namespace {

struct Local {};

TEST(CaptureStack, NamesTheCallerWithItsFileAndLine) {
  InstallStackCapture();
  const std::string stack = TakeStackHere();
  // Function lines and tab-indented file lines, the capture's own frame first.
  EXPECT_EQ(stack.rfind("kestovan::crashreport::CaptureStack", 0), 0u) << stack;
  EXPECT_NE(stack.find("\n\t"), std::string::npos) << stack;
  EXPECT_EQ(topFrame(sanitizeStack(stack)),
            "kestovan::crashreport::stacktest::TakeStackHere[abi:cxx11] <path>/stack_test.cpp:" +
                std::to_string(capture_line))
      << stack;
}

TEST(FrameNames, DemangledWithGCCsAnonymousNamespace) {
  const struct {
    const char* symbol;
    const char* want;
  } cases[] = {
      {"_ZN3foo3barEv", "foo::bar()"},
      {"_ZN12_GLOBAL__N_14stepEi", "{anonymous}::step(int)"},
      {"main", "main()"},
      // A C name is never read as a type ("f" would be "float").
      {"f", "f()"},
      {"_Zbroken", "_Zbroken()"},
  };
  for (const auto& c : cases) EXPECT_EQ(FrameFunctionName(c.symbol), c.want) << c.symbol;

  EXPECT_EQ(TypeName(typeid(std::runtime_error)), "std::runtime_error");
  EXPECT_EQ(TypeName(typeid(int)), "int");
  EXPECT_EQ(TypeName(typeid(void)), "void");
  EXPECT_EQ(TypeName(typeid(Local)), "kestovan::crashreport::stacktest::{anonymous}::Local");
}

}  // namespace
}  // namespace kestovan::crashreport::stacktest
