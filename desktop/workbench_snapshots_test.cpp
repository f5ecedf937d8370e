// The refreshes and mirror copies run on the App's task threads, concurrently with the client's
// delivery: these tests also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/context.h"
#include "base/digest.h"
#include "base/json.h"
#include "desktop/remote_history_fake_test.h"
#include "desktop/tab_meta.h"
#include "desktop/views.h"
#include "desktop/workbench.h"
#include "desktop/workbench_client_fixture_test.h"
#include "remote/protocol/records_events.h"
#include "remote/protocol/records_host.h"
#include "remote/workbench/mirror/mirror.h"

namespace kestovan::desktop {
namespace {

namespace fs = std::filesystem;
namespace protocol = remote::protocol;
namespace mirror = remote::workbench::mirror;
namespace wbhost = testing::wbhost;
using base::Json;
using testing::eventually;

// Binary mode keeps the bytes as written, so the text can be compared and hashed exactly. A file
// that isn't there isn't an error here: the result is then an empty string, and the caller's
// comparison fails.
std::string mirrorFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The revision is the one thing that varies, so a test can tell by it which of two otherwise equal
// catalogues is stored.
protocol::WorkspaceCatalogResult testWorkspaceCatalog(std::string revision) {
  protocol::WorkspaceCatalogResult c;
  c.Revision = std::move(revision);
  c.Models = {{.Ref = "local/m1", .Provider = "local", .Model = "m1"}};
  c.CollaborationModes = {"normal"};
  c.TokenModes = {"full"};
  c.ToolApprovalModes = {"ask"};
  c.DefaultProfile = wbhost::Profile();
  return c;
}

// One plain command, one command with an mcp__ name and one skill: CatalogueRefresh expects each
// of the three to come out as a different kind in the composer's list.
protocol::SessionCatalogResult testSessionCatalog(std::string revision) {
  protocol::SessionCatalogResult c;
  c.Revision = std::move(revision);
  c.Commands = {{.Name = "review", .Description = "Review the change"},
                {.Name = "mcp__git__log", .Description = "Git log"}};
  c.Skills = {{.ID = "sk_1", .Name = "lint", .Description = "Lint it", .Scope = "project"}};
  return c;
}

// Adds to the connected client fixture direct access to the kernel's two stored catalogues and a
// view of the ready announcements. The kernel's fields are touched under its mutex, since the
// App's tasks use them at the same time.
class WorkbenchSnapshotsTest : public testing::WorkbenchClientTest {
 protected:
  // Stores both catalogues with the same revision under one lock. A refresh that replaced just one
  // of them then shows up as an unequal pair in Catalogs().
  void SetCatalogs(const std::string& revision) {
    workbenchKernel& k = app_->workbench();
    std::lock_guard lock(k.mu);
    k.catalog =
        std::make_shared<const protocol::WorkspaceCatalogResult>(testWorkspaceCatalog(revision));
    k.sessionCatalog_ =
        std::make_shared<const protocol::SessionCatalogResult>(testSessionCatalog(revision));
  }
  // Reads both revisions under one lock, so the pair comes from a single moment. Both pointers are
  // dereferenced unchecked: SetCatalogs or a completed refresh has to come first.
  std::pair<std::string, std::string> Catalogs() {
    workbenchKernel& k = app_->workbench();
    std::lock_guard lock(k.mu);
    return {k.catalog->Revision, k.sessionCatalog_->Revision};
  }
  // The tabs announced ready among those a refresh may name (the start-up's own tab aside).
  std::vector<std::string> ReadyTabs() {
    // Repeated announcements are kept, so comparing the result with a one-element list also checks
    // that the tab was announced exactly once.
    std::vector<std::string> out;
    for (const Json& p : Emitted("agent:ready")) {
      const Json arg = Arg(p);
      if (!arg.is_string()) continue;
      const std::string id = arg.get<std::string>();
      if (id == kRemoteTab || id == "asked_tab") out.push_back(id);
    }
    return out;
  }
};

// Both catalogues are stored together; a failed session catalogue keeps both, and a stale
// generation asks nothing. The stored session catalogue feeds the composer's command list.
TEST_F(WorkbenchSnapshotsTest, CatalogueRefresh) {
  // A known starting pair, so that "kept both" can be told from "stored nothing yet".
  SetCatalogs("rev_1");
  // The workspace half would succeed with rev_2. Because the session half fails, rev_2 must not
  // show up in either place.
  conn_->host.Set("catalog/workspace", wbhost::RecordJson(testWorkspaceCatalog("rev_2")));
  app_->workbenchRefreshCatalog(gen_);  // "catalog/session" unscripted: fails
  EXPECT_EQ(Catalogs(), std::make_pair(std::string("rev_1"), std::string("rev_1")));

  conn_->host.Set("catalog/session", wbhost::RecordJson(testSessionCatalog("rev_2")));
  // Both answers are scripted by now, so nothing but the wrong generation can stop this refresh.
  // The count below is still the one call made by the first refresh.
  app_->workbenchRefreshCatalog(gen_ + 1);
  EXPECT_EQ(conn_->host.CallsOf("catalog/workspace").size(), 1u);
  app_->workbenchRefreshCatalog(gen_);
  EXPECT_EQ(Catalogs(), std::make_pair(std::string("rev_2"), std::string("rev_2")));

  std::vector<std::string> remoteRows;
  for (const CommandInfo& c : app_->Commands()) {
    // The built-in commands are left out so that the expected list holds just what the stored
    // session catalogue contributed, and doesn't change when a built-in is added. The order is
    // checked too: the skill comes before the two commands.
    if (c.Kind != "builtin") remoteRows.push_back(c.Name + ":" + c.Kind + ":" + c.Group);
  }
  EXPECT_EQ(remoteRows, (std::vector<std::string>{"lint:skill:skills", "review:custom:skills",
                                                  "mcp__git__log:mcp:integrations"}));
}

// A committed refresh installs the snapshot and announces the remote tab; one that completes
// after the switch to the local target stores and emits nothing.
TEST_F(WorkbenchSnapshotsTest, SnapshotRefreshCommitsOnlyWhileRemote) {
  // The answer differs from the connected state by its title, which makes the installed snapshot
  // recognisable.
  auto renamed = wbhost::SubscribeAnswer("sub_2", "s_1");
  renamed.Snapshot.Meta.Title = "renamed";
  conn_->host.Set("session/subscribe", wbhost::RecordJson(renamed));
  // The call passes asked_tab, yet the announcement must name the remote tab. ReadyTabs lets both
  // ids through, so an announcement for the wrong one would be seen.
  app_->workbenchRefreshSnapshot(gen_, "asked_tab");
  EXPECT_EQ(Snapshot()->Meta.Title, "renamed");
  EXPECT_EQ(ReadyTabs(), std::vector<std::string>{"remote_tab"});
  const auto page = conn_->host.CallsOf("session/subscribe").back();
  // The refresh has to state its page size in the request; the last subscribe call is the one it
  // made.
  EXPECT_EQ(page["pageTurns"], 200);

  auto later = wbhost::SubscribeAnswer("sub_3", "s_1");
  later.Snapshot.Meta.Title = "too late";
  // The switch happens while the host is answering: the refresh starts with a valid generation and
  // loses its right to commit before the answer arrives. Switching before the call would test the
  // check at the start instead.
  conn_->host.Set("session/subscribe", [&](const base::Context&, const Json&) {
    app_->workbench().targets.SwitchLocal();
    return base::Result<rpcwire::HandlerResponse>(rpcwire::Value(wbhost::RecordJson(later)));
  });
  app_->workbenchRefreshSnapshot(gen_, "asked_tab");
  // The count shows that the late refresh did reach the host, so the unchanged title below comes
  // from a refused commit and not from a request that was left out.
  EXPECT_EQ(conn_->host.CallsOf("session/subscribe").size(), 3u);
  EXPECT_EQ(Snapshot()->Meta.Title, "renamed");
  // Still the single entry of the first refresh; the late one added none.
  EXPECT_EQ(ReadyTabs(), std::vector<std::string>{"remote_tab"});
}

// The mirror copy: only sizes of 1 byte to 8 MiB are fetched, and only a copy of exactly the
// announced size and digest is written, as the session's transcript with its manifest.
TEST_F(WorkbenchSnapshotsTest, MirrorCopy) {
  // 300000 + 17 = 300017 bytes, more than one chunk of 262144, so the good copy has to join two
  // chunks: 262144 and then 37873 bytes.
  const std::string transcript = std::string(300000, 'a') + "\n{\"role\":\"user\"}\n";
  const std::string digest = base::Sha256Hex(transcript);
  // The mirror's place is derived from the host key's fingerprint and the workspace, each as a
  // short hash, and then the session id. The test builds the path itself, so a change of this
  // layout fails here.
  const std::string sessionDir = state_ + "/remote-mirrors/" + mirror::shortHash(kFingerprint) +
                                 "/" + mirror::shortHash(kWorkspace) + "/sessions/s_1";
  // One field as the snapshot announces it, against what the host really serves. The two are set
  // apart so that each case breaks a single agreement between them.
  struct mirrorCase {
    const char* name;
    int64_t announced;   // the field's totalBytes
    std::string served;  // the bytes the host serves
    std::string sha;     // the field's sha256
    bool fetched;
    bool written;
  };
  // 8388609 is 8 * 1024 * 1024 + 1, the first size over the limit. The two size mismatches
  // announce 300018 and 300016 bytes while the host serves and declares 300017. They are fetched
  // and then refused, whereas the empty and the oversized field are refused before any request.
  const std::vector<mirrorCase> cases = {
      {"empty", 0, "", base::Sha256Hex(""), false, false},
      {"over 8 MiB", 8388609, transcript, digest, false, false},
      {"short last chunk", static_cast<int64_t>(transcript.size()) + 1, transcript, digest, true,
       false},
      {"more than announced", static_cast<int64_t>(transcript.size()) - 1, transcript, digest, true,
       false},
      {"other digest", static_cast<int64_t>(transcript.size()), transcript,
       base::Sha256Hex("other"), true, false},
      {"good", static_cast<int64_t>(transcript.size()), transcript, digest, true, true},
  };
  for (const mirrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes what an earlier case may have written, since the check is whether the session's
    // directory exists.
    fs::remove_all(state_ + "/remote-mirrors");
    // The host's call list grows over all cases. This count separates the calls of the current
    // case, and is also the index of its first call.
    const size_t before = conn_->host.CallsOf("session/content").size();
    // Served in chunks of 256 KiB, each declaring the served total.
    conn_->host.Set("session/content", [&](const base::Context&, const Json& params) {
      const auto offset = params.value("offset", int64_t{0});
      // At offset 0 this gives min(262144, 300017) = 262144, at offset 262144 the remaining 37873.
      // The subtraction is unsigned, so the offset must not pass the end of the served bytes.
      const size_t n = std::min<size_t>(262144, c.served.size() - static_cast<size_t>(offset));
      protocol::SessionContentResult r;
      r.ContentRef = params.value("contentRef", "");
      r.Offset = offset;
      r.DataBase64 = base::Base64Encode(c.served.substr(static_cast<size_t>(offset), n));
      // Set while bytes remain: 262144 < 300017 after the first chunk. After the second chunk the
      // sum equals the size, the field stays unset, and that marks the last chunk.
      if (static_cast<size_t>(offset) + n < c.served.size()) r.NextOffset = offset + n;
      r.TotalBytes = static_cast<int64_t>(c.served.size());
      // The host names the transcript's digest in each case. In "other digest" it is therefore the
      // snapshot's announcement that disagrees with the received bytes.
      r.SHA256 = digest;
      r.Encoding = "utf-8";
      return base::Result<rpcwire::HandlerResponse>(rpcwire::Value(wbhost::RecordJson(r)));
    });
    // Works on a copy, so that the title and the fields set here don't reach the snapshot the App
    // holds or the next case.
    auto snap = std::make_shared<protocol::SessionSnapshot>(*Snapshot());
    snap->Meta.Title = "Fix the build";
    // A decoy with an acceptable size, placed before the real field. The copy has to choose by
    // JSON pointer and not by position; the check for c_1 below shows that it did.
    protocol::ExternalizedField other{
        .JSONPointer = "/mirror/other", .ContentRef = "c_0", .TotalBytes = 1, .SHA256 = digest};
    protocol::ExternalizedField field{.JSONPointer = "/mirror/session.jsonl",
                                      .ContentRef = "c_1",
                                      .TotalBytes = c.announced,
                                      .SHA256 = c.sha};
    snap->Externalized = {other, field};
    // The checks follow directly, without waiting: they rely on the copy being finished when the
    // call returns.
    app_->workbenchMirrorSnapshot(client_, snap);

    const auto asked = conn_->host.CallsOf("session/content");
    EXPECT_EQ(asked.size() > before, c.fetched);
    if (asked.size() > before) {
      EXPECT_EQ(asked[before].value("contentRef", ""), "c_1");
    }
    // Checks the directory and not just the transcript, so a refused copy may not leave even an
    // empty session directory behind.
    EXPECT_EQ(fs::exists(sessionDir), c.written);
    if (!c.written) continue;
    // 300017 bytes in chunks of 262144 take two requests; more would mean a chunk was asked for
    // twice.
    EXPECT_EQ(asked.size() - before, 2u);
    EXPECT_EQ(mirrorFileText(sessionDir + "/session.jsonl"), transcript);
    const Json manifest = Json::parse(mirrorFileText(sessionDir + "/checkpoint.json"));
    EXPECT_EQ(manifest.value("sessionId", ""), "s_1");
    EXPECT_EQ(manifest.value("modelRef", ""), "m1");
    // The label comes from the title set on this copy of the snapshot, not from the stored one.
    EXPECT_EQ(manifest.value("label", ""), "Fix the build");
    // The nested braces make a JSON object that maps the file's name to its digest, so an extra
    // artifact in the manifest would also fail the comparison.
    EXPECT_EQ(manifest["artifactSha"], (Json{{"session.jsonl", digest}}));
    // The manifest's own digest is recomputed from the artifact's name and full text, which ties
    // the manifest to the file written beside it.
    EXPECT_EQ(manifest.value("digest", ""),
              mirror::DigestArtifacts({{"session.jsonl", transcript}}));
  }
}

// A copy writes the mirror only from chunks that are the asked ones of this field, only for the
// kernel's client of the active remote's generation, and only while no newer copy has started.
TEST_F(WorkbenchSnapshotsTest, MirrorCopyOfForeignChunksOrAStaleCopyWritesNothing) {
  const std::string transcript = "abab";  // served in chunks of 2: a repeated chunk looks right
  const std::string digest = base::Sha256Hex(transcript);
  const std::string mirrors = state_ + "/remote-mirrors";
  const std::string sessionDir = mirrors + "/" + mirror::shortHash(kFingerprint) + "/" +
                                 mirror::shortHash(kWorkspace) + "/sessions/s_1";
  workbenchKernel& k = app_->workbench();
  // The hooks place a disturbance at three different moments: in the answer itself, while the copy
  // is under way, and before it starts. An empty function means no disturbance.
  struct mirrorCase {
    const char* name;
    std::function<void(protocol::SessionContentResult&)> chunk;  // changes each answer
    std::function<void()> during;                                 // runs at the first answer
    std::function<void()> before;                                 // runs before the copy
    bool fetched;
    bool written;
  };
  auto nothing = [](protocol::SessionContentResult&) {};
  // Each case after the first spoils one thing: the offset, the content reference, the declared
  // size (5 instead of 4), the copy's sequence number or the kernel's generation. The first case
  // proves that the undisturbed set-up does write.
  const std::vector<mirrorCase> cases = {
      {"good", nothing, {}, {}, true, true},
      {"the first chunk again",
       [](protocol::SessionContentResult& r) {
         // For the first request this changes nothing. The second, for offset 2, is answered as
         // offset 0 with "ab" again: the joined text is still "abab" with the right size and
         // digest, so the offset alone gives it away.
         r.Offset = 0;
         r.DataBase64 = base::Base64Encode("ab");
       },
       {}, {}, true, false},
      {"another content", [](protocol::SessionContentResult& r) { r.ContentRef = "c_9"; }, {}, {},
       true, false},
      {"another size", [](protocol::SessionContentResult& r) { r.TotalBytes = 5; }, {}, {}, true,
       false},
      {"a newer copy started meanwhile", nothing,
       [&] {
         // Stands for another copy starting after this one took its number. The hook locks k.mu
         // during the host's answer, so the copy must not hold that mutex while it waits for a
         // chunk, or both would wait forever.
         std::lock_guard lock(k.mu);
         ++k.mirrorSeq;
       },
       {}, true, false},
      {"the kernel's generation is another",
       nothing, {},
       [&] {
         // The client is still connected, but the kernel now belongs to another generation. This
         // is known before the first request, so here nothing is fetched, unlike in the case
         // above.
         std::lock_guard lock(k.mu);
         k.remoteGen = gen_ + 7;
       },
       false, false},
  };
  for (const mirrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(mirrors);
    {
      // Puts back the generation, which a case may have changed, so that the cases don't depend on
      // their order.
      std::lock_guard lock(k.mu);
      k.remoteGen = gen_;
    }
    const size_t before = conn_->host.CallsOf("session/content").size();
    conn_->host.Set("session/content", [&](const base::Context&, const Json& params) {
      const auto offset = params.value("offset", int64_t{0});
      // Offset 0 is asked first, so the hook runs before the copy has received any bytes and well
      // before it could write.
      if (offset == 0 && c.during) c.during();
      protocol::SessionContentResult r;
      r.ContentRef = params.value("contentRef", "");
      r.Offset = offset;
      r.DataBase64 = base::Base64Encode(transcript.substr(static_cast<size_t>(offset), 2));
      // Offset 0 gives 2 < 4, so the next offset is 2. Offset 2 gives 4 < 4, which is false, and
      // the copy ends after two chunks.
      if (offset + 2 < static_cast<int64_t>(transcript.size())) r.NextOffset = offset + 2;
      r.TotalBytes = static_cast<int64_t>(transcript.size());
      r.SHA256 = digest;
      r.Encoding = "utf-8";
      // Runs last, so that the case's change overrides the correct answer built above.
      c.chunk(r);
      return base::Result<rpcwire::HandlerResponse>(rpcwire::Value(wbhost::RecordJson(r)));
    });
    // Has to follow the restoring of the generation at the top of the loop, which would otherwise
    // undo it.
    if (c.before) c.before();
    auto snap = std::make_shared<protocol::SessionSnapshot>(*Snapshot());
    snap->Externalized = {{.JSONPointer = "/mirror/session.jsonl",
                           .ContentRef = "c_1",
                           .TotalBytes = static_cast<int64_t>(transcript.size()),
                           .SHA256 = digest}};
    app_->workbenchMirrorSnapshot(client_, snap);
    EXPECT_EQ(conn_->host.CallsOf("session/content").size() > before, c.fetched);
    EXPECT_EQ(fs::exists(sessionDir), c.written);
    if (c.written) {
      EXPECT_EQ(mirrorFileText(sessionDir + "/session.jsonl"), transcript);
    }
  }
}

// The remote tab's entry shows the remote session; other entries, and every entry while no
// remote is connected, stay as they were.
using WorkbenchOverlayTest = testing::AppTest;

TEST_F(WorkbenchOverlayTest, TabListOverlay) {
  // The fake stands in for the connected workbench, so the overlay can be tested without a host or
  // a client.
  auto seam = std::make_shared<testing::FakeRemoteSeam>();
  protocol::SessionSnapshot s = wbhost::SubscribeAnswer("sub_1", "s_1", "turn_2").Snapshot;
  s.Meta.TopicID = "topic_9";
  s.Meta.Title = "Remote topic";
  s.Meta.GoalStatus = "active";
  // The session gets a value for each field the overlay may take over, chosen to differ from what
  // the local tabs hold.
  s.Runtime.CancelRequested = true;
  s.PendingPrompt =
      protocol::PendingPrompt{.Kind = "ask", .Ask = protocol::AskPrompt{.PromptID = "a"}};
  s.Jobs.resize(2);
  seam->view = {.remoteTabID = "tab_r",
                .snapshot = std::make_shared<const protocol::SessionSnapshot>(s),
                .catalog = std::make_shared<const protocol::WorkspaceCatalogResult>(),
                .generation = 1,
                .hostID = "h1",
                .workspace = "C:\\work\\proj\\",
                .ok = true};
  const TabMeta local{.ID = "tab_l", .WorkspaceRoot = "/l", .Label = "local/m1", .Mode = "plan"};
  // Starts as a copy of the local tab, so whatever differs in the result was put there by the
  // overlay. The branch is set here and not changed in the expected entry: it has to survive.
  TabMeta remote = local;
  remote.ID = "tab_r";
  remote.GitBranch = "main";

  struct overlayCase {
    const char* name;
    std::vector<TabMeta> in;
    bool ok;
    std::optional<std::string> goal;
  };
  for (const overlayCase& c :
       std::vector<overlayCase>{{"no remote tab in the list", {local}, true, "ship"},
                                {"not connected", {local, remote}, false, "ship"},
                                {"goal absent", {local, remote}, true, std::nullopt},
                                {"with goal", {local, remote}, true, "ship"}}) {
    SCOPED_TRACE(c.name);
    // Each case starts again from the same session, so a goal set in one case doesn't carry over
    // to the next.
    protocol::SessionSnapshot withGoal = s;
    withGoal.Meta.Goal = c.goal;
    seam->view.snapshot = std::make_shared<const protocol::SessionSnapshot>(withGoal);
    seam->view.ok = c.ok;
    // The fake is installed for this one call and taken out again before anything is checked, so a
    // failed assertion can't leave it in the App.
    app_->remoteWorkbench = seam;
    const std::vector<TabMeta> out = app_->workbenchProjectTabMetas(c.in);
    app_->remoteWorkbench = nullptr;
    // An ASSERT, because the entries are read by index below.
    ASSERT_EQ(out.size(), c.in.size());
    // The first entry is the local tab in each case and must come back unchanged, also when the
    // remote tab next to it is overlaid.
    EXPECT_EQ(ToJson(out[0]), ToJson(local));
    if (c.in.size() < 2) continue;
    if (!c.ok) {
      EXPECT_EQ(ToJson(out[1]), ToJson(remote));
      continue;
    }
    TabMeta want = remote;
    // All three paths are the host's workspace string as it stands, including the backslash at its
    // end.
    want.WorkspaceRoot = want.WorkspacePath = want.Cwd = "C:\\work\\proj\\";
    want.WorkspaceName = "proj";
    want.TopicID = "topic_9";
    want.TopicTitle = "Remote topic";
    // The remote model's name replaces the copied label local/m1.
    want.Label = "m1";
    want.Ready = true;
    want.Running = true;
    want.CancelRequested = true;
    want.Cancellable = true;
    want.PendingPrompt = true;
    want.BackgroundJobs = 2;
    // The copied entry says "plan"; the remote session's mode has to win.
    want.Mode = want.CollaborationMode = "normal";
    want.ToolApprovalMode = "ask";
    want.TokenMode = "full";
    // An absent goal is shown as an empty string, while the goal status below is taken over in
    // both cases.
    want.Goal = c.goal.value_or("");
    want.GoalStatus = "active";
    EXPECT_EQ(ToJson(out[1]), ToJson(want));
  }
}

}  // namespace
}  // namespace kestovan::desktop
