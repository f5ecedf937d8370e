/*
 * Runs the session registry against real files in a temporary folder, with servers whose
 * controllers are fakes. Most tests follow one path: write or produce a registry file, start a
 * server on it, call ensureSessionsRestored to bring records back as live sessions, then
 * persistSessionRegistry and compare the bytes on disk. The order matters, because a write does
 * nothing until a read of the registry has succeeded. Errors are true when something failed, so
 * ASSERT_FALSE around a call means it succeeded, while a Result is true when it holds a value.
 * Server fields such as sessions are read under the server's mu.
 */
#include "remote/workbench/runtime/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "control/binding.h"
#include "provider/types.h"
#include "remote/workbench/runtime/runtime_testing.h"
#include "remote/workbench/runtime/server.h"
#include "session/save.h"
#include "session/session.h"
#include "testsupport/temp_dir.h"

namespace kestovan::remote::workbench::runtime {
namespace {

namespace fs = std::filesystem;
using testing::FakeController;
using testing::TestServer;

// Binary mode keeps the bytes exact for the comparisons below. A file that cannot be opened yields
// an empty string rather than a failure, so a test that needs the file must check for content.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Creates the parent folder first, since SetUp does not make "state" for the registry. The stream
// is a temporary that closes at the end of the statement, so a server started afterwards sees the
// complete bytes.
void writeAll(const std::string& path, std::string_view data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// A record that passes validation as long as the path does. Effort and the three modes stay empty,
// so they are omitted from the file and a restore has to fill in the modes' defaults.
registryRecord record(std::string id, std::string path, int64_t updated = 2000) {
  registryRecord r;
  r.id = std::move(id);
  r.path = std::move(path);
  r.model = "vendor/model-a";
  r.topicId = "topic_0123456789abcdef";
  r.title = "Saved";
  r.createdAtMs = 1000;
  r.updatedAtMs = updated;
  return r;
}

// Repeating one character makes the order of ids obvious: with equal times, sessionId('1') sorts
// before sessionId('a'), and that before sessionId('b').
std::string sessionId(char digit) { return "session_" + std::string(24, digit); }

// The ASSERT here only leaves this helper; the calling test carries on after a failed save.
void saveTranscript(const std::string& path, std::vector<provider::Message> msgs) {
  kestovan::session::Session s;
  s.Replace(std::move(msgs));
  ASSERT_FALSE(kestovan::session::Save(s, path)) << path;
}

// Servers that share one workspace, session folder and registry file, as a runtime and its
// successor after a restart do.
class Registry : public ::testing::Test {
 protected:
  // Must stay the first member: members are initialised in declaration order, and the three paths
  // below are built from it.
  testsupport::TempDir root{"kestovan-registry-"};
  std::string workspace = root / "ws";
  std::string sessions = root / "sessions";
  // The "state" folder does not exist at the start, so the first persist of a test also shows that
  // the folder gets created.
  std::string registry = root / "state/sessions.json";

  void SetUp() override {
    fs::create_directories(workspace);
    fs::create_directories(sessions);
  }

  // Each call gives an independent server on the same three paths. The caller owns it, so ending
  // its scope is how a test ends one runtime before starting the next.
  std::unique_ptr<TestServer> start() {
    return std::make_unique<TestServer>([this](Options& o) {
      o.Workspace = workspace;
      o.SessionDir = sessions;
      o.RegistryPath = registry;
    });
  }

  // A live session whose transcript lies in the shared session folder.
  sessionPtr addSession(TestServer& ts) {
    auto c = std::make_shared<FakeController>("vendor/model-a");
    // The counter belongs to the fixture, not the server, so sessions get live-1.jsonl,
    // live-2.jsonl and so on, and two servers in one test do not share a transcript by accident.
    c->SetEnsurePath(sessions + "/live-" + std::to_string(++live_) + ".jsonl");
    return ts.AddSession(c);
  }

  // Goes through the encoder, so records land in file order, not in the order given. Tests that
  // need malformed or foreign bytes call writeAll directly.
  void writeRegistry(const std::vector<registryRecord>& records) {
    writeAll(registry, encodeRegistryFile(workspace, records));
  }

  int live_ = 0;

  // Returns a copy made under the lock, so callers can loop over the ids and call live(), which
  // takes the same mutex, without holding it already.
  static std::vector<std::string> ids(TestServer& ts) {
    std::lock_guard l(ts.server->mu);
    std::vector<std::string> out;
    for (const auto& [id, s] : ts.server->sessions) out.push_back(id);
    return out;
  }
  // Null for an unknown id. The shared pointer keeps the session alive after the lock is released.
  static sessionPtr live(TestServer& ts, const std::string& id) {
    std::lock_guard l(ts.server->mu);
    auto it = ts.server->sessions.find(protocol::SessionID(id));
    return it == ts.server->sessions.end() ? nullptr : it->second;
  }
  // Compares whole lines, so the expected text must include the prefix the server logs.
  static bool logged(TestServer& ts, const std::string& line) {
    for (const auto& l : ts.logs())
      if (l == line) return true;
    return false;
  }
};

// Covers both ways a session returns: "talk" has a transcript on disk to load, "plan" only a path
// whose file was never written.
TEST_F(Registry, SessionsComeBackAfterARestart) {
  std::string before;
  std::string talk_path;
  std::string talk_id;
  {
    auto a = start();
    // A missing file counts as a successful read of an empty registry, which is what lets the
    // persist below write.
    ASSERT_FALSE(a->server->ensureSessionsRestored(base::Background()));
    EXPECT_FALSE(fs::exists(registry)) << "no file and nothing changed: nothing written";

    auto talk = addSession(*a);
    auto plan = addSession(*a);
    {
      std::lock_guard l(a->server->mu);
      talk->title = "Talk";
      talk->effort = "high";
      // Later than plan's 4000, so talk is the first record in the file; the check of the file's
      // head relies on that.
      talk->updatedAt = 5000;
      plan->collaboration = protocol::CollaborationMode("plan");
      plan->tokenMode = protocol::TokenMode("economy");
      plan->toolApproval = protocol::ToolApprovalMode("yolo");
      plan->updatedAt = 4000;
    }
    talk_id = talk->id;
    talk_path = talk->ctrl->SessionPath();
    saveTranscript(talk_path,
                   {{.Role = "user", .Content = "hello"}, {.Role = "assistant", .Content = "hi"}});
    ASSERT_FALSE(a->server->persistSessionRegistry());
    before = readAll(registry);

    struct stat st {};
    ASSERT_EQ(::stat(registry.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }  // the first runtime ends: its sessions close and give up their leases

  const std::string head = "{\n  \"version\": 1,\n  \"workspace\": \"" + workspace +
                           "\",\n  \"sessions\": [\n    {\n      \"id\": \"" + talk_id + "\"";
  EXPECT_TRUE(before.starts_with(head)) << before;
  EXPECT_TRUE(before.ends_with("}\n"));

  // Starts only after the first server is gone, because the restored session must take the lease
  // on the same transcript path.
  auto b = start();
  ASSERT_FALSE(b->server->ensureSessionsRestored(base::Background()));
  ASSERT_EQ(ids(*b).size(), 2u);
  auto talk = live(*b, talk_id);
  ASSERT_TRUE(talk);
  EXPECT_EQ(talk->title, "Talk");
  EXPECT_EQ(talk->effort, "high");
  EXPECT_EQ(talk->updatedAt, 5000);
  // The record has no field for the epoch, so this value comes from the restore and not from the
  // file.
  EXPECT_TRUE(talk->runtimeEpoch.starts_with("runtime_"));
  ASSERT_TRUE(talk->leases);
  EXPECT_EQ(talk->leases->HeldPath(), talk_path);
  auto fake = TestServer::Fake(talk);
  ASSERT_EQ(fake->History().size(), 2u) << "the transcript was handed to the new controller";
  EXPECT_EQ(fake->History()[0].Content, "hello");
  EXPECT_EQ(fake->Args("AdoptHistory"), std::vector<std::string>{talk_path});

  for (const auto& id : ids(*b)) {
    if (id == talk_id) continue;
    auto plan = live(*b, id);
    auto pf = TestServer::Fake(plan);
    EXPECT_EQ(pf->Count("AdoptHistory"), 0) << "no transcript yet: only bound to its path";
    EXPECT_EQ(pf->Count("SetSessionPath"), 1);
    EXPECT_EQ(pf->PlanMode(), std::optional<bool>(true));
    EXPECT_EQ(pf->ToolApprovalMode(), "yolo");
    EXPECT_EQ(plan->tokenMode, "economy");
  }

  // Nothing changed: the successor writes the same bytes.
  ASSERT_FALSE(b->server->persistSessionRegistry());
  // Equal bytes show that a restore alone changes no time, profile value or order; a refreshed
  // updatedAt, for instance, would show up here.
  EXPECT_EQ(readAll(registry), before);
}

// Pins the exact text, since key order, indentation and omitted fields are all part of the format.
// Times 9, 7, 7 with ids c, a, b must come out as c, a, b: the newest first, then the tie broken
// by id.
TEST_F(Registry, FileFormOrdersRecordsAndOmitsEmptyFields) {
  registryRecord full = record(sessionId('b'), sessions + "/b.jsonl", 7);
  full.effort = "low";
  full.collaborationMode = "goal";
  full.tokenMode = "delivery";
  full.toolApprovalMode = "auto";
  registryRecord bare;
  bare.id = sessionId('a');
  bare.path = sessions + "/a.jsonl";
  bare.model = "m";
  bare.topicId = "t";
  bare.updatedAtMs = 7;  // same time as full: ascending id decides
  registryRecord newest = record(sessionId('c'), sessions + "/c.jsonl", 9);
  newest.title.clear();

  // The workspace goes in with "/./" at its end and must be written in canonical form, without it.
  const std::string text = encodeRegistryFile(workspace + "/./", {full, bare, newest});
  const std::string want = "{\n  \"version\": 1,\n  \"workspace\": \"" + workspace +
                           "\",\n  \"sessions\": [\n"
                           "    {\n      \"id\": \"" +
                           newest.id + "\",\n      \"path\": \"" + newest.path +
                           "\",\n      \"model\": \"vendor/model-a\",\n"
                           "      \"topicId\": \"topic_0123456789abcdef\",\n"
                           "      \"createdAtMs\": 1000,\n      \"updatedAtMs\": 9\n    },\n"
                           "    {\n      \"id\": \"" +
                           bare.id + "\",\n      \"path\": \"" + bare.path +
                           "\",\n      \"model\": \"m\",\n      \"topicId\": \"t\",\n"
                           "      \"updatedAtMs\": 7\n    },\n"
                           "    {\n      \"id\": \"" +
                           full.id + "\",\n      \"path\": \"" + full.path +
                           "\",\n      \"model\": \"vendor/model-a\",\n"
                           "      \"effort\": \"low\",\n      \"collaborationMode\": \"goal\",\n"
                           "      \"tokenMode\": \"delivery\",\n      \"toolApprovalMode\": "
                           "\"auto\",\n      \"topicId\": \"topic_0123456789abcdef\",\n"
                           "      \"title\": \"Saved\",\n      \"createdAtMs\": 1000,\n"
                           "      \"updatedAtMs\": 7\n    }\n  ]\n}\n";
  EXPECT_EQ(text, want);

  auto back = decodeRegistryFile(text);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->version, 1);
  // Decoding keeps the order of the file, so the expected list is the sorted one and not the order
  // passed to the encoder.
  EXPECT_EQ(back->sessions, (std::vector<registryRecord>{newest, bare, full}));

  // Keys this runtime does not know are ignored, at the top and in records, and a record's keys
  // match without regard to letter case: a file a newer runtime added fields to still reads.
  auto extended = decodeRegistryFile(
      "{\"version\": 1, \"workspace\": \"/w\", \"note\": {\"x\": [1]}, \"sessions\": [{\"id\": "
      "\"" +
      bare.id + "\", \"Path\": \"" + bare.path +
      "\", \"model\": \"m\", \"topicId\": \"t\", "
      "\"pinned\": true, \"UPDATEDATMS\": 7}]}");
  ASSERT_TRUE(extended) << extended.error().Message();
  // "Path" and "UPDATEDATMS" have to reach path and updatedAtMs for this to hold, and the absent
  // fields must keep their empty or zero defaults.
  EXPECT_EQ(extended->sessions, std::vector<registryRecord>{bare});

  // An empty registry is an empty array, never null.
  EXPECT_EQ(encodeRegistryFile(workspace, {}), "{\n  \"version\": 1,\n  \"workspace\": \"" +
                                                   workspace + "\",\n  \"sessions\": []\n}\n");
}

// A failed read must block later writes; otherwise the live session added below would replace a
// file whose contents were never understood.
TEST_F(Registry, UnreadableRegistriesFailAndAreNeverOverwritten) {
  // The / binds tighter than the +, so the other folder's path is formed before the JSON text is
  // joined around it.
  const std::string foreign =
      "{\"version\": 1, \"workspace\": \"" + root / "other" + "\", \"sessions\": []}";
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;  // the whole text, or its start when it ends with "..."
  };
  const std::vector<Case> cases = {
      {"version 2", "{\"version\": 2, \"workspace\": \"" + workspace + "\", \"sessions\": []}",
       "unsupported Remote session registry version 2"},
      {"no version", "{\"workspace\": \"" + workspace + "\"}",
       "unsupported Remote session registry version 0"},
      {"foreign workspace", foreign, "Remote session registry belongs to another workspace"},
      {"bad json", "{\"version\": 1,", "decode Remote session registry: json: ..."},
      {"wrong type", "{\"version\": \"1\"}", "decode Remote session registry: json: cannot ..."},
      {"empty file", "", "decode Remote session registry: ..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeAll(registry, c.bytes);
    auto ts = start();
    // The second attempt must give the same error as the first: a failed read may not be
    // remembered as done.
    for (int attempt = 0; attempt < 2; ++attempt) {  // read again on every call
      auto err = ts->server->ensureSessionsRestored(base::Background());
      ASSERT_TRUE(err);
      if (c.error.ends_with("...")) {
        // Cuts off the three dots, so "decode Remote session registry: ..." is compared as the
        // start "decode Remote session registry: ".
        EXPECT_TRUE(err.Message().starts_with(c.error.substr(0, c.error.size() - 3)))
            << err.Message();
      } else {
        EXPECT_EQ(err.Message(), c.error);
      }
    }
    // Gives the persist something to write, so that the unchanged bytes below prove the write was
    // held back.
    ts->AddSession();
    EXPECT_FALSE(ts->server->persistSessionRegistry()) << "skipped, not failed";
    EXPECT_EQ(readAll(registry), c.bytes) << "left byte for byte as it was";
    // built() does not count sessions the test adds itself, only controllers made through the
    // server's builder.
    EXPECT_TRUE(ts->built().empty()) << "nothing restored";
  }

  // Once the file reads, the registry works: the live session is written.
  writeRegistry({});
  auto ts = start();
  auto s = addSession(*ts);
  ASSERT_FALSE(ts->server->ensureSessionsRestored(base::Background()));
  ASSERT_FALSE(ts->server->persistSessionRegistry());
  EXPECT_NE(readAll(registry).find(s->id), std::string::npos);
}

// Only a missing file may pass as an empty registry. Reading a folder fails in another way, and
// that failure has to reach the caller.
TEST_F(Registry, ReadErrorOtherThanMissing) {
  fs::create_directories(registry);  // a folder where the file should be
  auto ts = start();
  auto err = ts->server->ensureSessionsRestored(base::Background());
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("read Remote session registry: ")) << err.Message();
  EXPECT_TRUE(fs::is_directory(registry));
}

TEST_F(Registry, SameWorkspaceWrittenDifferently) {
  // The last form checks trimming and cleaning together: the leading blank goes, and "x/.."
  // disappears as text, since no folder "x" exists.
  for (const std::string& form : {workspace + "/", workspace + "/./", " " + workspace + "/x/.."}) {
    SCOPED_TRACE(form);
    writeAll(registry, "{\"version\": 1, \"workspace\": \"" + form + "\", \"sessions\": []}");
    auto ts = start();
    EXPECT_FALSE(ts->server->ensureSessionsRestored(base::Background()));
  }
  EXPECT_TRUE(sameRegistryWorkspace(workspace, workspace + "//"));
  EXPECT_FALSE(sameRegistryWorkspace("/Ws", "/ws"));
}

// Invalid records differ from those whose restore fails: they are logged and disappear at the next
// write, while unrestorable ones stay in the file. In both cases the transcripts themselves are
// not touched.
TEST_F(Registry, InvalidRecordsAreLoggedDroppedAndTheirFilesLeftAlone) {
  writeAll(root / "elsewhere/real.jsonl", "{}\n");
  fs::create_symlink(root / "elsewhere/real.jsonl", sessions + "/link.jsonl");
  fs::create_directories(sessions + "/sub");
  struct Case {
    registryRecord rec;
    std::string log;
  };
  // All records share the time 2000, so the file orders them by id alone.
  auto rec = [&](char d, std::string path) { return record(sessionId(d), std::move(path)); };
  auto bad_id = rec('1', sessions + "/id.jsonl");
  bad_id.id = "sess_1";
  auto no_topic = rec('2', sessions + "/topic.jsonl");
  // A blank counts as no topic at all, and the same holds for the tab used as a model below.
  no_topic.topicId = " ";
  auto no_model = rec('3', sessions + "/model.jsonl");
  no_model.model = "\t";
  // The path with "/./" would pass containedSessionPath, which returns it cleaned as "/t.jsonl";
  // the record is refused because its stored text differs from that result. The NUL path gives its
  // length, 10, since a plain literal would end at the NUL.
  const std::vector<Case> cases = {
      {bad_id, "invalid Remote session identity"},
      {no_topic, "invalid Remote session identity"},
      {no_model, "session " + sessionId('3') + " has no model"},
      {rec('4', "relative.jsonl"),
       "session " + sessionId('4') + " path: path escapes the session directory"},
      {rec('5', sessions + "/t.json"),
       "session " + sessionId('5') +
           " path: path must be a JSONL transcript in the session directory"},
      {rec('6', sessions + "/sub/t.jsonl"),
       "session " + sessionId('6') + " path: path must be a direct child of the session directory"},
      {rec('7', sessions + "/link.jsonl"),
       "session " + sessionId('7') + " path: session transcript may not be a symbolic link"},
      {rec('8', sessions + "/../outside.jsonl"),
       "session " + sessionId('8') + " path: path escapes the session directory"},
      {rec('9', sessions + "/./t.jsonl"), "session " + sessionId('9') + " path is not canonical"},
      {rec('b', sessions + std::string("/id\0.jsonl", 10)),
       "session " + sessionId('b') + " path: lstat: path with a NUL byte: invalid argument"},
  };
  std::vector<registryRecord> all;
  for (const auto& c : cases) all.push_back(c.rec);
  // Its id sorts between '9' and 'b', so invalid records lie before and after it in the file; one
  // bad record must not stop the reading of the others.
  const registryRecord good = rec('a', sessions + "/good.jsonl");
  all.push_back(good);
  writeRegistry(all);

  auto ts = start();
  ASSERT_FALSE(ts->server->ensureSessionsRestored(base::Background()));
  for (const auto& c : cases) {
    EXPECT_TRUE(logged(*ts, "Remote Workbench ignore invalid session record: " + c.log)) << c.log;
  }
  EXPECT_EQ(ids(*ts), std::vector<std::string>{good.id});
  ASSERT_EQ(ts->built().size(), 1u) << "no controller for a bad record";

  ASSERT_FALSE(ts->server->persistSessionRegistry());
  auto file = decodeRegistryFile(readAll(registry));
  ASSERT_TRUE(file);
  // The ten invalid records are gone from the file, and only the restored session is written.
  ASSERT_EQ(file->sessions.size(), 1u);
  EXPECT_EQ(file->sessions[0].id, good.id);
  // The link was refused, not followed or removed, and the file it names still has its content.
  EXPECT_TRUE(fs::is_symlink(sessions + "/link.jsonl"));
  EXPECT_EQ(readAll(root / "elsewhere/real.jsonl"), "{}\n");
}

TEST(ContainedSessionPath, Rules) {
  testsupport::TempDir dir("kestovan-contained-");
  const std::string d = dir.path();
  struct Case {
    std::string path;
    std::string want;  // the path returned, or the error's text
    bool ok;
  };
  // None of these files exists, so the accepted paths also show that a missing transcript is fine.
  // The suffix matches in either case but is returned as written. The path d + ".jsonl" is a
  // sibling whose name merely begins with the folder's, which a plain text prefix check would let
  // through.
  const std::vector<Case> cases = {
      {d + "/a.jsonl", d + "/a.jsonl", true},
      {" " + d + "/a.JSONL ", d + "/a.JSONL", true},
      {d + "//a.jsonl", d + "/a.jsonl", true},
      {d + "/a.jsonl\\b", "path must be a JSONL transcript in the session directory", false},
      {d + "/a.jsonl.bak", "path must be a JSONL transcript in the session directory", false},
      {"", "path must be a JSONL transcript in the session directory", false},
      {d + "/../x.jsonl", "path escapes the session directory", false},
      {d + "/s/x.jsonl", "path must be a direct child of the session directory", false},
      {d + ".jsonl", "path escapes the session directory", false},
      // The system ends a name at its first NUL byte: the look would be at another file than
      // the path handed back ("<d>/a", not a transcript at all).
      {d + std::string("/a\0.jsonl", 9), "lstat: path with a NUL byte: invalid argument", false},
  };
  for (const auto& c : cases) {
    auto got = containedSessionPath(d, c.path);
    if (c.ok) {
      ASSERT_TRUE(got) << c.path << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << c.path;
      EXPECT_EQ(got.error().Message(), c.want) << c.path;
    }
  }
  // A blank folder is refused even though the path itself is well formed.
  EXPECT_FALSE(containedSessionPath(" ", d + "/a.jsonl"));
}

// Times 3000 and 1000 leave room for a live session at 2000, so the merged file must interleave
// dormant and live records instead of appending one group to the other.
TEST_F(Registry, UnrestorableRecordsStayDormantAndUnchanged) {
  const registryRecord broken = record(sessionId('1'), sessions + "/broken.jsonl", 3000);
  const registryRecord ok = record(sessionId('2'), sessions + "/ok.jsonl", 1000);
  writeRegistry({broken, ok});
  const std::string before = readAll(registry);

  auto ts = start();
  // The builder below captures this by reference, so clearing it later makes the same server able
  // to restore.
  bool fail = true;
  ts->SetBuild([&](const base::Context&, std::string_view model, const std::optional<std::string>&,
                   std::shared_ptr<event::Sink>) -> base::Result<SessionControllerPtr> {
    if (fail) return base::Fail(base::NewError("no provider for " + std::string(model)));
    return SessionControllerPtr(std::make_shared<FakeController>(std::string(model)));
  });
  // A record that fails to build does not fail the whole call; the reason goes to the log and the
  // record stays dormant.
  ASSERT_FALSE(ts->server->ensureSessionsRestored(base::Background()));
  EXPECT_TRUE(ids(*ts).empty());
  EXPECT_TRUE(logged(*ts, "Remote Workbench defer session restore: restore session " + broken.id +
                              " controller: no provider for vendor/model-a"));

  // A write keeps both records exactly as read; a live session joins them.
  auto s = addSession(*ts);
  {
    std::lock_guard l(ts->server->mu);
    s->updatedAt = 2000;
  }
  ASSERT_FALSE(ts->server->persistSessionRegistry());
  const std::string after = readAll(registry);
  // Cuts one record's text from its opening brace up to, but not including, its closing one. The
  // comma after a record depends on its position, so leaving it out lets records be compared
  // across files.
  const auto block = [](const std::string& text, const std::string& id) {
    const size_t at = text.find("    {\n      \"id\": \"" + id);
    return at == std::string::npos ? std::string() : text.substr(at, text.find("    }", at) - at);
  };
  // Without this check two records that were both missing would compare as equal empty strings.
  EXPECT_FALSE(block(before, broken.id).empty());
  EXPECT_EQ(block(after, broken.id), block(before, broken.id));
  EXPECT_EQ(block(after, ok.id), block(before, ok.id));
  EXPECT_LT(after.find(broken.id), after.find(s->id));
  EXPECT_LT(after.find(s->id), after.find(ok.id));

  // Once building works, the next list brings them back; from then on they are written as the
  // live sessions they are.
  fail = false;
  ASSERT_FALSE(ts->server->ensureSessionsRestored(base::Background()));
  EXPECT_EQ(ids(*ts).size(), 3u);
  ASSERT_FALSE(ts->server->persistSessionRegistry());
  auto file = decodeRegistryFile(readAll(registry));
  ASSERT_TRUE(file);
  ASSERT_EQ(file->sessions.size(), 3u);
  EXPECT_EQ(file->sessions[0].id, broken.id);
  // The record was read with no approval mode. Its default appearing here shows that the live
  // session was written, not the old record.
  EXPECT_EQ(file->sessions[0].toolApprovalMode, "ask");
}

// The cases must run in this order, as they share the holder and the transcript path: the third
// takes the lease, and the fourth gives it back before writing a bad transcript.
TEST_F(Registry, RestoreFailureModes) {
  const std::string path = sessions + "/t.jsonl";
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::function<base::Result<SessionControllerPtr>(std::shared_ptr<FakeController>)> build;
    std::string error;  // after "restore session <id> "
    // 0 when the builder handed over no controller, 1 when a later step failed and the restore had
    // to close the one it was given.
    int closes;         // of the controller the builder made
  };
  control::SessionLeaseKeeper holder;
  const std::vector<Case> cases = {
      {"builder fails",
       {},
       [](auto) -> base::Result<SessionControllerPtr> {
         return base::Fail(base::NewError("boom"));
       },
       "controller: boom",
       0},
      {"builder returns none",
       {},
       [](auto) -> base::Result<SessionControllerPtr> { return SessionControllerPtr(); },
       "controller: builder returned nil",
       0},
      {"lease held elsewhere", [&] { ASSERT_FALSE(holder.Rebind(path)); },
       [](auto c) -> base::Result<SessionControllerPtr> { return SessionControllerPtr(c); },
       "lease: ", 1},
      {"undecodable transcript",
       [&] {
         // If the test kept the lease, the restore could stop there and not show the transcript
         // error.
         holder.Release();
         writeAll(path, "not json\n");
       },
       [](auto c) -> base::Result<SessionControllerPtr> { return SessionControllerPtr(c); },
       "transcript: ", 1},
  };
  const registryRecord rec = record(sessionId('7'), path);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Calling an empty std::function throws, and the first two cases have nothing to arrange.
    if (c.arrange) c.arrange();
    auto ts = start();
    auto made = std::make_shared<FakeController>("vendor/model-a");
    ts->SetBuild([&](const base::Context&, std::string_view, const std::optional<std::string>&,
                     std::shared_ptr<event::Sink>) { return c.build(made); });
    // Called directly because ensureSessionsRestored only logs such an error and does not return
    // it.
    auto got = ts->server->restoreSessionRecord(base::Background(), rec);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Message().starts_with("restore session " + rec.id + " " + c.error))
        << got.error().Message();
    EXPECT_EQ(made->Closes(), c.closes);
    // Nothing stays claimed: the lease can be taken (when no holder of the test has it).
    if (c.name != "lease held elsewhere") {
      control::SessionLeaseKeeper probe;
      // Taking the lease succeeds only if the failed restore let go of it; a leaked one would keep
      // the record from being restored on a later try.
      EXPECT_FALSE(probe.Rebind(path));
      probe.Release();
    }
  }
  EXPECT_EQ(readAll(path), "not json\n");
}

// Unknown modes fall back instead of failing the restore: "other" becomes "normal", "turbo"
// becomes "full" and "never" becomes "ask". A blank title and zero times are filled in as well,
// while effort reaches the builder as stored.
TEST_F(Registry, RestoredProfileDefaults) {
  registryRecord rec = record(sessionId('5'), sessions + "/gone.jsonl", 0);
  rec.createdAtMs = 0;
  rec.title = "  ";
  rec.effort = "medium";
  rec.collaborationMode = "other";
  rec.tokenMode = "turbo";
  rec.toolApprovalMode = "never";
  auto ts = start();
  // Moves time on after the server started, so the times filled in must come from the clock at the
  // restore.
  ts->clock.Advance(std::chrono::hours(24));
  std::optional<std::string> effort_seen;
  ts->SetBuild([&](const base::Context&, std::string_view model,
                   const std::optional<std::string>& effort,
                   std::shared_ptr<event::Sink>) -> base::Result<SessionControllerPtr> {
    effort_seen = effort;
    // Reports another name than the one requested, so that the check on s->model can tell which of
    // the two was kept.
    auto c = std::make_shared<FakeController>("reported/" + std::string(model));
    return SessionControllerPtr(c);
  });
  auto got = ts->server->restoreSessionRecord(base::Background(), rec);
  ASSERT_TRUE(got) << got.error().Message();
  const sessionPtr& s = *got;
  EXPECT_EQ(effort_seen, std::optional<std::string>("medium"));
  EXPECT_EQ(s->model, "reported/vendor/model-a") << "as the controller reports it";
  EXPECT_EQ(s->collaboration, "normal");
  EXPECT_EQ(s->tokenMode, "full");
  EXPECT_EQ(s->toolApproval, "ask");
  EXPECT_EQ(s->title, "New session");
  EXPECT_EQ(s->createdAt, ts->server->nowMillis());
  EXPECT_EQ(s->updatedAt, s->createdAt);
  auto fake = TestServer::Fake(s);
  EXPECT_EQ(fake->SessionPath(), rec.path) << "a missing transcript: bound, empty";
  EXPECT_TRUE(fake->History().empty());
  EXPECT_EQ(fake->PlanMode(), std::optional<bool>(false));
  EXPECT_EQ(fake->ToolApprovalMode(), "ask");
  // The test ran the restore itself, so it also closes the session it received.
  Server::closeRuntimeSession(s);
}

TEST_F(Registry, LiveSessionsWinOverDormantRecords) {
  auto ts = start();
  auto s = addSession(*ts);
  const std::string path = s->ctrl->SessionPath();
  // The same id as the live session but with an old time and title, so the outcome shows which of
  // the two was used.
  registryRecord stale = record(s->id, path, 1);
  stale.title = "Old title";
  registryRecord dup_first = record(sessionId('d'), sessions + "/first.jsonl");
  registryRecord dup_last = record(sessionId('d'), sessions + "/last.jsonl");
  // The duplicates have equal times and ids, so the check on which one wins relies on the encoder
  // keeping their given order.
  writeRegistry({stale, dup_first, dup_last});
  const std::string before = readAll(registry);
  ASSERT_FALSE(ts->server->persistSessionRegistry());
  EXPECT_EQ(readAll(registry), before) << "no write before the registry was read";

  ASSERT_FALSE(ts->server->ensureSessionsRestored(base::Background()));
  // One build for three records: the stale one is already live, and of the two duplicates only the
  // last is restored.
  ASSERT_EQ(ts->built().size(), 1u) << "the live session was not built again";
  EXPECT_EQ(live(*ts, dup_last.id)->ctrl->SessionPath(), dup_last.path)
      << "a later record with the same id replaces an earlier one";
  ASSERT_FALSE(ts->server->persistSessionRegistry());
  const std::string text = readAll(registry);
  EXPECT_EQ(text.find("Old title"), std::string::npos);
  EXPECT_EQ(text.find("first.jsonl"), std::string::npos);
}

TEST_F(Registry, CancelledRestoreLeavesTheRestDormant) {
  writeRegistry({record(sessionId('1'), sessions + "/1.jsonl"),
                 record(sessionId('2'), sessions + "/2.jsonl")});
  auto ts = start();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Cancelled before the call, so the file is read but no record is restored. That must still
  // count as a successful read, or the persist below would be skipped.
  cancel();
  auto err = ts->server->ensureSessionsRestored(ctx);
  EXPECT_TRUE(base::Is(err, base::Canceled)) << err.Message();
  EXPECT_TRUE(ids(*ts).empty());
  ASSERT_FALSE(ts->server->persistSessionRegistry()) << "the read succeeded: writes go ahead";
  // A write between the cancelled and the next restore must carry the dormant records along, or
  // they would be lost.
  EXPECT_NE(readAll(registry).find(sessionId('2')), std::string::npos);
  ASSERT_FALSE(ts->server->ensureSessionsRestored(base::Background()));
  EXPECT_EQ(ids(*ts).size(), 2u);
}

// One live session with a bad path fails the whole write and leaves the file as it was. Skipping
// just that session would silently drop it from the registry.
TEST_F(Registry, WriteFailsForATranscriptOutsideTheFolder) {
  writeRegistry({record(sessionId('1'), sessions + "/1.jsonl")});
  const std::string before = readAll(registry);
  // With the ".." resolved this is real.jsonl in root, the same file the link below points to.
  writeAll(sessions + "/../real.jsonl", "");
  fs::create_symlink(root / "real.jsonl", sessions + "/linked.jsonl");
  struct Case {
    std::string path;
    std::string error;
  };
  const std::vector<Case> cases = {
      {root / "outside.jsonl", "path escapes the session directory"},
      {sessions + "/linked.jsonl", "session transcript may not be a symbolic link"},
      {sessions + "/t.txt", "path must be a JSONL transcript in the session directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The server of the previous round is gone by now, so record '1' can be restored again with
    // its lease free.
    auto ts = start();
    ASSERT_FALSE(ts->server->ensureSessionsRestored(base::Background()));
    auto s = ts->AddSession();
    TestServer::Fake(s)->SetSessionPath(c.path);
    auto err = ts->server->persistSessionRegistry();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "persist session " + s->id + ": " + c.error);
    // The restored session would be written with its default modes, which the original record
    // lacks, so even a partial write would change these bytes.
    EXPECT_EQ(readAll(registry), before);
  }
}

TEST_F(Registry, LocationAndTheRegistryOff) {
  auto ts = start();
  EXPECT_EQ(ts->server->sessionRegistryPath(), registry);
  EXPECT_EQ(ts->server->sessionDir(), sessions);

  // Without a configured path the file sits beside the socket; without either, it is off.
  auto beside = std::make_unique<TestServer>([](Options& o) {
    // A blank path counts as not configured, and the blanks around the session folder must be
    // trimmed.
    o.RegistryPath = "  ";
    o.SessionDir = " " + o.SessionDir + " ";
  });
  EXPECT_EQ(beside->server->sessionDir(), beside->sessionDir);
  EXPECT_EQ(beside->server->sessionRegistryPath(), "");
  beside->AddSession();
  // With the registry off, both calls succeed and do nothing, so a caller needs no special case.
  EXPECT_FALSE(beside->server->ensureSessionsRestored(base::Background()));
  EXPECT_FALSE(beside->server->persistSessionRegistry());
  EXPECT_FALSE(fs::exists(beside->registryPath));
  {
    std::lock_guard l(beside->server->mu);
    beside->server->socket = beside->dir / "wb/r.sock";
  }
  EXPECT_EQ(beside->server->sessionRegistryPath(), beside->dir / "wb/sessions.json");
  // Runs again now that there is a path, because a write waits for a successful read.
  ASSERT_FALSE(beside->server->ensureSessionsRestored(base::Background()));
  ASSERT_FALSE(beside->server->persistSessionRegistry());
  EXPECT_TRUE(fs::exists(beside->dir / "wb/sessions.json"));
}

// Three threads restore and persist while a fourth keeps reading and the main thread adds
// sessions. Any moment at which the file is missing, empty or cut short makes the reader's decode
// fail and is counted in torn.
TEST_F(Registry, ConcurrentWritesAndRestoresKeepTheFileWhole) {
  writeRegistry({record(sessionId('1'), sessions + "/1.jsonl")});
  auto ts = start();
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  // Declared after done and torn, which the threads use by reference, so the threads are joined
  // before those go away.
  std::vector<std::jthread> workers;
  for (int w = 0; w < 3; ++w) {
    workers.emplace_back([&] {
      while (!done.load()) {
        auto err = ts->server->ensureSessionsRestored(base::Background());
        EXPECT_FALSE(err) << err.Message();
        err = ts->server->persistSessionRegistry();
        EXPECT_FALSE(err) << err.Message();
      }
    });
  }
  workers.emplace_back([&] {
    while (!done.load()) {
      if (!decodeRegistryFile(readAll(registry))) torn.fetch_add(1);
    }
  });
  std::vector<std::string> added;
  for (int i = 0; i < 20; ++i) added.push_back(addSession(*ts)->id);
  done.store(true);
  // Joins every thread. It has to follow done.store(true): the loops watch only that flag and
  // ignore the stop request of jthread, so the join would otherwise wait forever.
  workers.clear();
  EXPECT_EQ(torn.load(), 0) << "a reader saw a partly written file";

  // The workers may have stopped before the last session was written, so one more persist settles
  // the file: 20 added sessions and the restored one make 21.
  ASSERT_FALSE(ts->server->persistSessionRegistry());
  auto file = decodeRegistryFile(readAll(registry));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->sessions.size(), added.size() + 1);
}

}  // namespace
}  // namespace kestovan::remote::workbench::runtime
