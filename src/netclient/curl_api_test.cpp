#include "netclient/curl_api.h"

#include <gtest/gtest.h>

namespace kestovan::netclient {
namespace {

TEST(CurlLibrary, MissingLibraryIsNamedWithTheLoadersReason) {
  auto lib = CurlLibrary::Open("libkestovan-no-such-curl.so.4");
  ASSERT_FALSE(lib);
  std::string msg = lib.error().Message();
  EXPECT_NE(msg.find("cannot load libcurl (libkestovan-no-such-curl.so.4)"), std::string::npos)
      << msg;
  EXPECT_NE(msg.find("cannot open shared object file"), std::string::npos) << msg;
}

TEST(CurlLibrary, LibraryWithoutCurlNamesTheMissingFunction) {
  auto lib = CurlLibrary::Open("libc.so.6");
  ASSERT_FALSE(lib);
  EXPECT_EQ(lib.error().Message(), "netclient: libc.so.6 has no function curl_global_init");
}

TEST(CurlLibrary, SystemLibcurlLoadsBesideTheProcessCopy) {
  // A handle of its own, opened and closed, leaves the process's libcurl in place (and the
  // process exits cleanly afterwards: the library stays mapped).
  {
    auto lib = CurlLibrary::Open(kCurlLibrary);
    ASSERT_TRUE(lib) << lib.error().Message();
  }
  EXPECT_FALSE(LoadCurl());
  EXPECT_FALSE(LoadCurl());
}

}  // namespace
}  // namespace kestovan::netclient
