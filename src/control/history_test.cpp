// Rewind, summarise, fork, branch and switch over a real agent whose file tools edit real files in
// a temporary workspace, turns scripted by the test vendor on 127.0.0.1, and session files in a
// temporary folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/json.h"
#include "control/binding.h"
#include "control/branchtree.h"
#include "control/controller.h"
#include "control/controller_testing.h"
#include "session/load.h"
#include "session/meta.h"
#include "session/pathkey.h"
#include "session/sidefiles.h"
#include "tool/builtin/workspace.h"

namespace kestovan::control {
namespace {

namespace fs = std::filesystem;
using testvendor::ChatText;

std::string historyRead(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class HistoryTest : public ::testing::Test, public ControllerDriver {
 protected:
  void SetUp() override {
    tool::builtin::RegisterBuiltins();
    tool::builtin::Workspace ws;
    ws.WorkDir = Workspace();
    for (auto& t : ws.Tools({"write_file"})) tools->Add(t);
    sess->Add({.Role = "system", .Content = "sys"});
  }

  std::string File(std::string_view name) const { return (fs::path(Workspace()) / name).string(); }

  // One turn whose model writes each (file, content), then answers "ok".
  void WriteTurn(std::string_view prompt,
                 const std::vector<std::pair<std::string, std::string>>& writes) {
    std::vector<testvendor::ChatToolCall> calls;
    for (const auto& [name, content] : writes) {
      calls.push_back({"c" + std::to_string(++call_seq_), "write_file",
                       base::CompactJson(base::Json{{"path", File(name)}, {"content", content}})});
    }
    if (!calls.empty()) Enqueue(testvendor::ChatToolCalls(calls));
    Enqueue(ChatText("ok"));
    ASSERT_FALSE(ctl->RunTurn(base::Background(), prompt));
  }

  int64_t Messages() const { return static_cast<int64_t>(agent->Session()->Len()); }
  std::vector<std::string> NoticesAt(event::Level level) const {
    std::vector<std::string> out;
    for (const auto& e : sink->Of(event::Kind::Notice)) {
      if (e.Level == level) out.push_back(e.Text);
    }
    return out;
  }
  size_t Transcripts() const {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(SessionDir())) {
      n += e.path().extension() == ".jsonl" && !e.path().string().ends_with(".events.jsonl");
    }
    return n;
  }

  int call_seq_ = 0;
};

TEST_F(HistoryTest, RewindCodeThenConversation) {
  Build();
  WriteTurn("first", {{"a.txt", "one"}});
  const int64_t boundary1 = Messages();
  WriteTurn("second", {{"a.txt", "two"}, {"b.txt", "new"}});
  const int64_t before = Messages();
  ASSERT_EQ(historyRead(File("a.txt")), "two");

  // Code only: both files of turn 1 go back, the conversation and the checkpoints stay.
  ASSERT_FALSE(ctl->Rewind(1, RewindScope::kCode));
  EXPECT_EQ(historyRead(File("a.txt")), "one");
  EXPECT_FALSE(fs::exists(File("b.txt")));
  EXPECT_EQ(Messages(), before);
  EXPECT_EQ(ctl->Checkpoints().size(), 2u);
  EXPECT_EQ(
      NoticesAt(event::Level::Info),
      (std::vector<std::string>{"rewound code to turn 1 \u2014 1 file(s) restored, 1 removed"}));

  // The checkpoints were kept: the same rewind can be repeated.
  ASSERT_FALSE(ctl->Rewind(1, RewindScope::kCode));
  EXPECT_EQ(sink->Of(event::Kind::Notice).size(), 2u);

  // Conversation only: the messages of turn 1 go, on disk too, and turn 1 is numbered again.
  ASSERT_FALSE(ctl->Rewind(1, RewindScope::kConversation));
  EXPECT_EQ(Messages(), boundary1);
  EXPECT_EQ(historyRead(File("a.txt")), "one");
  auto stored = session::LoadSession(ctl->SessionPath());
  ASSERT_TRUE(stored);
  EXPECT_EQ(static_cast<int64_t>((*stored)->Len()), boundary1);
  EXPECT_EQ(ctl->Checkpoints().size(), 1u);
  WriteTurn("again", {});
  ASSERT_EQ(ctl->Checkpoints().size(), 2u);
  EXPECT_EQ(ctl->Checkpoints().back().Turn, 1);
  // A turn that changed no file: the code rewind succeeds without a notice.
  const size_t notices = sink->Of(event::Kind::Notice).size();
  ASSERT_FALSE(ctl->Rewind(1, RewindScope::kCode));
  EXPECT_EQ(sink->Of(event::Kind::Notice).size(), notices);
  EXPECT_TRUE(NoticesAt(event::Level::Warn).empty());
}

TEST_F(HistoryTest, RewindBothOfTheLatestTurn) {
  Build();
  WriteTurn("first", {{"a.txt", "one"}});
  const int64_t boundary1 = Messages();
  WriteTurn("second", {{"a.txt", "two"}});
  ctl->Submit("/rewind");
  EXPECT_EQ(historyRead(File("a.txt")), "one");
  EXPECT_EQ(Messages(), boundary1);
  EXPECT_EQ(NoticesAt(event::Level::Info),
            (std::vector<std::string>{"rewound code to turn 1 \u2014 1 file(s) restored, 0 removed",
                                      "rewound conversation to turn 1"}));
  // Rewinding turn 0 removes the file it created.
  ctl->Submit("/rewind 0 BOTH");
  EXPECT_FALSE(fs::exists(File("a.txt")));
  EXPECT_EQ(Messages(), 1);
  EXPECT_TRUE(ctl->Checkpoints().empty());
}

TEST_F(HistoryTest, RewindOfAnUnknownTurnTouchesNoFile) {
  Build();
  WriteTurn("first", {{"a.txt", "one"}});
  WriteTurn("second", {{"a.txt", "two"}});
  const int64_t before = Messages();
  for (const char* line : {"/rewind -1", "/rewind -1 code", "/rewind 7", "/rewind 2 conversation",
                           "/rewind x", "/rewind 1 files"}) {
    SCOPED_TRACE(line);
    const size_t notices = sink->Of(event::Kind::Notice).size();
    ctl->Submit(line);
    EXPECT_EQ(historyRead(File("a.txt")), "two");
    EXPECT_EQ(Messages(), before);
    auto all = sink->Of(event::Kind::Notice);
    ASSERT_EQ(all.size(), notices + 1);
    EXPECT_EQ(all.back().Text, "usage: /rewind [turn] [code|conversation|both]");
    EXPECT_EQ(all.back().Level, event::Level::Info);
  }
  EXPECT_EQ(ctl->Checkpoints().size(), 2u);
}

TEST_F(HistoryTest, BothScopeKeepsRestoredFilesWhenTheConversationStepFails) {
  Build();
  WriteTurn("first", {{"a.txt", "one"}});
  WriteTurn("second", {{"a.txt", "two"}});
  // The conversation now holds fewer messages than turn 1's boundary (as after a compaction).
  agent->Session()->Replace(std::vector<provider::Message>{{.Role = "system", .Content = "sys"}});
  base::Error err = ctl->Rewind(1, RewindScope::kBoth);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "conversation rewind unavailable for turn 1: the conversation was compacted past this "
            "point");
  EXPECT_EQ(NoticesAt(event::Level::Warn), std::vector<std::string>{err.Message()});
  EXPECT_EQ(historyRead(File("a.txt")), "one");
  EXPECT_EQ(ctl->Checkpoints().size(), 2u);
}

TEST_F(HistoryTest, SummariseForgetsEveryBoundary) {
  Build();
  WriteTurn("first", {{"a.txt", "one"}});
  WriteTurn("second", {{"a.txt", "two"}});
  Enqueue(ChatText("the summary"));
  ASSERT_FALSE(ctl->SummarizeUpTo(base::Background(), 1));
  EXPECT_FALSE(ctl->CheckpointHasBoundary(0));
  EXPECT_FALSE(ctl->CheckpointHasBoundary(1));
  base::Error err = ctl->Rewind(0, RewindScope::kConversation);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "conversation rewind unavailable for turn 0 (resumed session)");
  err = ctl->SummarizeFrom(base::Background(), 1);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "summarize unavailable for turn 1 (resumed session)");
  auto fork = ctl->Fork(1);
  ASSERT_FALSE(fork);
  EXPECT_EQ(fork.error().Message(), "fork unavailable for turn 1 (resumed session)");
  // Code rewind still works from the kept checkpoints, through the command too.
  ctl->Submit("/rewind 1 code");
  EXPECT_EQ(historyRead(File("a.txt")), "one");
  EXPECT_EQ(NoticesAt(event::Level::Warn).size(), 3u);
}

TEST_F(HistoryTest, ForkAtATurnAndSwitchToIt) {
  Build();
  WriteTurn("first", {{"a.txt", "one"}});
  const int64_t boundary1 = Messages();
  WriteTurn("second", {{"a.txt", "two"}});
  const std::string old = ctl->SessionPath();
  SessionLeaseKeeper keeper;
  ASSERT_FALSE(keeper.Rebind(ctl->SessionPath()));

  // Only created: the controller stays where it is.
  auto side = ctl->ForkSession(0, "");
  ASSERT_TRUE(side) << side.error().Message();
  EXPECT_EQ(ctl->SessionPath(), old);
  auto side_meta = session::LoadBranchMeta(*side);
  ASSERT_TRUE(side_meta && *side_meta);
  EXPECT_EQ((*side_meta)->ForkTurn, 0);
  EXPECT_EQ((*side_meta)->ForkMessageIndex, 1);
  EXPECT_EQ(historyRead(session::BranchMetaPath(*side)).find("fork_turn"), std::string::npos);

  auto path = ctl->ForkNamed(1, "  fix auth ");
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(ctl->SessionPath(), *path);
  ASSERT_FALSE(keeper.Rebind(ctl->SessionPath()));
  EXPECT_EQ(keeper.HeldPath(), session::CanonicalSessionPath(*path));
  EXPECT_TRUE(fs::exists(old));
  EXPECT_EQ(Messages(), boundary1);
  auto stored = session::LoadSession(*path);
  ASSERT_TRUE(stored);
  EXPECT_EQ(static_cast<int64_t>((*stored)->Len()), boundary1);
  auto meta = session::LoadBranchMeta(*path);
  ASSERT_TRUE(meta && *meta);
  EXPECT_EQ((*meta)->Name, "fix auth");
  EXPECT_EQ((*meta)->ParentID, "abc");
  EXPECT_EQ((*meta)->ForkTurn, 1);
  EXPECT_EQ((*meta)->ForkMessageIndex, boundary1);
  EXPECT_EQ((*meta)->Turns, 1);
  EXPECT_EQ((*meta)->SchemaVersion, 1);
  // The new file has no checkpoints: its turns are numbered from 0.
  EXPECT_TRUE(ctl->Checkpoints().empty());
  WriteTurn("on the fork", {{"c.txt", "fork"}});
  ASSERT_EQ(ctl->Checkpoints().size(), 1u);
  EXPECT_EQ(ctl->Checkpoints()[0].Turn, 0);
  EXPECT_EQ(NoticesAt(event::Level::Info),
            (std::vector<std::string>{"forked conversation at turn 0 into a new session",
                                      "forked conversation at turn 1 into a new session"}));

  // Back by name of the parent's id prefix: the parent's conversation and checkpoints return.
  auto back = ctl->SwitchBranch("ab");
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(ctl->SessionPath(), old);
  EXPECT_EQ(ctl->Checkpoints().size(), 2u);
  EXPECT_GT(Messages(), boundary1);
  auto again = ctl->SwitchBranch("FIX AUTH");
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->Path, *path);
  EXPECT_EQ(ctl->Checkpoints().size(), 1u);
  EXPECT_EQ(NoticesAt(event::Level::Info).back(),
            "switched to branch fix auth (" + session::BranchID(*path) + ")");
  keeper.Release();
}

TEST_F(HistoryTest, BranchCommandsAndTree) {
  Build();
  ctl->Submit("/branch");
  EXPECT_EQ(NoticesAt(event::Level::Warn), std::vector<std::string>{"nothing to branch yet"});
  EXPECT_EQ(Transcripts(), 0u);
  for (const char* line : {"/branch 0", "/branch -2"}) {
    ctl->Submit(line);
    EXPECT_EQ(sink->Of(event::Kind::Notice).back().Text, "usage: /branch [turn] [name]");
  }

  WriteTurn("first", {{"a.txt", "one"}});
  WriteTurn("second", {{"a.txt", "two"}});
  const std::string root = ctl->SessionPath();
  const int64_t all = Messages();
  ctl->Submit("/branch whole thing");
  const std::string whole = ctl->SessionPath();
  ASSERT_NE(whole, root);
  EXPECT_EQ(Messages(), all);
  auto meta = session::LoadBranchMeta(whole);
  ASSERT_TRUE(meta && *meta);
  EXPECT_EQ((*meta)->Name, "whole thing");
  EXPECT_EQ((*meta)->ParentID, "abc");
  EXPECT_EQ((*meta)->Turns, 2);
  EXPECT_EQ(NoticesAt(event::Level::Info).back(), "created branch " + session::BranchID(whole));

  // "/branch 1 early" forks before the first turn of the branch (which has no checkpoint yet).
  ctl->Submit("/switch abc");
  ASSERT_EQ(ctl->SessionPath(), root);
  ctl->Submit("/branch 2 early");
  const std::string early = ctl->SessionPath();
  ASSERT_NE(early, root);
  auto early_meta = session::LoadBranchMeta(early);
  ASSERT_TRUE(early_meta && *early_meta);
  EXPECT_EQ((*early_meta)->ForkTurn, 1);
  EXPECT_EQ((*early_meta)->Name, "early");

  auto branches = ctl->Branches();
  ASSERT_TRUE(branches);
  ASSERT_EQ(branches->size(), 3u);
  const std::string tree = ctl->BranchTreeText();
  EXPECT_EQ(tree, FormatBranchTree(*branches, session::BranchID(early)));
  EXPECT_TRUE(tree.starts_with("branches:\n\u2514\u2500 abc  first  2 turns\n")) << tree;
  EXPECT_NE(tree.find("early  1 turn  current"), std::string::npos) << tree;
  EXPECT_EQ(tree.find("whole thing  2 turns  current"), std::string::npos) << tree;
  ctl->Submit("/tree");
  EXPECT_EQ(NoticesAt(event::Level::Info).back(), tree);
}

TEST_F(HistoryTest, SwitchRefusals) {
  Build();
  WriteTurn("first", {{"a.txt", "one"}});
  auto other = ctl->ForkSession(0, "gone");
  ASSERT_TRUE(other);
  // A fork at turn 0 holds no user turn: it is not listed.
  auto missing = ctl->SwitchBranch("gone");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "branch \"gone\" not found");
  auto branch = ctl->Branch("pending");
  ASSERT_TRUE(branch);
  ASSERT_TRUE(ctl->SwitchBranch("abc"));
  ASSERT_FALSE(session::MarkCleanupPending(*branch, "clear"));
  missing = ctl->SwitchBranch("pending");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "branch \"pending\" not found");
  auto blank = ctl->SwitchBranch("  ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "usage: /switch <branch id|name>");
  EXPECT_EQ(ctl->SessionPath(), SessionPath());
  EXPECT_EQ(NoticesAt(event::Level::Warn),
            (std::vector<std::string>{"branch \"gone\" not found", "branch \"pending\" not found",
                                      "usage: /switch <branch id|name>"}));
}

TEST_F(HistoryTest, WithoutSessionFolder) {
  Parts p = Base();
  p.SessionDir.clear();
  Build(std::move(p));
  WriteTurn("first", {{"a.txt", "one"}});
  auto fork = ctl->Fork(0);
  ASSERT_FALSE(fork);
  EXPECT_EQ(fork.error().Message(), "fork needs session persistence, which is disabled");
  auto branch = ctl->Branch("x");
  ASSERT_FALSE(branch);
  EXPECT_EQ(branch.error().Message(), "branch needs session persistence, which is disabled");
  auto list = ctl->Branches();
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Message(), "session persistence is disabled");
  EXPECT_EQ(ctl->BranchTreeText(), "branches: session persistence is disabled");
  // Branches reports without a notice.
  EXPECT_EQ(NoticesAt(event::Level::Warn).size(), 2u);
}

}  // namespace
}  // namespace kestovan::control
