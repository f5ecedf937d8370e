/*
 * Drives saving, copying, deleting, importing, exporting and background picking through an App
 * that works on real folders. Tests lay out packs with StorePack or Package, run an operation and
 * compare four traces of it: the bytes in the store, the folders left in the temporary directory,
 * the stored active id and the number of change events. Until Start hands the App its shell, an
 * operation that needs a chooser fails with its own message. After that the shell gives prepared
 * answers and can hold a chooser open, which the locking test relies on.
 */
#include "desktop/theme_edit.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/env.h"
#include "control/images_testing.h"
#include "desktop/app.h"
#include "desktop/app_fixture_test.h"
#include "desktop/bridge.h"
#include "desktop/theme_import.h"
#include "desktop/theme_official.h"
#include "desktop/theme_store.h"
#include "desktop/theme_zip_test.h"

namespace kestovan::desktop {
namespace {

namespace fs = std::filesystem;
using testing::kZipTestPNG;
using testing::rawZip;
using testing::zipTestManifest;

std::string pngDataURL() { return "data:image/png;base64," + base::Base64Encode(kZipTestPNG); }

class ThemeEditTest : public testing::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    // Staging folders are created under TMPDIR. Pointing it at a folder of the test's own lets
    // TmpNames see exactly what an operation left behind.
    fs::create_directories(tmp_ + "/tmp");
    auto vars = base::env::Snapshot();
    vars["TMPDIR"] = tmp_ + "/tmp";
    tmpEnv_.emplace(std::move(vars));
    // Counts change events, so a test can tell that one was sent and also that none was.
    app_->themeChangedHook = [this] { ++changed_; };
  }
  void TearDown() override {
    // The override ends before the base class tears down, in the reverse order of SetUp.
    tmpEnv_.reset();
    AppTest::TearDown();
  }
  void Start() {
    app_->startup(shell_);
    // Startup goes on in the background, so the wait is bounded: a start that hangs fails after
    // ten seconds.
    ASSERT_TRUE(app_->tabsRestoredSignal()->Wait(
        base::WithTimeout(base::Background(), std::chrono::seconds(10)).first));
  }

  // A user pack with both backgrounds, published as the import would.
  void StorePack(std::string_view id, std::string_view image = "home.png") {
    // The counter keeps source folders apart when a test stores the same id twice.
    const std::string src = tmp_ + fmt::format("/src-{}-{}", id, counter_++);
    Write(src + "/theme.json", zipTestManifest(id, image, "task.png"));
    Write(src + "/" + std::string(image), kZipTestPNG);
    // The extra bytes make the task image differ from the home image, so a mix-up of the two shows
    // when the files are compared.
    Write(src + "/task.png", kZipTestPNG + "task");
    // Replacing is allowed, so a test can store over an existing pack.
    auto err = publishThemeDir(id, src, true);
    ASSERT_FALSE(err) << err.Message();
    fs::remove_all(src);
  }
  // The package has a home image but no task image. A task.png missing after an import therefore
  // proves that the package took the place of a pack made by StorePack.
  std::string Package(std::string_view id, std::string_view name) {
    return Write(tmp_ + "/" + std::string(name),
                 rawZip({{.name = "theme.json", .data = zipTestManifest(id)},
                         {.name = "home.png", .data = kZipTestPNG}}));
  }
  // Every file of the store with its bytes: what "the store is unchanged" compares.
  std::map<std::string, std::string> Store() {
    std::map<std::string, std::string> out;
    // Before the first pack is stored the root may not exist, and iterating over it would throw;
    // no folder reads as an empty store.
    if (!fs::exists(themesRootDir())) return out;
    for (const auto& e : fs::recursive_directory_iterator(themesRootDir())) {
      if (e.is_regular_file()) out[fs::relative(e.path(), themesRootDir())] = Read(e.path());
    }
    return out;
  }
  // An empty list means that every staging folder was removed; a waiting import shows up as one
  // name.
  std::vector<std::string> TmpNames() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp_ + "/tmp")) out.push_back(e.path().filename());
    return out;
  }
  std::string ActiveID() { return loadThemeDesktopState().activeThemeId; }

  std::optional<base::env::ScopedOverride> tmpEnv_;
  // Atomic because operations also run on other threads here, and the hook is called on the thread
  // of the operation.
  std::atomic<int> changed_{0};
  int counter_ = 0;
};

TEST_F(ThemeEditTest, SaveCreatesPacksFromDataURLsWithDefaultPlacement) {
  // The spaces around the id must be trimmed before it names a folder, and without activate the
  // new pack stays inactive.
  ThemeSaveInput in{.id = " mine ", .name = "Mine", .baseStyle = "slate"};
  in.backgroundDataUrl = pngDataURL();
  in.taskBackgroundDataUrl = pngDataURL();
  auto view = app_->SaveThemePack(in);
  ASSERT_TRUE(view) << view.error().Message();
  EXPECT_EQ(view->id, "mine");
  EXPECT_EQ(view->kind, "user");
  EXPECT_FALSE(view->active);
  EXPECT_FALSE(view->backgroundUrl.empty());
  auto m = loadUserThemeManifest("mine");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->schemaVersion, 2);
  ASSERT_TRUE(m->background);
  // No record was sent, so each value here is a default of SaveThemePack, and the image name comes
  // from the decoded PNG.
  EXPECT_EQ(*m->background, (ThemePackBackground{.image = "background.png",
                                                 .focusX = 0.5,
                                                 .focusY = 0.5,
                                                 .safeArea = "center",
                                                 .homeOpacity = 1,
                                                 .taskOpacity = 0.28,
                                                 .overlayStrength = 0.62,
                                                 .paneOpacity = 0.72}));
  ASSERT_TRUE(m->taskBackground);
  EXPECT_EQ(*m->taskBackground, (ThemePackSceneBackground{.image = "background-task.png",
                                                          .focusX = 0.5,
                                                          .focusY = 0.5,
                                                          .safeArea = "center",
                                                          .opacity = 0.28,
                                                          .overlayStrength = 0.62,
                                                          .paneOpacity = 0.8}));
  EXPECT_EQ(Read(themeDir("mine") + "/background.png"), kZipTestPNG);
  EXPECT_EQ(Read(themeDir("mine") + "/background-task.png"), kZipTestPNG);
  // A new pack that is not activated leaves the appearance alone, so no event is due.
  EXPECT_EQ(changed_, 0);

  // A record of the editor's with no image yet takes the new image and keeps its placement.
  ThemeSaveInput edit{.id = "mine", .name = "Mine 2", .baseStyle = "slate", .replace = true};
  // The record has no image name, so it passes validation only through the placeholder. 0.1 and
  // 0.9 differ from the defaults 0.5 and 1.0, which shows that the record was kept and not
  // rebuilt.
  edit.background = ThemePackBackground{.focusX = 0.1, .homeOpacity = 0.9};
  edit.backgroundDataUrl = pngDataURL();
  edit.clearTaskBackground = true;
  edit.taskBackgroundDataUrl = pngDataURL();  // the clear flag wins
  ASSERT_TRUE(app_->SaveThemePack(edit));
  m = loadUserThemeManifest("mine");
  ASSERT_TRUE(m && m->background);
  EXPECT_EQ(m->background->image, "background.png");
  EXPECT_EQ(m->background->focusX, 0.1);
  EXPECT_EQ(m->background->homeOpacity, 0.9);
  EXPECT_FALSE(m->taskBackground);
  // The pack's folder is replaced as a whole, so the old task image must not survive beside the
  // new files.
  EXPECT_FALSE(fs::exists(themeDir("mine") + "/background-task.png"));
  EXPECT_TRUE(TmpNames().empty());
}

TEST_F(ThemeEditTest, SaveKeepsStoredImagesAndRefusesWhatItMayNotDo) {
  // "Home.png" is not a name that a save makes up, so finding it afterwards shows that the stored
  // image kept its name.
  StorePack("mine", "Home.png");
  const auto before = Store();
  // An existing pack keeps its stored images when no data comes.
  ThemeSaveInput keep{.id = "mine", .name = "Renamed", .baseStyle = "aurora", .replace = true};
  keep.background = ThemePackBackground{.image = "Home.png", .focusX = 0.3};
  keep.taskBackground = ThemePackSceneBackground{.image = "task.png", .opacity = 0.5};
  ASSERT_TRUE(app_->SaveThemePack(keep));
  EXPECT_EQ(Read(themeDir("mine") + "/Home.png"), kZipTestPNG);
  EXPECT_EQ(Read(themeDir("mine") + "/task.png"), kZipTestPNG + "task");
  EXPECT_EQ(loadUserThemeManifest("mine")->name, "Renamed");
  const auto saved = Store();
  // Also proves that Store notices a change, without which the comparisons in the loop below would
  // mean nothing.
  EXPECT_NE(saved, before);

  // Names the images of "mine" under an id that has no folder, so there is nothing to read them
  // from.
  ThemeSaveInput fresh = keep;
  fresh.id = "fresh";
  ThemeSaveInput freshTask = fresh;
  // The home image is checked first, so it has to go for the task image's error to be reached.
  freshTask.background.reset();
  ThemeSaveInput exists = keep;
  exists.replace = false;
  // Valid data gets this case past the image checks, to the refusal to overwrite.
  exists.backgroundDataUrl = pngDataURL();
  ThemeSaveInput badData = exists;
  badData.backgroundDataUrl = "data:image/gif;base64,R0lGODlh";
  ThemeSaveInput graphite = keep;
  graphite.id = "graphite";
  ThemeSaveInput official = keep;
  official.id = officialPreferredOrder().front();
  ThemeSaveInput noName = keep;
  noName.name = " ";
  const std::pair<ThemeSaveInput, std::string> cases[] = {
      {fresh, "background image data is required for new themes with a background"},
      {freshTask, "task background image data is required for new themes with a task background"},
      {exists, R"(theme "mine" already exists; set replace to overwrite)"},
      // The images are decoded and checked before the existing pack is refused.
      {badData, R"(unsupported image MIME "image/gif")"},
      {graphite, "built-in theme ids are reserved"},
      {official, "built-in theme ids are reserved"},
      {noName, "theme name must be 1\u201380 characters"},
  };
  for (const auto& [in, want] : cases) {
    auto got = app_->SaveThemePack(in);
    ASSERT_FALSE(got) << want;
    EXPECT_EQ(got.error().Message(), want);
    // Each refusal must leave the store as the successful save left it, byte for byte.
    EXPECT_EQ(Store(), saved) << want;
  }
  EXPECT_TRUE(TmpNames().empty());
}

TEST_F(ThemeEditTest, SaveActivatesAndReportsChangesOfThePackInEffect) {
  // Activation together with the save: one event for both, not one for the save and one for the
  // activation.
  ThemeSaveInput in{.id = "mine", .name = "Mine", .baseStyle = "slate", .activate = true};
  auto view = app_->SaveThemePack(in);
  ASSERT_TRUE(view) << view.error().Message();
  EXPECT_TRUE(view->active);
  EXPECT_EQ(ActiveID(), "mine");
  EXPECT_EQ(changed_, 1);
  // Saving over the active pack changes the appearance too; its view stays active.
  in.activate = false;
  in.replace = true;
  in.name = "Mine again";
  view = app_->SaveThemePack(in);
  ASSERT_TRUE(view);
  EXPECT_TRUE(view->active);
  EXPECT_EQ(changed_, 2);
}

TEST_F(ThemeEditTest, CopyMakesUserPacksFromAnyPack) {
  // The blank name is trimmed to nothing, so the copy takes the source's name with " Copy" added.
  auto copy = app_->CopyThemePack("graphite", "mine", " ");
  ASSERT_TRUE(copy) << copy.error().Message();
  EXPECT_EQ(copy->name, "Graphite Copy");
  EXPECT_EQ(copy->kind, "user");
  EXPECT_FALSE(copy->active);

  const std::string officialID = officialPreferredOrder().front();
  copy = app_->CopyThemePack(officialID, "from-official", "Mine");
  ASSERT_TRUE(copy) << copy.error().Message();
  EXPECT_EQ(copy->name, "Mine");
  auto m = loadUserThemeManifest("from-official");
  ASSERT_TRUE(m && m->background);
  // A copy keeps the schema version of its source, here 1, whereas a save always writes 2.
  EXPECT_EQ(m->schemaVersion, 1);
  auto asset = readOfficialAsset(officialID, m->background->image);
  ASSERT_TRUE(asset);
  EXPECT_EQ(Read(themeDir("from-official") + "/" + m->background->image), asset->bytes);

  StorePack("user");
  copy = app_->CopyThemePack("user", "user-two", "");
  ASSERT_TRUE(copy) << copy.error().Message();
  EXPECT_EQ(copy->name, "Pack Copy");
  // Compares the task bytes, which differ from the home bytes, so a copy that stored one image
  // twice would fail.
  EXPECT_EQ(Read(themeDir("user-two") + "/task.png"), kZipTestPNG + "task");

  const auto before = Store();
  // The source is valid in every case, so the refusal is due to the new id alone: two reserved
  // ids, a malformed one, an empty one and one that is taken.
  const std::pair<std::string, std::string> refused[] = {
      {"graphite", "invalid new theme id"},       {officialID, "invalid new theme id"},
      {"Bad_Id", "invalid new theme id"},         {"", "invalid new theme id"},
      {"user", R"(theme "user" already exists)"},
  };
  for (const auto& [id, want] : refused) {
    auto got = app_->CopyThemePack("graphite", id, "");
    ASSERT_FALSE(got) << id;
    EXPECT_EQ(got.error().Message(), want) << id;
  }
  // An unknown source is looked up among the user packs and fails there.
  EXPECT_FALSE(app_->CopyThemePack("missing", "other", ""));
  EXPECT_EQ(Store(), before);
  EXPECT_TRUE(TmpNames().empty());
}

TEST_F(ThemeEditTest, DeleteClearsTheActiveIDOnlyForTheActivePack) {
  StorePack("one");
  StorePack("two");
  ASSERT_FALSE(app_->ActivateThemePack("one"));
  // Activating may send an event of its own; the count restarts so that only the deletions are
  // measured.
  changed_ = 0;
  ASSERT_FALSE(app_->DeleteThemePack("two"));
  EXPECT_EQ(ActiveID(), "one");
  EXPECT_EQ(changed_, 0);
  // The spaces check that the id is trimmed before it is compared with the active one.
  ASSERT_FALSE(app_->DeleteThemePack(" one "));
  EXPECT_EQ(ActiveID(), "");
  EXPECT_EQ(changed_, 1);
  EXPECT_FALSE(fs::exists(themeDir("one")));
  EXPECT_EQ(app_->DeleteThemePack("graphite").Message(), "built-in themes cannot be deleted");
  EXPECT_EQ(app_->DeleteThemePack(officialPreferredOrder().front()).Message(),
            "built-in themes cannot be deleted");
  // A second deletion is an error and not a silent success.
  EXPECT_EQ(app_->DeleteThemePack("one").Message(), R"(theme "one" not found)");
}

TEST_F(ThemeEditTest, ImportAsksBeforeReplacingAndInstallsThePendingImport) {
  // A new pack is installed at once.
  auto got = app_->ImportThemePack(Package("fresh", "fresh.zip"), false);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->pack.id, "fresh");
  EXPECT_FALSE(got->replaced);
  EXPECT_FALSE(got->needsReplace);
  EXPECT_TRUE(userThemeExists("fresh"));

  StorePack("one");
  StorePack("two");
  const auto before = Store();
  got = app_->ImportThemePack(Package("one", "one.zip"), false);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->needsReplace);
  // The id joins the pack's id and the number of this process.
  EXPECT_EQ(got->pendingId, fmt::format("pending-one-{}", ::getpid()));
  EXPECT_EQ(got->pack.id, "one");
  EXPECT_EQ(got->pack.kind, "user");
  // The pack still lies in staging, so its view has no address for an image.
  EXPECT_EQ(got->pack.backgroundUrl, "");
  // Asking for consent must not touch the store; the package waits in the temporary folder alone.
  EXPECT_EQ(Store(), before);
  const auto firstStaging = TmpNames();
  ASSERT_EQ(firstStaging.size(), 1u);
  EXPECT_TRUE(firstStaging.front().starts_with("kestovan-theme-import-"));

  // A second pending import replaces the first and removes its folder.
  got = app_->ImportThemePack(Package("two", "two.zip"), false);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->needsReplace);
  EXPECT_EQ(got->pendingId, fmt::format("pending-two-{}", ::getpid()));
  const auto secondStaging = TmpNames();
  ASSERT_EQ(secondStaging.size(), 1u);
  // One folder both times is not enough: the name must differ, or the first package could still be
  // the one that waits.
  EXPECT_NE(secondStaging, firstStaging);
  EXPECT_EQ(Store(), before);

  // The consent installs the pending import without a chooser.
  got = app_->ImportThemePack("", true);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->replaced);
  EXPECT_EQ(got->pack.id, "two");
  EXPECT_FALSE(fs::exists(themeDir("two") + "/task.png"));  // the package's pack, not the old one
  EXPECT_TRUE(TmpNames().empty());
  EXPECT_TRUE(shell_->OpenFileDialogs().empty());

  // With replace on, an existing pack is replaced at once and a pending import goes.
  ASSERT_TRUE(app_->ImportThemePack(Package("one", "one.zip"), false)->needsReplace);
  // "fresh" was installed at the start of this test, so replace is needed. The path is not empty,
  // so this installs the named package and does not count as consent to the waiting one.
  got = app_->ImportThemePack(Package("fresh", "fresh.zip"), true);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->replaced);
  EXPECT_TRUE(TmpNames().empty());
  // The waiting package had no task image, so this file shows that it was dropped and never
  // installed.
  EXPECT_TRUE(fs::exists(themeDir("one") + "/task.png"));

  // A failing import changes nothing.
  const auto now = Store();
  // The entry lies in a folder, which a package may not have, so the import fails before anything
  // is published, even with replace on.
  auto bad =
      app_->ImportThemePack(Write(tmp_ + "/bad.zip", rawZip({{.name = "x/theme.json"}})), true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            R"(theme package may only contain root-level files (got "x/theme.json"))");
  EXPECT_EQ(Store(), now);
  EXPECT_TRUE(TmpNames().empty());
}

TEST_F(ThemeEditTest, AConfirmingImportWhosePublishFailsUsesThePendingImportUp) {
  StorePack("one");
  const auto before = Store();
  ASSERT_TRUE(app_->ImportThemePack(Package("one", "one.zip"), false)->needsReplace);
  const auto staged = TmpNames();
  // The slot still points at this one folder, so it can be damaged between the question and the
  // consent.
  ASSERT_EQ(staged.size(), 1u);
  // The staged manifest goes before the consent, so publishing it fails.
  fs::remove(tmp_ + "/tmp/" + staged.front() + "/theme.json");
  auto got = app_->ImportThemePack("", true);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Message().find("theme.json"), std::string::npos) << got.error().Message();
  // The failed consent must remove the folder as well, since the slot no longer owns it.
  EXPECT_TRUE(TmpNames().empty());
  EXPECT_EQ(Store(), before);
  // The slot is empty: a second consent finds nothing and asks for a package (no window here).
  EXPECT_EQ(app_->ImportThemePack("", true).error().Message(), "no theme package selected");
}

TEST_F(ThemeEditTest, AnImportsChooserWaitsUnderTheThemeLockButPickingABackgroundDoesNot) {
  StorePack("mine");
  // Without a started App there is no shell, and the import would fail instead of waiting in its
  // chooser.
  Start();
  const std::string webp = control::testing::WebPBytes(4, 3);
  const std::string picked = Write(tmp_ + "/pick/scene.webp", webp);
  std::mutex logMu;
  std::vector<std::string> log;
  auto note = [&](std::string what) {
    // Three threads write and read the log, so each access takes the lock; logged returns a copy
    // for the same reason.
    std::lock_guard lock(logMu);
    log.push_back(std::move(what));
  };
  auto logged = [&] {
    std::lock_guard lock(logMu);
    return log;
  };

  // Only choosers with this title are held, so the background chooser opened later can still
  // answer.
  shell_->HoldFileDialogs("Import Kestovan Theme");
  std::thread importer([&] {
    auto got = app_->ImportThemePack("", false);
    EXPECT_TRUE(got && got->pack.id == "fresh") << (got ? got->pack.id : got.error().Message());
    note("imported");
  });
  // Waits until the importer has really reached the chooser. Without it the lock could be tried
  // before the import took it.
  EXPECT_TRUE(shell_->WaitForCalls([](const std::vector<std::string>& calls) {
    return std::count(calls.begin(), calls.end(), "OpenFileDialog") == 1;
  }));
  // The chooser is open and the theme lock is held.
  const bool free = app_->themeMu.try_lock();
  if (free) app_->themeMu.unlock();
  EXPECT_FALSE(free);
  std::thread deleter([&] {
    EXPECT_FALSE(app_->DeleteThemePack("mine"));
    note("deleted");
  });
  // Picking a background answers while the import's chooser still waits.
  shell_->SetOpenFileAnswer(picked);
  std::promise<base::Result<std::string>> pickDone;
  // The result goes through a promise so that it can be awaited with a time limit; joining the
  // thread would hang the test if the pick did wait for the lock.
  std::thread picker([&] { pickDone.set_value(app_->PickThemeBackground()); });
  auto pick = pickDone.get_future();
  const bool pickedFirst = pick.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(pickedFirst) << "picking a background waited for the import's chooser";
  // Neither the import nor the deletion may have ended yet, which shows that the deletion is kept
  // waiting by the lock.
  EXPECT_TRUE(logged().empty()) << "a theme operation ended while the chooser waited";

  // Set only after the pick has answered, since both choosers take their answer from the same
  // setting.
  shell_->SetOpenFileAnswer(Package("fresh", "fresh.zip"));
  // Logged before the release, so it must come first in the log if both operations truly waited.
  note("answered");
  shell_->ReleaseFileDialogs();
  picker.join();
  importer.join();
  deleter.join();
  if (pickedFirst) {
    EXPECT_EQ(pick.get().value(), "data:image/webp;base64," + base::Base64Encode(webp));
  }
  const auto order = logged();
  // The order of the last two is left open: the importer writes its note after it released the
  // lock, so the deletion may be logged before it.
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order.front(), "answered");
  EXPECT_TRUE(userThemeExists("fresh"));
  EXPECT_FALSE(userThemeExists("mine"));
}

TEST_F(ThemeEditTest, APickedBackgroundIsCheckedAndReadThroughOneOpening) {
  Start();
  const std::string webp = control::testing::WebPBytes(4, 3);
  const std::string picked = Write(tmp_ + "/pick/scene.webp", webp);
  // Non-blocking, so that the read loop below ends when the queue is empty instead of waiting for
  // more events. The watch starts after the file was written, so that opening is not counted.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // Closes are watched too: the queue folds an event into an equal one right before it.
  ASSERT_GE(::inotify_add_watch(watch, picked.c_str(), IN_OPEN | IN_CLOSE_NOWRITE), 0);
  shell_->SetOpenFileAnswer(picked);
  EXPECT_EQ(app_->PickThemeBackground().value(),
            "data:image/webp;base64," + base::Base64Encode(webp));
  // Checked and read through the same descriptor: the file was opened once.
  int opens = 0;
  // The buffer is read as event records, so it needs their alignment.
  alignas(struct inotify_event) char buf[4096];
  for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;) {
    for (ssize_t at = 0; at < n;) {
      const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + at);
      if (ev->mask & IN_OPEN) ++opens;
      // Records vary in length: a fixed header followed by len bytes of name. Stepping by the
      // header alone would misread a record that carries a name.
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
    }
  }
  ::close(watch);
  EXPECT_EQ(opens, 1);

  // What the descriptor names is refused when it is not a plain image file.
  fs::create_symlink(picked, tmp_ + "/pick/link.webp");
  // No process writes to this pipe, so a plain open for reading would block for good; the refusal
  // must come back at once.
  ASSERT_EQ(::mkfifo((tmp_ + "/pick/pipe.webp").c_str(), 0600), 0);
  // A folder can be opened for reading too, so only the check of the descriptor can refuse it.
  fs::create_directories(tmp_ + "/pick/folder.webp");
  const std::pair<std::string, std::string> refused[] = {
      {"link.webp", "background image must not be a symlink"},
      {"pipe.webp", "background image must be a regular file"},
      {"folder.webp", "background image must be a regular file"},
  };
  for (const auto& [name, want] : refused) {
    shell_->SetOpenFileAnswer(tmp_ + "/pick/" + name);
    auto got = app_->PickThemeBackground();
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error().Message(), want) << name;
  }
}

TEST_F(ThemeEditTest, ChoosersOfImportExportAndBackground) {
  StorePack("mine");
  // No window: each operation that needs a chooser says so.
  EXPECT_EQ(app_->ImportThemePack("", false).error().Message(), "no theme package selected");
  EXPECT_EQ(app_->ExportThemePack("mine", "").error().Message(), "no export path");
  EXPECT_EQ(app_->PickThemeBackground().error().Message(), "file dialog unavailable");
  // The id is checked before the path, so a blank id fails even though a path was given.
  EXPECT_EQ(app_->ExportThemePack(" ", "/x").error().Message(), "theme id is required");
  Start();

  // Cancelled choosers.
  auto none = app_->ImportThemePack("", false);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->pack.id, "");
  EXPECT_FALSE(none->replaced);
  EXPECT_EQ(app_->ExportThemePack("mine", "").value(), "");
  EXPECT_EQ(app_->PickThemeBackground().value(), "");
  const auto opened = shell_->OpenFileDialogs();
  // One import and one background pick; the calls made before Start opened no chooser.
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0].title, "Import Kestovan Theme");
  ASSERT_EQ(opened[0].filters.size(), 2u);
  EXPECT_EQ(opened[0].filters[0].displayName, "Kestovan Theme (*.kestovan-theme)");
  EXPECT_EQ(opened[0].filters[0].pattern, "*.kestovan-theme");
  EXPECT_EQ(opened[0].filters[1].displayName, "ZIP (*.zip)");
  EXPECT_EQ(opened[0].filters[1].pattern, "*.zip");
  EXPECT_EQ(opened[0].defaultDirectory + opened[0].defaultFilename, "");
  EXPECT_EQ(opened[1].title, "Choose Theme Background");
  ASSERT_EQ(opened[1].filters.size(), 1u);
  EXPECT_EQ(opened[1].filters[0].displayName, "Images (*.png;*.jpg;*.jpeg;*.webp)");
  EXPECT_EQ(opened[1].filters[0].pattern, "*.png;*.jpg;*.jpeg;*.webp");
  const auto saved = shell_->SaveFileDialogs();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].title, "Export Kestovan Theme");
  EXPECT_EQ(saved[0].defaultFilename, "mine.kestovan-theme");
  ASSERT_EQ(saved[0].filters.size(), 1u);
  EXPECT_EQ(saved[0].filters[0].displayName, "Kestovan Theme (*.kestovan-theme)");

  // Export through the chooser to ".zip": the name gets the extension, the path says so.
  shell_->SetSaveFileAnswer(tmp_ + "/out/mine.zip");
  EXPECT_EQ(app_->ExportThemePack("mine", "").value(), tmp_ + "/out/mine.zip.kestovan-theme");
  EXPECT_TRUE(fs::exists(tmp_ + "/out/mine.zip.kestovan-theme"));
  // The extension is recognised in upper case as well, so it is not added a second time.
  EXPECT_EQ(app_->ExportThemePack("mine", tmp_ + "/out/b.KESTOVAN-THEME").value(),
            tmp_ + "/out/b.KESTOVAN-THEME");
  // An error of the chooser itself reaches the caller unchanged, unlike a cancelled one.
  shell_->SetSaveFileAnswer("", base::NewError("chooser broke"));
  EXPECT_EQ(app_->ExportThemePack("mine", "").error().Message(), "chooser broke");

  // The exported package imports back through the open chooser: the pack exists, so it waits.
  shell_->SetOpenFileAnswer(tmp_ + "/out/mine.zip.kestovan-theme");
  auto back = app_->ImportThemePack("", false);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_TRUE(back->needsReplace);
  // The empty path with replace set gives the consent, so the chooser's prepared answer is not
  // needed.
  ASSERT_TRUE(app_->ImportThemePack("", true)->replaced);
  // The task image came back with its own bytes, so export and import carry both images.
  EXPECT_EQ(Read(themeDir("mine") + "/task.png"), kZipTestPNG + "task");

  // A picked background comes back as a data URL once it passed the image checks.
  const std::string webp = control::testing::WebPBytes(4, 3);
  const std::string picked = Write(tmp_ + "/pick/scene.webp", webp);
  shell_->SetOpenFileAnswer(picked);
  EXPECT_EQ(app_->PickThemeBackground().value(),
            "data:image/webp;base64," + base::Base64Encode(webp));
  // The content is the same image that was accepted above, so the space and the upper-case ending
  // are what is refused.
  for (const std::string name : {"my scene.webp", "scene.WEBP"}) {
    shell_->SetOpenFileAnswer(Write(tmp_ + "/pick/" + name, webp));
    auto got = app_->PickThemeBackground();
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error().Message(), fmt::format("unsupported background image name \"{}\"", name));
  }
}

TEST_F(ThemeEditTest, BoundOperationsTakeTheFrontEndsRecords) {
  Bridge bridge;
  bridge.SetAllowedOrigin("kestovan://app");
  app_->BindOperations(bridge);
  // The page's save record through the bridge, then a copy and an export of the pack.
  auto saved = bridge.Dispatch("kestovan://app", fmt::format(R"({{"op":"SaveThemePack","args":[{{
    "id": "mine", "name": "Mine", "baseStyle": "aurora", "tokens": {{"dark": {{"accent": "#336699"}}}},
    "backgroundDataUrl": "{}", "activate": true}}]}})",
                                                             pngDataURL()));
  ASSERT_TRUE(saved) << saved.error().Message();
  auto view = base::ParseJson(*saved);
  ASSERT_TRUE(view);
  EXPECT_EQ((*view)["id"], "mine");
  EXPECT_EQ((*view)["active"], true);
  auto copied =
      bridge.Dispatch("kestovan://app", R"({"op":"CopyThemePack","args":["mine","other",""]})");
  ASSERT_TRUE(copied) << copied.error().Message();
  EXPECT_EQ((*base::ParseJson(*copied))["name"], "Mine Copy");
  const std::string dest = tmp_ + "/x.zip";
  auto exported = bridge.Dispatch(
      "kestovan://app", fmt::format(R"({{"op":"ExportThemePack","args":["other","{}"]}})", dest));
  ASSERT_TRUE(exported) << exported.error().Message();
  // The page receives the path with the added extension, which it needs to find the file again.
  EXPECT_EQ(*base::ParseJson(*exported), dest + ".kestovan-theme");
  auto imported = bridge.Dispatch(
      "kestovan://app",
      fmt::format(R"({{"op":"ImportThemePack","args":["{}",false]}})", dest + ".kestovan-theme"));
  ASSERT_TRUE(imported) << imported.error().Message();
  // The package holds the id "other", which still exists, so this import only asks.
  EXPECT_EQ((*base::ParseJson(*imported))["needsReplace"], true);
  EXPECT_TRUE(bridge.Dispatch("kestovan://app", R"({"op":"DeleteThemePack","args":["mine"]})"));
  // The save had activated "mine", so deleting it must also clear the stored id.
  EXPECT_EQ(ActiveID(), "");
  // The App was not started, so the handler's error shows how a failure passes through the bridge.
  auto picked = bridge.Dispatch("kestovan://app", R"({"op":"PickThemeBackground","args":[]})");
  ASSERT_FALSE(picked);
  EXPECT_EQ(picked.error().Message(), "file dialog unavailable");

  auto in = ThemeSaveInputFromJson(base::Json::parse(R"({
    "id": "mine", "name": "Mine", "baseStyle": "aurora", "tokens": {"dark": {"accent": "#336699"}},
    "recipes": {"density": "compact"}, "backgroundDataUrl": "", "clearBackground": true,
    "replace": true, "activate": false, "unknown": 1})"));
  ASSERT_TRUE(in) << in.error().Message();
  EXPECT_EQ(in->tokens.dark->at("accent"), "#336699");
  EXPECT_EQ(in->recipes.density, "compact");
  EXPECT_TRUE(in->clearBackground);
  EXPECT_TRUE(in->replace);
  // "yes" is a string and not a boolean; it is reported by key and not read as true.
  EXPECT_EQ(ThemeSaveInputFromJson(base::Json::parse(R"({"id": "x", "replace": "yes"})"))
                .error()
                .Message(),
            "theme save input: replace must be a boolean");
  // The id is read by the manifest decoder, so a wrong type there fails before the save's own keys
  // are looked at.
  EXPECT_FALSE(ThemeSaveInputFromJson(base::Json::parse(R"({"id": 7})")));

  // A default result leaves the key out altogether, where replaced is written even when false.
  EXPECT_EQ(base::CompactJson(ToJson(ThemeImportResult{})).find("needsReplace"), std::string::npos);
  const base::Json j = ToJson(ThemeImportResult{.needsReplace = true, .pendingId = "pending-x-1"});
  EXPECT_EQ(j["replaced"], false);
  EXPECT_EQ(j["needsReplace"], true);
  EXPECT_EQ(j["pendingId"], "pending-x-1");
}

}  // namespace
}  // namespace kestovan::desktop
