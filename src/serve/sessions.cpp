#include "serve/sessions.h"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "control/controller.h"
#include "paths/paths.h"
#include "serve/body.h"
#include "session/lease.h"
#include "session/load.h"
#include "session/sidefiles.h"
#include "store/naming.h"

namespace kestovan::serve {

namespace {

// A refused rebind: 409 with the in-use text for a lease another runtime holds, else 500.
void leaseRefusal(Response& res, const base::Error& err) {
  if (base::As<session::SessionLeaseError>(err) != nullptr) {
    return plainError(res, 409, control::SessionInUseAdvice(err));
  }
  plainError(res, 500, "session lease: " + err.Message());
}

bool folderExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The path with its links resolved; it must exist.
std::optional<std::string> resolved(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::canonical(path, ec);
  if (ec) return std::nullopt;
  return p.string();
}

// Whether two transcript paths name one file: equal once absolute and cleaned, or once their
// links are resolved (a folder reached through a link is still the same folder).
bool sameSessionFile(std::string_view a, std::string_view b) {
  if (base::TrimSpace(a).empty() || base::TrimSpace(b).empty()) return false;
  auto abs_a = paths::Abs(a);
  auto abs_b = paths::Abs(b);
  if (!abs_a || !abs_b) return false;
  if (*abs_a == *abs_b) return true;
  auto real_a = paths::EvalSymlinksAllowMissing(*abs_a);
  auto real_b = paths::EvalSymlinksAllowMissing(*abs_b);
  return real_a && real_b && *real_a == *real_b;
}

// A name that can only ever stand for a saved transcript of the folder: no path separator, no
// "." or "..", no control character (a NUL would cut the path short of its ".jsonl", so that a
// name like "keep\0x" named the file "keep"), and with ".jsonl" a transcript name, never one of a
// session's side logs ("<stem>.events", "<stem>.conflicts", "<stem>.guardian").
bool deletableSessionName(std::string_view name) {
  if (name == "." || name == ".." || name.find_first_of("/\\") != std::string_view::npos) {
    return false;
  }
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return false;
  }
  return store::IsSessionTranscriptName(std::string(name) + ".jsonl");
}

}  // namespace

// ---- Destroy and removal -----------------------------------------------------------------------

jobs::TeardownResult finishSessionDestroy(const control::SessionDestroyHandle& h) {
  if (!h.Wait) {
    if (h.Finish) h.Finish();
    return {};
  }
  jobs::TeardownResult r = h.Wait();
  if (h.Finish && !r.HasTimedOut()) h.Finish();
  return r;
}

base::Error removeSessionFiles(std::string_view path) {
  return control::RemoveSessionArtifacts(path);
}

void delayedSessionDelete(const std::string& path, const control::SessionDestroyHandle& h,
                          delayedDeleteGate* gate) {
  control::RunDelayedRemoval(
      h, gate, path, [&] { return removeSessionFiles(path); },
      "serve: delayed session delete failed");
}

void delayedDeletes::start(std::string path, control::SessionDestroyHandle h,
                           std::shared_ptr<session::SessionLease> lease) {
  removals_.Start([path = std::move(path), h = std::move(h),
                   lease = std::move(lease)](control::DelayedRemovalGate& gate) {
    delayedSessionDelete(path, h, &gate);
    // Only now may the session be opened again (here or by another process): its files are gone.
    session::ReleaseSessionLease(lease);
  });
}

base::Error rebindSessionLease(handlerHost& host, std::string_view path) {
  control::SessionLeaseKeeper* keeper = host.leases();
  if (keeper == nullptr) return {};
  return keeper->Rebind(path);
}

// ---- The routes --------------------------------------------------------------------------------

void sessionHandlers::newSession(const Request&, Response& res) {
  std::lock_guard bind(host_.bindMu());
  auto ctl = host_.ctl();
  if (base::Error err = ctl->NewSession()) return plainError(res, 500, err.Message());
  // The controller is on the new file already; a refused lease leaves it there (nothing is
  // rolled back) and the keeper on the previous one.
  if (base::Error err = rebindSessionLease(host_, ctl->SessionPath())) {
    return leaseRefusal(res, err);
  }
  noContent(res, 204);
}

void sessionHandlers::fork(const Request& req, Response& res) {
  int64_t turn = 0;
  std::string name;
  auto body = decodeBody(req.body);
  if (!body || !readInt(*body, "turn", turn) || !readString(*body, "name", name) || turn < 0) {
    return plainError(res, 400, "missing turn");
  }
  std::lock_guard bind(host_.bindMu());
  auto ctl = host_.ctl();
  auto path = ctl->ForkNamed(turn, name);
  if (!path) return plainError(res, 500, path.error().Message());
  if (base::Error err = rebindSessionLease(host_, ctl->SessionPath())) {
    return leaseRefusal(res, err);
  }
  writeJSON(res, base::Json{{"path", *path}});
}

void sessionHandlers::resume(const Request& req, Response& res) {
  std::string path;
  auto body = decodeBody(req.body);
  if (!body || !readString(*body, "path", path) || base::TrimSpace(path).empty()) {
    return plainError(res, 400, "missing path");
  }
  const std::string dir = host_.ctl()->SessionDir();
  if (dir.empty()) return plainError(res, 400, "sessions disabled");
  auto abs_dir = paths::Abs(dir);
  std::optional<std::string> real_dir = abs_dir ? resolved(*abs_dir) : std::nullopt;
  if (!real_dir) return plainError(res, 400, "invalid session dir");
  auto abs = paths::Abs(base::TrimSpace(path));
  if (!abs || !store::IsSessionTranscriptName(paths::Base(*abs))) {
    return plainError(res, 400, "invalid session path");
  }
  std::optional<std::string> real = resolved(*abs);
  if (!real) return plainError(res, 400, "invalid session path");
  // Inside means below the folder: the folder itself is not a session.
  const std::string inside = real_dir->ends_with('/') ? *real_dir : *real_dir + "/";
  if (!real->starts_with(inside)) return plainError(res, 403, "path outside session dir");
  // A link in the folder that leads to a side file names no session either.
  if (!store::IsSessionTranscriptName(paths::Base(*real))) {
    return plainError(res, 400, "invalid session path");
  }
  if (session::IsCleanupPending(*real)) return plainError(res, 400, "session is pending cleanup");
  // Bound in the folder's own spelling, as the list and the controller's other paths name it.
  const std::string target = paths::Join({*abs_dir, real->substr(inside.size())});

  std::lock_guard bind(host_.bindMu());
  auto ctl = host_.ctl();
  // The conversation is replaced under the controller: no turn may run meanwhile, nor start.
  auto* c = dynamic_cast<control::Controller*>(ctl.get());
  if (c != nullptr) {
    if (base::Error err = c->beginSessionChange("cannot resume while a turn is running")) {
      return plainError(res, 409, err.Message());
    }
  }
  struct changeEnd {
    control::Controller* c;
    ~changeEnd() {
      if (c != nullptr) c->endSessionChange();
    }
  } change_end{c};

  if (base::Error err = ctl->Snapshot()) {
    base::log::Warn("serve: snapshot before resume", {{"err", err}});
  }
  if (base::Error err = rebindSessionLease(host_, target)) return leaseRefusal(res, err);
  // Marked for removal while this request waited (a deletion here or in another process): the
  // files are about to go, so the session is not opened and the lease goes back.
  if (session::IsCleanupPending(*real)) {
    (void)rebindSessionLease(host_, ctl->SessionPath());
    return plainError(res, 400, "session is pending cleanup");
  }
  auto loaded = session::LoadSession(target);
  if (!loaded) {
    (void)rebindSessionLease(host_, ctl->SessionPath());
    return plainError(res, 400, "load session: " + loaded.error().Message());
  }
  ctl->Resume(std::move(*loaded), target);
  noContent(res, 204);
}

void sessionHandlers::deleteSession(const Request& req, Response& res) {
  std::string name;
  auto body = decodeBody(req.body);
  if (!body || !readString(*body, "name", name)) return plainError(res, 400, "bad request");
  name = base::Trimmed(name);
  if (name.empty()) return plainError(res, 400, "name required");
  if (!deletableSessionName(name)) return plainError(res, 400, "invalid session name");
  const std::string dir = host_.ctl()->SessionDir();
  if (dir.empty()) return plainError(res, 400, "sessions disabled");
  auto transcript = paths::Abs(paths::Join({dir, name + ".jsonl"}));
  if (!transcript) return plainError(res, 400, "invalid session path");
  auto abs_dir = paths::Abs(dir);
  if (!abs_dir) return plainError(res, 400, "invalid session dir");
  auto rel = paths::Rel(*abs_dir, *transcript);
  if (!rel || *rel == "." || *rel == ".." || rel->starts_with("../") || paths::IsAbs(*rel)) {
    return plainError(res, 403, "path outside session dir");
  }

  // Checked, and the session's lease taken, with no switch under way: the session stays what it
  // is, and no runtime (here or elsewhere) opens it while its files go.
  std::shared_ptr<session::SessionLease> lease;
  control::SessionDestroyHandle handle;
  {
    std::lock_guard bind(host_.bindMu());
    auto ctl = host_.ctl();
    if (sameSessionFile(ctl->SessionPath(), *transcript)) {
      return plainError(res, 409, "cannot delete active session");
    }
    // Without the folder there are no files (and a lease would create the folder).
    if (folderExists(*abs_dir)) {
      auto taken = session::TryAcquireSessionLease(*transcript);
      if (!taken) return leaseRefusal(res, taken.error());
      lease = std::move(*taken);
    }
    if (auto* c = dynamic_cast<control::Controller*>(ctl.get())) {
      handle = c->BeginDestroySession(*transcript);
    }
  }

  const jobs::TeardownResult waited = finishSessionDestroy(handle);
  if (!waited.HasTimedOut()) {
    base::Error err = removeSessionFiles(*transcript);
    session::ReleaseSessionLease(lease);
    if (err) return plainError(res, 500, err.Message());
    return noContent(res, 204);
  }
  // The jobs are still stopping: hidden now (no list shows it, no resume opens it), removed once
  // they have ended.
  // The lease goes with the removal: no resume takes the session while its files are still there.
  const base::Error marked = session::MarkCleanupPending(*transcript, "delete");
  deletes_.start(*transcript, handle, std::move(lease));
  if (marked) return plainError(res, 500, marked.Message());
  noContent(res, 204);
}

}  // namespace kestovan::serve
