// The redaction rules, the stack reduction, the top frame and the UTF-8 cut.
#include <gtest/gtest.h>

#include <string>

#include "crashreport/crashreport.h"
#include "testsupport/text.h"

namespace kestovan::crashreport {
namespace {

using testsupport::Repeat;

struct TextCase {
  std::string in;
  std::string want;
};

TEST(SanitizeText, EachRuleInOrder) {
  const TextCase cases[] = {
      // 1: the user's folder name goes, its prefix stays (any letter case, drive or slash form).
      {R"(C:\Users\alice\src\app)", R"(C:\Users\_\src\app)"},
      {R"(d:\USERS\Bob Smith\x)", R"(d:\USERS\_ Smith\x)"},
      {"open /home/bob/.config/x: denied", "open /home/_/.config/x: denied"},
      {"/Users/carol:/HOME/dave'", "/Users/_:/HOME/_'"},
      // A stray byte in the name is still part of the name.
      {"/home/\xff"
       "eve/x",
       "/home/_/x"},
      // 2
      {"mail jane.doe+x@mail.example.org now", "mail [redacted-email] now"},
      // 3 then 4: the credential becomes "Bearer [redacted]", then the whole pair goes.
      {"Authorization: Bearer abcdefghij0123456789", "Authorization=[redacted]"},
      {"sent bearer abcdefghij0123456789 twice", "sent Bearer [redacted] twice"},
      {"Bearer short", "Bearer short"},
      // 4: the key word as written, "=" and the mask; quotes and the value go, "," stays.
      {"password: hunter2", "password=[redacted]"},
      {"Api-Key = 'abc123', next", "Api-Key=[redacted], next"},
      {"refresh_token=\"r1\";pwd:x", "refresh_token=[redacted];pwd=[redacted]"},
      {"mytoken: kept", "mytoken: kept"},
      // 5: upper-case names only.
      {"set ANTHROPIC_API_KEY first", "set [redacted-env] first"},
      {"GITHUB_TOKEN, DB_PASSWORD_FILE", "[redacted-env], [redacted-env]"},
      {"anthropic_api_key", "anthropic_api_key"},
      // 6
      {"jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl end", "jwt [redacted-jwt] end"},
      // 7
      {"key sk-proj-abcdefghijklmnop1234 and rk-0123456789abcdefXY",
       "key [redacted-key] and [redacted-key]"},
      {"sk-short", "sk-short"},
      // 8
      {"commit 0123456789abcdef0123456789ABCDEF01234567 done", "commit [redacted-hex] done"},
      // 9
      {"blob QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaA== tail", "blob [redacted-token] tail"},
      // 10
      {"id " + Repeat("ab_", 17) + " x", "id [redacted-token] x"},
      // Surrounding white space goes last.
      {" \t plain text \n", "plain text"},
  };
  for (const TextCase& c : cases) {
    EXPECT_EQ(sanitizeText(c.in, 1000), c.want) << c.in;
  }
}

TEST(SanitizeText, CutsToTheLimitOnACharacterBoundary) {
  EXPECT_EQ(sanitizeText(Repeat("v1.0.", 20), 64), Repeat("v1.0.", 12) + "v1.0");
  EXPECT_EQ(sanitizeText("x" + Repeat("\xc3\xa9", 50), 64), "x" + Repeat("\xc3\xa9", 31));
  // The cut comes after redaction: a secret is never half left.
  EXPECT_EQ(sanitizeText("password=hunter2", 12), "password=[re");
}

TEST(Clip, NeverSplitsACharacter) {
  const struct {
    std::string in;
    size_t limit;
    std::string want;
  } cases[] = {
      {"short", 10, "short"},
      {"h\xc3\xa9llo", 2, "h"},
      {"h\xc3\xa9llo", 3, "h\xc3\xa9"},
      {"\xe6\x97\xa5\xe6\x9c\xac", 5, "\xe6\x97\xa5"},
      {Repeat("a", 63) + "\xc3\xa9", 64, Repeat("a", 63)},
      // A text that fits is returned as it is, even when it is not valid UTF-8.
      {"ab\xff", 3, "ab\xff"},
      // Longer than the limit: the valid prefix stops before a broken byte.
      {"ab\xff"
       "cdef",
       5, "ab"},
      {"", 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clip(c.in, c.limit), c.want) << c.in << " / " << c.limit;
  }
}

TEST(SanitizeStack, ReducesFrameLines) {
  const TextCase cases[] = {
      // A file reference under a user folder keeps only the file and its line.
      {R"(	C:\Users\alice\work\proj\src\main.cpp:42 +0x1d)", "\t<path>/main.cpp:42"},
      {"  at /home/bob/src/app/run.cc:7 (inlined)", "\t<path>/run.cc:7"},
      {"\tengine.hpp:12", "\t<path>/engine.hpp:12"},
      {"pkg.F(0x1, 0x2)", "pkg.F(...)"},
      {"  app::Loader::Open(std::string const&) const", "app::Loader::Open(...)"},
      // A frame named by its object file keeps only the file's name.
      {"/srv/alice/bin/kestovan-cli(+0x1a2b)[0x55d0]", "<path>/kestovan-cli(...)"},
      {"/usr/lib/x86_64-linux-gnu/libc.so.6(__libc_start_main+0x85)", "<path>/libc.so.6(...)"},
      // No reference and no "(" after the first character: left as it is.
      {"goroutine 1 [running]:", "goroutine 1 [running]:"},
      {"(anonymous)", "(anonymous)"},
      // The long-run rules come before the rewrite: here the run spans the folders and the file's
      // stem, so the file name is gone before the path is cut.
      {"\t/srv/buildroot/" + Repeat("q", 40) + "/frame.cpp:9", "\t<path>/[redacted-token].cpp:9"},
      // A long folder name becomes "[redacted-token]" inside the path, which the rewrite then cuts
      // away with the rest of the folders.
      {"\t/srv/x_" + Repeat("folder_", 8) + "/y_z/frame.cpp:9", "\t<path>/frame.cpp:9"},
  };
  // After a first line, so that the final trim of the whole stack leaves each case's line alone.
  for (const TextCase& c : cases) {
    EXPECT_EQ(sanitizeStack("f(x)\n" + c.in), "f(...)\n" + c.want) << c.in;
  }
}

TEST(SanitizeStack, WholeStackKeepsLineOrderAndTrims) {
  const std::string stack =
      "\n"
      "main.Run(0xc000010000, {0x1, 0x2})\n"
      "\t/home/alice/src/main.cpp:10 +0x20\n"
      "   \n"
      "created by main.start\n"
      "\t/home/alice/src/start.cpp:3\n\n";
  EXPECT_EQ(sanitizeStack(stack),
            "main.Run(...)\n"
            "\t<path>/main.cpp:10\n"
            "   \n"
            "created by main.start\n"
            "\t<path>/start.cpp:3");
}

TEST(SanitizeStack, CutTo8KiB) {
  std::string stack;
  for (int i = 0; i < 2000; ++i) stack += "f" + std::to_string(i) + "(x)\n";
  std::string out = sanitizeStack(stack);
  EXPECT_LE(out.size(), 8192u);
  EXPECT_EQ(out.rfind("f0(...)\nf1(...)\n", 0), 0u);
}

TEST(TopFrame, SkipsCaptureFramesForTheProgramsOwn) {
  const std::string stack = sanitizeStack(
      "kestovan::crashreport::CaptureStack[abi:cxx11]()\n"
      "\t/build/src/crashreport/stack.cpp:120\n"
      "kestovan::cli::{anonymous}::crashOnTerminate()\n"
      "\t/build/src/cli/crash.cpp:48\n"
      "__cxxabiv1::__terminate(void (*)())\n"
      "std::terminate()\n"
      "__cxa_throw()\n"
      "/lib/x86_64-linux-gnu/libstdc++.so.6(+0xa90d7) [0x7f5e142a90d7]\n"
      "app::Loader::Open(std::string const&)\n"
      "\t/home/alice/src/app/loader.cpp:42\n"
      "main()\n"
      "\t/home/alice/src/main.cpp:3\n");
  EXPECT_EQ(topFrame(stack), "app::Loader::Open <path>/loader.cpp:42");
}

// The standard library raising the failure (here vector::at) is the run time too: its frames,
// inlined from the headers with file lines of their own, are passed over for the caller's.
TEST(TopFrame, SkipsTheStandardLibraryRaisingTheFailure) {
  const std::string stack = sanitizeStack(
      "kestovan::crashreport::CaptureStack[abi:cxx11]()\n"
      "\t/build/src/crashreport/stack.cpp:128\n"
      "kestovan::cli::{anonymous}::crashOnTerminate()\n"
      "\t/build/src/cli/crash.cpp:48\n"
      "std::terminate()\n"
      "__cxa_throw()\n"
      "std::vector<int, std::allocator<int> >::_M_range_check(unsigned long) const\n"
      "\t/usr/include/c++/12/bits/stl_vector.h:1153\n"
      "std::vector<int, std::allocator<int> >::at(unsigned long)\n"
      "\t/usr/include/c++/12/bits/stl_vector.h:1175\n"
      "int __gnu_cxx::__stoa<int, int, char, int>(int (*)(char const*, char**, int), char const*)\n"
      "\t/usr/include/c++/12/ext/string_conversions.h:85\n"
      "app::Table::Cell(std::vector<int, std::allocator<int> >&)\n"
      "\t/home/alice/src/app/table.cpp:68\n");
  EXPECT_EQ(topFrame(stack), "app::Table::Cell <path>/table.cpp:68");
}

TEST(TopFrame, EdgeForms) {
  const TextCase cases[] = {
      // Only capture frames: the first of them.
      {"std::terminate(...)\n\t<path>/eh_terminate.cc:58\n"
       "abort(...)\n\t<path>/abort.c:79",
       "std::terminate <path>/eh_terminate.cc:58"},
      // A file line with no function line before it stands alone.
      {"\t<path>/x.cpp:1\nf(...)\n\t<path>/y.cpp:2", "<path>/x.cpp:1"},
      // A capture frame's name is not carried over to the next file line.
      {"raise(...)\n\t<path>/raise.c:5\n\t<path>/x.cpp:1", "<path>/x.cpp:1"},
      // Lines that are neither kind change nothing.
      {"f(...)\nnoise\n\t<path>/y.cpp:2", "f <path>/y.cpp:2"},
      {"f(...)\n\t<path>/notes.txt:2", ""},
      {"", ""},
  };
  for (const TextCase& c : cases) {
    EXPECT_EQ(topFrame(c.in), c.want) << c.in;
  }
  std::string long_name = Repeat("n::", 120);
  EXPECT_EQ(topFrame(long_name + "f(...)\n\t<path>/y.cpp:2").size(), 300u);
}

TEST(IsCrashCaptureFrame, RunTimeAndCaptureFramesOnly) {
  for (const char* name :
       {"std::terminate", "__cxa_throw", "__cxa_rethrow", "___interceptor___cxa_throw",
        "_Unwind_RaiseException", "__gxx_personality_v0", "__cxxabiv1::__terminate", "abort",
        "raise", "gsignal", "__pthread_kill_implementation", "backtrace_simple",
        "kestovan::crashreport::CaptureStack[abi:cxx11]",
        "kestovan::cli::{anonymous}::crashOnSignal", "kestovan::cli::{anonymous}::crashOnTerminate",
        // The standard library, a function template's return type written first.
        "std::vector<int, std::allocator<int> >::_M_range_check", "std::__cxx11::stoi",
        "std::optional<int>::value", "int __gnu_cxx::__stoa<int, int, char, int>",
        "void std::__invoke_impl<void, app::{lambda"}) {
    EXPECT_TRUE(isCrashCaptureFrame(name)) << name;
  }
  for (const char* name :
       {"", "main", "terminate_session", "app::abort_job", "kestovan::cli::Run",
        "kestovan::crashreport::List", "kestovan::cli::{anonymous}::runChat",
        "app::Wrap<std::string>::Run",
        "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> > "
        "app::Render<int>",
        "unsigned long app::Count<std::vector<int> >", "app::Less::operator<", "stdx::f"}) {
    EXPECT_FALSE(isCrashCaptureFrame(name)) << name;
  }
}

}  // namespace
}  // namespace kestovan::crashreport
