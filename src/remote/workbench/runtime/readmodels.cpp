// What a client reads of a session without changing it: the snapshot a subscription starts from
// (with the transcript kept as a content object for "session/content"), history pages, content
// chunks, the context figures, the balance and the background jobs, and the one job operation
// that changes something, cancelling a job. Every answer is built from the session record and the
// controller at the time of the request.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/digest.h"
#include "base/error.h"
#include "base/format.h"
#include "billing/balance.h"
#include "remote/protocol/buildid.h"
#include "remote/protocol/errors.h"
#include "remote/protocol/records_events.h"
#include "remote/protocol/records_files.h"
#include "remote/workbench/runtime/controller.h"
#include "remote/workbench/runtime/goals.h"
#include "remote/workbench/runtime/handlers.h"
#include "remote/workbench/runtime/history.h"
#include "remote/workbench/runtime/server.h"

namespace kestovan::remote::workbench::runtime {

namespace errcode = protocol::errcode;

namespace {

// The Remote V1 error of code that names the request's target (named apart from the
// operations' helper, which unity batches put in the same translation unit).
base::Error targetedError(std::string_view code, const protocol::RuntimeTarget& target) {
  return protocol::MustRemoteError(code, protocol::RemoteErrorDetails{.Target = target});
}

// The whole regular file at path when it holds 1 to max bytes; none otherwise (also when it
// cannot be opened or read). Never reads more than max + 1 bytes, whatever the file's size.
std::optional<std::string> readBoundedFile(const std::string& path, size_t max) {
  // Non-blocking, so a pipe put in the transcript's place cannot hang the caller (who holds mu).
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } close_at_end{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (st.st_size <= 0 || static_cast<uint64_t>(st.st_size) > max) return std::nullopt;
  // The file may grow or shrink while it is read: read until its end, never past max + 1.
  std::string data(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  for (;;) {
    if (got == data.size()) {
      if (data.size() > max) return std::nullopt;
      data.resize(std::min(data.size() + 4096, max + 1));
    }
    const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got == 0 || got > max) return std::nullopt;
  data.resize(got);
  return data;
}

}  // namespace

// ---- views of the controller

protocol::ContextView Server::sessionContextView(const SessionControllerPtr& c) {
  protocol::ContextView v;
  if (auto* r = As<ContextSnapshotReporting>(c)) {
    auto [used, window] = r->ContextSnapshot();
    v.UsedTokens = used;
    v.WindowTokens = window;
  }
  if (auto* r = As<LastUsageReporting>(c)) {
    if (auto u = r->LastUsage()) {
      v.PromptTokens = u->PromptTokens;
      v.CompletionTokens = u->CompletionTokens;
      v.TotalTokens = u->TotalTokens;
      v.ReasoningTokens = u->ReasoningTokens;
      v.CacheHitTokens = u->CacheHitTokens;
      v.CacheMissTokens = u->CacheMissTokens;
    }
  }
  if (auto* r = As<SessionCacheReporting>(c)) {
    auto [hit, miss] = r->SessionCache();
    v.SessionCacheHitTokens = hit;
    v.SessionCacheMissTokens = miss;
  }
  return v;
}

std::vector<protocol::JobView> Server::sessionJobViews(const SessionControllerPtr& c) {
  std::vector<protocol::JobView> out;
  auto* r = As<JobListing>(c);
  if (r == nullptr) return out;
  for (const jobs::View& j : r->Jobs()) {
    protocol::JobView v;
    v.ID = protocol::JobID(j.ID);
    v.Kind = protocol::JobKind(j.Kind);
    // Jobs may be started without a label; the wire needs one, and the job's ID is what the
    // controller's own notices show in its place.
    v.Label = base::Trimmed(j.Label).empty() ? j.ID : j.Label;
    v.Status = protocol::JobStatus(j.Status);
    v.StartedAt = j.StartedAt;
    out.push_back(std::move(v));
  }
  return out;
}

// ---- content objects

protocol::ContentRef Server::storeContentLocked(std::string data, std::string sha256) {
  protocol::ContentRef ref("content_" + randomHex(12));
  contents[ref] = contentObject{
      .data = std::move(data), .sha256 = std::move(sha256), .createdAt = clock().Now()};
  contentOrder.push_back(ref);
  // Refs whose objects went by another way (the tables emptied at shutdown) are forgotten.
  std::erase_if(contentOrder, [&](const protocol::ContentRef& r) { return !contents.count(r); });
  if (contents.size() > kMaxContentObjects) {
    // The oldest by creation time other than the new one; equal times by storing order.
    auto oldest = contentOrder.end();
    for (auto it = contentOrder.begin(); it != contentOrder.end(); ++it) {
      if (*it == ref) continue;
      if (oldest == contentOrder.end() ||
          contents.at(*it).createdAt < contents.at(*oldest).createdAt) {
        oldest = it;
      }
    }
    if (oldest != contentOrder.end()) {
      contents.erase(*oldest);
      contentOrder.erase(oldest);
    }
  }
  return ref;
}

std::optional<protocol::ExternalizedField> Server::sessionMirrorArtifactLocked(session& s) {
  if (!s.ctrl) return std::nullopt;
  const std::string path = base::Trimmed(s.ctrl->SessionPath());
  if (path.empty()) return std::nullopt;
  std::optional<std::string> data = readBoundedFile(path, kMaxContentBytes);
  if (!data) return std::nullopt;
  protocol::ExternalizedField field;
  field.JSONPointer = "/mirror/session.jsonl";
  field.TotalBytes = static_cast<int64_t>(data->size());
  field.SHA256 = base::Sha256Hex(*data);
  field.Truncated = false;
  field.ContentRef = storeContentLocked(std::move(*data), field.SHA256);
  return field;
}

// ---- snapshot

protocol::SessionSnapshot Server::snapshotLocked(session& s, int64_t page_turns) {
  const SessionControllerPtr& c = s.ctrl;
  protocol::SessionSnapshot snap;
  snap.SnapshotID = protocol::SnapshotID("snapshot_" + randomHex(10));
  snap.HostEpoch = protocol::HostEpoch(hostEpoch);
  snap.Target = protocol::RuntimeTarget{protocol::WorkspaceID(workspaceID), s.id};
  snap.RuntimeEpoch = s.runtimeEpoch;
  snap.BoundarySeq = 0;
  snap.History = historyPage(s, snap.SnapshotID, 0, page_turns);

  protocol::SessionMetaSnapshot& meta = snap.Meta;
  meta.TopicID = s.topicID;
  meta.Title = s.title;
  meta.ResolvedProfile = protocol::ResolvedProfile{.Model = s.model,
                                                   .Effort = s.effort,
                                                   .CollaborationMode = s.collaboration,
                                                   .TokenMode = s.tokenMode,
                                                   .ToolApprovalMode = s.toolApproval};
  if (auto* g = As<GoalControl>(c)) {
    auto [goal, status] = protocolGoal(*g);
    if (!goal.empty()) meta.Goal = std::move(goal);
    meta.GoalStatus = std::move(status);
  }
  meta.Capabilities = protocol::FrozenCapabilities();

  protocol::SessionRuntimeState& rt = snap.Runtime;
  rt.Running = (c && c->Running()) || s.currentOp.has_value();
  if (!s.currentTurn.empty()) rt.CurrentTurn = protocol::TurnState{.TurnID = s.currentTurn};
  rt.CurrentOperation = s.currentOp;
  rt.CancelRequested = false;
  rt.LastOutcome = s.lastOutcome;
  rt.LastError = s.lastError;
  rt.LiveEvents.reserve(s.liveEvents.size());
  for (const std::string& e : s.liveEvents) rt.LiveEvents.push_back(protocol::RawJSON{e});

  snap.PendingPrompt = s.pendingPrompt;
  snap.Todos = sessionTodoViews(c);
  snap.Context = sessionContextView(c);
  snap.Jobs = sessionJobViews(c);
  snap.Checkpoints = sessionCheckpointViews(base::Trimmed(opts.Workspace), c);

  // The transcript travels only through "session/content": the snapshot is written with null
  // in its place, so the record holds null there from the start. Up to 8 MiB would otherwise be
  // copied, escaped, read back and replaced for every subscribe.
  if (auto mirror = sessionMirrorArtifactLocked(s)) snap.Externalized.push_back(std::move(*mirror));
  return snap;
}

// ---- requests

base::Result<protocol::HistoryPage> Server::history(const protocol::SessionHistoryParams& p) {
  auto found = sessionForQuery(p.ExpectedHostEpoch, p.Target, p.ExpectedRuntimeEpoch);
  if (!found) return base::Fail(found.error());
  auto end = historyCursorTurn(p.Cursor);
  if (!end) return base::Fail(targetedError(errcode::kStaleCursor, p.Target));
  SessionControllerPtr ctrl;
  {
    std::lock_guard l(mu);
    ctrl = (*found)->ctrl;
  }
  return historyPage(ctrl, p.SnapshotID, *end, p.PageTurns);
}

base::Result<protocol::SessionContentResult> Server::sessionContent(
    const protocol::SessionContentParams& p) {
  protocol::SessionContentResult r;
  std::string chunk;
  {
    std::lock_guard l(mu);
    auto it = contents.find(p.ContentRef);
    if (it == contents.end() || p.Offset < 0 ||
        static_cast<uint64_t>(p.Offset) > it->second.data.size()) {
      return base::Fail(protocol::MustRemoteError(errcode::kContentRefExpired));
    }
    const contentObject& obj = it->second;
    const size_t offset = static_cast<size_t>(p.Offset);
    const size_t end = std::min(offset + kContentChunkBytes, obj.data.size());
    chunk.assign(obj.data, offset, end - offset);
    if (end < obj.data.size()) r.NextOffset = static_cast<int64_t>(end);
    r.TotalBytes = static_cast<int64_t>(obj.data.size());
    r.SHA256 = obj.sha256;
  }
  r.ContentRef = p.ContentRef;
  r.Offset = p.Offset;
  r.DataBase64 = base::Base64Encode(chunk);
  r.Encoding = protocol::ContentEncoding("utf-8");
  return r;
}

base::Result<protocol::SessionContextResult> Server::sessionContext(
    const protocol::SessionContextParams& p) {
  auto found = sessionForQuery(p.ExpectedHostEpoch, p.Target, p.ExpectedRuntimeEpoch);
  if (!found) return base::Fail(found.error());
  SessionControllerPtr ctrl;
  {
    std::lock_guard l(mu);
    ctrl = (*found)->ctrl;
  }
  return protocol::SessionContextResult{.Context = sessionContextView(ctrl)};
}

base::Result<protocol::SessionBalanceResult> Server::sessionBalance(
    const base::Context& ctx, const protocol::SessionBalanceParams& p) {
  auto found = sessionForQuery(p.ExpectedHostEpoch, p.Target, p.ExpectedRuntimeEpoch);
  if (!found) return base::Fail(found.error());
  SessionControllerPtr ctrl;
  {
    std::lock_guard l(mu);
    ctrl = (*found)->ctrl;
  }
  protocol::SessionBalanceResult r;
  auto* q = As<BalanceQuery>(ctrl);
  if (q == nullptr) return r;
  auto bal = q->Balance(ctx);
  if (!bal) return base::Fail(targetedError(errcode::kQueryFailed, p.Target));
  if (*bal) {
    // An account the vendor marks unavailable is still a balance obtained.
    r.Available = true;
    r.Display = billing::DisplayForCurrency(**bal, p.Currency);
  }
  return r;
}

base::Result<protocol::JobListResult> Server::jobList(const protocol::JobListParams& p) {
  auto found = sessionForQuery(p.ExpectedHostEpoch, p.Target, p.ExpectedRuntimeEpoch);
  if (!found) return base::Fail(found.error());
  SessionControllerPtr ctrl;
  {
    std::lock_guard l(mu);
    ctrl = (*found)->ctrl;
  }
  // One page holds every job: cursor and limit are accepted and not used.
  return protocol::JobListResult{.Jobs = sessionJobViews(ctrl), .HasMore = false, .NextCursor = {}};
}

base::Result<protocol::JobCancelResult> Server::jobCancel(const protocol::JobCancelParams& p) {
  auto found = sessionForQuery(p.ExpectedHostEpoch, p.Target, p.ExpectedRuntimeEpoch);
  if (!found) return base::Fail(found.error());
  SessionControllerPtr ctrl;
  {
    std::lock_guard l(mu);
    ctrl = (*found)->ctrl;
  }
  auto* j = As<JobCancelling>(ctrl);
  if (j == nullptr) return base::Fail(capabilityUnavailable());
  const bool cancelled = j->CancelJob(p.JobID);
  return protocol::JobCancelResult{
      .Disposition = protocol::JobCancelDisposition(cancelled ? "cancelled" : "not_running")};
}

}  // namespace kestovan::remote::workbench::runtime
