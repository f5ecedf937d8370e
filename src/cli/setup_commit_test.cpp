// The conflict-safe commit of provider setup: replayed operations against a file that another
// writer changed meanwhile, other real processes editing under the lock and writing between the
// two snapshots without it, and the "Save and exit" flow.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/env.h"
#include "cli/setup.h"
#include "cli/setup_session.h"
#include "cli/setup_testing.h"
#include "config/credentials/credentials.h"
#include "config/editlock.h"
#include "config/load/load_edit.h"
#include "config/load/resolve.h"
#include "testsupport/child.h"
#include "testsupport/text.h"

namespace kestovan::cli {
namespace {

using testing::localProvider;
using testsupport::FileText;

// Checks what a setup session writes when its file changes after the session was opened. The usual
// path is to write a starting file, open a session, stage edits, alter the file through
// rewriteFile or a child process, commit, and then look at the conflict field, the reloaded
// configuration or the raw text. A conflict must leave the other writer's text as it was, and a
// merge must hold both edits. The child entry points supply real processes, one taking the edit
// lock and one ignoring it, and report by exit code. The remaining tests drive the save flow with
// scripted answers and compare its output.
constexpr const char* kBase = R"(default_model = "p1/a"

[[providers]]
name = "p1"
kind = "openai"
base_url = "http://127.0.0.1:9/v1"
models = ["a", "c"]

[[providers]]
name = "p2"
kind = "openai"
base_url = "http://127.0.0.1:8/v1"
models = ["b"]
)";

// The leading line break separates the table from the text it is appended to. An addition
// conflicts on the name alone, so the other fields do not matter to that case.
constexpr const char* kProviderN = R"(
[[providers]]
name = "n"
kind = "openai"
base_url = "http://127.0.0.1:5/v1"
models = ["x"]
)";

// text with the first `from` replaced by `to` (appended when `from` is empty).
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  if (from.empty()) return text + to;
  const size_t at = text.find(from);
  // Text without a match comes back unchanged, which rewriteFile reports as a failure.
  if (at == std::string::npos) return text;
  return text.replace(at, from.size(), to);
}

// Rewrites the file the way an editor would: read, replace, write; no lock taken.
int rewriteFile(const std::string& path, const std::string& from, const std::string& to) {
  const std::string before = FileText(path);
  const std::string after = replaced(before, from, to);
  // Without this code a search text that no longer matches would let a case run with no competing
  // write at all.
  if (after == before) return 4;
  testsupport::WriteFile(path, after);
  return 0;
}

// Another process of the program: takes the file's edit lock, reports "held", edits the file
// once its input ends, then gives the lock back.
KESTOVAN_TEST_CHILD(setup_edit_under_lock) {
  // The exit codes tell the failures apart: 2 for wrong arguments, 3 for no lock, 5 for a failed
  // report and 4 from rewriteFile.
  if (args.size() != 4) return 2;
  config::testing::AccountTree tree(args[0]);
  auto lock = config::LockConfigFileEdits(base::Background(), args[1]);
  if (!lock) return 3;
  // The report must follow the locking: the parent starts its commit on reading these five bytes
  // and relies on the lock being held by then.
  if (::write(1, "held\n", 5) != 5) return 5;
  char c;
  // The bytes read do not matter. The loop ends when the parent closes its end of the pipe, which
  // is the signal to edit.
  while (::read(0, &c, 1) == 1) {
  }
  // The edit comes before the release, so a commit waiting for the lock reads the changed file.
  const int rc = rewriteFile(args[1], args[2], args[3]);
  lock->Release();
  return rc;
}

// A writer that ignores the lock.
KESTOVAN_TEST_CHILD(setup_write_file) {
  // This writer runs from the commit's hook while the parent holds the lock. Waiting for the lock
  // here would hang both, since the parent is waiting for this process to exit.
  if (args.size() != 3) return 2;
  return rewriteFile(args[0], args[1], args[2]);
}

class SetupCommitTest : public testing::SetupFixture {
 protected:
  // The file is written anew before opening, so a loop can call this once per case and start from
  // the same text.
  std::unique_ptr<providerSetupSession> OpenBase(const char* text = kBase) {
    Write(UserConfig(), text);
    return Open(UserConfig());
  }
  config::Config Reload() { return config::LoadForEdit(UserConfig()); }
  // Returns a copy that a test can change and stage through upsert. An unknown name gives an empty
  // entry rather than a null pointer.
  static config::ProviderEntry Table(const providerSetupSession& s, std::string_view name) {
    const config::ProviderEntry* p = config::Provider(&s.cfg, name);
    return p != nullptr ? *p : config::ProviderEntry{};
  }
};

TEST_F(SetupCommitTest, ReplayAgainstAChangedFileConflictsOrMerges) {
  using Edit = std::function<void(providerSetupSession&)>;
  // Changes only the base URL of "p1", so it merges with an edit of "p2" and conflicts with one of
  // "p1".
  const Edit edit_p1 = [](providerSetupSession& s) {
    config::ProviderEntry p = Table(s, "p1");
    p.base_url = "http://127.0.0.1:7/v1";
    ASSERT_FALSE(s.upsert({p}));
  };
  const Edit add_n = [](providerSetupSession& s) {
    ASSERT_FALSE(s.add({localProvider("n", {"x"})}));
  };
  struct Case {
    const char* what;
    std::string base;  // the file when the session opened; "": no file
    Edit session_edit;
    // An empty from appends to the file. When base is empty too, to becomes the whole new file.
    std::string from, to;  // the other writer's edit
    std::string conflict;  // "" when the save goes through
    // Left unset in the conflict cases, because the loop moves on before calling it.
    std::function<void(const config::Config&)> check;
  } cases[] = {
      {"edits of different providers merge", kBase, edit_p1, R"(models = ["b"])",
       R"(models = ["b", "b2"])", "",
       [](const config::Config& c) {
         // The session's URL and the other writer's model list must both be there: replay changes
         // "p1" in the fresh copy and leaves its "p2" alone.
         EXPECT_EQ(config::Provider(&c, "p1")->base_url, "http://127.0.0.1:7/v1");
         EXPECT_EQ(config::Provider(&c, "p2")->models, (config::StringList{"b", "b2"}));
       }},
      {"both changed one provider", kBase, edit_p1, "127.0.0.1:9", "127.0.0.1:6",
       "provider \"p1\""},
      {"both added the same name", kBase, add_n, "", kProviderN, "provider \"n\""},
      {"the default moved to a third value", kBase,
       [](providerSetupSession& s) { ASSERT_FALSE(s.setDefaultModel("p2/b")); },
       R"(default_model = "p1/a")", R"(default_model = "p1/c")", "default_model"},
      {"the language changed too", kBase, [](providerSetupSession& s) { s.setLanguage("zh"); },
       "default_model", "language = \"en\"\ndefault_model", "language"},
      {"a removed provider was removed meanwhile", kBase,
       [](providerSetupSession& s) { ASSERT_FALSE(s.remove("p2")); },
       "\n[[providers]]\nname = \"p2\"\nkind = \"openai\"\nbase_url = \"http://127.0.0.1:8/v1\"\n"
       "models = [\"b\"]\n",
       "", "provider \"p2\""},
      {"the file declared the access list meanwhile", kBase,
       [](providerSetupSession& s) {
         // Adding the provider would succeed by itself. The access step is what conflicts, as the
         // file now declares a list that was not there at opening.
         const config::ProviderEntry n = localProvider("n", {"x"});
         ASSERT_FALSE(s.add({n}));
         s.addProviderAccess({n});
       },
       "", "\n[desktop]\nprovider_access = [\"p1\"]\n", "desktop.provider_access"},
      {"a membership the session changed changed meanwhile",
       replaced(kBase, "\n\n[[providers]]",
                "\n\n[desktop]\nprovider_access = [\"p1\", \"p2\"]\n\n[[providers]]"),
       [](providerSetupSession& s) { ASSERT_FALSE(s.remove("p2")); }, R"(["p1", "p2"])",
       R"(["p1"])", "desktop.provider_access[\"p2\"]"},
      {"another writer created the file", "", add_n, "", kBase, "",
       [](const config::Config& c) {
         // The session saw no file, so its only claim is that "n" does not exist. That still holds
         // in the new file, and "n" joins its two providers as the third.
         ASSERT_EQ(c.providers.size(), 3u);
         EXPECT_EQ(c.providers[2].name, "n");
         EXPECT_EQ(c.default_model, "p1/a");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the previous case's file, so that the case with an empty base really opens without
    // one.
    std::filesystem::remove(UserConfig());
    if (!c.base.empty()) Write(UserConfig(), c.base);
    auto s = Open(UserConfig());
    c.session_edit(*s);
    // With no operations the commit would return false without looking at the file, and the case
    // would test nothing.
    ASSERT_FALSE(s->operations.empty());
    if (c.base.empty()) {
      Write(UserConfig(), c.to);
    } else {
      ASSERT_EQ(rewriteFile(UserConfig(), c.from, c.to), 0);
    }
    // Read after the competing edit, so a refused commit is measured against the other writer's
    // text and not the starting one.
    const std::string theirs = Read(UserConfig());
    auto saved = commitProviderSetupSession(*s, UserConfig());
    if (!c.conflict.empty()) {
      ASSERT_FALSE(saved);
      const auto* conflict = base::As<providerSetupConflictError>(saved.error());
      ASSERT_NE(conflict, nullptr) << saved.error().Message();
      EXPECT_EQ(conflict->field(), c.conflict);
      EXPECT_EQ(Read(UserConfig()), theirs) << "nothing written";
      continue;
    }
    ASSERT_TRUE(saved) << saved.error().Message();
    EXPECT_TRUE(*saved);
    c.check(Reload());
  }
}

TEST_F(SetupCommitTest, NothingRecordedWritesNothing) {
  auto s = OpenBase();
  // A key is staged outside the operations, so the commit has nothing to replay and returns false.
  ASSERT_FALSE(s->setCredential("ONLY_KEY", "v"));
  auto saved = commitProviderSetupSession(*s, UserConfig());
  ASSERT_TRUE(saved);
  EXPECT_FALSE(*saved);
  EXPECT_EQ(Read(UserConfig()), kBase);
}

TEST_F(SetupCommitTest, WaitsForAnotherProcessHoldingTheLockAndReplaysOntoItsChange) {
  struct Case {
    const char* what;
    std::string from, to;
    std::string conflict;
  } cases[] = {
      {"it changed another provider", R"(models = ["b"])", R"(models = ["b", "b9"])", ""},
      {"it changed the same provider", "127.0.0.1:9", "127.0.0.1:4", "provider \"p1\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = OpenBase();
    config::ProviderEntry p1 = Table(*s, "p1");
    p1.models = {"a", "c", "d"};
    ASSERT_FALSE(s->upsert({p1}));

    int to_child[2], from_child[2];
    // Close-on-exec matters for the child's end of input: if it inherited the write end of its own
    // input pipe, its read loop would not end when the parent closes its copy.
    ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
    pid_t pid =
        testsupport::SpawnChild("setup_edit_under_lock", {Root(), UserConfig(), c.from, c.to},
                                {to_child[0], from_child[1]});
    ::close(to_child[0]);
    ::close(from_child[1]);
    ASSERT_GT(pid, 0);
    // The parent has closed its copy of the write end, so a child that dies early gives a short
    // line here instead of a read that blocks.
    std::string line;
    char ch;
    while (line.size() < 5 && ::read(from_child[0], &ch, 1) == 1) line.push_back(ch);
    ::close(from_child[0]);
    ASSERT_EQ(line, "held\n");

    // The child holds the lock: the commit can only go on once the child has written.
    base::Result<bool> saved = false;
    // The commit needs its own thread: it waits for the lock, while this thread must close the
    // pipe to let the child edit and release.
    std::thread commit([&] { saved = commitProviderSetupSession(*s, UserConfig()); });
    ::close(to_child[1]);
    // Joining before saved is read orders the two threads, so the result needs no lock of its own.
    commit.join();
    EXPECT_EQ(testsupport::WaitChild(pid), 0);

    if (c.conflict.empty()) {
      ASSERT_TRUE(saved) << saved.error().Message();
      const config::Config now = Reload();
      // The added model "d" and the child's "b9" both survive, which shows that the file was
      // loaded after the lock was obtained.
      EXPECT_EQ(config::Provider(&now, "p1")->models, (config::StringList{"a", "c", "d"}));
      EXPECT_EQ(config::Provider(&now, "p2")->models, (config::StringList{"b", "b9"}));
    } else {
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error().Message(), c.conflict);
      // The refused commit leaves the child's new port 4 in the file.
      EXPECT_NE(Read(UserConfig()).find("127.0.0.1:4"), std::string::npos);
    }
  }
}

TEST_F(SetupCommitTest, AWriteBetweenTheSnapshotsWithoutTheLockRefusesTheSave) {
  auto s = OpenBase();
  ASSERT_FALSE(s->setDefaultModel("p2/b"));
  providerSetupCommitHooks hooks;
  hooks.beforeSecondSnapshot = [&] {
    // The replacement has the same length as the original, so a comparison of sizes would miss it
    // and only the contents differ.
    pid_t pid = testsupport::SpawnChild("setup_write_file", {UserConfig(), "\"p1/a\"", "\"p1/c\""});
    ASSERT_GT(pid, 0);
    EXPECT_EQ(testsupport::WaitChild(pid), 0);
  };
  auto saved = commitProviderSetupSessionWith(*s, UserConfig(), hooks);
  ASSERT_FALSE(saved);
  ASSERT_NE(base::As<providerSetupConflictError>(saved.error()), nullptr);
  // The session changed the default model too, yet the field is not "default_model": replay had
  // already succeeded against the first text, and the snapshots caught the later write.
  EXPECT_EQ(saved.error().Message(), "configuration file");
  EXPECT_EQ(Read(UserConfig()), replaced(kBase, "\"p1/a\"", "\"p1/c\"")) << "the other write stays";
}

TEST_F(SetupCommitTest, SaveAsksFirstAndOnlyNOrNoOrTheEndOfInputDeclines) {
  struct Case {
    std::string answer;
    int rc;
    // Separates two inputs that both give an empty answer: a bare line feed takes the default and
    // saves with 0, the end of input declines with 2.
    bool eof = false;  // no line at all: the input ends at the question
  } cases[] = {{"n", 2}, {"N", 2}, {"no", 2},   {"NO", 2},  {"nO", 2},
               {"", 0},  {"y", 0}, {"nope", 0}, {"yes", 0}, {"", 2, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE("answer \"" + c.answer + "\"" + (c.eof ? " (end of input)" : ""));
    auto s = OpenBase();
    config::ProviderEntry p1 = Table(*s, "p1");
    p1.base_url = "http://127.0.0.1:7/v1";
    ASSERT_FALSE(s->upsert({p1}));
    const size_t ops = s->operations.size();

    testing::ScriptedIO sio(c.eof ? std::string() : c.answer + "\n");
    EXPECT_EQ(saveProviderSetupSession(sio.io(), *s, UserConfig(), Credentials()), c.rc);
    const std::string question = "\nPending changes:\n  Edited: p1\nSave these changes? [Y/n]: ";
    EXPECT_EQ(sio.out.str().substr(0, question.size()), question);
    EXPECT_EQ(sio.err.str(), "");
    if (c.rc == 2) {
      EXPECT_EQ(sio.out.str(), question + (c.eof ? "\n" : ""));
      EXPECT_EQ(Read(UserConfig()), kBase);
      // Declining must not discard the staged work: the operations and the edited table remain in
      // the session.
      EXPECT_EQ(s->operations.size(), ops);
      EXPECT_EQ(Table(*s, "p1").base_url, "http://127.0.0.1:7/v1");
    } else {
      EXPECT_EQ(sio.out.str().substr(question.size()),
                "\n✓ Wrote ~/.kestovan/config.toml\n\n◆ Setup complete.\n");
      const config::Config now = Reload();
      EXPECT_EQ(config::Provider(&now, "p1")->base_url, "http://127.0.0.1:7/v1");
    }
  }
}

TEST_F(SetupCommitTest, KeysOnlyWriteTheCredentialsFileAndLeaveTheConfigurationAlone) {
  auto s = OpenBase();
  // The spaces and the "#" make the value depend on proper quoting. The file is compared with the
  // formatter's own line, and the environment must hold the plain value.
  ASSERT_FALSE(s->setCredential("P1_KEY", "sk a#b c"));
  testing::ScriptedIO sio("\n");
  EXPECT_EQ(saveProviderSetupSession(sio.io(), *s, UserConfig(), Credentials()), 0);
  EXPECT_EQ(sio.out.str(),
            "\nPending changes:\n  API keys updated: 1\nSave these changes? [Y/n]: "
            "✓ Wrote ~/.kestovan/.env\n\n◆ Setup complete.\n");
  EXPECT_EQ(Read(UserConfig()), kBase);
  EXPECT_NE(Read(Credentials()).find(config::formatCredentialLine("P1_KEY", "sk a#b c")),
            std::string::npos);
  // The key takes effect in the running process as well, not only in the file.
  EXPECT_TRUE(config::CredentialIsSet("P1_KEY"));
  EXPECT_EQ(base::env::Get("P1_KEY"), "sk a#b c");
}

TEST_F(SetupCommitTest, AFailedCommitReportsAndWritesNoKeys) {
  struct Case {
    const char* what;
    std::string from, to;
    std::string err;  // the whole error output, or its start when it ends in "..."
  } cases[] = {
      {"conflict", "127.0.0.1:9", "127.0.0.1:3",
       "Configuration changed while setup was open (provider \"p1\"). No staged setup changes "
       "were saved; run setup again to review the latest configuration.\n"},
      {"unparsable file", "[[providers]]", "[[[providers]]", "write config: ..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A credentials file left by an earlier case would spoil the check below that none was
    // created.
    std::filesystem::remove(Credentials());
    auto s = OpenBase();
    config::ProviderEntry p1 = Table(*s, "p1");
    p1.models = {"z"};
    ASSERT_FALSE(s->upsert({p1}));
    // The key is staged beside the provider edit to show that a failed commit stops the flow
    // before keys are stored.
    ASSERT_FALSE(s->setCredential("P1_KEY", "k"));
    // In the second case only the first table header is broken. The strict load then fails before
    // any replay, so the general write error is printed and not the conflict text.
    ASSERT_EQ(rewriteFile(UserConfig(), c.from, c.to), 0);
    const std::string theirs = Read(UserConfig());

    testing::ScriptedIO sio("y\n");
    EXPECT_EQ(saveProviderSetupSession(sio.io(), *s, UserConfig(), Credentials()), 1);
    if (c.err.ends_with("...")) {
      // Dropping the three dots leaves "write config: ", and a match at position 0 makes this a
      // prefix test, so the parser's own wording is not fixed here.
      EXPECT_EQ(sio.err.str().rfind(c.err.substr(0, c.err.size() - 3), 0), 0u) << sio.err.str();
    } else {
      EXPECT_EQ(sio.err.str(), c.err);
    }
    EXPECT_EQ(Read(UserConfig()), theirs);
    EXPECT_FALSE(std::filesystem::exists(Credentials()));
    EXPECT_EQ(sio.out.str().find("Wrote"), std::string::npos);
  }
}

TEST_F(SetupCommitTest, NothingStagedReportsCompleteWithoutWriting) {
  auto s = OpenBase();
  testing::ScriptedIO sio("\n");
  EXPECT_EQ(saveProviderSetupSession(sio.io(), *s, UserConfig(), Credentials()), 0);
  // Saving with nothing staged is a success. No "Wrote" line appears, and the line feed after the
  // question belongs to the completion message.
  EXPECT_EQ(sio.out.str(),
            "\nPending changes:\n  No changes\nSave these changes? [Y/n]: \n◆ Setup complete.\n");
  EXPECT_EQ(Read(UserConfig()), kBase);
  EXPECT_FALSE(std::filesystem::exists(Credentials()));
}

}  // namespace
}  // namespace kestovan::cli
