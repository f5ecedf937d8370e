/*
 * Exercises the parts that work on values alone: the check list carried by a context, the
 * extraction of host checks and the rendering of the instruction block. Documents are built in
 * memory with made-up paths, so the tests read no instruction files. The expected values pin exact
 * line numbers and the exact prompt text, so a change to the preamble, the heading form or the
 * bullet rules has to be made here as well.
 */
#include "instruction/instruction.h"

#include <gtest/gtest.h>

namespace kestovan::instruction {
namespace {

TEST(VerifyChecks, CarriedAsACopy) {
  const base::Context bare = base::Background();
  EXPECT_TRUE(FromContext(bare).empty());

  const std::vector<VerifyCheck> checks = {{"make test", "/w/AGENTS.md", 12},
                                           {"go vet ./...", "", 0}};
  const base::Context ctx = WithChecks(bare, checks);
  auto got = FromContext(ctx);
  EXPECT_EQ(got, checks);

  // Changing the copy leaves the stored list as it was; derived contexts still see it.
  got.front().Command = "rm -rf /";
  auto [child, cancel] = base::WithCancel(ctx);
  EXPECT_EQ(FromContext(child), checks);
  cancel();

  // An empty list leaves the context as it was; a nearer list hides an outer one.
  EXPECT_EQ(FromContext(WithChecks(ctx, {})), checks);
  // WithValue layers the new list over the old one, so the lookup finds the nearer list first and
  // does not merge the two.
  const std::vector<VerifyCheck> nearer = {{"npm test", "", 0}};
  EXPECT_EQ(FromContext(WithChecks(ctx, nearer)), nearer);
  EXPECT_TRUE(FromContext(bare).empty());
}

TEST(HostChecks, SectionAndBullets) {
  const std::vector<Document> docs = {
      {.Path = "/w/AGENTS.md",
       .Body = "# Intro\n"
               "- verify: outside the section\n"
               "### KESTOVAN HOST CHECKS ###\n"
               "- Verify: make test\n"
               "* verify: make test\n"
               "+ verify: plus bullet\n"
               "1. verify: numbered\n"
               "- verify:   \n"
               "-   VERIFY:   go vet ./...  \r\n"
               "-verify: no space\n"
               "#\n"
               "#not a heading\n"
               "* verify: still inside\n"
               "## Other\n"
               "- verify: after the section"},
      {.Path = "/w/a/CLAUDE.md",
       .Body = "#Kestovan host checks\n"
               "- verify: not opened\n"
               "## kestovan Host Checks\n"
               "- verify: make test\n"
               "- verify: npm test"},
  };
  const std::vector<VerifyCheck> want = {
      {"make test", "/w/AGENTS.md", 4},
      {"go vet ./...", "/w/AGENTS.md", 9},
      {"still inside", "/w/AGENTS.md", 13},
      {"npm test", "/w/a/CLAUDE.md", 5},
  };
  EXPECT_EQ(ExtractHostChecks(docs), want);
  EXPECT_TRUE(ExtractHostChecks({}).empty());
}

TEST(Block, HeadingsNameNeutralPaths) {
  EXPECT_EQ(Block({}), "");

  // The user document is passed over when the root is sought, so /w comes from the second entry:
  // /w/a/b shortened by its depth of 2. The last two entries lie outside /w and show the fallback
  // names, one with an empty scope and a blank folder, the other with both set.
  const std::vector<Document> docs = {
      {.Path = "/home/u/.kestovan/AGENTS.md",
       .Scope = "user",
       .Directory = "/home/u/.kestovan",
       .Body = "  Be brief.\n",
       .Depth = -1},
      {.Path = "/w/a/b/CLAUDE.md",
       .Scope = "ancestor",
       .Directory = "/w/a/b",
       .Body = "Deep rules.",
       .Depth = 2},
      {.Path = "/w/AGENTS.local.md", .Scope = "local", .Directory = "/w", .Body = "Mine."},
      {.Path = "/elsewhere/NOTES.md", .Directory = " ", .Body = "Odd."},
      {.Path = "/elsewhere/X.md", .Scope = "ancestor", .Directory = "/elsewhere", .Body = "Far."},
  };
  EXPECT_EQ(Block(docs),
            "# Instructions\n\n"
            "Standing guidance resolved for this workspace and target path. Later entries are "
            "more specific and take precedence when rules conflict; the current user request "
            "still has highest priority.\n\n"
            "## user/AGENTS.md (user)\n\nBe brief.\n\n"
            "## workspace/a/b/CLAUDE.md (ancestor, applies to workspace/a/b)\n\nDeep rules.\n\n"
            "## workspace/AGENTS.local.md (local, applies to workspace)\n\nMine.\n\n"
            "## workspace/NOTES.md ()\n\nOdd.\n\n"
            "## ancestor/X.md (ancestor, applies to workspace)\n\nFar.");

  // Without a project-side document there is no root to name paths against.
  EXPECT_EQ(Block({{.Path = "/w/AGENTS.md", .Scope = "project", .Directory = "", .Body = "B"}}),
            "# Instructions\n\n"
            "Standing guidance resolved for this workspace and target path. Later entries are "
            "more specific and take precedence when rules conflict; the current user request "
            "still has highest priority.\n\n"
            "## project/AGENTS.md (project)\n\nB");
}

}  // namespace
}  // namespace kestovan::instruction
