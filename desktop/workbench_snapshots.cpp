// The remote state the kernel keeps while a remote workspace is connected: the two catalogues,
// the projection of the remote session (replaced by committed snapshot refreshes) with its copy
// in the local session mirror, and the remote tab as the tab list shows it.
//
// Every refresh carries the generation it was started for: it is checked before the network
// request and again, with the client itself, under mu before anything is stored, so a replaced
// client's results are dropped. Failures are silent and keep what was stored.
#include <any>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/context.h"
#include "base/digest.h"
#include "base/error.h"
#include "desktop/app.h"
#include "desktop/remote_workbench.h"
#include "desktop/tab_meta.h"
#include "desktop/workbench.h"
#include "remote/protocol/records_events.h"
#include "remote/protocol/records_host.h"
#include "remote/protocol/registry.h"
#include "remote/workbench/client/client.h"
#include "remote/workbench/mirror/mirror.h"
#include "remote/workbench/target/target.h"

namespace kestovan::desktop {

namespace protocol = remote::protocol;
namespace mirror = remote::workbench::mirror;

namespace {

using namespace std::chrono_literals;

constexpr auto kCatalogLimit = 10s;
constexpr auto kSnapshotLimit = 15s;
constexpr auto kMirrorLimit = 30s;
constexpr int kSnapshotPageTurns = 200;
constexpr std::string_view kMirrorPointer = "/mirror/session.jsonl";
constexpr int64_t kMirrorMaxBytes = 8 << 20;

// Cancels a timeout's context on every way out of the scope that made it.
class cancelOnExit {
 public:
  explicit cancelOnExit(base::CancelFunc cancel) : cancel_(std::move(cancel)) {}
  cancelOnExit(const cancelOnExit&) = delete;
  cancelOnExit& operator=(const cancelOnExit&) = delete;
  ~cancelOnExit() { cancel_(); }

 private:
  base::CancelFunc cancel_;
};

template <class T>
base::Result<T> requestDecoded(const base::Context& ctx, wbclient::Client& c,
                               std::string_view method, const auto& params) {
  return c.RequestResult<T>(ctx, method, params);
}


// The copied transcript, verified against the field's size and digest; none on any failure.
std::optional<std::string> copyMirrorContent(const base::Context& ctx, wbclient::Client& c,
                                             const protocol::ExternalizedField& field) {
  const auto total = static_cast<size_t>(field.TotalBytes);
  std::string data;
  data.reserve(total);
  base::Sha256Hasher hash;
  int64_t offset = 0;
  for (;;) {
    auto chunk = requestDecoded<protocol::SessionContentResult>(
        ctx, c, "session/content",
        protocol::SessionContentParams{.ContentRef = field.ContentRef, .Offset = offset});
    if (!chunk) return std::nullopt;
    // A chunk of another content, place or size belongs to no copy of this field.
    if (chunk->Offset != offset || chunk->ContentRef != field.ContentRef ||
        chunk->TotalBytes != field.TotalBytes) {
      return std::nullopt;
    }
    base::Result<std::string> bytes = base::Base64Decode(chunk->DataBase64);
    if (!bytes) return std::nullopt;
    data += *bytes;
    hash.Write(*bytes);
    if (data.size() > total) return std::nullopt;
    // The decoding checked that a cursor moves on by exactly the chunk's bytes.
    if (!chunk->NextOffset) break;
    offset = *chunk->NextOffset;
  }
  if (data.size() != total) return std::nullopt;
  const auto sum = hash.Sum();
  const std::string hex =
      base::HexEncode(std::string_view(reinterpret_cast<const char*>(sum.data()), sum.size()));
  if (hex != field.SHA256) return std::nullopt;
  return data;
}

}  // namespace

base::Result<protocol::WorkspaceCatalogResult> workbenchLoadCatalog(const base::Context& ctx,
                                                                    wbclient::Client& c) {
  return requestDecoded<protocol::WorkspaceCatalogResult>(ctx, c, "catalog/workspace",
                                                          protocol::WorkspaceCatalogParams{});
}

base::Result<protocol::SessionCatalogResult> workbenchLoadSessionCatalog(const base::Context& ctx,
                                                                         wbclient::Client& c) {
  return requestDecoded<protocol::SessionCatalogResult>(ctx, c, "catalog/session",
                                                        protocol::SessionCatalogParams{});
}

void App::workbenchRefreshCatalog(uint64_t generation) {
  const activeRemoteWorkbenchView view = workbenchSeam().active();
  if (!view.ok || !view.remote || view.generation != generation) return;
  const std::shared_ptr<wbclient::Client>& c = view.remote;
  std::optional<protocol::WorkspaceCatalogResult> workspace;
  std::optional<protocol::SessionCatalogResult> session;
  {
    auto [ctx, cancel] = base::WithTimeout(bootContext(), kCatalogLimit);
    cancelOnExit guard(std::move(cancel));
    auto ws = workbenchLoadCatalog(ctx, *c);
    if (!ws) return;
    auto sess = workbenchLoadSessionCatalog(ctx, *c);
    if (!sess) return;
    workspace = std::move(*ws);
    session = std::move(*sess);
  }
  auto wsCatalog = std::make_shared<const protocol::WorkspaceCatalogResult>(std::move(*workspace));
  auto sessCatalog = std::make_shared<const protocol::SessionCatalogResult>(std::move(*session));
  workbenchKernel& k = workbench();
  std::lock_guard lock(k.mu);
  if (k.remote != c || k.remoteGen != generation) return;
  k.catalog = std::move(wsCatalog);
  k.sessionCatalog_ = std::move(sessCatalog);
}

void App::workbenchRefreshSnapshot(uint64_t generation, std::string_view tabID) {
  if (remoteWorkbench) {
    remoteWorkbench->refreshSnapshot(generation, tabID);
    return;
  }
  const activeRemoteWorkbenchView view = workbench().active();
  if (!view.ok || !view.remote || view.generation != generation) return;
  std::shared_ptr<wbclient::Client> c = view.remote;
  std::string tab(tabID);
  auto [ctx, cancel] = base::WithTimeout(bootContext(), kSnapshotLimit);
  cancelOnExit guard(std::move(cancel));
  // The commit runs under the client's projection lock: it reads the active identity from the
  // target manager and checks client and generation under mu, without transitionMu.
  (void)c->SubscribeCommitted(
      ctx, kSnapshotPageTurns, [&](const protocol::SessionSubscribeResult& r) -> base::Error {
        workbenchKernel& k = workbench();
        if (k.targets.Active().Identity.Kind != wbtarget::kKindSSH) return {};
        std::shared_ptr<const protocol::SessionSnapshot> s =
            std::make_shared<protocol::SessionSnapshot>(r.Snapshot);
        {
          std::lock_guard lock(k.mu);
          if (k.remote != c || k.remoteGen != generation) return {};
          k.snapshot = s;
          if (!k.remoteTabID.empty()) tab = k.remoteTabID;
        }
        goSafe("workbenchMirrorSnapshot", [this, c, s] { workbenchMirrorSnapshot(c, s); });
        emitWorkbenchReady(tab);
        return {};
      });
}

void App::workbenchRefreshSnapshotAsync(uint64_t generation, std::string tabID) {
  goSafe("workbenchRefreshSnapshot",
         [this, generation, tab = std::move(tabID)] { workbenchRefreshSnapshot(generation, tab); });
}

void App::workbenchRefreshCatalogAsync(uint64_t generation) {
  goSafe("workbenchRefreshCatalog", [this, generation] { workbenchRefreshCatalog(generation); });
}

void App::workbenchMirrorSnapshot(std::shared_ptr<wbclient::Client> client,
                                  std::shared_ptr<const protocol::SessionSnapshot> snapshot) {
  if (!client || !snapshot) return;
  const protocol::ExternalizedField* field = nullptr;
  for (const protocol::ExternalizedField& f : snapshot->Externalized) {
    if (f.JSONPointer == kMirrorPointer) {
      field = &f;
      break;
    }
  }
  if (field == nullptr || field->TotalBytes < 1 || field->TotalBytes > kMirrorMaxBytes) return;
  workbenchKernel& k = workbench();
  // The target manager is read before mu (its lock is never taken under mu); the copy is made
  // only for the client that is still the kernel's, of the remote's generation, while that
  // remote is the active target.
  const wbtarget::ActiveTarget active = k.targets.Active();
  const std::optional<wbtarget::RemoteState> remote = k.targets.Remote();
  if (!remote || active.Identity.Kind != wbtarget::kKindSSH || active.Identity != remote->Identity ||
      remote->Identity.Workspace.empty()) {
    return;
  }
  std::string fingerprint;
  uint64_t seq = 0;
  {
    std::lock_guard lock(k.mu);
    if (k.remote != client || k.remoteGen != remote->Generation) return;
    fingerprint = k.remoteFingerprint;
    if (fingerprint.empty()) return;
    seq = ++k.mirrorSeq;
  }
  std::optional<std::string> data;
  {
    auto [ctx, cancel] = base::WithTimeout(bootContext(), kMirrorLimit);
    cancelOnExit guard(std::move(cancel));
    data = copyMirrorContent(ctx, *client, *field);
  }
  if (!data) return;
  mirror::Artifacts artifacts{{std::string(mirror::kTranscriptName), std::move(*data)}};
  mirror::Manifest m;
  m.SessionID = snapshot->Target.SessionID;
  m.Revision =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock->Now().time_since_epoch())
          .count();
  m.Digest = mirror::DigestArtifacts(artifacts);
  m.ModelRef = snapshot->Meta.ResolvedProfile.Model;
  m.Label = snapshot->Meta.Title;
  m.ArtifactSHA = {{std::string(mirror::kTranscriptName), field->SHA256}};
  {
    // A copy started later is newer: an older one finishing last must not replace it. (One
    // that starts after this check writes after this one, the intended order.)
    std::lock_guard lock(k.mu);
    if (k.mirrorSeq != seq) return;
  }
  (void)mirror::Store().ApplyCheckpoint(fingerprint, remote->Identity.Workspace, artifacts,
                                        std::move(m));
}

std::vector<TabMeta> App::workbenchProjectTabMetas(std::vector<TabMeta> tabs) {
  const activeRemoteWorkbenchView view = workbenchSeam().active();
  if (!view.ok || !view.snapshot || view.remoteTabID.empty()) return tabs;
  const protocol::SessionSnapshot& s = *view.snapshot;
  const protocol::ResolvedProfile& profile = s.Meta.ResolvedProfile;
  for (TabMeta& m : tabs) {
    if (m.ID != view.remoteTabID) continue;
    m.WorkspaceRoot = m.WorkspacePath = m.Cwd = view.workspace;
    m.WorkspaceName = workbenchBaseName(view.workspace);
    m.TopicID = s.Meta.TopicID;
    m.TopicTitle = s.Meta.Title;
    m.Label = profile.Model;
    m.Ready = true;
    m.Running = s.Runtime.Running;
    m.CancelRequested = s.Runtime.CancelRequested;
    m.Cancellable = s.Runtime.CurrentTurn.has_value() || s.Runtime.CurrentOperation.has_value();
    m.PendingPrompt = s.PendingPrompt.has_value();
    m.BackgroundJobs = static_cast<int64_t>(s.Jobs.size());
    m.Mode = m.CollaborationMode = profile.CollaborationMode;
    m.ToolApprovalMode = profile.ToolApprovalMode;
    m.TokenMode = profile.TokenMode;
    m.Goal = s.Meta.Goal.value_or("");
    m.GoalStatus = s.Meta.GoalStatus;
  }
  return tabs;
}

}  // namespace kestovan::desktop
