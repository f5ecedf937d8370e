/*
 * Checks how saving a session picks its writes, refuses stale snapshots and survives failures. The
 * first tests run saveWith against an in-memory store whose closures log each write by name, so a
 * case can state the exact order: log, transcript, revision, index. The later ones use real files
 * and look at the event log, the index, the ".meta" file and the transcript a save leaves behind.
 * Session state carries over between saves through the persisted baseline, so most cases first
 * save once, then change the session or the store, then save again. The last two tests add
 * concurrency, with a second thread saving the same session and a child process that keeps loading
 * while the parent writes.
 */
#include "session/save.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <thread>

#include "fileutil/atomic.h"
#include "session/eventlog.h"
#include "session/lease.h"
#include "session/meta.h"
#include "session/savelock.h"
#include "session/session_testing.h"
#include "session/writer.h"
#include "store/naming.h"
#include "testsupport/child.h"
#include "testsupport/temp_dir.h"

namespace kestovan::session {
namespace {

using provider::Message;
using Msgs = std::vector<Message>;
using testutil::Msg;

// An in-memory stored session: the content a load gives, the log's state, the ".meta" revision,
// and every write a save made, in order.
struct SaveMemStore {
  std::optional<Msgs> content;  // what loading returns; none: no transcript
  // Together with raw this lets loadDisk report that the loaded messages differ from the stored
  // ones. A full transcript write removes the difference, so writeMessages resets both.
  bool normalizedDirty = false;
  Msgs raw;
  // Set by a test, cleared only by compactLog; appending to a damaged log leaves it damaged.
  bool damaged = false;
  // The closures grow its size by made-up steps, 1000 for a replace record and 100 for an append.
  // A single setup save therefore leaves a log that is not empty.
  LogState log;
  int64_t revision = 0;
  std::string digestText;
  bool failIndex = false;
  // Tells whether the save under test looked at the disk. Setup saves set it too, so tests clear
  // it before the call they measure.
  bool loaded = false;
  std::vector<std::string> ops;

  // The closures capture this, so the store must outlive the returned SaveFiles and stay at the
  // same address. Each call gives a fresh set, and a test may replace single entries in its copy.
  SaveFiles files() {
    SaveFiles f;
    // Both locks succeed at once and hold nothing, so this store is fit for one thread only.
    f.lockPath = [](const std::string&) { return base::Releaser(); };
    f.lockFile = [](const std::string&) -> base::Result<base::Releaser> {
      return base::Releaser();
    };
    f.canonicalKey = [](const std::string& p) { return p; };
    f.loadDisk = [this](const std::string&) -> base::Result<DiskSessionState> {
      loaded = true;
      DiskSessionState d;
      // Without content the state is returned with its defaults and exists is not set, which
      // stands for a session never saved.
      if (!content) return d;
      d.exists = true;
      d.messages = SharedMessages(Msgs(*content));
      d.normalizedDirty = normalizedDirty;
      d.raw = SharedMessages(Msgs(raw));
      d.eventLogDamaged = damaged;
      return d;
    };
    f.readRevision = [this](const std::string&) -> base::Result<std::pair<int64_t, std::string>> {
      return std::pair{revision, digestText};
    };
    f.recordRevision = [this](const std::string&, int64_t base, const Digest& d,
                              const SessionMetaFields*) -> base::Result<int64_t> {
      ops.push_back("revision");
      // The new revision passes both the stored one and the caller's base: stored 4 and base 4
      // give 5, and a fresh store with base 0 gives 1.
      revision = std::max(revision, base) + 1;
      digestText = digestString(d);
      return revision;
    };
    f.prepareLog = [this](const std::string&) -> base::Result<LogState> { return log; };
    f.appendReplace = [this](const std::string&, std::span<const Message> msgs, int64_t,
                             std::string_view reason, const Digest&) {
      ops.push_back("replace:" + std::string(reason));
      // A replace record carries the whole list, so a load sees the new content even if the
      // transcript is not written afterwards.
      content = Msgs(msgs.begin(), msgs.end());
      log.size += 1000;
      return base::Error{};
    };
    f.appendMessages = [this](const std::string&, size_t start, std::span<const Message> added,
                              int64_t, const Digest&) {
      ops.push_back("append:" + std::to_string(start));
      // Content must already exist here, since an append extends something stored. The start index
      // is only logged, and the messages go to the end whatever its value.
      content->insert(content->end(), added.begin(), added.end());
      log.size += 100;
      return base::Error{};
    };
    f.compactLog = [this](const std::string&, std::span<const Message> msgs, int64_t,
                          std::string_view reason, const Digest&) {
      ops.push_back("compact:" + std::string(reason));
      content = Msgs(msgs.begin(), msgs.end());
      // Compaction leaves one record, so the size is set and not added to: a log of 262145 drops
      // back to 1000.
      log.size = 1000;
      damaged = false;
      return base::Error{};
    };
    f.writeIndex = [this](const std::string&, std::span<const Message>, int64_t, const Digest&) {
      // The call is logged before the result is chosen, so a failing index write still shows up in
      // ops.
      ops.push_back("index");
      return failIndex ? base::NewError("disk full") : base::Error{};
    };
    f.writeMessages = [this](const std::string&, std::span<const Message> msgs) {
      ops.push_back("transcript");
      content = Msgs(msgs.begin(), msgs.end());
      normalizedDirty = false;
      raw.clear();
      return base::Error{};
    };
    return f;
  }
};

// The in-memory store ignores the path, but a save creates the transcript's folder for real.
const std::string& saveMemPath() {
  // Both are built on the first call, the folder before the path inside it. Later calls return the
  // same path, which matters because a baseline is tied to the path it was recorded for.
  static const testsupport::TempDir dir("kestovan-save-");
  static const std::string path = dir / "x.jsonl";
  return path;
}

// A session holding msgs, saved once to the store (a snapshot save).
void savedSessionWith(Session& s, SaveMemStore& st, const Msgs& msgs) {
  s.Replace(Msgs(msgs));
  // A fatal assertion in a helper leaves only the helper, so after a failure here the calling test
  // still runs on.
  ASSERT_FALSE(saveWith(s, saveMemPath(), SaveMode::kSnapshot, st.files()));
}

// The baseline a load records: revision known, not verified.
void loadedBaseline(Session& s, const SaveMemStore& st) {
  // The store must have content, as it is dereferenced. The version is read after Replace, so that
  // it belongs to the same messages as the digest.
  s.Replace(Msgs(*st.content));
  sessionPersistState b;
  b.path = saveMemPath();
  b.digest = digestSessionMessages(*st.content);
  b.version = s.Version();
  b.revision = st.revision;
  b.revisionKnown = true;
  b.ok = true;
  s.setPersistedBaseline(b);
}

// One row of the table: setup brings session and store to a starting state, then one save in the
// given mode runs. The ops list covers that save alone, not the saves made by setup.
struct SavePlanCase {
  const char* name;
  std::function<void(Session&, SaveMemStore&)> setup;
  SaveMode mode;
  std::vector<std::string> ops;
  std::string conflict;  // expected kind; "" for success
  int64_t revision;      // ".meta" revision afterwards
};

TEST(SaveTest, WritePlans) {
  const Msgs two = {Msg("user", "a"), Msg("assistant", "b")};
  const Msgs three = {Msg("user", "a"), Msg("assistant", "b"), Msg("user", "c")};
  const std::vector<SavePlanCase> cases = {
      {"new session creates log, transcript, revision 1",
       [&](Session& s, SaveMemStore&) { s.Replace(Msgs(two)); },
       SaveMode::kSnapshot,
       {"replace:snapshot", "transcript", "revision", "index"},
       "",
       1},
      {"up to date by baseline touches nothing",
       [&](Session& s, SaveMemStore& st) { savedSessionWith(s, st, two); },
       SaveMode::kSnapshot,
       {},
       "",
       1},
      {"equal content, meta digest empty: nothing written",
       [&](Session& s, SaveMemStore& st) {
         // The content is placed in the store directly and no save has run, so no revision was
         // ever recorded and it must stay at 0.
         st.content = two;
         s.Replace(Msgs(two));
       },
       SaveMode::kSnapshot,
       {},
       "",
       0},
      {"equal content, meta digest differs: revision raised, index rewritten",
       [&](Session& s, SaveMemStore& st) {
         // The messages match, so log and transcript need no write. Only the recorded digest
         // disagrees, which takes the revision from 4 to 5 and has the index follow it.
         st.content = two;
         st.revision = 4;
         st.digestText = std::string(64, '0');
         s.Replace(Msgs(two));
       },
       SaveMode::kRewrite,
       {"revision", "index"},
       "",
       5},
      {"prefix with empty log: replace record only",
       [&](Session& s, SaveMemStore& st) {
         // The store has a transcript but nothing in its log. An append record would have no start
         // to build on, so the log receives all three messages in one replace record and the
         // transcript can stay as it is.
         st.content = two;
         loadedBaseline(s, st);
         s.Add(Msg("user", "c"));
       },
       SaveMode::kSnapshot,
       {"replace:snapshot", "revision", "index"},
       "",
       1},
      {"prefix: one append record from the disk count",
       [&](Session& s, SaveMemStore& st) {
         // The setup save left a log of size 1000, so this time a record can be appended. Two
         // messages are stored, hence the new one starts at index 2.
         savedSessionWith(s, st, two);
         s.Add(Msg("user", "c"));
       },
       SaveMode::kSnapshot,
       {"append:2", "revision", "index"},
       "",
       2},
      {"prefix with oversized log: compaction and full transcript",
       [&](Session& s, SaveMemStore& st) {
         // Set after the setup save, because that save adds to the size itself. 262145 is 256 KiB
         // plus one byte, far more than these three short messages need.
         savedSessionWith(s, st, two);
         st.log.size = 262145;
         s.Add(Msg("user", "c"));
       },
       SaveMode::kSnapshot,
       {"compact:compact", "transcript", "revision", "index"},
       "",
       2},
      {"prefix with unusable log: transcript rewritten, log and index untouched",
       [&](Session& s, SaveMemStore& st) {
         // Set before the first save, so that one skips the log as well. With no log to append to,
         // a single added message costs a whole transcript write.
         st.log.usable = false;
         savedSessionWith(s, st, two);
         s.Add(Msg("user", "c"));
       },
       SaveMode::kSnapshot,
       {"transcript", "revision"},
       "",
       2},
      {"normalised on load: full write",
       [&](Session& s, SaveMemStore& st) {
         // Session and store hold the same two messages, yet everything is written, because raw
         // shows that the stored form has only one. The log size keeps this case apart from the
         // one with an empty log.
         st.content = two;
         st.log.size = 1000;
         loadedBaseline(s, st);
         st.normalizedDirty = true;
         st.raw = {Msg("user", "a")};
       },
       SaveMode::kSnapshot,
       {"replace:snapshot", "transcript", "revision", "index"},
       "",
       1},
      {"damaged log: compaction with reason repair",
       [&](Session& s, SaveMemStore& st) {
         // The session only gained a message, but a record behind damaged ones could not be relied
         // on, so the log is written anew instead of being appended to.
         savedSessionWith(s, st, two);
         st.damaged = true;
         s.Add(Msg("user", "c"));
       },
       SaveMode::kSnapshot,
       {"compact:repair", "transcript", "revision", "index"},
       "",
       2},
      {"plain save without log never creates one",
       [&](Session& s, SaveMemStore&) { s.Replace(Msgs(two)); },
       SaveMode::kPlain,
       {"transcript", "revision", "index"},
       "",
       1},
      {"plain save compacts an existing log with reason save",
       [&](Session& s, SaveMemStore& st) {
         // The log exists because the setup save was a snapshot. The same change in snapshot mode
         // gives "append:2"; a plain save folds it all into one record.
         savedSessionWith(s, st, two);
         s.Add(Msg("user", "c"));
       },
       SaveMode::kPlain,
       {"compact:save", "transcript", "revision", "index"},
       "",
       2},
      {"plain save overwrites another writer's content without looking",
       [&](Session& s, SaveMemStore& st) {
         // The session has no baseline and shares no message with the store. The three messages
         // are replaced by one without a conflict, and the revision still moves on from the stored
         // 7 to 8.
         st.content = three;
         st.revision = 7;
         s.Replace(Msgs{Msg("user", "z")});
       },
       SaveMode::kPlain,
       {"transcript", "revision", "index"},
       "",
       8},
      {"disk went on past the snapshot: stale_prefix",
       [&](Session& s, SaveMemStore& st) {
         // The messages stay as saved; this call is what makes the session count as not up to
         // date, which the check after the refusal relies on. The disk has "a", "b", "c" and the
         // session just "a", "b".
         savedSessionWith(s, st, two);
         st.content = three;
         st.revision = 2;
         s.IncrementRewrite();
       },
       SaveMode::kSnapshot,
       {},
       "stale_prefix",
       2},
      {"both sides added different messages: diverged",
       [&](Session& s, SaveMemStore& st) {
         // The disk ends in "c" and the session in "d" after the same two messages, so neither
         // list is a prefix of the other.
         savedSessionWith(s, st, two);
         st.content = three;
         st.revision = 2;
         s.Add(Msg("user", "d"));
       },
       SaveMode::kSnapshot,
       {},
       "diverged",
       2},
      {"disk cut below the baseline while this session appended: diverged",
       [&](Session& s, SaveMemStore& st) {
         // The disk's "a", "b" is a prefix of the session's "a", "b", "c", "d" and would pass for
         // a plain append. Only the baseline of three messages at revision 1 shows that someone
         // else removed "c"; appending would bring it back.
         savedSessionWith(s, st, three);
         st.content = two;
         st.revision = 2;
         s.Add(Msg("user", "d"));
       },
       SaveMode::kSnapshot,
       {},
       "diverged",
       2},
      {"rewind over this session's own last save: full write",
       [&](Session& s, SaveMemStore& st) {
         // The disk is longer than the session here too, as with a stale prefix. What differs is
         // that the store is still exactly what this session saved last, so the shortening is its
         // own doing and may be written.
         savedSessionWith(s, st, three);
         s.Replace(Msgs(two));
       },
       SaveMode::kSnapshot,
       {"replace:snapshot", "transcript", "revision", "index"},
       "",
       2},
      {"rewind after another writer saved: conflict",
       [&](Session& s, SaveMemStore& st) {
         // Unlike the rewind above, the store moved from revision 1 to 2 in between. Writing the
         // shorter list would drop the other writer's "c".
         savedSessionWith(s, st, two);
         st.content = three;
         st.revision = 2;
         s.Replace(Msgs{Msg("user", "a")});
       },
       SaveMode::kSnapshot,
       {},
       "stale_prefix",
       2},
      {"rewrite over a revision raised for the same content: full write",
       [&](Session& s, SaveMemStore& st) {
         // The revision alone went from 1 to 5. As the digest still describes the content this
         // session saved, nobody's messages would be lost, and the next revision is 6.
         savedSessionWith(s, st, two);
         st.revision = 5;  // digest text unchanged: same content
         s.Rewrite(Msgs{Msg("user", "A"), Msg("assistant", "b")});
       },
       SaveMode::kRewrite,
       {"replace:rewrite", "transcript", "revision", "index"},
       "",
       6},
      {"a failing index write is only a warning",
       [&](Session& s, SaveMemStore& st) {
         // Set after setup, so the first save has a working index. The shared checks below still
         // demand success and a baseline that is up to date.
         savedSessionWith(s, st, two);
         st.failIndex = true;
         s.Add(Msg("user", "c"));
       },
       SaveMode::kSnapshot,
       {"append:2", "revision", "index"},
       "",
       2},
  };
  for (const SavePlanCase& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    SaveMemStore st;
    c.setup(s, st);
    // Setup may have saved through the same store, so its writes and its disk read are forgotten
    // before the measured call.
    st.ops.clear();
    st.loaded = false;
    // Copied before the save, to compare with the count a conflict reports. A store without
    // content counts as an empty list.
    const Msgs before = st.content.value_or(Msgs{});
    base::Error err = saveWith(s, saveMemPath(), c.mode, st.files());
    EXPECT_EQ(st.ops, c.ops);
    EXPECT_EQ(st.revision, c.revision);
    if (c.conflict.empty()) {
      ASSERT_FALSE(err) << err.Message();
      ASSERT_TRUE(st.content.has_value());
      EXPECT_TRUE(messagesEqualForStorageList(*st.content, s.Snapshot()));
      EXPECT_TRUE(snapshotUpToDate(s, saveMemPath()));
      continue;
    }
    ASSERT_TRUE(base::Is(err, ErrSessionSnapshotConflict)) << err.Message();
    const auto* conflict = base::As<SessionSnapshotConflictError>(err);
    ASSERT_NE(conflict, nullptr);
    EXPECT_EQ(conflict->Kind, c.conflict);
    EXPECT_EQ(conflict->ExistingMessages, static_cast<int64_t>(before.size()));
    EXPECT_FALSE(snapshotUpToDate(s, saveMemPath())) << "a refused save leaves the baseline alone";
  }
}

TEST(SaveTest, UpToDateSnapshotReadsNothing) {
  Session s;
  SaveMemStore st;
  savedSessionWith(s, st, {Msg("user", "a")});
  // The save in the setup read the disk, so the flag has to start over.
  st.loaded = false;
  ASSERT_FALSE(saveWith(s, saveMemPath(), SaveMode::kSnapshot, st.files()));
  EXPECT_FALSE(st.loaded);
  // A rewrite save always compares with the disk.
  ASSERT_FALSE(saveWith(s, saveMemPath(), SaveMode::kRewrite, st.files()));
  EXPECT_TRUE(st.loaded);
}

TEST(SaveTest, ConflictText) {
  const Msgs disk = {Msg("user", "a"), Msg("assistant", "b"), Msg("user", "c")};
  const Msgs snap = {Msg("user", "a")};
  // The arguments after the two lists are the base revision and the disk revision. The disk starts
  // with the snapshot's only message and goes on, which selects the "stale" wording.
  base::Error stale = snapshotConflict("/p/x.jsonl", disk, snap, 1, 3);
  EXPECT_EQ(stale.Message(),
            "session snapshot conflicts with newer transcript: /p/x.jsonl has 3 messages at "
            "revision 3; stale snapshot has 1 messages from revision 1");
  // "z" differs from the disk's first message "a", so the disk does not extend this snapshot and
  // the text speaks of divergence.
  base::Error diverged = snapshotConflict("/p/x.jsonl", disk, Msgs{Msg("user", "z")}, 1, 3);
  EXPECT_EQ(diverged.Message(),
            "session snapshot conflicts with newer transcript: /p/x.jsonl diverged on disk (3 "
            "messages, revision 3) from snapshot (1 messages, revision 1)");
  EXPECT_TRUE(base::Is(diverged, ErrSessionSnapshotConflict));
  // Under a different system message the disk still extends the snapshot.
  const Msgs withSystem = {Msg("system", "new"), Msg("user", "a")};
  const Msgs diskSystem = {Msg("system", "old"), Msg("user", "a"), Msg("user", "b")};
  EXPECT_EQ(
      base::As<SessionSnapshotConflictError>(snapshotConflict("p", diskSystem, withSystem, 0, 0))
          ->Kind,
      kConflictStalePrefix);
}

// Breaks one write step at a time and checks that the session does not take the failed save for a
// finished one.
TEST(SaveTest, FailedWritesKeepTheBaseline) {
  for (const char* failing : {"log", "transcript", "revision"}) {
    SCOPED_TRACE(failing);
    Session s;
    SaveMemStore st;
    savedSessionWith(s, st, {Msg("user", "a")});
    s.Rewrite(Msgs{Msg("user", "b")});
    // Taken after Rewrite, so any difference found later comes from the failed save and not from
    // the change itself.
    const sessionPersistState before = s.persistedBaseline();
    SaveFiles f = st.files();
    const base::Error boom = base::NewError("boom");
    if (std::string_view(failing) == "log") {
      // Turning "a" into "b" is no extension of the stored list, so the log write in this save is
      // a replace record and this is the entry to break.
      f.appendReplace = [&](auto&&...) { return boom; };
    } else if (std::string_view(failing) == "transcript") {
      // The log record has already been written when this step fails. The store has moved on, and
      // the baseline must still stay where it was.
      f.writeMessages = [&](auto&&...) { return boom; };
    } else {
      f.recordRevision = [&](auto&&...) -> base::Result<int64_t> { return base::Fail(boom); };
    }
    EXPECT_EQ(saveWith(s, saveMemPath(), SaveMode::kRewrite, f), boom);
    EXPECT_EQ(s.persistedBaseline(), before);
    // The mark set by Rewrite has to outlive the failure, so that the change still counts as
    // unsaved.
    EXPECT_TRUE(s.NeedsRewriteSave());
  }
}

TEST(SaveTest, ErrorsBeforeAnyWrite) {
  Session s;
  SaveMemStore st;
  EXPECT_EQ(saveWith(s, "", SaveMode::kPlain, st.files()).Message(), "empty session path");
  SaveFiles f = st.files();
  const base::Error held = base::NewError("session file lock held");
  // The error is built outside and captured, so the check below can look for this very error
  // inside the wrapped one.
  f.lockFile = [&](const std::string&) -> base::Result<base::Releaser> { return base::Fail(held); };
  base::Error err = saveWith(s, saveMemPath(), SaveMode::kSnapshot, f);
  EXPECT_EQ(err.Message(), "lock session file: session file lock held");
  EXPECT_TRUE(base::Is(err, held));
  EXPECT_TRUE(st.ops.empty());
}

TEST(SaveTest, WriteSessionMessagesReplacesTheFile) {
  testsupport::TempDir dir("kestovan-save-");
  const std::string path = dir / "t.jsonl";
  Msgs msgs = {Msg("user", "a<b", 1700000000000), Msg("assistant", "c")};
  ASSERT_FALSE(writeSessionMessages(path, msgs));
  // Writing twice shows that the file is replaced and not extended: the expected text holds each
  // message once.
  ASSERT_FALSE(writeSessionMessages(path, msgs));
  auto text = fileutil::ReadFile(path);
  ASSERT_TRUE(text);
  // "<" is stored in its escaped form, and the second message, made without a time, has no
  // createdAt field at all.
  EXPECT_EQ(*text,
            "{\"role\":\"user\",\"content\":\"a\\u003cb\",\"createdAt\":1700000000000}\n"
            "{\"role\":\"assistant\",\"content\":\"c\"}\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries and keeps the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) entries++;
  EXPECT_EQ(entries, 1u) << "no temporary file is left behind";
  // A folder that does not exist: the temporary file cannot be created.
  base::Error err = writeSessionMessages(dir / "missing/t.jsonl", msgs);
  EXPECT_TRUE(err.Message().starts_with("create session tmp: ")) << err.Message();
}

TEST(SaveTest, ContentRevisionInMeta) {
  testsupport::TempDir dir("kestovan-save-");
  const std::string path = dir / "r.jsonl";
  auto none = sessionContentRevision(path);
  ASSERT_TRUE(none);
  // A session without a ".meta" file is no error; it reads as revision 0 with an empty digest
  // text.
  EXPECT_EQ(*none, (std::pair<int64_t, std::string>{0, ""}));

  const Digest d = digestSessionMessages(Msgs{Msg("user", "a")});
  auto first = recordSessionContentRevision(path, 0, d);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(*first, 1);
  // The base found on disk wins over a smaller stored revision.
  auto jumped = recordSessionContentRevision(path, 7, d);
  ASSERT_TRUE(jumped);
  // The stored revision is 1 and the given base 7, so the next one is 7 + 1 = 8, not 2.
  EXPECT_EQ(*jumped, 8);
  auto now = sessionContentRevision(path);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->first, 8);
  EXPECT_EQ(now->second, digestString(d));
  auto meta = LoadBranchMeta(path);
  ASSERT_TRUE(meta && *meta);
  // The ID is the file name without its ".jsonl" ending.
  EXPECT_EQ((*meta)->ID, "r");
  EXPECT_EQ((*meta)->WriterID, sessionWriterID());
}

// --- Real files ---

std::vector<sessionEventRecord> saveLogRecords(const std::string& transcript) {
  // Decodes the event log line by line. A missing log gives an empty list, so callers check the
  // size before they index into it.
  std::vector<sessionEventRecord> out;
  auto text = fileutil::ReadFile(store::SessionEventLog(transcript));
  if (!text) return out;
  size_t start = 0;
  while (start < text->size()) {
    size_t end = text->find('\n', start);
    // A last line without a newline is still decoded; start then moves past the end of the text
    // and the loop stops.
    if (end == std::string::npos) end = text->size();
    if (end > start) {
      auto rec = decodeSessionEventRecord(std::string_view(*text).substr(start, end - start));
      // A line that does not decode fails the test, but the remaining lines are still read.
      EXPECT_TRUE(rec) << rec.error().Message();
      if (rec) out.push_back(std::move(*rec));
    }
    start = end + 1;
  }
  return out;
}

mode_t saveFileMode(const std::string& path) {
  struct stat st {};
  // A missing file gives 0, so comparing with 0600 fails for it as well.
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

TEST(SaveFilesTest, SnapshotsAppendAndPlainSavesCompact) {
  testsupport::TempDir dir("kestovan-save-");
  // The "sub" folder does not exist yet; the first save has to create it.
  const std::string path = dir / "sub/chat.jsonl";
  Session s;
  s.Add(Msg("user", "a"));
  s.Add(Msg("assistant", "b"));
  ASSERT_FALSE(SaveSnapshot(s, path));
  auto recs = saveLogRecords(path);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].Type, "replace");
  EXPECT_EQ(recs[0].Reason, "snapshot");
  EXPECT_EQ(saveFileMode(path), 0600u);
  EXPECT_EQ(saveFileMode(store::SessionEventLog(path)), 0600u);
  EXPECT_EQ(saveFileMode(store::SessionEventIndex(path)), 0600u);
  EXPECT_EQ(saveFileMode(store::SessionMeta(path)), 0600u);
  EXPECT_EQ(saveFileMode(dir / "sub"), 0755u);
  EXPECT_TRUE(std::filesystem::exists(store::SessionEventIndex(path)));
  EXPECT_EQ(sessionContentRevision(path)->first, 1);

  // Unchanged: nothing is written.
  const auto logBefore = fileutil::ReadFile(store::SessionEventLog(path));
  const auto transcriptBefore = fileutil::ReadFile(path);
  ASSERT_FALSE(SaveSnapshot(s, path));
  EXPECT_EQ(fileutil::ReadFile(store::SessionEventLog(path)), logBefore);

  // One message more: one append record, the transcript file untouched.
  s.Add(Msg("user", "c"));
  ASSERT_FALSE(SaveSnapshot(s, path));
  recs = saveLogRecords(path);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[1].Type, "append");
  // The index counts from zero: "a" and "b" hold 0 and 1, so the appended "c" starts at 2.
  EXPECT_EQ(recs[1].MessageIndex, 2);
  EXPECT_EQ(fileutil::ReadFile(path), transcriptBefore);
  // The transcript file still ends at "b", so this load can only get "c" from the log.
  auto loaded = loadSessionMessages(path);
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(messagesEqualForStorageList(loaded->Messages, s.Snapshot()));
  EXPECT_EQ(sessionContentRevision(path)->first, 2);

  // A plain save compacts the log to one record and rewrites the transcript.
  s.Add(Msg("assistant", "d"));
  ASSERT_FALSE(Save(s, path));
  recs = saveLogRecords(path);
  // The replace record, the append record and the new message "d" have become a single record.
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].Reason, "save");
  // Reads the transcript file alone, without the log, to show that it has caught up with all four
  // messages.
  auto fromFile = loadSessionMessagesFromJSONL(path);
  ASSERT_TRUE(fromFile);
  EXPECT_TRUE(messagesEqualForStorageList(*fromFile, s.Snapshot()));

  // A plain save where there is no log never creates one.
  const std::string other = dir / "plain.jsonl";
  ASSERT_FALSE(Save(s, other));
  EXPECT_FALSE(std::filesystem::exists(store::SessionEventLog(other)));
  EXPECT_EQ(sessionContentRevision(other)->first, 1);
}

// Replacements of the ".meta" files in a folder since the last call, as inotify reports them.
struct MetaReplaceCounter {
  // Watches for renames into the folder, which is how a file swapped in from a temporary one
  // appears. The watch must exist before the save, or the event is missed.
  explicit MetaReplaceCounter(const std::string& dir)
      : fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(::inotify_add_watch(fd, dir.c_str(), IN_MOVED_TO), 0);
  }
  ~MetaReplaceCounter() { ::close(fd); }
  // Empties the event queue, so each call counts only what came after the one before. The
  // descriptor does not block, so the read fails once nothing is left and ends the loop.
  int Take() {
    int n = 0;
    // The buffer is read through inotify_event pointers and needs that type's alignment.
    alignas(inotify_event) char buf[4096];
    for (ssize_t got; (got = ::read(fd, buf, sizeof buf)) > 0;) {
      for (char* p = buf; p < buf + got;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        if (e->len > 0 && std::string_view(e->name).ends_with(".meta")) n++;
        // Events vary in size: len counts the name with its padding, and is 0 when there is no
        // name.
        p += sizeof(inotify_event) + e->len;
      }
    }
    return n;
  }
  int fd;
};

// ".meta" with its times blanked: what two writes at different moments have in common.
std::string metaWithoutTimes(const std::string& path) {
  // The ".meta" file must exist, since the result is dereferenced unchecked.
  std::string text = *fileutil::ReadFile(store::SessionMeta(path));
  for (std::string_view key : {"\"created_at\": \"", "\"updated_at\": \""}) {
    const size_t at = text.find(key);
    if (at == std::string::npos) continue;
    // The key ends with the opening quote, so the erased part runs from just behind it to the
    // closing quote and leaves an empty value. A key that is absent is skipped.
    const size_t from = at + key.size();
    text.erase(from, text.find('"', from) - from);
  }
  return text;
}

// A save given the ".meta" fields replaces ".meta" once, with the bytes the revision record and
// UpdateSessionMeta wrote between them; a save that records no revision still brings the fields
// up to date, and leaves a ".meta" that would not change alone.
TEST(SaveFilesTest, MetaFieldsRideOnTheSavesOwnMetaWrite) {
  testsupport::TempDir twoWrites("kestovan-save-");
  testsupport::TempDir oneWrite("kestovan-save-");
  const std::string before = twoWrites / "chat.jsonl";
  const std::string path = oneWrite / "chat.jsonl";
  Session a, b;
  // Both sessions go through the same steps. Session a saves and then updates ".meta" separately,
  // b hands the fields to the save, and the two files must agree in the end.
  for (Session* s : {&a, &b}) {
    s->Add(Msg("system", "sys"));
    s->Add(Msg("user", "hello there"));
  }
  const SaveFiles files = DefaultSaveFiles();
  std::vector<int64_t> askedFor;
  SessionMetaFields fields{.Model = "p/m", .Preview = "hello there", .Turns = 1, .Touch = true};
  // Holds fields by reference, so the changes made to them in the loop below reach the later
  // saves. It also notes how many messages each save passed in.
  auto fieldsOf = [&](const SharedMessages& saved) {
    askedFor.push_back(static_cast<int64_t>(saved.size()));
    return fields;
  };
  MetaReplaceCounter replaced(oneWrite.path());

  ASSERT_FALSE(SaveSnapshot(a, before));
  ASSERT_FALSE(UpdateSessionMeta(before, "p/m", "hello there", 1, true));
  ASSERT_FALSE(saveWith(b, path, SaveMode::kSnapshot, files, fieldsOf));
  EXPECT_EQ(replaced.Take(), 1);
  EXPECT_EQ(metaWithoutTimes(path), metaWithoutTimes(before));
  // One entry means the save asked for the fields once, and 2 means it passed the complete saved
  // list.
  EXPECT_EQ(askedFor, (std::vector<int64_t>{2}));

  struct Step {
    const char* what;
    bool addMessage;
    bool touch;
    int writes;
  };
  // The second step has no new message but still a write, because of the touch; the third has
  // neither and must leave the file alone.
  for (const Step& step :
       {Step{"appended", true, true, 1}, Step{"up to date, touched", false, true, 1},
        Step{"up to date, unchanged", false, false, 0}}) {
    SCOPED_TRACE(step.what);
    if (step.addMessage) {
      for (Session* s : {&a, &b}) s->Add(Msg("user", "more"));
      fields.Turns = 2;
      ASSERT_FALSE(SaveSnapshot(a, before));
    }
    fields.Touch = step.touch;
    ASSERT_FALSE(UpdateSessionMeta(before, "p/m", "hello there", fields.Turns, step.touch));
    const std::string old = *fileutil::ReadFile(store::SessionMeta(path));
    ASSERT_FALSE(saveWith(b, path, SaveMode::kSnapshot, files, fieldsOf));
    EXPECT_EQ(replaced.Take(), step.writes);
    EXPECT_EQ(metaWithoutTimes(path), metaWithoutTimes(before));
    // Compared with the times left in, so a write that only moves a time counts as a change too.
    EXPECT_EQ(*fileutil::ReadFile(store::SessionMeta(path)) != old, step.writes > 0);
    EXPECT_EQ(askedFor.back(), static_cast<int64_t>(b.Len()));
  }
  auto meta = LoadBranchMeta(path);
  ASSERT_TRUE(meta && *meta);
  EXPECT_EQ((*meta)->Turns, 2);
  // The first save and the append each raised the revision. The write for the touch alone did not,
  // or this would be 3.
  EXPECT_EQ((*meta)->Revision, 2);
}

// A snapshot save after the session's own save reads neither transcript nor log while the files
// are as that save left them and only messages were appended; anything else reads the disk again.
TEST(SaveFilesTest, AppendOnlySavesSkipTheDiskReadWhileTheFilesAreUnchanged) {
  testsupport::TempDir dir("kestovan-save-");
  const std::string path = dir / "chat.jsonl";
  SaveFiles files = DefaultSaveFiles();
  int reads = 0;
  // Kept aside before the entry is replaced; the wrapper would otherwise end up calling itself.
  auto load = files.loadDisk;
  files.loadDisk = [&](const std::string& p) {
    reads++;
    return load(p);
  };
  auto snapshot = [&](Session& s) { return saveWith(s, path, SaveMode::kSnapshot, files); };
  auto onDisk = [&] {
    auto loaded = loadSessionMessages(path);
    EXPECT_TRUE(loaded) << loaded.error().Message();
    return loaded ? loaded->Messages : Msgs{};
  };

  Session s;
  s.Add(Msg("system", "sys"));
  provider::Message call = Msg("assistant", "");
  call.ToolCalls = {ToolCall{.ID = "c1", .Name = "edit"}};
  s.Add(call);
  ASSERT_FALSE(snapshot(s));
  // The session has no save of its own to build on yet, so the first one has to read.
  EXPECT_EQ(reads, 1);
  for (int i = 0; i < 3; i++) {
    s.Add(Msg("user", "m" + std::to_string(i)));
    ASSERT_FALSE(snapshot(s));
  }
  EXPECT_EQ(reads, 1) << "appends after an own save";
  EXPECT_TRUE(messagesEqualForStorageList(onDisk(), s.Snapshot()));
  // One revision for the first save and one for each of the three appends.
  EXPECT_EQ(sessionContentRevision(path)->first, 4);

  // A change to an earlier message reads (and rewrites) again; the digest follows the change.
  ASSERT_TRUE(s.UpdateToolCallPreview(ToolCall{.ID = "c1", .Diff = "+x"}));
  // The preview changed the second message in place, so the stored list is no longer a prefix of
  // the session.
  s.IncrementRewrite();
  ASSERT_FALSE(saveWith(s, path, SaveMode::kRewrite, files));
  EXPECT_EQ(reads, 2);
  EXPECT_EQ(onDisk()[1].ToolCalls[0].Diff, "+x");
  s.Add(Msg("user", "after rewrite"));
  ASSERT_FALSE(snapshot(s));
  EXPECT_EQ(reads, 2);
  EXPECT_TRUE(messagesEqualForStorageList(onDisk(), s.Snapshot()));
  // However the saves in between arrived at their digest, it must equal one computed over the
  // whole list. A digest still built on the old second message would show here.
  EXPECT_EQ(s.persistedBaseline().digest, digestSessionMessages(s.Snapshot()));

  // Another writer's change of the event log, or of the ".meta" revision alone, is seen.
  {
    Session other;
    // The other session starts from what is stored, so its first save finds equal content and its
    // second is an ordinary append.
    other.Replace(onDisk());
    ASSERT_FALSE(SaveSnapshot(other, path));
    other.Add(Msg("assistant", "from other"));
    ASSERT_FALSE(SaveSnapshot(other, path));
  }
  s.Add(Msg("user", "late"));
  base::Error err = snapshot(s);
  EXPECT_NE(base::As<SessionSnapshotConflictError>(err), nullptr) << err.Message();
  // The third read shows that the change was noticed before the session trusted its own last save.
  EXPECT_EQ(reads, 3);

  Session fresh;
  fresh.Add(Msg("user", "a"));
  const std::string second = dir / "second.jsonl";
  ASSERT_FALSE(saveWith(fresh, second, SaveMode::kSnapshot, files));
  const int64_t rev = sessionContentRevision(second)->first;
  // Raises only the revision and keeps the digest of the same content. The next save therefore has
  // to look at the disk, but finds no conflict there.
  ASSERT_TRUE(recordSessionContentRevision(second, rev, digestSessionMessages(fresh.Snapshot())));
  fresh.Add(Msg("assistant", "b"));
  const int before = reads;
  ASSERT_FALSE(saveWith(fresh, second, SaveMode::kSnapshot, files));
  EXPECT_EQ(reads, before + 1) << "a new revision by someone else";
}

TEST(SaveFilesTest, TwoSessionsOfOneFileConflict) {
  testsupport::TempDir dir("kestovan-save-");
  const std::string path = dir / "chat.jsonl";
  Session first;
  first.Add(Msg("user", "a"));
  ASSERT_FALSE(SaveSnapshot(first, path));
  Session second;
  second.Replace(Msgs{Msg("user", "a")});
  // The second session takes over revision 1 this way, which gives it the base for the append that
  // follows.
  ASSERT_FALSE(SaveSnapshot(second, path)) << "same content: adopted without a write";
  second.Add(Msg("assistant", "from second"));
  ASSERT_FALSE(SaveSnapshot(second, path));

  first.Add(Msg("assistant", "from first"));
  base::Error err = SaveSnapshot(first, path);
  const auto* conflict = base::As<SessionSnapshotConflictError>(err);
  ASSERT_NE(conflict, nullptr) << err.Message();
  EXPECT_EQ(conflict->Kind, kConflictDiverged);
  // The second session's append moved the disk from revision 1 to 2, while the first one's
  // baseline still stands at its own save.
  EXPECT_EQ(conflict->DiskRevision, 2);
  EXPECT_EQ(conflict->BaseRevision, 1);
  auto loaded = loadSessionMessages(path);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->Messages.back().Content, "from second") << "the refused save wrote nothing";
}

TEST(SaveFilesTest, NewerSchemaLogLeavesEverythingAlone) {
  testsupport::TempDir dir("kestovan-save-");
  const std::string path = dir / "chat.jsonl";
  const std::string log = "{\"schema_version\":2,\"type\":\"replace\"}\n";
  ASSERT_FALSE(
      fileutil::AtomicWriteFile(base::Background(), store::SessionEventLog(path), log, 0600));
  Session s;
  s.Add(Msg("user", "a"));
  // Plain mode is included on purpose: it overwrites other content without looking, but must not
  // overwrite a log it cannot read.
  for (SaveMode mode : {SaveMode::kPlain, SaveMode::kSnapshot, SaveMode::kRewrite}) {
    base::Error err = saveWith(s, path, mode, DefaultSaveFiles());
    EXPECT_EQ(err.Message(),
              "session event log for " + path + " uses schema 2; this build supports up to 1");
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(std::filesystem::exists(store::SessionMeta(path)));
  EXPECT_EQ(*fileutil::ReadFile(store::SessionEventLog(path)), log);
}

TEST(SaveFilesTest, DamagedTailIsCutThenAppended) {
  testsupport::TempDir dir("kestovan-save-");
  const std::string path = dir / "chat.jsonl";
  Session s;
  s.Add(Msg("user", "a"));
  ASSERT_FALSE(SaveSnapshot(s, path));
  // A torn append from a writer that died mid-record.
  {
    std::FILE* f = std::fopen(store::SessionEventLog(path).c_str(), "ab");
    ASSERT_NE(f, nullptr);
    // The record stops inside a key and has no newline, so a record appended straight behind it
    // would merge with the broken line.
    std::fputs("{\"schema_version\":1,\"type\":\"append\",\"mess", f);
    std::fclose(f);
  }
  s.Add(Msg("assistant", "b"));
  ASSERT_FALSE(SaveSnapshot(s, path));
  // The damaged data is kept in a file of its own, and the log must then load without the damage
  // flag.
  EXPECT_TRUE(std::filesystem::exists(store::SessionEventLogDamaged(path)));
  auto loaded = loadSessionMessages(path);
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->Damaged);
  EXPECT_TRUE(messagesEqualForStorageList(loaded->Messages, s.Snapshot()));
}

TEST(SaveFilesTest, HeldLockFileRefusesTheSave) {
  testsupport::TempDir dir("kestovan-save-");
  const std::string path = dir / "chat.jsonl";
  auto held = lockSessionFile(base::Background(), path);
  ASSERT_TRUE(held) << held.error().Message();
  SaveFiles files = DefaultSaveFiles();
  // With a timeout of zero the attempt gives up at once instead of waiting for a holder that is
  // this very test.
  files.lockFile = [](const std::string& p) {
    return lockSessionFile(base::Background(), p, base::RealClock(),
                           SessionFileLockTiming{.timeout = base::Duration::zero()});
  };
  Session s;
  s.Add(Msg("user", "a"));
  base::Error err = saveWith(s, path, SaveMode::kPlain, files);
  EXPECT_TRUE(base::Is(err, ErrSessionFileLockHeld)) << err.Message();
  EXPECT_EQ(err.Message(), "lock session file: session file lock held");
  EXPECT_FALSE(std::filesystem::exists(path));
  held->Release();
  // The same session can save once the lock is released, so the refusal left nothing behind that
  // blocks it.
  EXPECT_FALSE(saveWith(s, path, SaveMode::kPlain, files));
}

// The turn and the autosave task save one session at once: the per-path mutex serialises them,
// and neither mistakes the other's save for another writer's.
TEST(SaveFilesTest, ConcurrentSavesOfOneSessionNeverConflict) {
  testsupport::TempDir dir("kestovan-save-");
  const std::string path = dir / "chat.jsonl";
  Session s;
  s.Add(Msg("user", "m0"));
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::thread autosave([&] {
    while (!stop) {
      // An error is true when it is set, so only failed saves are counted. The loop does not
      // pause, to meet the other thread's saves as often as possible.
      if (SaveSnapshot(s, path)) failures++;
    }
  });
  for (int i = 1; i < 40; i++) {
    s.Add(Msg(i % 2 ? "assistant" : "user", "m" + std::to_string(i)));
    // Rewrites at 10, 20 and 30 mix full writes in with the appends, so the autosave thread meets
    // both kinds.
    if (i % 10 == 0 ? SaveRewrite(s, path) : SaveSnapshot(s, path)) failures++;
  }
  stop = true;
  autosave.join();
  EXPECT_EQ(failures, 0);
  // Runs after the join, with nobody else saving, so the load below is compared with a settled
  // session.
  ASSERT_FALSE(SaveSnapshot(s, path));
  auto loaded = loadSessionMessages(path);
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(messagesEqualForStorageList(loaded->Messages, s.Snapshot()));
}

// A reader in another process: loads the session in a loop until its input closes. Every load
// must give "m0", "m1", ... in order, from the log and from the transcript file alike. Prints
// the number of loads.
KESTOVAN_TEST_CHILD(save_reader) {
  const std::string& path = args.at(0);
  std::atomic<bool> done{false};
  // Reading blocks, so it has its own thread. The parent closing its end of the pipe gives end of
  // file, which ends this loop and then the loading loop.
  std::thread stdinWatch([&] {
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    done = true;
  });
  int loads = 0;
  int bad = 0;
  auto valid = [](const Msgs& msgs) {
    for (size_t i = 0; i < msgs.size(); i++) {
      if (msgs[i].Content != "m" + std::to_string(i)) return false;
    }
    // An empty list counts as bad: the parent saves "m0" before it starts this process, so there
    // is something to find from the first load on.
    return !msgs.empty();
  };
  while (!done) {
    auto viaLog = loadSessionMessages(path);
    if (!viaLog || !valid(viaLog->Messages)) bad++;
    auto file = loadSessionMessagesFromJSONL(path);
    if (!file || !valid(*file)) bad++;
    loads++;
  }
  stdinWatch.join();
  std::printf("%d %d\n", loads, bad);
  return bad == 0 ? 0 : 1;
}

TEST(SaveFilesTest, ReaderProcessNeverSeesATornTranscript) {
  testsupport::TempDir dir("kestovan-save-");
  const std::string path = dir / "chat.jsonl";
  // Makes every message more than 4000 bytes long, so the files grow quickly and a write caught
  // halfway would be easier to notice.
  const std::string image = "data:image/png;base64," + std::string(4000, 'A');
  Session s;
  auto add = [&] {
    // The text is taken from the current length, which gives the "m0", "m1", ... sequence the
    // reader checks for.
    Message m = Msg(s.Len() % 2 ? "assistant" : "user", "m" + std::to_string(s.Len()));
    m.Images = {image};
    s.Add(std::move(m));
  };
  add();
  ASSERT_FALSE(SaveSnapshot(s, path));

  int toChild[2];
  int fromChild[2];
  // O_CLOEXEC keeps the parent's own pipe ends out of the child. If the child held the writing end
  // of its input, it would never see that input close.
  ASSERT_EQ(::pipe2(toChild, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(fromChild, O_CLOEXEC), 0);
  // The child reads from the first descriptor and prints to the second. The parent closes its
  // copies right after, as its read below would otherwise never reach end of file.
  const pid_t pid = testsupport::SpawnChild("save_reader", {path}, {toChild[0], fromChild[1]});
  ::close(toChild[0]);
  ::close(fromChild[1]);
  ASSERT_GT(pid, 0);
  // Appends, compactions of a log that outgrew the content, and full writes.
  for (int i = 0; i < 60; i++) {
    add();
    // Plain saves fall on 14, 29, 44 and 59, the other rounds are snapshots.
    base::Error err = i % 15 == 14 ? Save(s, path) : SaveSnapshot(s, path);
    ASSERT_FALSE(err) << err.Message();
  }
  ::close(toChild[1]);
  std::string out;
  char buf[64];
  // Reads until the child has closed its output, which it does only after its last load, and waits
  // for the process after that.
  for (ssize_t n; (n = ::read(fromChild[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  ::close(fromChild[0]);
  EXPECT_EQ(testsupport::WaitChild(pid), 0) << "reader: loads, bad loads = " << out;
  int loads = 0;
  int bad = -1;
  ASSERT_EQ(std::sscanf(out.c_str(), "%d %d", &loads, &bad), 2) << out;
  // Without at least one load, a count of zero bad ones would prove nothing.
  EXPECT_GT(loads, 0);
  EXPECT_EQ(bad, 0);
}

}  // namespace
}  // namespace kestovan::session
