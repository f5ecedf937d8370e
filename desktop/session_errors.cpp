#include "desktop/session_errors.h"

#include <cerrno>
#include <string>
#include <string_view>

#include "base/log.h"
#include "filelock/filelock.h"

namespace kestovan::desktop {

namespace {

constexpr std::string_view kLockedText =
    "a session file is temporarily locked by another program (often antivirus or sync tools) — "
    "wait a moment and retry";

// The sentence for an errno that typically blocks a session file operation, or "" for any other.
// EWOULDBLOCK is not among them: it is EAGAIN here, which many a call gives for other reasons; a
// lock another holder keeps is told by the file lock's own error instead.
std::string_view blockedSessionFileText(int code) {
  if (code == EACCES || code == EPERM) {
    return "access to a session file was denied — close programs that may be using it or check "
           "folder permissions, then retry";
  }
  if (code == EBUSY || code == ETXTBSY) return kLockedText;
  if (code == ENOSPC || code == EDQUOT) {
    return "not enough disk space to finish the operation — free some space and retry";
  }
  return "";
}

// The sentence of the first errno or held file lock in err's chain (err itself, then what it
// wraps, depth first) that has one: a failure may wrap several system errors (a removal and its
// rollback).
std::string_view blockedSessionFileTextOf(const base::Error& err) {
  if (!err) return "";
  if (err == filelock::errFileLockHeld) return kLockedText;
  if (const auto* e = dynamic_cast<const base::ErrnoErrorObject*>(err.get())) {
    if (std::string_view text = blockedSessionFileText(e->Code()); !text.empty()) return text;
  }
  for (const base::Error& cause : err.Causes()) {
    if (std::string_view text = blockedSessionFileTextOf(cause); !text.empty()) return text;
  }
  return "";
}

}  // namespace

base::Error friendlySessionFileError(base::Error err) {
  if (!err) return err;
  const std::string_view text = blockedSessionFileTextOf(err);
  if (text.empty()) return err;
  base::log::Warn("desktop: session file operation blocked", {{"err", err}});
  return base::NewError(std::string(text));
}

}  // namespace kestovan::desktop
