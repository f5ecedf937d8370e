#include "desktop/session_errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "filelock/filelock.h"
#include "testsupport/log_file.h"
#include "testsupport/temp_dir.h"

namespace kestovan::desktop {
namespace {

constexpr const char* kDenied =
    "access to a session file was denied — close programs that may be using it or check folder "
    "permissions, then retry";
constexpr const char* kLocked =
    "a session file is temporarily locked by another program (often antivirus or sync tools) — "
    "wait a moment and retry";
constexpr const char* kFull =
    "not enough disk space to finish the operation — free some space and retry";

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The failure of a file lock whose wait ended while another open of the file held it.
base::Error heldLockFailure(const testsupport::TempDir& tmp) {
  const std::string path = tmp / "s.jsonl.lock";
  auto holder = filelock::tryLockFile(path);
  EXPECT_TRUE(holder) << holder.error().Message();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  auto got = filelock::Acquire(ctx, path);
  EXPECT_FALSE(got);
  return got ? base::Error() : base::Errorf("trash session: {}", got.error());
}

TEST(FriendlySessionFileErrorTest, BlockingErrnosBecomeSentences) {
  testsupport::TempDir tmp;
  const struct {
    const char* name;
    base::Error err;
    const char* want;  // nullptr: returned unchanged and not logged
  } cases[] = {
      {"access", base::ErrnoError("rename /s/a.jsonl", EACCES), kDenied},
      {"permission", base::ErrnoError("unlink /s/a.jsonl", EPERM), kDenied},
      {"busy", base::ErrnoError("rename /s/a.jsonl", EBUSY), kLocked},
      {"text busy", base::ErrnoError("open /s/a.jsonl", ETXTBSY), kLocked},
      // A lock held elsewhere, as the file lock reports it when its wait ends.
      {"held lock", heldLockFailure(tmp), kLocked},
      // EAGAIN is EWOULDBLOCK here: alone it names no lock.
      {"try again", base::Errorf("read: {}", base::ErrnoError("read /s/a.jsonl", EAGAIN)), nullptr},
      {"disk full", base::Errorf("write: {}", base::ErrnoError("write /s/a.jsonl", ENOSPC)), kFull},
      {"quota", base::ErrnoError("write /s/a.jsonl", EDQUOT), kFull},
      // The first errno in the chain that has a sentence decides.
      {"after another errno",
       base::Join(base::ErrnoError("stat /s/b.jsonl", ENOENT),
                  base::ErrnoError("rename /s/a.jsonl", EACCES)),
       kDenied},
      {"not found", base::Errorf("move: {}", base::ErrnoError("rename /s/a.jsonl", ENOENT)),
       nullptr},
      {"other errno", base::ErrnoError("rename /s/a.jsonl", EXDEV), nullptr},
      {"no errno", base::NewError("session is in use by another Kestovan window or process"),
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::LogFile log;
    const base::Error got = friendlySessionFileError(c.err);
    const std::string logged = log.Text();
    if (c.want == nullptr) {
      EXPECT_EQ(got, c.err);
      EXPECT_EQ(count(logged, "session file operation blocked"), 0u) << logged;
      continue;
    }
    EXPECT_EQ(got.Message(), c.want);
    // The sentence stands alone: the cause is not wrapped into it.
    EXPECT_EQ(base::ErrnoOf(got), 0);
    EXPECT_TRUE(got.Causes().empty());
    EXPECT_EQ(count(logged, "\"desktop: session file operation blocked\""), 1u) << logged;
    EXPECT_EQ(count(logged, "\"err\":"), 1u) << logged;
    EXPECT_NE(logged.find(c.err.Message().substr(0, 12)), std::string::npos) << logged;
  }
  EXPECT_FALSE(friendlySessionFileError(base::Error()));
}

}  // namespace
}  // namespace kestovan::desktop
