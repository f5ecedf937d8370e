// Reading referenced files and folders from real files in a temporary folder, under a root and
// without one, with both ways the confined root resolves names.
#include "control/refread.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "control/pdftext.h"
#include "fileutil/confined.h"
#include "testsupport/temp_dir.h"

namespace kestovan::control {
namespace {

namespace fs = std::filesystem;

// The limits are spelled out as numbers, not taken from the header's constants, so a changed cap
// shows up as a failing test.
constexpr std::string_view kRefListNote =
    "[directory listing only; file contents are not inlined. Mention a listed file path to read "
    "its content. Common generated/vendor folders are skipped. Listing is capped at 100 entries "
    "and 16 nested levels.]\n\n";
constexpr std::string_view kRefListTruncated = "\n…[truncated; directory has more entries]…";

// Sets up files in a temporary folder whose subfolder "ws" serves as the root. Whatever a test
// writes beside "ws" is therefore real and readable but outside the root, which the confinement
// tests depend on. GoogleTest builds a new fixture object for each test, so each has its own dir_.
class RefReadTest : public ::testing::Test {
 protected:
  // root_/rel with text, its folders made on the way; the path.
  std::string Write(std::string_view rel, std::string_view text) {
    const fs::path path = dir_ / rel;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  void Mkdir(std::string_view rel) { fs::create_directories(dir_ / rel); }
  // The folder exists only once a test has written something under "ws/".
  std::string Root() const { return dir_ / "ws"; }

  // The text of a reference that must succeed.
  std::string Text(std::string_view path, std::string_view root) {
    auto got = readFileRef(base::Background(), path, root);
    // EXPECT and not ASSERT, since an ASSERT returns without a value and cannot be used in a
    // function that returns a string. A failed read yields "", which a comparison with non-empty
    // text then reports as well.
    EXPECT_TRUE(got.has_value()) << path << ": " << (got ? "" : got.error().Message());
    return got ? got->text : "";
  }
  std::string Listing(std::string_view path, std::string_view root) {
    auto got = readFileRef(base::Background(), path, root);
    EXPECT_TRUE(got.has_value()) << path << ": " << (got ? "" : got.error().Message());
    if (!got) return "";
    EXPECT_TRUE(got->isDir);
    EXPECT_TRUE(got->text.starts_with(kRefListNote)) << got->text;
    // Strips the fixed note so that tests compare entries only. The min keeps substr from throwing
    // when the text is shorter than the expected note.
    return got->text.substr(std::min(got->text.size(), kRefListNote.size()));
  }

  testsupport::TempDir dir_{"kestovan-refread-"};
};

TEST_F(RefReadTest, FileTextIsCutAtTheCap) {
  const std::string exact(65536, 'a');
  // The "c" is byte 65,537: it is read, shows that the file is longer, and is then cut away.
  const std::string longer = std::string(65536, 'b') + "c";
  Write("ws/exact.txt", exact);
  Write("ws/longer.txt", longer);
  Write("ws/utf8.txt", "h\xC3\xA9llo\n");
  Write("ws/empty", "");
  // Runs the same expectations through the confined route and the ordinary one.
  for (const std::string& root : {Root(), std::string()}) {
    SCOPED_TRACE(root.empty() ? "no root" : "root");
    // Without a root the path is opened as it stands, so it has to be absolute here; under the
    // root the relative name is enough.
    const auto path = [&](std::string_view rel) {
      return root.empty() ? dir_ / fmt::format("ws/{}", rel) : std::string(rel);
    };
    auto got = readFileRef(base::Background(), path("exact.txt"), root);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->text, exact);
    EXPECT_FALSE(got->isDir);
    // The note gives the file's full size, 65537, and not the 65536 bytes shown.
    EXPECT_EQ(Text(path("longer.txt"), root),
              std::string(65536, 'b') + "\n…[truncated; file is 65537 bytes]…");
    EXPECT_EQ(Text(path("utf8.txt"), root), "h\xC3\xA9llo\n") << "bytes as they are";
    // An empty file is neither binary nor an error: the first read returns 0 and the text is
    // empty.
    EXPECT_EQ(Text(path("empty"), root), "");
  }
}

TEST_F(RefReadTest, BinaryImageAndPDFNotes) {
  std::string nul_outside(9000, 'x');
  nul_outside[8192] = '\0';  // the 8,193rd byte
  std::string nul_inside(9000, 'x');
  nul_inside[8191] = '\0';  // the 8,192nd byte
  Write("ws/late-nul.txt", nul_outside);
  Write("ws/bin/early-nul.dat", nul_inside);
  // Nine bytes of plain text, so only the extension can make this an image.
  Write("ws/photo.png", "just text");
  // The length 8 is given explicitly. The 20 NUL bytes would make the file binary if that probe
  // ran before the image test; the total is the 28 bytes the note reports.
  const std::string png = std::string("\x89PNG\r\n\x1A\n", 8) + std::string(20, '\0');
  Write("ws/noext", png);
  Write("ws/empty.JPG", "");
  Write("ws/icon.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
  Write("ws/docs/REPORT.PDF", "%PDF-1.4");

  // The NUL at offset 8192 lies just past the probe, so all 9000 bytes come back as text, the NUL
  // included.
  EXPECT_EQ(Text("late-nul.txt", Root()), nul_outside);
  EXPECT_EQ(Text("bin/early-nul.dat", Root()),
            "[binary file bin/early-nul.dat, 9000 bytes — not shown]");
  // The wording is written out again instead of calling imageFileRefNote, which would only compare
  // the function with itself.
  const auto scoped = [](std::string_view name, std::string_view mime, int size) {
    return fmt::format(
        "[image file {}, mime={}, {} bytes — sent as direct model image input only when the "
        "selected model supports vision. Text-only models can still use an available "
        "OCR/image/vision tool with this local path; image bytes are not inlined into prompt "
        "text.]",
        name, mime, size);
  };
  EXPECT_EQ(Text("photo.png", Root()), scoped("photo.png", "image/png", 9)) << "by its name";
  EXPECT_EQ(Text("noext", Root()), scoped("noext", "image/png", 28)) << "by its bytes";
  EXPECT_EQ(Text("empty.JPG", Root()), scoped("empty.JPG", "image/jpeg", 0));
  // SVG is expected as text: neither its bytes nor its extension count as an image.
  EXPECT_EQ(Text("icon.svg", Root()), "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
  // Without a root: the unchanged path, and the unscoped note.
  const std::string abs_png = dir_ / "ws/photo.png";
  EXPECT_EQ(Text(abs_png, ""),
            fmt::format("[image file {}, mime=image/png, 9 bytes — not sent as direct model image "
                        "input because no workspace root is available. Use a workspace-scoped file "
                        "reference, image attachment, or an available OCR/image/vision tool with a "
                        "readable local path.]",
                        abs_png));
  EXPECT_EQ(Text(dir_ / "ws/bin/early-nul.dat", ""),
            "[binary file " + (dir_ / "ws/bin/early-nul.dat") + ", 9000 bytes — not shown]");

  // A PDF (any letter case) goes to the extractor with its absolute path under a root.
  std::vector<std::string> asked;
  // The extractor is shared state outside the fixture, so the earlier one is kept and put back.
  // The replacement records each path it receives, which lets the test run without a real PDF
  // tool.
  PDFTextExtractor saved = SetPDFTextExtractor([&](const base::Context&, std::string_view path) {
    asked.emplace_back(path);
    return pdfText{"Report text", "pdftotext", false};
  });
  // The reference was relative, yet the note carries the absolute path, unlike the image and
  // binary notes, which keep the name relative to the root.
  EXPECT_EQ(Text("docs/REPORT.PDF", Root()), "[PDF text extracted from " +
                                                 (dir_ / "ws/docs/REPORT.PDF") +
                                                 " using pdftotext]\nReport text");
  EXPECT_EQ(Text(dir_ / "ws/docs/REPORT.PDF", ""), "[PDF text extracted from " +
                                                       (dir_ / "ws/docs/REPORT.PDF") +
                                                       " using pdftotext]\nReport text");
  // Must happen before the test ends: the lambda holds asked by reference and would be left
  // pointing at a destroyed vector.
  SetPDFTextExtractor(std::move(saved));
  // Both routes hand over the same absolute path, once each.
  EXPECT_EQ(asked,
            (std::vector<std::string>{dir_ / "ws/docs/REPORT.PDF", dir_ / "ws/docs/REPORT.PDF"}));
}

TEST(RefImageMime, SniffedBytesThenTheExtension) {
  // head is a std::string so that it can hold NUL bytes. The rows containing them pass an explicit
  // length, as a plain literal would be cut at its first NUL.
  struct Case {
    std::string head;
    const char* name;
    const char* want;
  };
  // The rows come in contrasting groups. WEBP and WAVE data share the RIFF start, so the later
  // bytes must decide; a PNG signature missing its last byte does not count; "a.png/notes" and
  // "a.png\\notes" have a dot only in the folder part. ".gif" with no bytes shows that a name
  // consisting of nothing but an extension still matches.
  const Case cases[] = {
      {std::string("GIF89a\x01\x00", 8), "x", "image/gif"},
      {"GIF87a", "x.txt", "image/gif"},
      {"\xFF\xD8\xFF\xE0", "x", "image/jpeg"},
      {std::string("RIFF\x10\x00\x00\x00WEBPVP8 ", 16), "x", "image/webp"},
      {std::string("RIFF\x10\x00\x00\x00WAVEfmt ", 16), "x", ""},
      {"BM....", "x", "image/bmp"},
      {std::string("\x00\x00\x01\x00", 4), "x", "image/x-icon"},
      {"\x89PNG\r\n\x1A", "x", ""},  // one byte short
      {"text", "a.b/scan.TIFF", "image/tiff"},
      {"text", "a.png/notes", ""},
      {"text", "a.png\\notes", ""},
      {"text", "x.Jpeg", "image/jpeg"},
      {"text", "x.webp", "image/webp"},
      {"<svg/>", "x.svg", ""},
      {"", ".gif", "image/gif"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(imageMime(c.head, c.name), c.want);
  }
  // Only the first 512 bytes are sniffed.
  EXPECT_EQ(imageMime(std::string(512, ' ') + "GIF89a", "x"), "");
}

// Adds a parameter to the shared fixture. RefReadTest already derives from testing::Test, so only
// WithParamInterface is added; TestWithParam would bring in a second Test base.
class RefConfinedTest : public RefReadTest,
                        public ::testing::WithParamInterface<fileutil::ConfinedOpenMode> {};

TEST_P(RefConfinedTest, ReadsOnlyBeneathTheRoot) {
  // A named local, so that the mode stays set until the end of the test; an unnamed temporary
  // would be gone after this statement.
  fileutil::ScopedConfinedOpenMode mode(GetParam());
  // Lies beside the root, so a confinement that failed would return "secret" instead of an error.
  Write("secret.txt", "secret");
  Write("ws/src/app.ts", "app");
  Write("ws/notes.md", "notes");
  // Relative link targets count from the link's own folder, ws/src. "../notes.md" therefore stays
  // in the root, while "../../secret.txt" in the next link leaves it.
  fs::create_symlink("../notes.md", dir_ / "ws/src/notes-link.md");
  fs::create_symlink("../../secret.txt", dir_ / "ws/src/leak.txt");
  fs::create_symlink(dir_ / "secret.txt", dir_ / "ws/abs-leak.txt");
  // A link to a whole folder outside, used below both as the reference itself and as a step on the
  // way to a file.
  fs::create_symlink(dir_.path(), dir_ / "ws/outdir");

  EXPECT_EQ(Text("src/app.ts", Root()), "app");
  EXPECT_EQ(Text("./src/../notes.md", Root()), "notes");
  EXPECT_EQ(Text(dir_ / "ws/src/app.ts", Root()), "app") << "an absolute path inside the root";
  EXPECT_EQ(Text("src/notes-link.md", Root()), "notes") << "a link that stays inside";

  // These are refused by their text alone. "/src/app.ts" is taken as a true absolute path and is
  // not reinterpreted as relative to the root, although src/app.ts exists there.
  for (const std::string& path :
       {std::string("../secret.txt"), dir_ / "secret.txt", std::string("/src/app.ts"),
        std::string("src/../../secret.txt")}) {
    SCOPED_TRACE(path);
    auto got = readFileRef(base::Background(), path, Root());
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::Is(got.error(), ErrFileRefNotExist));
    EXPECT_EQ(got.error().Message(), "file does not exist");
  }
  // These names look harmless as text and pass workspaceRel. The confined Stat refuses them, hence
  // the "stat" prefix and the EXDEV wording, which has to be the same in both modes.
  for (const char* path : {"src/leak.txt", "abs-leak.txt", "outdir/secret.txt", "outdir"}) {
    SCOPED_TRACE(path);
    auto got = readFileRef(base::Background(), path, Root());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), fmt::format("stat {}: invalid cross-device link", path));
  }
  // A missing file gives the system's own error and not ErrFileRefNotExist, which is kept for
  // paths that are not beneath the root.
  auto missing = readFileRef(base::Background(), "nope.txt", Root());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "stat nope.txt: no such file or directory");

  // Detection helpers answer the same way.
  EXPECT_EQ(workspaceRefPath("src/notes-link.md", Root()), "src/notes-link.md");
  EXPECT_EQ(workspaceRefPath(dir_ / "ws/src", Root()), "src");
  // The root counts as beneath itself and is named ".".
  EXPECT_EQ(workspaceRefPath(Root(), Root()), ".");
  EXPECT_EQ(workspaceRefPath("src/leak.txt", Root()), std::nullopt);
  EXPECT_EQ(workspaceRefPath("../secret.txt", Root()), std::nullopt);
  // With no root there is nothing to be relative to, so the answer is none even for a good name;
  // fileRefExists falls back to the ordinary file system instead.
  EXPECT_EQ(workspaceRefPath("src/app.ts", ""), std::nullopt);
  EXPECT_TRUE(fileRefExists("src/app.ts", Root()));
  EXPECT_FALSE(fileRefExists("src", Root())) << "a folder";
  EXPECT_FALSE(fileRefExists("src/leak.txt", Root()));
  EXPECT_FALSE(fileRefExists("nope.txt", Root()));
  EXPECT_TRUE(fileRefExists(dir_ / "secret.txt", "")) << "no root: the ordinary file system";
  EXPECT_FALSE(fileRefExists(dir_.path(), ""));
}

TEST_P(RefConfinedTest, ListsFoldersFirstAndSkipsGeneratedFolders) {
  fileutil::ScopedConfinedOpenMode mode(GetParam());
  Write("ws/proj/b/x.txt", "");
  Write("ws/proj/A.txt", "");
  Write("ws/proj/c.txt", "");
  Write("ws/proj/node_modules/dep/index.js", "");
  // Differs from a skipped folder only by its ending; the rules compare whole names, so it has to
  // be listed.
  Write("ws/proj/node_modules.txt", "");
  Write("ws/proj/build", "a file named like a skipped folder");
  Write("ws/proj/.git/HEAD", "");
  Write("ws/proj/dist/out.js", "");
  Write("ws/proj/.DS_Store", "");
  // Makes Thumbs.db a folder, to show that this name is skipped whatever kind of entry it is.
  Write("ws/proj/b/Thumbs.db/inside.txt", "");
  // A link to a folder is expected as "blink", with no slash and nothing below it: the listing
  // treats it as a file and does not enter it.
  fs::create_symlink("b", dir_ / "ws/proj/blink");
  Write("ws/proj/Zed/z.txt", "");

  // Folders come first as "b" and "zed", each followed at once by its contents, then the files by
  // lower-cased name. Plain byte order would put "Zed" before "b".
  EXPECT_EQ(Listing("proj", Root()),
            "b/\nb/x.txt\nZed/\nZed/z.txt\nA.txt\nblink\nbuild\nc.txt\nnode_modules.txt\n");
  // The folder named by the reference is not checked against the skip lists; only entries found
  // inside it are.
  EXPECT_EQ(Listing("proj/node_modules", Root()), "dep/\ndep/index.js\n")
      << "the skip rules hold below the listed folder only";
  // Without a root: byte order, folders and files mixed.
  EXPECT_EQ(Listing(dir_ / "ws/proj", ""),
            "A.txt\nZed/\nZed/z.txt\nb/\nb/x.txt\nblink\nbuild\nc.txt\nnode_modules.txt\n");
  // The root itself.
  EXPECT_TRUE(Listing(".", Root()).starts_with("proj/\nproj/b/\n"));
}

INSTANTIATE_TEST_SUITE_P(Modes, RefConfinedTest,
                         ::testing::Values(fileutil::ConfinedOpenMode::kAuto,
                                           fileutil::ConfinedOpenMode::kWalk),
                         [](const auto& info) {
                           // Names the two runs in the test output. GoogleTest accepts only
                           // letters, digits and underscores here.
                           return info.param == fileutil::ConfinedOpenMode::kAuto ? "openat2"
                                                                                  : "walk";
                         });

TEST_F(RefReadTest, ListingsStopAtTheEntryAndDepthLimits) {
  // The zero-padded numbers make name order equal to number order, so the first 100 entries are
  // f000 to f099 in both listings.
  for (int i = 0; i < 150; ++i) Write(fmt::format("ws/many/f{:03}.txt", i), "");
  for (int i = 0; i < 100; ++i) Write(fmt::format("ws/hundred/f{:03}.txt", i), "");
  std::string deep = "ws/deep";
  // Twenty nested folders, d0 to d19, three more than the listing shows.
  for (int i = 0; i < 20; ++i) deep += fmt::format("/d{}", i);
  Mkdir(deep);

  std::string first100;
  for (int i = 0; i < 100; ++i) first100 += fmt::format("f{:03}.txt\n", i);
  // Levels d0 (the listed folder's own entry) to d16 are listed; d16 is not entered.
  std::string levels, prefix;
  // Builds 17 lines, "d0/", "d0/d1/" and so on, each repeating the whole path from the listed
  // folder.
  for (int i = 0; i <= 16; ++i) {
    prefix += fmt::format("d{}/", i);
    levels += prefix + "\n";
  }
  for (const std::string& root : {Root(), std::string()}) {
    SCOPED_TRACE(root.empty() ? "no root" : "root");
    const auto path = [&](std::string_view rel) {
      return root.empty() ? dir_ / fmt::format("ws/{}", rel) : std::string(rel);
    };
    EXPECT_EQ(Listing(path("many"), root), first100 + std::string(kRefListTruncated));
    EXPECT_EQ(Listing(path("hundred"), root), first100 + std::string(kRefListTruncated))
        << "exactly 100 entries also end with the note";
    // Stopping at the depth limit leaves no trace in the text: with 17 entries the cap of 100 is
    // not reached, so no truncation note follows.
    EXPECT_EQ(Listing(path("deep"), root), levels);
  }
}

TEST_F(RefReadTest, UnreadableFolderFailsTheListing) {
  // The superuser is not held back by permission bits, so the folder would open and the expected
  // error would not occur.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  Write("ws/proj/locked/x.txt", "");
  Write("ws/proj/a.txt", "");
  ::chmod((dir_ / "ws/proj/locked").c_str(), 0);
  // Both reads happen while the folder is locked, and the results are checked only after its
  // permissions are restored. An ASSERT placed between them could leave the test with the folder
  // still locked.
  auto scoped = readFileRef(base::Background(), "proj", Root());
  auto plain = readFileRef(base::Background(), dir_ / "ws/proj", "");
  ::chmod((dir_ / "ws/proj/locked").c_str(), 0755);
  ASSERT_FALSE(scoped.has_value());
  // The message names the folder relative to the root, "proj/locked", although listing lines are
  // relative to "proj".
  EXPECT_EQ(scoped.error().Message(), "open proj/locked: permission denied");
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().Message(), "open " + (dir_ / "ws/proj/locked") + ": permission denied");
}

TEST_F(RefReadTest, WithoutARootThePathIsReadUnchanged) {
  Write("ws/a.txt", "A");
  // The working directory belongs to the whole process, so it is saved here and restored before
  // the results are asserted; otherwise a failure would carry over into later tests.
  const std::string cwd = fs::current_path();
  ASSERT_EQ(::chdir(Root().c_str()), 0);
  // With an empty root a relative name is resolved by the system against the working directory,
  // which is "ws" at this point.
  auto rel = readFileRef(base::Background(), "a.txt", "");
  auto missing = readFileRef(base::Background(), "missing.txt", "");
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  ASSERT_TRUE(rel.has_value());
  EXPECT_EQ(rel->text, "A");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "stat missing.txt: no such file or directory");
}

TEST(RefConfinement, ResolvesAgainstTheRoot) {
  struct Case {
    const char* path;
    const char* root;
    bool confined;
    const char* want_path;
    const char* want_rel;
  };
  // These rows exercise the path text only, so nothing is created for them. "/w2/a" shares its
  // first characters with "/w" and must still be refused, while "..foo" is an ordinary name
  // despite its two dots.
  const Case cases[] = {
      {"src/a.ts", "/w", true, "/w/src/a.ts", "src/a.ts"},
      {"/w/src/./a.ts", "/w/", true, "/w/src/a.ts", "src/a.ts"},
      {"/w", "/w", true, "/w", "."},
      {"", "/w", true, "/w", "."},
      {"src/../../w2/a", "/w", false, "", ""},
      {"/w2/a", "/w", false, "", ""},
      {"..", "/w", false, "", ""},
      {"..foo", "/w", true, "/w/..foo", "..foo"},
      {"src/a.ts", "", true, "src/a.ts", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} in {}", c.path, c.root));
    const absRef a = resolveAbsRef(c.path, c.root);
    EXPECT_EQ(a.confined, c.confined);
    // For refused rows only the flag is compared; their empty strings are fillers.
    if (c.confined) {
      EXPECT_EQ(a.path, c.want_path);
    }
    const relRef r = workspaceRel(c.path, c.root);
    // The two functions part ways on the last row: with an empty root resolveAbsRef reports
    // confined and workspaceRel does not.
    EXPECT_EQ(r.confined, c.confined && *c.root != '\0');
    if (r.confined) {
      EXPECT_EQ(r.rel, c.want_rel);
    }
  }
}

}  // namespace
}  // namespace kestovan::control
