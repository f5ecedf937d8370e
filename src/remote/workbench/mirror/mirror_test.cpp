#include "remote/workbench/mirror/mirror.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/env.h"
#include "base/format.h"
#include "paths/locations.h"
#include "paths/paths.h"
#include "testsupport/temp_dir.h"

namespace kestovan::remote::workbench::mirror {
namespace {

namespace fs = std::filesystem;

const Artifacts kArtifacts{{"session.jsonl", "{\"a\":1}\n"}, {"notes/b.txt", "hi"}};
constexpr std::string_view kDigest =
    "bcc40bb0f8a201632279534e224eec83f942736641dd1a27765a822d467f839f";
constexpr std::string_view kTranscriptSHA =
    "e346432021b04179518d9614f3560ccd71354a4ee101ddcb893d6959a9d6301c";

// Every file under dir (relative path -> content), and "<rel>/" for every folder.
std::map<std::string, std::string> tree(const std::string& dir) {
  std::map<std::string, std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = fs::relative(e.path(), dir).string();
    if (e.is_directory()) {
      out[rel + "/"] = "";
    } else {
      std::ifstream in(e.path(), std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      out[rel] = ss.str();
    }
  }
  return out;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Names in dir that start with ".mirror-".
std::vector<std::string> leftovers(const std::string& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(".mirror-")) out.push_back(name);
  }
  return out;
}

class MirrorStoreTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir_{"mirror-store-"};
  base::FakeClock clock_{base::Time(std::chrono::seconds(1'700'000'000)) +
                         std::chrono::milliseconds(750)};
  Store store_{dir_ / "mirrors", &clock_};
  std::string sessionDir_ = store_.SessionDir("SHA256:peer", "/srv/app", "s1");

  Manifest manifest(std::string digest = std::string(kDigest)) const {
    return Manifest{.SessionID = "s1", .Revision = 42, .Digest = std::move(digest)};
  }
};

TEST(MirrorHashTest, DigestsAreFixedByteFormats) {
  EXPECT_EQ(DigestArtifacts({}), "");
  EXPECT_EQ(DigestArtifacts(kArtifacts), kDigest);
  EXPECT_EQ(shortHash(""), "e3b0c44298fc1c14");
  EXPECT_EQ(shortHash("peer"), "2ffc1d06387ef8bb");
}

TEST_F(MirrorStoreTest, SessionFolderLayoutAndBoundedIds) {
  EXPECT_EQ(sessionDir_, dir_.path() + "/mirrors/" + shortHash("SHA256:peer") + "/" +
                             shortHash("/srv/app") + "/sessions/s1");
  const std::string id200(200, 'x');
  EXPECT_EQ(paths::Base(store_.SessionDir("p", "w", id200)), id200);
  const std::string id300(300, 'y');
  const std::string bounded = paths::Base(store_.SessionDir("p", "w", id300));
  ASSERT_EQ(bounded.size(), 200u);
  EXPECT_EQ(bounded.substr(0, 183), id300.substr(0, 183));
  EXPECT_EQ(bounded[183], '-');
  EXPECT_EQ(bounded.find_first_not_of("0123456789abcdef", 184), std::string::npos);
  for (const std::string& bad :
       std::vector<std::string>{"", ".", "..", "a/b", "a\\b", "/", std::string("a\0b", 3)}) {
    EXPECT_EQ(store_.SessionDir("p", "w", bad), "") << bad;
  }
}

TEST(MirrorRootTest, StateDirectoryBlankBaseAndNone) {
  testsupport::TempDir dir("mirror-root-");
  {
    base::env::ScopedOverride env({{"KESTOVAN_STATE_HOME", dir.path()}});
    EXPECT_EQ(Root(), dir.path() + "/remote-mirrors");
    EXPECT_EQ(Store("  ").root(), Root());
    EXPECT_EQ(Store(" /x ").root(), " /x ");
  }
  paths::ScopedOSFolders folders(paths::OSFolders{});
  base::env::ScopedOverride env({});
  EXPECT_EQ(Root(), "");
  Store store;
  EXPECT_EQ(store.SessionDir("p", "w", "s1"), "");
  EXPECT_EQ(store.ApplyCheckpoint("p", "w", kArtifacts, Manifest{.SessionID = "s1"}).Message(),
            "mirror path unavailable");
}

TEST_F(MirrorStoreTest, ApplyWritesVerifiedCheckpoint) {
  Manifest m = manifest(base::ToUpperASCII(kDigest));
  m.SessionID = " s1 ";
  m.ModelRef = "openai/gpt-4o";
  m.Label = "<fix> & test";
  m.CreatedAt = "caller's value is replaced";
  m.ArtifactSHA = std::map<std::string, std::string>{
      {"session.jsonl", base::ToUpperASCII(kTranscriptSHA)}, {"notes/b.txt", std::string(kDigest)}};
  ASSERT_FALSE(store_.ApplyCheckpoint("SHA256:peer", "/srv/app", kArtifacts, m));

  auto files = tree(sessionDir_);
  EXPECT_EQ(files.size(), 4u);
  EXPECT_EQ(files["session.jsonl"], "{\"a\":1}\n");
  EXPECT_EQ(files["notes/b.txt"], "hi");
  EXPECT_EQ(files["checkpoint.json"], R"({
  "sessionId": " s1 ",
  "revision": 42,
  "digest": "bcc40bb0f8a201632279534e224eec83f942736641dd1a27765a822d467f839f",
  "modelRef": "openai/gpt-4o",
  "label": "\u003cfix\u003e \u0026 test",
  "createdAt": "2023-11-14T22:13:20Z",
  "artifactSha": {
    "notes/b.txt": "bcc40bb0f8a201632279534e224eec83f942736641dd1a27765a822d467f839f",
    "session.jsonl": "E346432021B04179518D9614F3560CCD71354A4EE101DDCB893D6959A9D6301C"
  }
})");
  for (const std::string& d : std::vector<std::string>{sessionDir_, sessionDir_ + "/notes",
                                                       paths::Dir(sessionDir_), dir_ / "mirrors"}) {
    EXPECT_EQ(modeOf(d), 0700u) << d;
  }
  EXPECT_EQ(modeOf(sessionDir_ + "/notes/b.txt"), 0600u);
  EXPECT_EQ(modeOf(sessionDir_ + "/checkpoint.json"), 0600u);
  EXPECT_TRUE(leftovers(paths::Dir(sessionDir_)).empty());
}

TEST_F(MirrorStoreTest, MissingDigestIsComputedAndApplyingAgainReplacesTheFolder) {
  ASSERT_FALSE(store_.ApplyCheckpoint("SHA256:peer", "/srv/app", kArtifacts, manifest("")));
  EXPECT_NE(tree(sessionDir_)["checkpoint.json"].find(std::string(kDigest)), std::string::npos);

  const Artifacts second{{"session.jsonl", "{\"b\":2}\n"}};
  ASSERT_FALSE(store_.ApplyCheckpoint("SHA256:peer", "/srv/app", second, manifest("")));
  auto files = tree(sessionDir_);
  EXPECT_EQ(files.size(), 2u);
  EXPECT_EQ(files["session.jsonl"], "{\"b\":2}\n");
  EXPECT_FALSE(files.contains("notes/b.txt"));
  EXPECT_NE(files["checkpoint.json"].find(DigestArtifacts(second)), std::string::npos);
  EXPECT_TRUE(leftovers(paths::Dir(sessionDir_)).empty());
}

TEST_F(MirrorStoreTest, RefusedCheckpointsLeaveThePreviousMirrorWhole) {
  ASSERT_FALSE(store_.ApplyCheckpoint("SHA256:peer", "/srv/app", kArtifacts, manifest()));
  const auto before = tree(sessionDir_);
  ASSERT_EQ(before.size(), 4u);

  auto with = [&](std::map<std::string, std::string> shas) {
    Manifest m = manifest();
    m.ArtifactSHA = std::move(shas);
    return m;
  };
  auto plus = [&](const std::string& name) {
    Artifacts a = kArtifacts;
    a[name] = "x";
    return a;
  };
  struct Case {
    Artifacts artifacts;
    Manifest manifest;
    std::string want;
  };
  const std::vector<Case> cases{
      {kArtifacts, Manifest{.SessionID = " \t", .Digest = std::string(kDigest)},
       "checkpoint missing sessionId"},
      {kArtifacts, manifest(std::string(kTranscriptSHA)), "checkpoint digest mismatch"},
      {kArtifacts, with({{"gone.txt", std::string(kDigest)}}), "missing artifact \"gone.txt\""},
      {kArtifacts, with({{"notes/b.txt", std::string(kTranscriptSHA)}}),
       "artifact sha mismatch for \"notes/b.txt\""},
      {Artifacts{{"notes/b.txt", "hi"}}, manifest(""), "checkpoint missing session.jsonl"},
      {plus("..x"), manifest(""), "invalid artifact path \"..x\""},
      {plus("a/../../up"), manifest(""), "invalid artifact path \"../up\""},
      {plus("/etc/passwd"), manifest(""), "invalid artifact path \"/etc/passwd\""},
      {plus("./"), manifest(""), "invalid artifact path \".\""},
      {plus("notes/../checkpoint.json"), manifest(""), "invalid artifact path \"checkpoint.json\""},
  };
  for (const Case& c : cases) {
    base::Error err = store_.ApplyCheckpoint("SHA256:peer", "/srv/app", c.artifacts, c.manifest);
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_EQ(tree(sessionDir_), before) << c.want;
    EXPECT_TRUE(leftovers(paths::Dir(sessionDir_)).empty()) << c.want;
  }
  // Two names that clean to one path never overwrite each other silently.
  base::Error err =
      store_.ApplyCheckpoint("SHA256:peer", "/srv/app", plus("notes//b.txt"), manifest(""));
  EXPECT_EQ(base::ErrnoOf(err), EEXIST) << err.Message();
  EXPECT_EQ(tree(sessionDir_), before);
  EXPECT_TRUE(leftovers(paths::Dir(sessionDir_)).empty());
}

TEST_F(MirrorStoreTest, UnsafeSessionIdsRemoveNothing) {
  ASSERT_FALSE(store_.ApplyCheckpoint("SHA256:peer", "/srv/app", kArtifacts, manifest()));
  const auto before = tree(dir_ / "mirrors");
  for (const std::string id : {".", "..", "a/b", "a\\b", "../../x"}) {
    Manifest m = manifest();
    m.SessionID = id;
    EXPECT_EQ(store_.ApplyCheckpoint("SHA256:peer", "/srv/app", kArtifacts, m).Message(),
              "mirror path unavailable")
        << id;
  }
  EXPECT_EQ(tree(dir_ / "mirrors"), before);
}

TEST_F(MirrorStoreTest, LongSessionIdsFitTheTemporaryName) {
  Manifest m = manifest();
  m.SessionID = std::string(300, 'z');
  ASSERT_FALSE(store_.ApplyCheckpoint("SHA256:peer", "/srv/app", kArtifacts, m));
  const std::string dir = store_.SessionDir("SHA256:peer", "/srv/app", m.SessionID);
  EXPECT_EQ(tree(dir).size(), 4u);
  EXPECT_TRUE(leftovers(paths::Dir(dir)).empty());
}

// The swap without an exchange on the file system, and a failing exchange.
TEST(MirrorSwapTest, FallsBackWhereExchangeIsUnsupportedAndKeepsTheOldFolderOnFailure) {
  testsupport::TempDir dir("mirror-swap-");
  auto make = [&](const std::string& name, const std::string& content) {
    fs::create_directories(dir / name);
    std::ofstream(dir / (name + "/f")) << content;
  };
  make("dest", "old");
  make("staged", "new");
  auto unsupported = [](const char*, const char*) { return EINVAL; };
  ASSERT_FALSE(detail::swapInto(dir / "staged", dir / "dest", unsupported));
  EXPECT_EQ(tree(dir / "dest"), (std::map<std::string, std::string>{{"f", "new"}}));
  // The previous folder waits at the staged name for the caller to remove.
  EXPECT_EQ(tree(dir / "staged"), (std::map<std::string, std::string>{{"f", "old"}}));
  EXPECT_FALSE(fs::exists(dir / "staged.old"));

  fs::remove_all(dir / "staged");
  make("staged", "newer");
  auto busy = [](const char*, const char*) { return EBUSY; };
  base::Error err = detail::swapInto(dir / "staged", dir / "dest", busy);
  EXPECT_EQ(base::ErrnoOf(err), EBUSY) << err.Message();
  EXPECT_EQ(tree(dir / "dest"), (std::map<std::string, std::string>{{"f", "new"}}));

  // The new folder cannot take the place: the previous one goes back and nothing is left aside.
  err = detail::swapInto(dir / "missing", dir / "dest", unsupported);
  EXPECT_EQ(base::ErrnoOf(err), ENOENT) << err.Message();
  EXPECT_EQ(tree(dir / "dest"), (std::map<std::string, std::string>{{"f", "new"}}));
  EXPECT_FALSE(fs::exists(dir / "missing.old"));
}

}  // namespace
}  // namespace kestovan::remote::workbench::mirror
