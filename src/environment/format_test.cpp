#include <gtest/gtest.h>

#include "environment/probes.h"
#include "environment/testing.h"

namespace kestovan::environment {
namespace {

using testing::HomeAt;

TEST(FormatSection, FullSection) {
  paths::ScopedOSFolders folders(HomeAt("/home/dev"));
  std::vector<ProbeResult> results = {
      {"rg --version", "rg", "", false, "not found"},
      {"go version", "go", "go version go1.22.1 linux/amd64", true, ""},
      {"docker --version", "docker", "", false, ""},
      {"git version", "git", "", true, ""},
  };
  std::map<std::string, std::string> overrides = {
      {"node", "~/tools/node/bin/node"}, {"go", "/home/dev/sdk/go/bin/go"}, {" ", "/ignored"}};
  EXPECT_EQ(FormatSection(results, "linux/arm64", "/home/dev/.local/bin/bash", overrides),
            "## Environment\n"
            "\n"
            "- OS: linux/arm64\n"
            "- Shell: ~/.local/bin/bash\n"
            "\n"
            "Configured tools:\n"
            "- go: ~/sdk/go/bin/go\n"
            "- node: ~/tools/node/bin/node\n"
            "\n"
            "Detected tools:\n"
            "- git: available\n"
            "- go: go version go1.22.1 linux/amd64\n"
            "\n"
            "Not found or unavailable:\n"
            "- docker: not found\n"
            "- rg: not found\n"
            "\n"
            "Use detected tools when appropriate. Do not try unavailable tools unless the user "
            "installs or configures them.");
}

TEST(FormatSection, EmptyAndMinimalSections) {
  EXPECT_EQ(FormatSection({}, "", "", {}), "");
  EXPECT_EQ(FormatSection({}, "", "", {{"  ", "/x"}}), "");
  // Without a platform text the host's is named.
  EXPECT_EQ(FormatSection({}, "", "", {{"go", "/usr/bin/go"}}),
            "## Environment\n\n- OS: " + HostPlatform() +
                "\n\nConfigured tools:\n- go: /usr/bin/go\n\nUse detected tools when appropriate. "
                "Do not try unavailable tools unless the user installs or configures them.");
  // Both headings appear with a single result.
  std::string only_missing = FormatSection({{"rg", "rg", "", false, "timeout"}}, "x/y", "", {});
  EXPECT_NE(only_missing.find("Detected tools:\n\nNot found or unavailable:\n- rg: timeout\n"),
            std::string::npos)
      << only_missing;
}

TEST(FormatSection, LongListsAreCut) {
  std::vector<ProbeResult> results;
  for (int i = 0; i < 30; ++i) {
    std::string name = fmt::format("tool{:02}", i);
    results.push_back({name, name, name + " 1.0", true, ""});
  }
  for (int i = 0; i < 25; ++i) {
    std::string name = fmt::format("gone{:02}", i);
    results.push_back({name, name, "", false, "not found"});
  }
  std::map<std::string, std::string> overrides;
  for (int i = 0; i < 26; ++i) overrides[fmt::format("cfg{:02}", i)] = "/opt/t";
  std::string text = FormatSection(results, "linux/amd64", "", overrides);

  EXPECT_NE(text.find("- tool23: tool23 1.0\n- ... 6 more detected tools omitted\n"),
            std::string::npos);
  EXPECT_EQ(text.find("tool24"), std::string::npos);
  EXPECT_NE(text.find("- gone23: not found\n- ... 1 more unavailable tools omitted\n"),
            std::string::npos);
  EXPECT_NE(text.find("- cfg23: /opt/t\n- ... 2 more configured tools omitted\n"),
            std::string::npos);
  EXPECT_FALSE(text.ends_with("\n"));
}

TEST(RedactHome, Table) {
  struct Case {
    const char* in;
    const char* want;
  };
  {
    paths::ScopedOSFolders folders(HomeAt("/home/dev/"));
    for (const Case& c :
         {Case{"/home/dev", "~"}, Case{"/home/dev/", "~"}, Case{"/home/dev/bin/go", "~/bin/go"},
          Case{"~/bin/go", "~/bin/go"}, Case{" /home/devel/x ", "/home/devel/x"},
          Case{"/opt//x/../y", "/opt/y"}, Case{"C:\\tools\\go.exe", "C:/tools/go.exe"}}) {
      EXPECT_EQ(redactHome(c.in), c.want) << c.in;
    }
  }
  paths::ScopedOSFolders no_home(HomeAt(""));
  EXPECT_EQ(redactHome("~/x"), "~/x");
  EXPECT_EQ(redactHome("/a//b/"), "/a/b");
}

}  // namespace
}  // namespace kestovan::environment
