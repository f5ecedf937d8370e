#include "control/refs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "testsupport/temp_dir.h"

namespace kestovan::control {
namespace {

TEST(PromptRefs, TokenGrammar) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"see @src/app.ts, then @src/app.ts.", {"src/app.ts"}},
      {"mail name@host now", {"host"}},
      {R"(@my\ notes.txt and @a\	b)", {"my notes.txt", "a\tb"}},
      {R"(@C:\dir\file.txt)", {R"(C:\dir\file.txt)"}},
      {"@a@b (@c) @!? @\v", {"a@b", "c", "\v"}},
      {"@x\f@y\r@z", {"x", "y", "z"}},
      {"@ @@", {"@"}},
      {"no refs", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parseRefTokens(c.text), c.want) << c.text;
}

TEST(PromptRefs, EscapingRoundTrips) {
  EXPECT_EQ(EscapeRefPath("my notes.txt"), R"(my\ notes.txt)");
  EXPECT_EQ(UnescapeRefPath(R"(my\ notes.txt)"), "my notes.txt");
  EXPECT_EQ(EscapeRefPath("plain/path"), "plain/path");
  EXPECT_EQ(UnescapeRefPath(R"(C:\dir\x)"), R"(C:\dir\x)");
  for (const std::string path : {"a b\tc.txt", "dir with  two/x", "plain"}) {
    EXPECT_EQ(parseRefTokens("@" + EscapeRefPath(path)), std::vector<std::string>{path});
  }
}

TEST(PromptRefs, AttachmentTestsAndClassification) {
  EXPECT_TRUE(isAttachmentRef(".kestovan/attachments/clipboard-1.png"));
  EXPECT_TRUE(isAttachmentRef(R"(.kestovan\attachments\x.txt)"));
  EXPECT_FALSE(isAttachmentRef("x/.kestovan/attachments/a.png"));
  EXPECT_FALSE(isAttachmentRef(".Kestovan/attachments/a.png"));
  for (const char* p : {"a.PNG", "b.svg", "c.jpeg", "d.TIFF", "e.webp", "x/y.bmp"}) {
    EXPECT_TRUE(isImageAttachmentRef(p)) << p;
  }
  for (const char* p : {"a.pdf", "png", "dir.png/file", "x.", ""}) {
    EXPECT_FALSE(isImageAttachmentRef(p)) << p;
  }
  const std::set<std::string> existing = {".kestovan/attachments/a.png",
                                          ".kestovan/attachments/a.txt", "/abs/file.png"};
  auto exists = [&](std::string_view p) { return existing.count(std::string(p)) > 0; };
  EXPECT_EQ(classifyRef(".kestovan/attachments/a.png", exists)->kind, refKind::refImage);
  EXPECT_EQ(classifyRef(".kestovan/attachments/a.txt", exists)->kind, refKind::refFile);
  EXPECT_EQ(classifyRef("/abs/file.png", exists)->kind, refKind::refFile);
  EXPECT_FALSE(classifyRef("missing", exists));
}

TEST(PromptRefs, BlockLayout) {
  std::string out;
  appendRefBlock(out, "file", R"(path="a.txt")", "hello");
  appendRefBlock(out, "dir", R"(path="d")", "x/\n");
  EXPECT_EQ(out, "<file path=\"a.txt\">\nhello\n</file>\n\n<dir path=\"d\">\nx/\n\n</dir>");
}

TEST(PromptRefs, LineClassifiers) {
  testsupport::TempDir dir("kestovan-refs-");
  const std::string file = dir / "my file.txt";
  std::ofstream(file) << "x";
  EXPECT_EQ(FileRefLine("  \"" + file + "\"  "), "@" + EscapeRefPath(file));
  EXPECT_FALSE(FileRefLine(dir.path()));
  EXPECT_FALSE(FileRefLine(file + ".missing"));

  EXPECT_EQ(leadingSlashPathToken("  '/src/app.ts' more"), "/src/app.ts");
  EXPECT_FALSE(leadingSlashPathToken("// note"));
  EXPECT_FALSE(leadingSlashPathToken("src/app.ts"));

  struct Case {
    std::string token;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"/src/app.ts:42", {"/src/app.ts:42", "/src/app.ts"}},
      {"/src/app.ts:42:7:", {"/src/app.ts:42:7:", "/src/app.ts"}},
      {"'/src/app.ts).'", {"/src/app.ts"}},
      {"/a:1:2:3", {"/a:1:2:3", "/a:1"}},
      {":12", {":12"}},
      {"\"\"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(pathTokenCandidates(c.token), c.want) << c.token;

  EXPECT_TRUE(SlashPathLikeLine("/src/app.ts:42 please"));
  EXPECT_FALSE(SlashPathLikeLine("/compact"));
  EXPECT_FALSE(SlashPathLikeLine("/help me"));
  EXPECT_FALSE(SlashPathLikeLine("// note"));
}

}  // namespace
}  // namespace kestovan::control
