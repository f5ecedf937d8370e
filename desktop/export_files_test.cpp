// Export files on a real folder: the names and filters, the single-payload road, the
// all-or-nothing image batch (an existing target, a bad payload, the copy road when no hard link
// can be made, a target taken or replaced during the commit) and the save dialog on the fake
// shell.
#include "desktop/export_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/context.h"
#include "desktop/app.h"
#include "desktop/app_fixture_test.h"
#include "desktop/bridge.h"
#include "desktop/test_files_test.h"
#include "testsupport/temp_dir.h"

namespace kestovan::desktop {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;

using testfiles::put;
const auto& slurp = testfiles::read;

// gtest builds a new fixture object for each test, so every test starts in an empty folder of its
// own.
class ExportFilesTest : public ::testing::Test {
 protected:
  // The names in the folder, sorted.
  std::vector<std::string> Names() const {
    // Directory order is unspecified, so the sort is what lets tests compare with ElementsAre. Dot
    // files are listed too, which means a forgotten staged file shows up in every check on
    // Names().
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string At(std::string_view name) const { return dir_ + "/" + std::string(name); }

  // Must stay declared before dir_: members are initialised in declaration order and dir_ reads
  // its path.
  testsupport::TempDir tmp_{"kestovan-export-"};
  const std::string dir_ = tmp_.path();
};

TEST(ExportNames, FileNamesFiltersAndNumbers) {
  struct NameCase {
    std::string suggested, want;
  };
  // Only the last path element survives, with backslash counting as a separator as well as slash.
  // Where nothing usable is left (blank, "dir/" or ".."), the default name steps in.
  for (const NameCase& c : std::vector<NameCase>{{"", "kestovan-session.md"},
                                                 {"   ", "kestovan-session.md"},
                                                 {" chat.png ", "chat.png"},
                                                 {"../../etc/passwd", "passwd"},
                                                 {"a\\b\\c.json", "c.json"},
                                                 {"dir/", "kestovan-session.md"},
                                                 {"..", "kestovan-session.md"}}) {
    EXPECT_EQ(safeExportFilename(c.suggested), c.want) << c.suggested;
  }
  struct FilterCase {
    std::string mime, name, display, pattern;
  };
  // A known MIME type decides first, trimmed and without regard to case: image/png gives the PNG
  // filter even for x.md. Otherwise the name's last extension decides, in upper case for the label
  // and lower case for the pattern, so notes.TXT gives "TXT files (*.txt)" and archive.tar.gz
  // counts as gz. A trailing dot is the same as no extension.
  for (const FilterCase& c : std::vector<FilterCase>{
           {"image/png", "x.md", "PNG image (*.png)", "*.png"},
           {"text/markdown", "x", "Markdown (*.md)", "*.md"},
           {"application/pdf", "x.pdf", "PDF (*.pdf)", "*.pdf"},
           {" Application/JSON ", "x", "JSON (*.json)", "*.json"},
           {"text/plain", "notes.TXT", "TXT files (*.txt)", "*.txt"},
           {"", "archive.tar.gz", "GZ files (*.gz)", "*.gz"},
           {"", "noext", "All files (*.*)", "*.*"},
           {"", "trailing.", "All files (*.*)", "*.*"},
       }) {
    const auto filters = exportFileFilters(c.mime, c.name);
    // Stops the test here, because the next lines index filters[0].
    ASSERT_EQ(filters.size(), 1u) << c.mime << " " << c.name;
    EXPECT_EQ(filters[0].displayName, c.display) << c.mime << " " << c.name;
    EXPECT_EQ(filters[0].pattern, c.pattern) << c.mime << " " << c.name;
  }
  struct NumberCase {
    std::string path;
    size_t index, count;
    std::string want;
  };
  // The index counts from 0 and the name from 1, so index 2 of 3 becomes "-3-of-3". The number
  // goes before the last dot of the file name only: the dot in the folder "/d.x" is no extension,
  // and "a.b.png" keeps "a.b" whole. A count of 1 leaves the path alone.
  for (const NumberCase& c : std::vector<NumberCase>{
           {"/d/chat.png", 0, 3, "/d/chat-1-of-3.png"},
           {"/d/chat.png", 2, 3, "/d/chat-3-of-3.png"},
           {"/d/chat.png", 0, 1, "/d/chat.png"},
           {"/d.x/chat", 1, 2, "/d.x/chat-2-of-2"},
           {"/d/a.b.png", 0, 2, "/d/a.b-1-of-2.png"},
       }) {
    EXPECT_EQ(numberedExportPath(c.path, c.index, c.count), c.want) << c.path;
  }
}

// An error converts to true when it is set, so ASSERT_FALSE on a save means that it succeeded.
TEST_F(ExportFilesTest, OnePayload) {
  // Plain text, Base64, and a file already there (the user chose it in the dialog).
  ASSERT_FALSE(saveExportFile(At("a.md"), "# hi", false));
  EXPECT_EQ(slurp(At("a.md")), "# hi");
  // The last argument says whether the payload is Base64. This second save also replaces the text
  // written above.
  ASSERT_FALSE(saveExportFile(At("a.md"), base::Base64Encode("x"), true));
  EXPECT_EQ(slurp(At("a.md")), "x");
  struct stat st {};
  ASSERT_EQ(::stat(At("a.md").c_str(), &st), 0);
  // Neither group nor others may write to the exported file.
  EXPECT_EQ(st.st_mode & 0022, 0u);

  // A blank path is no error and writes nothing; it is also what a dismissed dialog leads to.
  EXPECT_FALSE(saveExportFile("  ", "x", false));
  EXPECT_EQ(saveExportFile(At("b.md"), "!!", true).Message(),
            "decode export payload: illegal base64 data at input byte 0");
  EXPECT_EQ(saveExportFile(At("missing/c.md"), "x", false).Message(),
            "save export file c.md: no such file or directory");
  // The refused payload left no b.md behind, and the missing folder was not created either.
  EXPECT_THAT(Names(), ElementsAre("a.md"));

  // One image goes to the path itself, overwriting.
  put(At("chat.png"), "old");
  // With a count of 1 the path is not numbered, and the existing file is replaced. A batch of two
  // or more refuses existing targets instead.
  ASSERT_FALSE(saveExportImageFiles(At("chat.png"), {base::Base64Encode("png")}));
  EXPECT_EQ(slurp(At("chat.png")), "png");
  EXPECT_THAT(Names(), ElementsAre("a.md", "chat.png"));
  // The path is looked at before the payloads: an empty path succeeds even with nothing to export,
  // while a real path with no payloads is an error.
  EXPECT_FALSE(saveExportImageFiles("", {}));
  EXPECT_EQ(saveExportImageFiles(At("chat.png"), {}).Message(), "no image payloads to export");
}

TEST_F(ExportFilesTest, BatchCreatesEveryTargetByLinkOrByCopy) {
  const std::vector<std::string> payloads = {base::Base64Encode("one"), base::Base64Encode("two"),
                                             base::Base64Encode(std::string(200000, 'z'))};
  // The copy road, for a file system without hard links, ends the same.
  for (const bool copy : {false, true}) {
    SCOPED_TRACE(copy ? "copy" : "link");
    // The second pass needs an empty folder, or the targets of the first would fail it as already
    // existing.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    int links = 0;
    exportFileOps ops;
    // The hook answers 0 or an errno value, not the -1 of link(2). EPERM is what Linux reports for
    // a file system that has no hard links.
    ops.link = [&](const char* from, const char* to) {
      ++links;
      if (copy) return EPERM;
      return ::link(from, to) == 0 ? 0 : errno;
    };
    ASSERT_FALSE(saveExportImageFiles(At("chat.png"), payloads, ops));
    // A link is tried once for each target on both roads, so one refusal does not stop the
    // attempts for the later targets.
    EXPECT_EQ(links, 3);
    EXPECT_THAT(Names(), ElementsAre("chat-1-of-3.png", "chat-2-of-3.png", "chat-3-of-3.png"));
    EXPECT_EQ(slurp(At("chat-1-of-3.png")), "one");
    EXPECT_EQ(slurp(At("chat-2-of-3.png")), "two");
    EXPECT_EQ(slurp(At("chat-3-of-3.png")), std::string(200000, 'z'));
    struct stat st {};
    ASSERT_EQ(::stat(At("chat-3-of-3.png").c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u);  // the staged name is gone
    EXPECT_EQ(st.st_mode & 0077, 0644u & ~static_cast<unsigned>(::umask(::umask(0))) & 0077);
  }
}

TEST_F(ExportFilesTest, BatchRefusalsCreateNothing) {
  const std::string ok = base::Base64Encode("ok");
  // A target already there (even a dangling link) fails the batch before anything is written.
  put(At("chat-2-of-2.png"), "mine");
  // The second target is the one in the way, yet the first must not appear: all targets are
  // checked before any is made.
  EXPECT_EQ(saveExportImageFiles(At("chat.png"), {ok, ok}).Message(),
            "export file already exists: chat-2-of-2.png");
  EXPECT_THAT(Names(), ElementsAre("chat-2-of-2.png"));
  EXPECT_EQ(slurp(At("chat-2-of-2.png")), "mine");
  fs::remove(At("chat-2-of-2.png"));
  // A check that follows links would find nothing at "nowhere" and let the batch through, so the
  // name itself has to be examined.
  fs::create_symlink(At("nowhere"), At("chat-1-of-2.png"));
  EXPECT_EQ(saveExportImageFiles(At("chat.png"), {ok, ok}).Message(),
            "export file already exists: chat-1-of-2.png");
  fs::remove(At("chat-1-of-2.png"));

  // A bad second payload: the first one's staged file is removed, no target made.
  EXPECT_EQ(saveExportImageFiles(At("chat.png"), {ok, "not*base64"}).Message(),
            "decode export image part 2: illegal base64 data at input byte 3");
  EXPECT_THAT(Names(), ::testing::IsEmpty());

  // A folder that does not exist is reported by its target's name.
  EXPECT_EQ(saveExportImageFiles(At("gone/chat.png"), {ok, ok}).Message(),
            "stage export file chat-1-of-2.png: no such file or directory");

  auto produce = [](size_t) -> base::Result<std::string> { return std::string("x"); };
  // Three malformed batches: no targets, a count that differs from the number of paths, and no
  // producer to call.
  EXPECT_EQ(saveExclusiveExportPayloads({}, 0, produce).Message(), "invalid export image batch");
  EXPECT_EQ(saveExclusiveExportPayloads({At("a")}, 2, produce).Message(),
            "invalid export image batch");
  EXPECT_EQ(saveExclusiveExportPayloads({At("a")}, 1, nullptr).Message(),
            "invalid export image batch");
  EXPECT_THAT(Names(), ::testing::IsEmpty());
}

TEST_F(ExportFilesTest, ACommitThatFailsRemovesOnlyWhatThisBatchCreated) {
  const std::vector<std::string> payloads = {base::Base64Encode("1"), base::Base64Encode("2"),
                                             base::Base64Encode("3")};
  struct Case {
    std::string name;
    // What another writer does to the second target while it is committed; returns the link's
    // result.
    std::function<int(const char* from, const char* to)> second;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"taken before the link",
       [](const char*, const char* to) {
         put(to, "foreign");
         return EEXIST;
       },
       "save export file chat-2-of-3.png: file exists"},
      {"replaced after the link",
       [](const char* from, const char* to) {
         if (::link(from, to) != 0) return errno;
         ::unlink(to);
         put(to, "foreign");
         return 0;
       },
       "save export file chat-2-of-3.png: export target changed while it was being saved"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    exportFileOps ops;
    ops.link = [&](const char* from, const char* to) {
      // Only the second target is interfered with. The first is really linked, which gives the
      // rollback something to remove.
      if (std::string_view(to).ends_with("chat-2-of-3.png")) return c.second(from, to);
      return ::link(from, to) == 0 ? 0 : errno;
    };
    EXPECT_EQ(saveExportImageFiles(At("chat.png"), payloads, ops).Message(), c.want);
    // The first target is gone, the foreign file stays, no staged file is left.
    EXPECT_THAT(Names(), ElementsAre("chat-2-of-3.png"));
    EXPECT_EQ(slurp(At("chat-2-of-3.png")), "foreign");
  }

  // A file someone put in place of a created target is left alone.
  put(At("mine"), "x");
  struct stat st {};
  ASSERT_EQ(::lstat(At("mine").c_str(), &st), 0);
  // Device and inode together identify the file whatever its name, and a rename keeps both.
  const exportFileIdentity id{st.st_dev, st.st_ino};
  // Moved away (still alive, so its inode cannot be handed to the newcomer).
  fs::rename(At("mine"), At("moved"));
  put(At("other"), "y");
  fs::rename(At("other"), At("mine"));
  removeExportFileIfSame(At("mine"), id);
  EXPECT_EQ(slurp(At("mine")), "y");
  // Without a recorded identity nothing may be removed, even though the path exists.
  removeExportFileIfSame(At("mine"), std::nullopt);
  EXPECT_TRUE(fs::exists(At("mine")));
  // The same identity under its new name does match, so this file goes.
  removeExportFileIfSame(At("moved"), id);
  EXPECT_FALSE(fs::exists(At("moved")));
}

TEST_F(ExportFilesTest, TempFilesAreExclusiveAndPrivate) {
  auto a = createExportTempFile(dir_);
  auto b = createExportTempFile(dir_);
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_NE(a->path, b->path);
  const std::string name = fs::path(a->path).filename();
  // The prefix is 17 characters long, which makes 41 in all and is why the digit search below
  // starts at 17.
  ASSERT_EQ(name.size(), std::string(".kestovan-export-").size() + 24);
  EXPECT_TRUE(name.starts_with(".kestovan-export-"));
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 17), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::fstat(a->fd.get(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The file on disk is private to its owner, while a->mode keeps the mode it was created with.
  // Only the owner bits are compared, since the others depend on the umask: 0644 & 0700 is 0600.
  EXPECT_EQ(a->mode & 0700, 0600u);  // created 0644 under the umask
  // The generated digits differ on each call, so only the start and the end of the message can be
  // compared.
  const std::string err = createExportTempFile(At("gone")).error().Message();
  EXPECT_TRUE(err.starts_with("open " + At("gone") + "/.kestovan-export-")) << err;
  EXPECT_TRUE(err.ends_with(": no such file or directory")) << err;
}

class PickExportFileTest : public testing::AppTest {
 protected:
  // Also runs after a failed ASSERT and for a test that never called startup, so shutdown has to
  // cope with an app that was not started.
  void TearDown() override {
    app_->shutdown(shell_);
    AppTest::TearDown();
  }
};

TEST_F(PickExportFileTest, OffersOneFilterAndAppendsTheExtension) {
  // Without a window no dialog opens.
  EXPECT_EQ(app_->PickExportFile("chat.md", "text/markdown").value(), "");
  EXPECT_TRUE(shell_->SaveFileDialogs().empty());
  app_->startup(shell_);
  // Tabs are restored asynchronously after startup; the test adds its own tab only once that has
  // ended, and gives up after ten seconds instead of hanging.
  ASSERT_TRUE(app_->tabsRestoredSignal()->Wait(
      base::WithTimeout(base::Background(), std::chrono::seconds(10)).first));
  // The last two folders of this root do not exist, so the dialog's default folder has to climb to
  // work_.
  auto tab = app_->createTabEntry("project", work_ + "/not/yet", "");
  RegisterTab(tab, true);

  struct Case {
    std::string suggested, mime, answer, want, filename, filter;
  };
  const std::string d = tmp_;
  // The appended extension comes from the cleaned file name, not from the filter: a blank name
  // with image/png shows the PNG filter but still yields notes.md. It is added in lower case
  // (Chat.PNG gives shot.png) and only when the answer has none, so notes.txt stays. A dismissed
  // dialog's empty answer must stay empty and not turn into ".md".
  const std::vector<Case> cases = {
      {"", "", d + "/notes", d + "/notes.md", "kestovan-session.md", "MD files (*.md)"},
      {" ", "image/png", d + "/notes", d + "/notes.md", "kestovan-session.md", "PNG image (*.png)"},
      {"x/y/Chat.PNG", "image/png", d + "/shot", d + "/shot.png", "Chat.PNG", "PNG image (*.png)"},
      {"chat.md", "text/markdown", d + "/notes.txt", d + "/notes.txt", "chat.md",
       "Markdown (*.md)"},
      {"chat", "", d + "/notes", d + "/notes", "chat", "All files (*.*)"},
      {"chat.md", "text/markdown", "", "", "chat.md", "Markdown (*.md)"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    shell_->SetSaveFileAnswer(c.answer);
    auto got = app_->PickExportFile(c.suggested, c.mime);
    ASSERT_TRUE(got) << c.suggested << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.suggested;
    const auto dialogs = shell_->SaveFileDialogs();
    // The shell keeps every dialog it was asked for, so case i leaves i + 1 of them and the last
    // belongs to this case.
    ASSERT_EQ(dialogs.size(), i + 1);
    const FileDialogOptions& o = dialogs.back();
    EXPECT_EQ(o.title, "Export session");
    EXPECT_EQ(o.defaultDirectory, work_);  // the nearest existing folder of the root
    EXPECT_EQ(o.defaultFilename, c.filename);
    ASSERT_EQ(o.filters.size(), 1u);
    EXPECT_EQ(o.filters[0].displayName, c.filter) << c.suggested;
    EXPECT_TRUE(o.canCreateDirectories);
    EXPECT_FALSE(o.showHiddenFiles);
  }
  // A dialog that fails is passed on as an error, unlike a dismissed one, which gives an empty
  // path.
  shell_->SetSaveFileAnswer("", base::NewError("dialog failed"));
  EXPECT_EQ(app_->PickExportFile("chat.md", "").error().Message(), "dialog failed");
}

TEST_F(PickExportFileTest, TheBridgeCarriesTheCalls) {
  Bridge bridge;
  // Has to equal the origin that the call helper below passes to Dispatch.
  bridge.SetAllowedOrigin("kestovan://app");
  app_->BindOperations(bridge);
  auto call = [&](const std::string& json) { return bridge.Dispatch("kestovan://app", json); };
  const std::string d = tmp_ + "/out";
  fs::create_directories(d);
  // The app was not started here, so there is no window and the empty path comes back as a JSON
  // string.
  EXPECT_EQ(call(R"({"op":"PickExportFile","args":["chat.md","text/markdown"]})").value(), "\"\"");
  // The folder is pasted into the JSON unescaped, which works as long as it holds no quote or
  // backslash. A save without an error answers null.
  EXPECT_EQ(call(R"({"op":"SaveExportFile","args":[")" + d + R"(/a.md","# hi",false]})").value(),
            "null");
  EXPECT_EQ(call(R"({"op":"SaveExportImageFiles","args":[")" + d + R"(/c.png",["aGk=","eW8="]]})")
                .value(),
            "null");
  EXPECT_EQ(slurp(d + "/a.md"), "# hi");
  EXPECT_EQ(slurp(d + "/c-1-of-2.png"), "hi");
  EXPECT_EQ(slurp(d + "/c-2-of-2.png"), "yo");
  // Repeating the batch now meets its own files, and the refusal crosses the bridge with its
  // message unchanged.
  EXPECT_EQ(call(R"({"op":"SaveExportImageFiles","args":[")" + d + R"(/c.png",["aGk=","eW8="]]})")
                .error()
                .Message(),
            "export file already exists: c-1-of-2.png");
}

}  // namespace
}  // namespace kestovan::desktop
