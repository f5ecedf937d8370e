// File references, host anchors and commands in task texts.
#include "agent/detect.h"

#include <gtest/gtest.h>

#include <string>

namespace kestovan::agent {
namespace {

struct DetectCase {
  std::string text;
  bool want;
};

TEST(DeliveryDetectTest, FileReferences) {
  const DetectCase cases[] = {
      {"see @src/app.ts", true},
      {"@notes", true},
      {"（@docs）", true},          // full-width bracket before the mention
      {"mail bob@example", false},  // after a letter: no mention
      {"ping @ me", false},         // followed by a blank
      {"ends with @", false},
      {"docs/setup.md", true},
      {"open Makefile", true},  // well-known name, any case
      {"load .env first", true},
      {"read 'app.py'", true},  // the apostrophe separates
      {"main.C", true},
      {"readme？", true},  // full-width question mark separates
      {"CMakeLists.txt", true},
      {"/etc/hosts", true},
      {"../x", true},
      {"src\\main", true},
      {"see https://example.com/guide.md", false},  // URLs are skipped
      {"version 1.2 of the config", false},
      {"a file named data.bin", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(deliveryTaskHasFileReference(c.text), c.want) << c.text;
  }
}

TEST(DeliveryDetectTest, HostAnchorsFallBackToFileReferences) {
  const DetectCase cases[] = {
      {"look at this repo", true},
      {"open a pull request", true},
      {"https://h.example/o/r/pull/7", true},
      {"看看这个项目的结构", true},
      {"这个pr有问题", true},
      {"check main.go", true},
      {"nothing concrete here", false},
      {"This Repo", false},  // compared as given
  };
  for (const auto& c : cases) EXPECT_EQ(deliveryTaskHasHostAnchor(c.text), c.want) << c.text;
}

TEST(DeliveryDetectTest, Commands) {
  const DetectCase cases[] = {
      {"run pytest", true},       {"pytest failing", true}, {"pytest", false},
      {"Run PYTEST", true},  // lower-cased first
      {"git status", true},       {"npm install", true},    {"git", false},
      {"use git", false},         {"go test ./...", true},  {"go home", false},
      {"foo --verbose", true},    {"foo -- bar", false},    {"foo - bar", false},
      {"make deploy", false},     {"make test", true},      {"just lint", true},
      {"node inspect", true},     {"executing node", true}, {"swift package", true},
      {"tsc failed", true},       {"using cargo", true},    {"docker-compose up", true},
      {"./build.sh", true},       {"c:\\tools\\x", true},   {"a+b", false},
      {"运行 cargo build", true},  // non-ASCII separates tokens
  };
  for (const auto& c : cases) EXPECT_EQ(deliveryTaskHasCommand(c.text), c.want) << c.text;
}

TEST(DeliveryDetectTest, CommandTokensAndPositions) {
  const std::vector<std::string> tokens = deliveryCommandTokens("run g++ -o x, then ls");
  EXPECT_EQ(tokens, (std::vector<std::string>{"run", "g", "-o", "x", "then", "ls"}));
  EXPECT_TRUE(deliveryCommandStartsAt(tokens, 1));   // "g" followed by an option
  EXPECT_FALSE(deliveryCommandStartsAt(tokens, 5));  // "ls": last token, not in the lexicon
  EXPECT_FALSE(deliveryCommandStartsAt(tokens, 6));  // past the end
}

}  // namespace
}  // namespace kestovan::agent
