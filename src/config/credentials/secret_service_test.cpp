#include "config/credentials/secret_service.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <optional>
#include <string>

namespace kestovan::config {
namespace {

// Sets (or with nullopt unsets) a variable of the process environment for the object's lifetime.
class ScopedProcessEnv {
 public:
  ScopedProcessEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = ::getenv(name)) saved_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedProcessEnv() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

TEST(SecretServiceKeyringTest, SessionBusFromTheEnvironment) {
  ScopedProcessEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
  {
    ScopedProcessEnv bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    EXPECT_FALSE(sessionBusKnown());
    // Without a bus nothing is loaded or asked.
    EXPECT_EQ(SecretServiceKeyring().Lookup("kestovan", "ORCALUME_API_KEY"), std::nullopt);
  }
  {
    ScopedProcessEnv bus("DBUS_SESSION_BUS_ADDRESS", "");
    EXPECT_FALSE(sessionBusKnown());
  }
  {
    ScopedProcessEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
    EXPECT_TRUE(sessionBusKnown());
  }
}

TEST(SecretServiceKeyringTest, UnreachableServiceOrMissingLibraryFindsNothing) {
  ScopedProcessEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kestovan-test-bus");
  EXPECT_EQ(SecretServiceKeyring("libkestovan-no-such-secret.so.0").Lookup("kestovan", "KEY"),
            std::nullopt);
  void* probe = ::dlopen(kSecretLibrary, RTLD_NOW | RTLD_LOCAL);
  if (probe == nullptr) GTEST_SKIP() << kSecretLibrary << " is not installed";
  ::dlclose(probe);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(
      SecretServiceKeyring(kSecretLibrary, std::chrono::seconds(10)).Lookup("kestovan", "KEY"),
      std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
}  // namespace kestovan::config
