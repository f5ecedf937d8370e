/*
 * Drives the App's attachment calls against temporary folders and checks what comes back, which
 * bytes are stored below the root and how many files the attachment folder gained. The pure path
 * helpers are tested without an App. The other tests, save those that want no tab, give a tab its
 * workspace root before they call, because a call resolves its root from the tab. Where the
 * fixture's controller records its calls, the tests read them back to see which tab a folder went
 * to. The last fixture builds a real controller and follows a registered folder as far as reading
 * a file in it.
 */
#include "desktop/attachments_app.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/env.h"
#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "control/attachments.h"
#include "control/external.h"
#include "desktop/app.h"
#include "desktop/bridge.h"
#include "desktop/tab.h"
#include "desktop/tab_fixture_test.h"
#include "desktop/test_files_test.h"
#include "testsupport/temp_dir.h"
#include "testvendor/testvendor.h"

namespace kestovan::desktop {
namespace {

namespace fs = std::filesystem;
using testfiles::put;
using testfiles::read;

// Enough of a PNG for the type sniffing: the signature and a few bytes.
std::string fakePNG(size_t size = 64) {
  std::string out = "\x89PNG\r\n\x1a\n";
  // The max keeps the eight signature bytes whole when a smaller size is asked for. The default of
  // 64 gives the signature and 56 bytes of padding.
  out.resize(std::max(size, out.size()), 'p');
  return out;
}

std::string dataURL(std::string_view mime, std::string_view bytes) {
  return "data:" + std::string(mime) + ";base64," + base::Base64Encode(bytes);
}

constexpr int64_t kMax = control::kMaxAttachmentBytes;

TEST(AttachmentPaths, ImageExtensionsAndWorkspaceRelativePaths) {
  // Mixed case counts because the extension is lower-cased before the comparison. In "/x/.png" the
  // dot comes after the last separator, so the whole name is the extension.
  for (const char* p : {"a.png", "/x/B.JPG", "c.jpeg", "d.gif", "e.WebP", "dir.png/f.png", "/x/.png"}) {
    EXPECT_TRUE(isImageExt(p)) << p;
  }
  // In "/x.png/readme" and "/x.png/" the last dot lies before the last separator, so it belongs to
  // a folder's name and the path has no extension.
  for (const char* p : {"a.svg", "png", "a.png.txt", "/x.png/readme", "/x.png/", "a.bmp", ""}) {
    EXPECT_FALSE(isImageExt(p)) << p;
  }

  struct Case {
    const char* path;
    const char* root;
    const char* rel;  // nullptr: not inside
  };
  // "..x/a" is inside because only ".." itself or a leading "../" means outside, not any name that
  // begins with two dots. "/wx/a" shares the characters of "/w" but relates to it as "../wx/a",
  // which a plain prefix test would miss.
  const Case cases[] = {
      {"/w/src/a.txt", "/w", "src/a.txt"},
      {"/w", "/w", "."},
      {"/w/", "/w/.", "."},
      {"/w/src/../b.txt", "/w/", "b.txt"},
      {"/w/..x/a", "/w", "..x/a"},
      {"/w/../x", "/w", nullptr},
      {"/wx/a", "/w", nullptr},
      {"/", "/w", nullptr},
      {"src/a.txt", "/w", nullptr},
  };
  for (const auto& c : cases) {
    auto [rel, inside] = workspaceRelativeIn(c.path, c.root);
    EXPECT_EQ(inside, c.rel != nullptr) << c.path << " in " << c.root;
    if (c.rel) {
      EXPECT_EQ(rel, c.rel) << c.path;
    }
  }
  // A relative root is taken from the working folder.
  const std::string cwd = fs::current_path().string();
  EXPECT_EQ(workspaceRelativeIn(cwd + "/q/r", ".").first, "q/r");
}

TEST(AttachmentPaths, DroppedItemJSONLeavesEmptyFieldsOut) {
  // The whole text is compared, so the order of the keys is checked along with their absence.
  // IsDir is false here and the two other optional fields are empty, which leaves just kind and
  // path.
  EXPECT_EQ(base::CompactJson(ToJson(DroppedItem{.Kind = "workspace", .Path = "a.txt"})),
            R"({"kind":"workspace","path":"a.txt"})");
  EXPECT_EQ(base::CompactJson(ToJson(DroppedItem{.Kind = "workspace",
                                                 .Path = "__kestovan_external_folder/x/docs",
                                                 .IsDir = true,
                                                 .DisplayPath = "/d/docs",
                                                 .PreviewURL = "data:image/png;base64,AA=="})),
            R"({"kind":"workspace","path":"__kestovan_external_folder/x/docs","isDir":true,)"
            R"("displayPath":"/d/docs","previewUrl":"data:image/png;base64,AA=="})");
}

// Gives the App one tab whose controller records its calls, with work_ as the root. Tests call the
// App directly or go through call(), which takes the page's route.
class AttachmentsAppTest : public testing::TabAppTest {
 protected:
  void SetUp() override {
    TabAppTest::SetUp();
    tab_ = addTab("tab_a");
    tab_.ctrl->SetWorkspaceRoot(work_);
    // attachmentRootForTab reads WorkspaceRoot under a shared lock on mu, so the write takes the
    // same mutex exclusively.
    std::unique_lock lock(app_->mu);
    tab_.tab->WorkspaceRoot = work_;
  }
  void TearDown() override {
    // The bound operations capture the App by a raw pointer. Dropping the bridge first leaves none
    // of them behind while the base fixture is taken down.
    bridge_.reset();
    TabAppTest::TearDown();
  }

  // Sends an operation as JSON text from the allowed origin, as the page would. The bridge is
  // built and bound on first use and kept for later calls of the same test. A successful result is
  // JSON text too, so a returned path has to be parsed before it can be used as one.
  base::Result<std::string> call(std::string_view op, const base::Json& args) {
    if (!bridge_) {
      bridge_ = std::make_unique<Bridge>();
      bridge_->SetAllowedOrigin("kestovan://app");
      app_->BindOperations(*bridge_);
    }
    return bridge_->Dispatch("kestovan://app", base::Json{{"op", op}, {"args", args}}.dump());
  }

  std::string w(const std::string& rel) const { return work_ + "/" + rel; }
  std::string outside(const std::string& rel) const { return tmp_ + "/outside/" + rel; }
  // The attachment files of a root.
  static size_t attachments(const std::string& root) {
    const fs::path dir = fs::path(root) / ".kestovan/attachments";
    // A root that has stored nothing may have no such folder yet, and the directory iterator would
    // throw on it.
    if (!fs::exists(dir)) return 0;
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir), {}));
  }

  opened tab_;
  std::unique_ptr<Bridge> bridge_;
};

TEST_F(AttachmentsAppTest, PastedImagesAndFilesAreStoredInTheActiveRootAndReadBack) {
  const std::string png = fakePNG();
  auto image = app_->SavePastedImage(dataURL("image/png", png));
  ASSERT_TRUE(image) << image.error().Message();
  EXPECT_TRUE(image->starts_with(".kestovan/attachments/clipboard-")) << *image;
  EXPECT_TRUE(image->ends_with(".png"));
  EXPECT_EQ(read(w(*image)), png);
  // The path returned by the save is relative to the root, and that is the form the read takes, so
  // it can be passed on as it is.
  auto url = app_->AttachmentDataURL(*image);
  ASSERT_TRUE(url) << url.error().Message();
  EXPECT_EQ(*url, dataURL("image/png", png));

  auto file = app_->SavePastedFile("Notes.MD", dataURL("text/markdown", "# hi"));
  ASSERT_TRUE(file) << file.error().Message();
  // The stored name keeps the extension of the given name, but in lower case: "Notes.MD" ends in
  // ".md".
  EXPECT_TRUE(file->ends_with(".md"));
  EXPECT_EQ(read(w(*file)), "# hi");

  // The control package's refusals reach the page unchanged; nothing is stored for them.
  const size_t before = attachments(work_);
  EXPECT_EQ(app_->SavePastedImage("data:text/plain;base64,aGk=").error().Message(),
            "pasted data is not a supported image");
  EXPECT_EQ(app_->SavePastedImage("not a data url").error().Message(), "unsupported pasted image");
  EXPECT_EQ(app_->SavePastedFile("a.txt", "data:text/plain,hi").error().Message(),
            "unsupported pasted file");
  // This file does lie in the attachment folder, so the refusal is about its type and not its
  // place.
  EXPECT_EQ(app_->AttachmentDataURL(*file).error().Message(), "attachment is not an image");
  EXPECT_EQ(attachments(work_), before);
}

TEST_F(AttachmentsAppTest, TheBoundOperationsTakeTheirArgumentsFromThePage) {
  auto saved = call("SavePastedFile", {"a.txt", dataURL("text/plain", "hello")});
  ASSERT_TRUE(saved) << saved.error().Message();
  const std::string path = base::ParseJson(*saved).value().get<std::string>();
  EXPECT_EQ(read(w(path)), "hello");

  auto image = call("SavePastedImage", {dataURL("image/png", fakePNG())});
  ASSERT_TRUE(image) << image.error().Message();
  // A braced list holding one Json can be taken as a copy of that value instead of an array, so
  // the single argument is put in an array explicitly.
  auto url = call("AttachmentDataURL", base::Json::array({base::ParseJson(*image).value()}));
  ASSERT_TRUE(url) << url.error().Message();
  EXPECT_TRUE(base::ParseJson(*url).value().get<std::string>().starts_with("data:image/png;"));

  // The first drop names an absolute path and the second a relative one. Both come back relative
  // to the tab's root.
  put(w("docs/a.txt"), "x");
  EXPECT_EQ(call("AttachDropped", {w("docs")}).value(),
            R"({"kind":"workspace","path":"docs","isDir":true})");
  EXPECT_EQ(call("AttachDroppedForTab", {"tab_a", "docs/a.txt"}).value(),
            R"({"kind":"workspace","path":"docs/a.txt"})");
  // The message counts arguments from one, so the number 7 in second place is argument 2.
  EXPECT_EQ(call("SavePastedFile", {"a.txt", 7}).error().Message(),
            "bridge: SavePastedFile: argument 2: want string");
}

TEST_F(AttachmentsAppTest, SizesFromNothingToTheLimitAndOneByteMore) {
  struct Case {
    int64_t size;
    bool ok;
  };
  // The limit is inclusive: kMax bytes are stored, kMax + 1 are refused, and so is an empty
  // payload.
  const Case cases[] = {{0, false}, {kMax, true}, {kMax + 1, false}};
  fs::create_directories(outside(""));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string bytes(static_cast<size_t>(c.size), 'z');
    const size_t before = attachments(work_);
    auto pasted = app_->SavePastedFile("big.bin", dataURL("application/octet-stream", bytes));
    // The file lies outside the workspace on purpose, since a file inside would be referenced in
    // place and no size would be checked.
    const std::string file = outside("f" + std::to_string(c.size) + ".dat");
    put(file, bytes);
    auto dropped = app_->AttachDropped(file);
    if (c.ok) {
      ASSERT_TRUE(pasted) << pasted.error().Message();
      ASSERT_TRUE(dropped) << dropped.error().Message();
      EXPECT_EQ(fs::file_size(w(*pasted)), static_cast<uintmax_t>(c.size));
      EXPECT_EQ(dropped->Kind, "attachment");
      EXPECT_TRUE(dropped->Path.ends_with(".dat"));
      EXPECT_EQ(read(w(dropped->Path)), bytes);
      // One file comes from the paste and one from the drop, so the count rises by exactly two.
      EXPECT_EQ(attachments(work_), before + 2);
    } else {
      ASSERT_FALSE(pasted);
      ASSERT_FALSE(dropped);
      EXPECT_EQ(pasted.error().Message(), "attachment must be between 1 byte and 25 MB");
      EXPECT_EQ(dropped.error().Message(), "attachment must be between 1 byte and 25 MB");
      // Neither refusal may leave a partial file behind.
      EXPECT_EQ(attachments(work_), before);
    }
  }
  // Inside the workspace nothing is copied, so an empty file is referenced in place.
  put(w("empty.txt"));
  EXPECT_EQ(app_->AttachDropped(w("empty.txt")).value(),
            (DroppedItem{.Kind = "workspace", .Path = "empty.txt"}));
}

TEST_F(AttachmentsAppTest, DroppedPathsBecomeCopiesOrReferencesInPlace) {
  const std::string png = fakePNG();
  put(w("shots/in.png"), png);
  put(w("notes/a.txt"), "note");
  put(w("notes/fake.png"), "not an image");
  put(outside("a.txt"), "outside");
  // 10 * 1048576 + 1 is 10485761 bytes, one more than the image copy takes but well under the 25
  // MB for attachments, so the second attempt as an ordinary file succeeds.
  put(outside("big.png"), fakePNG(static_cast<size_t>(10 * 1048576 + 1)));
  put(outside("docs/x.md"), "doc");
  fs::create_symlink(outside("a.txt"), w("link-file"));
  fs::create_symlink(outside("docs"), w("link-dir"));
  fs::create_symlink(outside("a.txt"), outside("link-file"));
  fs::create_symlink(outside("docs"), outside("link-dir"));
  fs::create_symlink(w("shots/in.png"), outside("link.png"));
  // lstat reports a link as a link, never as the folder it leads to. The outside "link-dir"
  // therefore skips the folder branch and ends at the file copy, which refuses it with this text;
  // "link.png" fails the image copy first and ends there too. For the same reason the "link-dir"
  // inside the workspace comes back without isDir.
  const std::string linkErr = "attachment path must not be a symlink";

  struct Case {
    std::string path;
    std::optional<DroppedItem> want;  // nullopt: an attachment copy, checked below
    std::string err;
    std::string copied;  // the copy's content
    bool preview = false;
  };
  const std::vector<Case> cases = {
      // An image inside the workspace is still copied, to show its preview.
      {w("shots/in.png"), std::nullopt, "", png, true},
      {w("notes/a.txt"), DroppedItem{.Kind = "workspace", .Path = "notes/a.txt"}},
      {"notes/a.txt", DroppedItem{.Kind = "workspace", .Path = "notes/a.txt"}},
      {work_, DroppedItem{.Kind = "workspace", .Path = ".", .IsDir = true}},
      {w("notes"), DroppedItem{.Kind = "workspace", .Path = "notes", .IsDir = true}},
      // No real image: referenced in place as any other file of the workspace.
      {w("notes/fake.png"), DroppedItem{.Kind = "workspace", .Path = "notes/fake.png"}},
      // Links inside are referenced in place, as links (the tools decide what they may reach).
      {w("link-file"), DroppedItem{.Kind = "workspace", .Path = "link-file"}},
      {w("link-dir"), DroppedItem{.Kind = "workspace", .Path = "link-dir"}},
      {outside("a.txt"), std::nullopt, "", "outside"},
      // Over the image limit: an ordinary copy without a preview.
      {outside("big.png"), std::nullopt, "", fakePNG(10 * 1048576 + 1)},
      {outside("link-file"), std::nullopt, linkErr},
      {outside("link-dir"), std::nullopt, linkErr},
      {outside("link.png"), std::nullopt, linkErr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const size_t before = attachments(work_);
    auto got = app_->AttachDropped(c.path);
    // An error case also has no wanted item, so the error has to be tested first or it would be
    // taken for a copy.
    if (!c.err.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.err);
      EXPECT_EQ(attachments(work_), before);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    if (c.want) {
      EXPECT_EQ(*got, *c.want);
      // "notes/fake.png" passes isImageExt and is tried as an image before it is referenced. The
      // unchanged count shows that the failed try stored nothing.
      EXPECT_EQ(attachments(work_), before);
      continue;
    }
    EXPECT_EQ(got->Kind, "attachment");
    EXPECT_TRUE(got->Path.starts_with(".kestovan/attachments/")) << got->Path;
    EXPECT_EQ(read(w(got->Path)), c.copied);
    EXPECT_FALSE(got->IsDir);
    // Just the successful image copy carries a preview, and it is the data URL of the stored
    // bytes. A copy made as an ordinary file leaves the field empty, even when its name ends in
    // ".png".
    EXPECT_EQ(got->PreviewURL, c.preview ? dataURL("image/png", png) : "");
  }

  auto missing = app_->AttachDropped(outside("gone.txt"));
  ASSERT_FALSE(missing);
  // Just the start is compared, because the system's error text follows it.
  EXPECT_TRUE(missing.error().Message().starts_with("lstat " + outside("gone.txt")))
      << missing.error().Message();
}

// The path looked at is the path referenced: each is cleaned before anything inspects it, since
// the kernel reads "link/.." as the parent of the link's target.
TEST_F(AttachmentsAppTest, DroppedPathsAreCleanedBeforeTheyAreInspected) {
  // The two readings of "outside/link/../x" lead to different kinds of things: cleaned it is this
  // file, through the link it is the folder far/x. Without the cleaning the drop would be handled
  // as an outside folder.
  put(outside("x"), "lexical");
  fs::create_directories(tmp_ + "/far/deep");
  fs::create_directories(tmp_ + "/far/x");  // what "outside/link/../x" reaches through the link
  fs::create_symlink(tmp_ + "/far/deep", outside("link"));
  fs::create_symlink(tmp_ + "/far/deep", w("link"));
  // Read through the link, "link/../notes.txt" would be far/notes.txt, and lstat would fail on it.
  put(w("notes.txt"), "n");  // tmp_/far has none
  struct Case {
    std::string path;
    std::optional<DroppedItem> want;  // nullopt: a copy of outside/x
    std::string err;
  };
  const std::vector<Case> cases = {
      {outside("link/../x"), std::nullopt, ""},
      {w("link/../notes.txt"), DroppedItem{.Kind = "workspace", .Path = "notes.txt"}, ""},
      {"link/../notes.txt", DroppedItem{.Kind = "workspace", .Path = "notes.txt"}, ""},
      // A trailing separator would make lstat follow the link.
      {outside("link/"), std::nullopt, "attachment path must not be a symlink"},
      {outside("link/."), std::nullopt, "attachment path must not be a symlink"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = app_->AttachDropped(c.path);
    if (!c.err.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    if (c.want) {
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_EQ(got->Kind, "attachment");
      EXPECT_EQ(read(w(got->Path)), "lexical");
    }
  }
  // No case may reach the registration of a folder. "outside/link/" would, had lstat followed the
  // link to the folder far/deep.
  EXPECT_EQ(tab_.ctrl->Calls(), std::vector<std::string>{});
}

// A drop resolves its tab once: an outside folder goes to that tab's controller even when another
// tab became active meanwhile, and to none once that tab is closed.
TEST_F(AttachmentsAppTest, AnOutsideFolderGoesToTheTabTheDropStartedIn) {
  fs::create_directories(outside("docs"));
  // The App registers the path that realpath gives, so the expected token and display path are
  // built from the canonical form. The temporary folder may itself lie behind a link.
  const std::string docs = fs::canonical(outside("docs")).string();
  struct Case {
    const char* name;
    bool close;  // the first tab is closed, not only left
  };
  for (const Case& c : {Case{"another tab became active", false}, Case{"the tab closed", true}}) {
    SCOPED_TRACE(c.name);
    // The tabs of the first round stay in the App, so each round needs IDs of its own.
    opened a = addTab(std::string("a_") + (c.close ? "closed" : "left"));
    opened b = addTab(std::string("b_") + (c.close ? "closed" : "left"));
    {
      std::unique_lock lock(app_->mu);
      a.tab->WorkspaceRoot = work_;
      b.tab->WorkspaceRoot = work_;
      app_->activeTabID = a.tab->ID;
    }
    a.ctrl->SetWorkspaceRoot(work_);
    b.ctrl->SetWorkspaceRoot(work_);
    // The first look at the tab's session (while the call resolves its root) moves on.
    auto moved = std::make_shared<std::atomic<bool>>(false);
    // Runs in the middle of AttachDropped and changes the App under its feet. It takes mu
    // exclusively, so it depends on the controller being asked for its session path while the App
    // does not hold that lock. The exchange lets the change happen once, however often the path is
    // asked for.
    a.ctrl->OnSessionPath([this, a, b, close = c.close, moved] {
      if (moved->exchange(true)) return;
      std::unique_lock lock(app_->mu);
      // Erasing takes the tab out of the App, while the running call and this test still hold the
      // object. The drop has to refuse a tab that is closed although it is still alive.
      if (close) app_->tabs.erase(a.tab->ID);
      app_->activeTabID = b.tab->ID;
    });
    auto got = app_->AttachDropped(outside("docs"));
    a.ctrl->OnSessionPath(nullptr);
    // If the callback never ran, the first tab would still be active and the first round would
    // pass without testing anything.
    EXPECT_TRUE(moved->load());
    const std::vector<std::string> none;
    if (c.close) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), "workspace is not ready");
      EXPECT_EQ(a.ctrl->Calls(), none);
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, (DroppedItem{.Kind = "workspace",
                                   .Path = control::externalFolderRefToken(docs),
                                   .IsDir = true,
                                   .DisplayPath = docs}));
      EXPECT_EQ(a.ctrl->Calls(), std::vector<std::string>{"RegisterExternalFolderRef " + docs});
    }
    // The second tab is the active one by now, so a drop that looked up the active tab again would
    // show up here.
    EXPECT_EQ(b.ctrl->Calls(), none);
  }
}

TEST_F(AttachmentsAppTest, AnOutsideFolderNeedsAController) {
  fs::create_directories(outside("docs"));
  // This tab gets a root but no controller. The root resolves as usual, and the refusal comes when
  // the outside folder needs a controller to register with.
  addTab("tab_none", {.controller = false});
  {
    std::unique_lock lock(app_->mu);
    app_->tabs["tab_none"]->WorkspaceRoot = work_;
  }
  auto got = app_->AttachDroppedForTab("tab_none", outside("docs"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "workspace is not ready");
  // What needs no controller still works in that tab.
  put(w("a.txt"), "a");
  EXPECT_TRUE(app_->AttachDroppedForTab("tab_none", w("a.txt")));
}

TEST_F(AttachmentsAppTest, ImageReadsStayInsideTheAttachmentFolder) {
  auto saved = app_->SavePastedImage(dataURL("image/png", fakePNG()));
  ASSERT_TRUE(saved);
  // A real image, so that its refusal below is due to where it lies and not to its content.
  put(w("shots/in.png"), fakePNG());
  // The save above has already created the attachment folder, which the link needs as its parent.
  fs::create_symlink(w("shots/in.png"), w(".kestovan/attachments/link.png"));
  struct Case {
    std::string path;
    std::string err;
  };
  // The first path names the image just saved and is refused for being absolute. The fourth begins
  // with the attachment folder's name but its ".." elements lead out again, so comparing the
  // beginning of the text would not be enough.
  const Case cases[] = {
      {w(*saved), "attachment path must be relative"},
      {"shots/in.png", "attachment path is outside .kestovan/attachments"},
      {".kestovan/attachments", "attachment path is outside .kestovan/attachments"},
      {".kestovan/attachments/../../shots/in.png",
       "attachment path is outside .kestovan/attachments"},
      {".kestovan/attachments/link.png", "attachment path must not contain symlinks"},
  };
  for (const auto& c : cases) {
    auto got = app_->AttachmentDataURL(c.path);
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().Message(), c.err) << c.path;
  }
}

TEST_F(AttachmentsAppTest, EachTabsCallsLandInItsOwnRootEvenWhenConcurrent) {
  const std::string rootB = tmp_ + "/work-b";
  fs::create_directories(rootB);
  opened b = addTab("tab_b");
  b.ctrl->SetWorkspaceRoot(rootB);
  {
    std::unique_lock lock(app_->mu);
    b.tab->WorkspaceRoot = rootB;
  }
  put(w("only-a.txt"), "a");
  put(rootB + "/only-b.txt", "b");

  constexpr int kEach = 12;
  std::atomic<bool> go{false};
  std::atomic<int> wrong{0};
  std::vector<std::jthread> workers;
  for (const auto& [id, root, own] : {std::tuple{"tab_a", work_, "only-a.txt"},
                                      std::tuple{"tab_b", rootB, "only-b.txt"}}) {
    // The names of the loop refer to a temporary list that ends with the loop, while the threads
    // run on. Each thread therefore keeps copies; the counters and flags outlive the threads and
    // are taken by reference.
    workers.emplace_back([&, id = std::string(id), root = root, own = std::string(own)] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kEach; ++i) {
        // The content is the tab's own ID, so a file stored in the other root, or overwritten by
        // the other thread, fails the comparison.
        auto saved = app_->SavePastedFileForTab(id, "x.txt", dataURL("text/plain", id));
        if (!saved || read(root + "/" + *saved) != id) ++wrong;
        // The dropped path is relative and the file exists in one root alone. Resolved against the
        // wrong root, it would not be found.
        auto dropped = app_->AttachDroppedForTab(id, own);
        if (!dropped || dropped->Path != own || dropped->Kind != "workspace") ++wrong;
      }
    });
  }
  go = true;
  // Destroying a jthread joins it, so both threads have finished before the counters and folders
  // are read.
  workers.clear();
  EXPECT_EQ(wrong.load(), 0);
  // The drops are references in place and copy nothing, so 12 pastes leave exactly 12 files. A
  // lower count would mean that pastes with the same name "x.txt" replaced each other.
  EXPECT_EQ(attachments(work_), static_cast<size_t>(kEach));
  EXPECT_EQ(attachments(rootB), static_cast<size_t>(kEach));

  // An unknown ID is an error and does not fall back to the active tab; just an empty one may
  // resolve to no tab.
  EXPECT_EQ(app_->SavePastedFileForTab("nope", "a.txt", dataURL("text/plain", "x"))
                .error()
                .Message(),
            "tab \"nope\" not found");
}

// With no tab the calls work in the process's working folder. The test moves into a folder of
// its own for that and back (the App itself never changes folder).
class AttachmentsNoTabTest : public testing::TabAppTest {};

TEST_F(AttachmentsNoTabTest, WithoutATabTheWorkingFolderTakesTheAttachments) {
  const fs::path previous = fs::current_path();
  const std::string cwd = tmp_ + "/cwd";
  fs::create_directories(cwd);
  fs::current_path(cwd);
  auto saved = app_->SavePastedFile("a.txt", dataURL("text/plain", "here"));
  put(cwd + "/in.txt", "x");
  auto dropped = app_->AttachDropped(cwd + "/in.txt");
  // tmp_ is the parent of the working folder and so lies outside the root, which makes this a
  // folder to register, and without a tab there is no controller for it.
  auto folder = app_->AttachDropped(tmp_);
  // Goes back before the first ASSERT, since a failing one returns from the test at once and would
  // leave the process in the temporary folder.
  fs::current_path(previous);
  ASSERT_TRUE(saved) << saved.error().Message();
  EXPECT_EQ(read(cwd + "/" + *saved), "here");
  ASSERT_TRUE(dropped) << dropped.error().Message();
  EXPECT_EQ(*dropped, (DroppedItem{.Kind = "workspace", .Path = "in.txt"}));
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().Message(), "workspace is not ready");
}

// The clipboard: the window's image first, the clipboard program second (a fake "xclip" first
// on PATH).
class AttachmentsClipboardTest : public testing::TabAppTest {
 protected:
  void SetUp() override {
    TabAppTest::SetUp();
    fs::create_directories(bin_);
    app_->startup(shell_);
    // The tab is added once the restoring of tabs has signalled that it is done, so the two do not
    // overlap.
    ASSERT_TRUE(app_->tabsRestoredSignal()->Wait(base::Background()));
    opened a = addTab("tab_a");
    std::unique_lock lock(app_->mu);
    a.tab->WorkspaceRoot = work_;
  }
  void TearDown() override {
    app_->shutdown(shell_);
    TabAppTest::TearDown();
  }
  void xclip(const std::string& body) {
    put(bin_ + "/xclip", "#!/bin/sh\n" + body);
    // Without execute permission the script could not be run as a program.
    fs::permissions(bin_ + "/xclip", fs::perms::owner_all);
  }
  base::Result<std::string> save() {
    // The override lasts for this one call. The fake's folder comes first so that it wins over an
    // installed xclip; the system folders stay because the script itself runs cat.
    base::env::ScopedOverride env({{"PATH", bin_ + ":/usr/bin:/bin"},
                                   {"DISPLAY", ":0"},
                                   {"KESTOVAN_HOME", home_},
                                   {"KESTOVAN_STATE_HOME", state_},
                                   {"HOME", user_home_}});
    return app_->SaveClipboardImageForTab("tab_a");
  }

  // Initialised when the fixture is constructed, before SetUp, so tmp_ must already have its value
  // by then.
  std::string bin_ = tmp_ + "/bin";
};

TEST_F(AttachmentsClipboardTest, TheWindowsImageFirstThenTheClipboardProgram) {
  // The two images differ in length, so the saved bytes tell which source was used.
  const std::string fromWindow = fakePNG(40);
  const std::string fromProgram = fakePNG(50);
  put(tmp_ + "/clip.png", fromProgram);
  const std::string noImage = "echo 'Error: target image/png not available' >&2\nexit 1\n";
  const std::string hasImage = "cat '" + tmp_ + "/clip.png'\n";
  struct Case {
    const char* name;
    std::optional<std::string> window;
    base::Error windowErr;
    std::string program;
    std::string want;  // the saved bytes, else
    std::string err;   // the error
  };
  // When the window says it has no image, that answer hides the program's failure. When the window
  // itself fails, it has given no answer, so the program's own error text is reported. Bytes that
  // the window does deliver are final: if they are no image, the save is refused and the program's
  // good image is not used instead.
  const Case cases[] = {
      {"window image", fromWindow, {}, hasImage, fromWindow, ""},
      {"window has none", std::nullopt, {}, hasImage, fromProgram, ""},
      {"window fails", std::nullopt, base::NewError("no display"), hasImage, fromProgram, ""},
      {"neither has one", std::nullopt, {}, noImage, "",
       "read clipboard image: clipboard has no image"},
      {"window fails, none", std::nullopt, base::NewError("no display"), noImage, "",
       "read clipboard image: Error: target image/png not available"},
      {"window's is no image", std::string("GIF? no"), {}, hasImage, "",
       "pasted data is not a supported image"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shell_->SetClipboardImage(c.window, c.windowErr);
    xclip(c.program);
    auto got = save();
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_TRUE(got->ends_with(".png"));
      EXPECT_EQ(read(work_ + "/" + *got), c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
}

// Outside folders become references of a real controller, which its file views then reach.
class AttachmentsExternalTest : public testing::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    ASSERT_FALSE(vendor_.Err());
    // The configuration names the test vendor's URL and has to be written before the runtime
    // starts and builds the tab's controller from it.
    WriteVendorConfig(vendor_.URL(), "DESKTOP_ATTACHMENTS_TEST_KEY", true);
    StartWithRealRuntime();
    tab_ = OpenBuiltProjectTab(work_);
    std::shared_lock lock(app_->mu);
    ASSERT_TRUE(tab_->Ctrl) << tab_->StartupErr;
  }
  void TearDown() override {
    app_->shutdown(shell_);
    AppTest::TearDown();
  }

  testvendor::Vendor vendor_;
  std::shared_ptr<WorkspaceTab> tab_;
};

TEST_F(AttachmentsExternalTest, AnOutsideFolderIsRegisteredWithTheTabsController) {
  const std::string docs = tmp_ + "/My Docs";
  put(docs + "/guide.md", "# guide");
  auto got = app_->AttachDropped(docs);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Kind, "workspace");
  EXPECT_TRUE(got->Path.starts_with("__kestovan_external_folder/")) << got->Path;
  // The space in "My Docs" becomes "-" in the reference, while DisplayPath keeps the folder's real
  // name.
  EXPECT_TRUE(got->Path.ends_with("/My-Docs")) << got->Path;
  EXPECT_TRUE(got->IsDir);
  EXPECT_EQ(got->DisplayPath, fs::canonical(docs).generic_string());
  // Reading a file below the reference shows that it resolves to the dropped folder, not just that
  // it has the right form.
  EXPECT_EQ(app_->ReadFile(got->Path + "/guide.md").Body, "# guide");
}

// The registry trims white space from a folder's ends and resolves links: a folder "docs " beside
// a link "docs" to somewhere else must never register the link's target.
TEST_F(AttachmentsExternalTest, AFolderWhoseNameEndsInSpaceNeverRegistersALinkBesideIt) {
  const std::string elsewhere = tmp_ + "/elsewhere";
  put(elsewhere + "/secret.md", "secret");
  // The token the link's target would have if it were registered. It is worked out beforehand so
  // that each round can ask for it.
  const std::string elsewhereToken =
      control::externalFolderRefToken(fs::canonical(elsewhere).string());
  int i = 0;
  // A space, a tab, a no-break space and an ideographic space. The last two are several bytes long
  // in UTF-8, so trimming ASCII white space alone would let them through.
  for (const std::string suffix : {" ", "\t", "\u00a0", "\u3000"}) {
    SCOPED_TRACE(i);
    // Starts from the canonical path because the error quotes the canonical name and is compared
    // in full. The number gives each round a parent of its own, as "docs" can be created just once
    // in a folder.
    const std::string parent = fs::canonical(tmp_).string() + "/drop" + std::to_string(i++);
    const std::string dropped = parent + "/docs" + suffix;
    put(dropped + "/guide.md", "# guide");
    // This is the name that remains of the dropped folder once its end is trimmed.
    fs::create_symlink(elsewhere, parent + "/docs");
    auto got = app_->AttachDropped(dropped);
    ASSERT_FALSE(got) << got->DisplayPath;
    EXPECT_EQ(got.error().Message(), "folder " + base::Quote(dropped) +
                                         " cannot be referenced: its name ends in white space");
    // The target holds secret.md, so a registered reference would list at least that entry.
    EXPECT_TRUE(app_->ListDir(elsewhereToken).empty());
  }
  // A folder reached through a linked parent is registered as itself.
  fs::create_directories(tmp_ + "/real/docs");
  fs::create_symlink(tmp_ + "/real", tmp_ + "/via");
  // Opening with O_NOFOLLOW refuses a link just in the last element. Here the link is the parent,
  // so the open succeeds, and realpath leads to real/docs, which is the same folder that lstat
  // saw.
  auto got = app_->AttachDropped(tmp_ + "/via/docs");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->DisplayPath, fs::canonical(tmp_ + "/real/docs").string());
}

}  // namespace
}  // namespace kestovan::desktop
