/*
 * Drives the child environment filter from the outside: tables for the name rules, a literal list
 * for FilterEnv, and a replaced process environment for ProcessEnv. Registered names stay in a
 * process-wide set that only grows, so a name one test registers must not be one a later test
 * expects to see pass. The filtering switch is process-wide as well, so tests that depend on its
 * value set it through a guard that puts the old value back.
 */
#include "childenv/childenv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "base/env.h"

namespace kestovan::childenv {
namespace {

bool Has(const std::vector<std::string>& env, std::string_view entry) {
  return std::find(env.begin(), env.end(), entry) != env.end();
}

// Restores the process-wide switch a test changes.
class FilterSwitch {
 public:
  // The old value is read in the initializer list, before the body sets the new one; the other
  // order would save the new value and restore nothing.
  explicit FilterSwitch(bool on) : saved_(FilterSubprocessEnv()) { SetFilterSubprocessEnv(on); }
  ~FilterSwitch() { SetFilterSubprocessEnv(saved_); }

 private:
  bool saved_;
};

TEST(EnvKeySensitiveTest, Table) {
  struct Case {
    std::string_view name;
    bool want;
  };
  // Near misses fix the boundaries: "TOKENIZER_PATH" has "token" running on into another letter,
  // "OLDPWD" has no separator before "pwd", and "API__KEY" has two separators where one is
  // allowed. "SECRET" followed by KELVIN SIGN fails for the first reason, as that sign counts as a
  // letter.
  const Case cases[] = {
      {"GITHUB_TOKEN", true},
      {"OPENAI_API_KEY", true},
      {"aws_secret_access_key", true},
      {"SECRET", true},
      {"APIKEY", true},
      {"my-private-key", true},
      {"DB_PASSWORD", true},
      {"smtp_passwd", true},
      {"USER_PWD", true},
      {"x-pwd-file", true},
      {" GH_TOKEN ", true},
      {"PWD", false},
      {"OLDPWD", false},
      {"PATH", false},
      {"TOKENIZER_PATH", false},
      {"SECRETS_DIR", false},
      {"", false},
      {"   ", false},
      {"ACCESSKEY_ID", true},
      {"HOME", false},
      // Parts end at a separator or the end, and start at one or the start.
      {"api-key", true},
      {"API_KEY_FILE", true},
      {"XAPI_KEY", false},
      {"MY_APIKEYS", false},
      {"API__KEY", false},
      {"ACCESS-KEY", true},
      {"PASSWORDS", false},
      {"_TOKEN", true},
      {"TOKEN_", true},
      {"-pwd", true},
      {"PWD_FILE", false},
      {"X_PWDS", false},
      // Letter case is ignored the Unicode way: KELVIN SIGN is a k, LONG S an s; look-alikes from
      // other scripts are not.
      {"API_\u212AEY", true},
      {"\u017Fecret", true},
      {"SECRET\u212A", false},
      {"\u0455ecret", false},
  };
  for (const auto& c : cases) EXPECT_EQ(EnvKeySensitive(c.name), c.want) << c.name;
}

TEST(FilterEnvTest, DropsSensitiveRegisteredAndMalformedEntries) {
  // Registered with spaces around it, yet it must match the unpadded key in the list below.
  // "Vendor_Key" is no sensitive part, so only the registration can drop that entry.
  RegisterCredentialEnvKeys({" Kestovan_Test_Vendor_Key ", "", "  "});
  std::vector<std::string> in = {
      "PATH=/bin",    "GITHUB_TOKEN=ghp_x", "PWD=/tmp", "NOEQUALS", "Kestovan_Test_Vendor_Key=k",
      "HOME=/home/u", "DB_PASSWORD=p",      "EMPTY="};
  // "EMPTY=" stays because an empty value is still an entry, while "NOEQUALS" has no key to judge
  // and goes.
  EXPECT_EQ(FilterEnv(in),
            (std::vector<std::string>{"PATH=/bin", "PWD=/tmp", "HOME=/home/u", "EMPTY="}));
}

TEST(EnvNameRulesTest, KeysAndEssentialNames) {
  EXPECT_EQ(EnvNameKey(" Api_Key\t", EnvNameRules::POSIX), "Api_Key");
  EXPECT_EQ(EnvNameKey(" Api_Key\t", EnvNameRules::Windows), "API_KEY");
  struct Case {
    std::string_view name;
    bool posix, windows;
  };
  // Names match whole, so "PATHS" is not essential, and "LC" lacks the underscore the LC_* family
  // needs.
  const Case cases[] = {
      {"PATH", true, true},          {"path", false, true},   {" HOME ", true, true},
      {"LC_ALL", true, true},        {"lc_all", false, true}, {"XDG_RUNTIME_DIR", true, true},
      {"SSH_AUTH_SOCK", true, true}, {"TERM", true, true},    {"TERMINAL_TOKEN", false, false},
      {"PATHS", false, false},       {"LC", false, false},    {"OPENAI_API_KEY", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EssentialEnvName(c.name, EnvNameRules::POSIX), c.posix) << c.name;
    EXPECT_EQ(EssentialEnvName(c.name, EnvNameRules::Windows), c.windows) << c.name;
  }
}

// A credentials key "path", "home" or "lang", or a provider whose key variable is PATH, must not
// take those variables from every child: names compare exactly, and the variables children need
// are never registered.
TEST(ProcessEnvTest, RegistrationKeepsWhatChildrenNeed) {
  // Under exact comparison "path", "home" and "lang" are ordinary names and do get registered; the
  // other five are essential and are skipped.
  RegisterCredentialEnvKeys(
      {"path", "home", "lang", "PATH", "LC_ALL", "XDG_RUNTIME_DIR", "SSH_AUTH_SOCK", "TZ"});
  base::env::ScopedOverride env({{"PATH", "/usr/bin"},
                                 {"HOME", "/home/u"},
                                 {"LANG", "C.UTF-8"},
                                 {"LC_ALL", "C"},
                                 {"XDG_RUNTIME_DIR", "/run/user/1"},
                                 {"SSH_AUTH_SOCK", "/tmp/agent"},
                                 {"TZ", "UTC"},
                                 {"path", "sk-in-lower-case"}});
  FilterSwitch off(false);
  // The list is compared whole and in name order, not in the order given to the override. Only the
  // lower-case "path" is missing.
  EXPECT_EQ(ProcessEnv(), (std::vector<std::string>{"HOME=/home/u", "LANG=C.UTF-8", "LC_ALL=C",
                                                    "PATH=/usr/bin", "SSH_AUTH_SOCK=/tmp/agent",
                                                    "TZ=UTC", "XDG_RUNTIME_DIR=/run/user/1"}));
}

TEST(ProcessEnvTest, RegisteredNamesNeverReachChildren) {
  RegisterCredentialEnvKeys({"KESTOVAN_TEST_REGISTERED"});
  base::env::ScopedOverride env({{"PATH", "/usr/bin"},
                                 {"kestovan_test_registered", "a"},
                                 {"KESTOVAN_TEST_REGISTERED", "b"},
                                 {"GITHUB_TOKEN", "ghp_x"},
                                 {"MY_SECRET_VALUE", "s"},
                                 {"PWD", "/w"}});
  {
    // Another spelling is another variable on this platform.
    FilterSwitch off(false);
    auto got = ProcessEnv();
    // With the switch off, sensitive-looking names such as GITHUB_TOKEN pass; registration alone
    // removes an entry. Upper-case names sort before lower-case ones.
    EXPECT_EQ(got,
              (std::vector<std::string>{"GITHUB_TOKEN=ghp_x", "MY_SECRET_VALUE=s", "PATH=/usr/bin",
                                        "PWD=/w", "kestovan_test_registered=a"}));
  }
  {
    FilterSwitch on(true);
    auto got = ProcessEnv();
    EXPECT_EQ(got,
              (std::vector<std::string>{"PATH=/usr/bin", "PWD=/w", "kestovan_test_registered=a"}));
  }
}

// Registration and filtering from many threads at once (checked by the thread sanitizer run).
TEST(ProcessEnvTest, ConcurrentRegistrationAndFiltering) {
  base::env::ScopedOverride env({{"KESTOVAN_TEST_CONC_7", "x"}, {"PATH", "/bin"}});
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) {
        // The threads use separate number ranges, 0 to 49, 100 to 149 and so on, so
        // KESTOVAN_TEST_CONC_7 comes from the first thread alone (t = 0, i = 7).
        RegisterCredentialEnvKeys({"KESTOVAN_TEST_CONC_" + std::to_string(t * 100 + i)});
        (void)ProcessEnv();
        (void)FilterSubprocessEnv();
      }
    });
  }
  // Destroying a jthread joins it, so every registration is done before the checks below.
  threads.clear();
  EXPECT_FALSE(Has(ProcessEnv(), "KESTOVAN_TEST_CONC_7=x"));
  EXPECT_TRUE(Has(ProcessEnv(), "PATH=/bin"));
}

}  // namespace
}  // namespace kestovan::childenv
