/*
 * Checks how "@" references in a prompt are parsed, classified, resolved into text blocks and
 * turned into model images. The first tests call the free functions directly: token parsing,
 * escaping, block layout and the recognition of pasted path lines. The PromptRefsResolveTest cases
 * build a small workspace in a temporary folder and run a real resolver over it, with one stub for
 * the resource server and one for the external folder registry. Together they pin down the path
 * from prompt text to tokens, to detected references, to blocks and warnings in token order.
 */
#include "control/refs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/context.h"
#include "control/extensions.h"
#include "control/images_testing.h"
#include "control/memorymgr.h"
#include "control/submit.h"
#include "control/turnseams.h"
#include "instruction/instruction.h"
#include "memory/set.h"
#include "testsupport/temp_dir.h"

namespace kestovan::control {
namespace {

// Tokens come back unescaped, without trailing punctuation, and once each in the order first seen.
TEST(PromptRefs, TokenGrammar) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  // In the first case "@src/app.ts." loses its dot, equals the token before it and is dropped as a
  // duplicate. An "@" inside a word still starts a token (name@host gives host), but one inside a
  // token belongs to it (a@b). Form feed and carriage return end a token while a vertical tab does
  // not, and "@!?" gives nothing because all of it is trimmed.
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
  // Only a backslash before a blank is an escape, so the separators of a Windows path survive
  // unescaping.
  EXPECT_EQ(UnescapeRefPath(R"(C:\dir\x)"), R"(C:\dir\x)");
  // Escaping a path and parsing it back must give the same single token; the double space checks
  // that each blank gets its own backslash.
  for (const std::string path : {"a b\tc.txt", "dir with  two/x", "plain"}) {
    EXPECT_EQ(parseRefTokens("@" + EscapeRefPath(path)), std::vector<std::string>{path});
  }
}

TEST(PromptRefs, AttachmentTestsAndClassification) {
  // The attachment folder must open the path and match in case, with either slash as separator.
  EXPECT_TRUE(isAttachmentRef(".kestovan/attachments/clipboard-1.png"));
  EXPECT_TRUE(isAttachmentRef(R"(.kestovan\attachments\x.txt)"));
  EXPECT_FALSE(isAttachmentRef("x/.kestovan/attachments/a.png"));
  EXPECT_FALSE(isAttachmentRef(".Kestovan/attachments/a.png"));
  // The image test looks at the extension alone and ignores its case, so none of these files need
  // to exist.
  for (const char* p : {"a.PNG", "b.svg", "c.jpeg", "d.TIFF", "e.webp", "x/y.bmp"}) {
    EXPECT_TRUE(isImageAttachmentRef(p)) << p;
  }
  // A bare "png" has no dot, the dot in "dir.png/file" belongs to the folder, and "x." has an
  // empty extension.
  for (const char* p : {"a.pdf", "png", "dir.png/file", "x.", ""}) {
    EXPECT_FALSE(isImageAttachmentRef(p)) << p;
  }
  // Classification asks this predicate whether a path exists, so the case runs without touching
  // the disk.
  const std::set<std::string> existing = {".kestovan/attachments/a.png",
                                          ".kestovan/attachments/a.txt", "/abs/file.png"};
  auto exists = [&](std::string_view p) { return existing.count(std::string(p)) > 0; };
  EXPECT_EQ(classifyRef(".kestovan/attachments/a.png", exists)->kind, refKind::refImage);
  EXPECT_EQ(classifyRef(".kestovan/attachments/a.txt", exists)->kind, refKind::refFile);
  // An image extension alone is not enough for refImage: outside the attachment folder the same
  // kind of file is a plain refFile.
  EXPECT_EQ(classifyRef("/abs/file.png", exists)->kind, refKind::refFile);
  EXPECT_FALSE(classifyRef("missing", exists));
}

TEST(PromptRefs, BlockLayout) {
  // Both calls append to one string, which shows that the blank line goes between blocks and not
  // before the first. A line feed is added after the body even if it ends in one, so "x/\n" leaves
  // an empty line before its closing tag.
  std::string out;
  appendRefBlock(out, "file", R"(path="a.txt")", "hello");
  appendRefBlock(out, "dir", R"(path="d")", "x/\n");
  EXPECT_EQ(out, "<file path=\"a.txt\">\nhello\n</file>\n\n<dir path=\"d\">\nx/\n\n</dir>");
}

TEST(PromptRefs, LineClassifiers) {
  testsupport::TempDir dir("kestovan-refs-");
  const std::string file = dir / "my file.txt";
  std::ofstream(file) << "x";
  // Outer blanks and quotes are removed first, then the rest of the line must name an existing
  // file; a folder or a missing path gives nothing.
  EXPECT_EQ(FileRefLine("  \"" + file + "\"  "), "@" + EscapeRefPath(file));
  EXPECT_FALSE(FileRefLine(dir.path()));
  EXPECT_FALSE(FileRefLine(file + ".missing"));

  // The token ends at its closing quote, so the words after it are ignored.
  EXPECT_EQ(leadingSlashPathToken("  '/src/app.ts' more"), "/src/app.ts");
  EXPECT_FALSE(leadingSlashPathToken("// note"));
  EXPECT_FALSE(leadingSlashPathToken("src/app.ts"));

  struct Case {
    std::string token;
    std::vector<std::string> want;
  };
  // The first candidate is the token without its quotes, the second also drops trailing
  // punctuation and at most two numeric suffixes. So "/a:1:2:3" loses ":3" and ":2" and stops at
  // "/a:1", while "/notes.:3" keeps the dot that stood before the position. For ":12" nothing
  // would remain after trimming, so there is no second candidate.
  const Case cases[] = {
      {"/src/app.ts:42", {"/src/app.ts:42", "/src/app.ts"}},
      {"/src/app.ts:42:7:", {"/src/app.ts:42:7:", "/src/app.ts"}},
      {"'/src/app.ts).'", {"/src/app.ts).", "/src/app.ts"}},
      {"/notes.:3", {"/notes.:3", "/notes."}},
      {"/a:1:2:3", {"/a:1:2:3", "/a:1"}},
      {":12", {":12"}},
      {"\"\"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(pathTokenCandidates(c.token), c.want) << c.token;

  // No root is passed, so the decision rests on the line itself; single-word commands such as
  // "/compact" must stay commands.
  EXPECT_TRUE(SlashPathLikeLine("/src/app.ts:42 please"));
  EXPECT_FALSE(SlashPathLikeLine("/compact"));
  EXPECT_FALSE(SlashPathLikeLine("/help me"));
  EXPECT_FALSE(SlashPathLikeLine("// note"));
}

// A connected server "docs" whose resource "guide://intro" reads; every other read fails.
class refsTestMCP final : public mcpManager {
 public:
  std::vector<std::string> serverNames() override { return {"docs"}; }
  std::vector<mcp::Prompt> prompts() override { return {}; }
  base::Result<std::string> readResource(const base::Context&, std::string_view server,
                                         std::string_view uri) override {
    if (server == "docs" && uri == "guide://intro") return std::string("intro text");
    return base::Fail(base::NewError("resource not found"));
  }
};

// Stands in for the external folder registry: "ext" is the folder itself and "ext/notes.md"
// becomes the relative path "notes.md" within it. Any other token is left to the remaining
// lookups.
class refsTestExternal final : public externalFolderRegistry {
 public:
  explicit refsTestExternal(std::string folder) : folder_(std::move(folder)) {}
  std::optional<externalFolderMatch> externalFolderRef(std::string_view token) override {
    if (token == "ext") return externalFolderMatch{folder_, "."};
    // The slash is part of the prefix, so a token such as "extra" does not match; its four
    // characters are what substr(4) removes.
    if (token.starts_with("ext/"))
      return externalFolderMatch{folder_, std::string(token.substr(4))};
    return std::nullopt;
  }

 private:
  std::string folder_;
};

// Lays out a workspace "ws", a sibling folder "outside" that the tests reach through the "ext"
// token, and an empty "home". The same SVG lies both in the real attachment folder and in a
// lookalike, so a test can tell the two kinds apart.
class PromptRefsResolveTest : public ::testing::Test {
 protected:
  PromptRefsResolveTest() {
    write("ws/src/app.ts", "export const a = 1;\n");
    write("ws/src/util.ts", "util");
    write("ws/lib/KESTOVAN.md", "Use tabs in lib.");
    write("ws/lib/a.c", "int a;");
    write("ws/lib/b.c", "int b;");
    write("ws/.kestovan/attachments/clipboard-1.svg", "<svg/>");
    write("ws/other/attachments/clipboard-1.svg", "<svg/>");
    write("outside/notes.md", "outside notes");
    std::filesystem::create_directories(dir_ / "home");
  }
  // Creates missing parent folders and replaces an existing file; the stream is a temporary, so
  // the text is flushed and closed before the next statement.
  void write(const std::string& rel, std::string_view text) {
    const std::filesystem::path p = dir_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  std::string P(const std::string& rel) const { return dir_ / rel; }
  // Without a set, a fresh one is made whose user folder is the empty "home", which keeps
  // instruction files of the machine's real user out of the results. A caller that passes a set
  // must fill in UserDir itself.
  std::shared_ptr<referenceResolver> resolver(std::string root,
                                              std::shared_ptr<memory::Set> set = nullptr) {
    if (!set) {
      set = std::make_shared<memory::Set>();
      set->UserDir = P("home");
    }
    return newPromptReferences(std::move(root), std::make_shared<refsTestMCP>(),
                               std::make_shared<setMemoryManager>(set),
                               std::make_shared<refsTestExternal>(P("outside")));
  }

  // Initialized before the constructor body runs, which is why the constructor can already write
  // files into it.
  testsupport::TempDir dir_{"kestovan-refs-"};
};

TEST_F(PromptRefsResolveTest, BlocksForEachKindInTokenOrder) {
  auto refs = resolver(P("ws"));
  const refsResolution got = refs->resolveRefs(
      base::Background(),
      "see @src/app.ts, then @src/app.ts. and @src @missing.txt @docs:guide://intro "
      "@.kestovan/attachments/clipboard-1.svg @other/attachments/clipboard-1.svg @ext/notes.md");
  // "@missing.txt" names nothing, so it is treated as ordinary text and causes no warning.
  EXPECT_EQ(got.warnings, std::vector<std::string>{});
  // The folder block follows the file block directly, which proves that the second mention of
  // src/app.ts added nothing.
  const std::string want =
      "<file path=\"src/app.ts\">\nexport const a = 1;\n\n</file>\n\n"
      "<dir path=\"src\">\n";
  ASSERT_TRUE(got.block.starts_with(want)) << got.block;
  for (const char* piece :
       {"<resource ref=\"@docs:guide://intro\">\nintro text\n</resource>",
        "<image path=\".kestovan/attachments/clipboard-1.svg\">\n[image attachment available at "
        "@.kestovan/attachments/clipboard-1.svg; sent as direct model image input only when",
        "<file path=\"other/attachments/clipboard-1.svg\">\n<svg/>\n</file>",
        "notes.md\">\noutside notes\n</file>"}) {
    EXPECT_NE(got.block.find(piece), std::string::npos) << piece << "\n" << got.block;
  }
  EXPECT_EQ(got.block.find("missing"), std::string::npos);
  EXPECT_TRUE(refs->hasRefs("look at @src/app.ts"));
  // Neither "nothing/here" nor the "b" of the mail address exists in the workspace, so a
  // well-formed token alone does not count as a reference.
  EXPECT_FALSE(refs->hasRefs("look at @nothing/here and mail a@b"));
}

TEST_F(PromptRefsResolveTest, FailuresBecomeWarningsInTokenOrder) {
  // The registry still matches "ext/notes.md" after this, but the read fails. That makes it a
  // warning, unlike a token that matches nothing.
  std::filesystem::remove_all(P("outside"));
  auto refs = resolver(P("ws"));
  const refsResolution got =
      refs->resolveRefs(base::Background(), "@docs:guide://missing @ext/notes.md @src/util.ts");
  ASSERT_EQ(got.warnings.size(), 2u);
  EXPECT_EQ(got.warnings[0], "@docs:guide://missing \u2014 resource not found");
  EXPECT_TRUE(got.warnings[1].starts_with("@ext/notes.md \u2014 ")) << got.warnings[1];
  // Comparing the whole block shows that failed references leave no trace in it and do not stop
  // the later ones.
  EXPECT_EQ(got.block, "<file path=\"src/util.ts\">\nutil\n</file>");
}

TEST_F(PromptRefsResolveTest, PathInstructionsComeOnceAndNeverTwice) {
  auto refs = resolver(P("ws"));
  const refsResolution got = refs->resolveRefs(base::Background(), "@lib/a.c and @lib/b.c");
  const size_t first = got.block.find("<path-instructions target=\"lib/a.c\">");
  ASSERT_NE(first, std::string::npos) << got.block;
  EXPECT_NE(got.block.find("Use tabs in lib."), std::string::npos);
  // The instructions must come before the first file they apply to.
  EXPECT_LT(first, got.block.find("<file path=\"lib/a.c\">"));
  EXPECT_EQ(got.block.find("<path-instructions", first + 1), std::string::npos)
      << "one block for the two files";

  // An instruction file the session already has brings nothing.
  auto set = std::make_shared<memory::Set>();
  set->UserDir = P("home");
  set->Docs = instruction::Resolve(P("ws"), P("ws/lib"), P("home")).Documents;
  // Guards the check below: with no documents loaded, the session would not really have the
  // instruction file already.
  ASSERT_FALSE(set->Docs.empty());
  const refsResolution again = resolver(P("ws"), set)->resolveRefs(base::Background(), "@lib/a.c");
  EXPECT_EQ(again.block.find("<path-instructions"), std::string::npos) << again.block;
}

TEST_F(PromptRefsResolveTest, WithoutAWorkspaceOnlyUnscopedResolutionReadsTheFileSystem) {
  auto refs = resolver("");
  const std::string token = "@" + P("ws/src/util.ts");
  EXPECT_EQ(refs->resolveRefs(base::Background(), token).block,
            "<file path=\"" + P("ws/src/util.ts") + "\">\nutil\n</file>");
  // Scoped resolution refuses the absolute path that the unscoped call has just read, yet
  // resources, which need no workspace, still resolve.
  EXPECT_EQ(refs->resolveScopedRefs(base::Background(), token).block, "");
  EXPECT_NE(refs->resolveScopedRefs(base::Background(), "@docs:guide://intro").block, "");
}

// A pasted name that ends in punctuation or a backslash is the reference when it exists; the
// punctuation is trimmed, and a backslash before a blank is an escape, only when that names what
// exists or neither reading does.
TEST_F(PromptRefsResolveTest, PastedNamesEndingInPunctuationOrABackslash) {
  // Each file holds its own name, so a block read later shows which file was opened. Both "notes."
  // and "notes" exist, which forces the resolver to prefer the full spelling.
  for (const char* name : {"notes.", "notes", "only.", "a)", "x.,", "e!?", "w]", "v}", "u;", "b\\",
                           "my notes.", "sub dir\\"}) {
    write(std::string("ws/") + name, name);
  }
  write("outside/t.", "t");
  struct Case {
    std::string prompt;
    std::vector<std::string> want;  // the paths detected
  };
  const Case cases[] = {
      {"@notes.", {"notes."}},
      {"see @notes, please", {"notes"}},
      {"@only. @a) @x., @e!? @w] @v} @u;", {"only.", "a)", "x.,", "e!?", "w]", "v}", "u;"}},
      {"(see @a)", {"a)"}},
      {"@src/app.ts.", {"src/app.ts"}},
      {"@missing. @missing\\ here", {}},
      {"@b\\ and then @notes.", {"b\\", "notes."}},
      {"@b\\ @a)", {"b\\", "a)"}},
      {"@my\\ notes.", {"my notes."}},
      {"@sub\\ dir\\ says\\ hi", {"sub dir\\"}},
      {"@ext/t.", {"t."}},
      {"@docs:guide://intro.", {}},
  };
  auto refs = resolver(P("ws"));
  for (const Case& c : cases) {
    std::vector<std::string> got;
    // Resources are left out here because they are identified by uri rather than path; they are
    // checked after the loop.
    for (const ref& r : refs->detectRefs(c.prompt)) {
      if (r.kind != refKind::refResource) got.push_back(r.path);
    }
    EXPECT_EQ(got, c.want) << c.prompt;
  }
  const std::vector<ref> resource = refs->detectRefs("@docs:guide://intro.");
  ASSERT_EQ(resource.size(), 1u);
  EXPECT_EQ(resource[0].uri, "guide://intro") << "a resource keeps the plain reading";

  // The whole line as a pasted path: the reference names that file, with and without a root.
  auto unrooted = resolver("");
  for (const char* name : {"notes.", "a)", "b\\", "my notes.", "sub dir\\"}) {
    const std::string path = P(std::string("ws/") + name);
    const auto line = FileRefLine(path);
    ASSERT_TRUE(line) << path;
    // The line made by FileRefLine goes back through detection, so its escaping has to survive the
    // same punctuation and backslash rules.
    const std::vector<ref> got = unrooted->detectRefs(*line);
    ASSERT_EQ(got.size(), 1u) << *line;
    EXPECT_EQ(got[0].path, path);
    const refsResolution read = unrooted->resolveRefs(base::Background(), *line);
    EXPECT_NE(read.block.find(">\n" + std::string(name) + "\n</file>"), std::string::npos)
        << read.block;
  }
  // "notes." exists and keeps its dot, whereas the comma after "notes" is dropped because no such
  // file exists.
  EXPECT_EQ(SlashPathLineRef(P("ws/notes.") + " why?", P("ws")), "@" + P("ws/notes."));
  EXPECT_EQ(SlashPathLineRef(P("ws/notes") + ", why?", P("ws")), "@" + P("ws/notes"));

  // A name that holds a line feed cannot be written as one reference.
  write("ws/two\nlines", "x");
  EXPECT_FALSE(FileRefLine(P("ws/two\nlines")));
}

TEST_F(PromptRefsResolveTest, SlashLinesNameWorkspaceFiles) {
  EXPECT_EQ(SlashPathLineRef("/src/app.ts:42 why?", P("ws")), std::nullopt)
      << "an absolute token must lie inside the root";
  const std::string abs = P("ws/src/app.ts");
  // The ":42" position helps find the file but is not part of the reference.
  EXPECT_EQ(SlashPathLineRef(abs + ":42 why?", P("ws")), "@" + abs);
  EXPECT_EQ(SlashPathLineRef("/compact", P("ws")), std::nullopt);
  EXPECT_EQ(resolver(P("ws"))->slashPathLineRef(abs), "@" + abs);
}

TEST_F(PromptRefsResolveTest, ThePromptsImagesReachTheModelOnlyWhenEnabled) {
  write("ws/shot.png", control::testing::PngBytes(40, 20));
  write("ws/.kestovan/attachments/clipboard-2.png", control::testing::PngBytes(8, 8));
  write("ws/big.png", control::testing::PngBytes(2000, 1000));
  const std::string prompt =
      "compare @shot.png with @.kestovan/attachments/clipboard-2.png and @big.png, see @src/app.ts";
  // The lambda captures this flag by reference, so changing it later affects the images object
  // already built.
  bool enabled = false;
  auto images = newPromptImages(resolver(P("ws")), [&] { return enabled; });
  EXPECT_TRUE(images->inputImages(prompt).empty());

  // The attachment is read under the workspace root, not the process's current folder.
  enabled = true;
  const std::vector<std::string> urls = images->inputImages(prompt);
  ASSERT_EQ(urls.size(), 3u) << "the text file adds no image";
  for (const std::string& u : urls) EXPECT_TRUE(u.starts_with("data:image/png;base64,")) << u;
  // Images follow token order, so index 2 is big.png; the Base64 data starts after the first comma
  // of the data URL.
  auto big = base::Base64Decode(std::string_view(urls[2]).substr(urls[2].find(',') + 1));
  ASSERT_TRUE(big);
  const auto shrunk = control::testing::Decode(*big);
  // The longer side is brought to 1568, a factor of 0.784 on 2000, and the same factor takes 1000
  // to 784.
  EXPECT_EQ(shrunk.w, 1568) << "a large image is shrunk before it is sent";
  EXPECT_EQ(shrunk.h, 784);
  EXPECT_FALSE(visionRefImageDataURL(P("ws"), ref{.kind = refKind::refResource}));
}

}  // namespace
}  // namespace kestovan::control
