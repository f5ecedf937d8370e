/*
 * Checks the lexical path rules and the named read roots built on them, without touching the disk.
 * Windows behaviour is tested by passing Platform::kWindows, so those cases run on any host; the
 * workspace tests use the host's rules with "/" paths and expect POSIX results. The tables pair
 * each input with its exact output, including the inputs that must be refused. One test runs
 * registration and lookup in two threads on a shared resolver.
 */
#include "tool/builtin/pathresolve.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/error.h"

namespace kestovan::tool::builtin {
namespace {

TEST(PathRulesTest, WindowsRules) {
  struct Case {
    std::string_view path;
    std::string_view volume;
    std::string_view cleaned;
    bool abs;
  };
  // A drive without a separator after it ("C:rel\x") has a volume but is not absolute. A host
  // without a share is no volume at all, so its two leading separators shrink to one.
  for (const Case& c : std::vector<Case>{
           {"C:\\w\\.\\a\\..\\b", "C:", "C:\\w\\b", true},
           {"c:/w//x/", "c:", "c:\\w\\x", true},
           {"C:rel\\x", "C:", "C:rel\\x", false},
           {"\\\\host\\share\\dir\\..\\f", "\\\\host\\share", "\\\\host\\share\\f", true},
           {"\\\\host", "", "\\host", false},
           {"a\\b", "", "a\\b", false},
       }) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(windowsVolumeName(c.path), c.volume);
    EXPECT_EQ(cleanWith(Platform::kWindows, c.path), c.cleaned);
    EXPECT_EQ(isAbsWith(Platform::kWindows, c.path), c.abs);
  }
  // Case, an extension and trailing spaces do not stop a name from being reserved.
  for (std::string_view name : {"CON", "nul.txt", "Com1", "LPT9.log", "aux ", "conin$"}) {
    EXPECT_TRUE(windowsReservedName(name)) << name;
  }
  // Only the digits 1 to 9 count after COM and LPT, and the stem must match in full, so COM0 and
  // com10 are ordinary names.
  for (std::string_view name : {"CONSOLE", "COM0", "com10", "nul_", "a"}) {
    EXPECT_FALSE(windowsReservedName(name)) << name;
  }
  // Elements are compared without regard to case, but the result keeps the target's own spelling,
  // "A\b.txt".
  auto rel = relWith(Platform::kWindows, "C:\\W\\Docs", "c:\\w\\docs\\A\\b.txt");
  ASSERT_TRUE(rel);
  EXPECT_EQ(*rel, "A\\b.txt");
  EXPECT_EQ(*relWith(Platform::kWindows, "C:\\w\\a", "C:\\w\\b"), "..\\b");
  // No relative path leads to another drive, or from a path with a drive to one without.
  EXPECT_FALSE(relWith(Platform::kWindows, "C:\\w", "D:\\w"));
  EXPECT_FALSE(relWith(Platform::kWindows, "C:\\w", "w"));
}

TEST(PathResolverTest, ReadSubpathAndTokens) {
  EXPECT_EQ(normalizeReadToken("  @Docs\\sub//  "), "Docs/sub");
  // One "@" is removed, not all of them.
  EXPECT_EQ(normalizeReadToken("@@x"), "@x");
  struct Case {
    std::string_view text;
    Platform rules;
    std::optional<std::string> want;
  };
  // "..x/y" is accepted because the dots merely begin a name. "//server/share" loses one slash, is
  // still rooted and is refused. "dir/nul.txt" fails under Windows rules only, where nul is
  // reserved whatever its extension.
  for (const Case& c : std::vector<Case>{
           {"", Platform::kPosix, "."},
           {" . ", Platform::kPosix, "."},
           {"/a/./b", Platform::kPosix, "a/b"},
           {"a\\b\\..", Platform::kPosix, "a"},
           {"a/..", Platform::kPosix, "."},
           {"../x", Platform::kPosix, std::nullopt},
           {"a/../../x", Platform::kPosix, std::nullopt},
           {"..x/y", Platform::kPosix, "..x/y"},
           {"a\\b", Platform::kWindows, "a/b"},
           {"C:x", Platform::kWindows, std::nullopt},
           {"dir/nul.txt", Platform::kWindows, std::nullopt},
           {"dir/nul.txt", Platform::kPosix, "dir/nul.txt"},
           {"//server/share", Platform::kWindows, std::nullopt},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(cleanReadSubpath(c.text, c.rules), c.want);
  }
}

TEST(PathResolverTest, WindowsNamedRoot) {
  PathResolver r(Platform::kWindows);
  r.RegisterReadRoot("@Docs/", " D:\\docs ");
  auto [p, found] = r.Resolve("Docs/a/b.txt");
  ASSERT_TRUE(found);
  EXPECT_EQ(p.Path, "D:\\docs\\a\\b.txt");
  EXPECT_EQ(p.DisplayPath, "Docs/a/b.txt");
  EXPECT_EQ(p.Root, "D:\\docs");
  EXPECT_EQ(p.DisplayRoot, "Docs");
  EXPECT_TRUE(p.External);

  auto [whole, found_whole] = r.Resolve("@Docs");
  ASSERT_TRUE(found_whole);
  EXPECT_EQ(whole.Path, "D:\\docs");
  EXPECT_EQ(whole.DisplayPath, "Docs");

  // The first path matches the token but leaves its root; the next two share letters with the
  // token without a "/" boundary after it; the last is empty once trimmed.
  EXPECT_FALSE(r.Resolve("Docs/../x").second);
  EXPECT_FALSE(r.Resolve("Doc/x").second);
  EXPECT_FALSE(r.Resolve("Docsx/y").second);
  EXPECT_FALSE(r.Resolve("  ").second);

  EXPECT_EQ(p.DisplayFor("D:\\docs\\a\\c.txt"), "Docs/a/c.txt");
  // Differs from the root in case only, so the relative path is "." and the bare token is shown.
  EXPECT_EQ(p.DisplayFor("d:\\DOCS"), "Docs");
  EXPECT_EQ(p.DisplayFor("D:\\other\\c.txt"), "D:\\other\\c.txt");
  // Just the root's text is replaced; the rest of the message keeps its backslashes.
  EXPECT_EQ(p.ErrorText(base::NewError("open D:\\docs\\a\\x: not found")),
            "open Docs\\a\\x: not found");
  EXPECT_EQ(p.ErrorText(base::Error{}), "");
}

TEST(PathResolverTest, WorkspaceFallbackAndReplacement) {
  auto r = NewPathResolver();
  r->RegisterReadRoot("@ext", "/srv/ext/");
  r->RegisterReadRoot("", "/ignored");
  // The root "ext" refuses "../x", so the full argument is joined to the work directory:
  // "/ws/ext/../x" cleans to "/ws/x".
  ResolvedPath ws = resolveReadablePath("/ws", "ext/../x", r.get());
  EXPECT_EQ(ws.Path, "/ws/x");
  EXPECT_EQ(ws.DisplayPath, "/ws/x");
  EXPECT_EQ(ws.Root, "/ws/x");
  EXPECT_FALSE(ws.External);
  EXPECT_EQ(resolveReadablePath("/ws", "/abs/f", r.get()).Path, "/abs/f");
  EXPECT_EQ(resolveReadablePath("/ws", "f", nullptr).Path, "/ws/f");
  EXPECT_EQ(resolveReadablePath("/ws", "ext/a", r.get()).Path, "/srv/ext/a");
  EXPECT_EQ(resolveReadablePath("/ws", "ext/a", r.get()).DisplayFor("/srv/ext/a/b"), "ext/a/b");
  // Not external: display paths are the paths themselves.
  EXPECT_EQ(ws.DisplayFor("/srv/ext/a"), "/srv/ext/a");
  // "ext" and the earlier "@ext" normalise to the same key, so this replaces the folder.
  r->RegisterReadRoot("ext", "/srv/other");
  EXPECT_EQ(r->Resolve("ext/a").first.Path, "/srv/other/a");

  EXPECT_EQ(resolveIn("", "x"), "x");
  EXPECT_EQ(resolveIn("/b", ""), "/b");
  EXPECT_EQ(resolveIn("/b", "."), "/b");
  EXPECT_EQ(resolveIn("/b", "x/../y"), "/b/y");
}

TEST(PathResolverTest, ConcurrentRegisterAndResolve) {
  auto r = NewPathResolver();
  std::jthread writer([&] {
    for (int i = 0; i < 500; ++i) r->RegisterReadRoot("t" + std::to_string(i), "/r");
  });
  // The result is ignored because "t1" may not be registered yet; the loop only makes lookups
  // overlap with writes.
  for (int i = 0; i < 500; ++i) (void)r->Resolve("t1/x");
  // The join must come before the check: only then is "t499" sure to be registered.
  writer.join();
  EXPECT_TRUE(r->Resolve("t499/x").second);
}

TEST(PathResolverTest, SkipTable) {
  for (std::string_view n : {".git", "node_modules", "vendor", ".pytest_cache", ".jj"}) {
    EXPECT_TRUE(skipDirName(n)) << n;
  }
  // Case matters here, unlike in the Windows path comparisons.
  for (std::string_view n : {".Git", "src", ".github", "Vendor"}) EXPECT_FALSE(skipDirName(n)) << n;
}

}  // namespace
}  // namespace kestovan::tool::builtin
