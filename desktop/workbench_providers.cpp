// The provider references a connected workbench host may use, the broker's catalogue and stream
// functions over them, the refresh of a host's access after the user changed providers, and the
// front end's raw pass-through of Remote V1 requests.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/format.h"
#include "boot/provider.h"
#include "config/accessors.h"
#include "config/config.h"
#include "config/effort.h"
#include "config/load/resolve.h"
#include "config/pricing/presets.h"
#include "desktop/app.h"
#include "desktop/bridge.h"
#include "desktop/rebuild_errors.h"
#include "desktop/tab.h"
#include "desktop/workbench.h"
#include "remote/broker/desktop.h"
#include "remote/workbench/client/client.h"
#include "remote/workbench/target/target.h"
#include "remote/workbench/trust/trust.h"

namespace kestovan::desktop {

namespace trust = remote::workbench::trust;
using remote::protocol::BrokerProviderDescriptor;

// ---- the access set ----

std::set<std::string> workbenchProviderAccess::snapshot() const {
  // Readers share the lock, so several catalogue and stream calls can look at once. The set is
  // returned by value, so a caller's view stays the same even if a replace follows.
  std::shared_lock lock(mu_);
  return allowed_;
}

// Swaps the whole set in one step: a reader gets the old set or the new one, not a mixture. The
// lock is released before next is destroyed, so the old references are freed without holding up
// readers.
void workbenchProviderAccess::replace(const std::set<std::string>& refs) {
  std::set<std::string> next = refs;  // copied before the lock: callers never share the set
  std::unique_lock lock(mu_);
  allowed_.swap(next);
}

// ---- references and descriptors ----

std::vector<std::string> localProviderRefs(const config::Config* cfg) {
  // References have the form "name/model" and follow the configuration's order: an entry "p" with
  // chat models "a" and "b" gives "p/a", "p/b". A null configuration gives an empty list.
  std::vector<std::string> refs;
  if (cfg == nullptr) return refs;
  for (const config::ProviderEntry& entry : cfg->providers) {
    if (!modelProviderAccessAllowed(cfg->desktop.provider_access, entry.name)) continue;
    if (!config::Configured(&entry)) continue;
    config::StringList models = config::ChatModelList(&entry);
    // The fallback is used only when no chat model is listed. It tries the default model, then the
    // first listed model, then the single model, each trimmed. With "text-embedding-3-small" and
    // "whisper-1" and no default, the result is "text-embedding-3-small"; an entry with nothing to
    // name is skipped.
    if (models.empty()) {
      std::string fallback = base::Trimmed(entry.default_model);
      if (fallback.empty() && !entry.models.empty()) fallback = base::Trimmed(entry.models.front());
      if (fallback.empty()) fallback = base::Trimmed(entry.model);
      if (fallback.empty()) continue;
      models.push_back(std::move(fallback));
    }
    // Duplicates are not removed: two entries of the same name that list the same model yield the
    // same reference twice.
    for (const std::string& model : models) refs.push_back(entry.name + "/" + model);
  }
  return refs;
}

namespace {

// The default among the entry's supported efforts: its own default when listed, else the first;
// "" when it lists none.
std::string effectiveDefaultEffort(const config::ProviderEntry& entry,
                                   const config::StringList& supported) {
  // This guard also protects the front() call below, which is undefined on an empty list.
  if (supported.empty()) return "";
  // The supported list is already normalized, so the default must be as well before the
  // comparison: "HIGH" matches "high".
  std::string d = config::normalizeEffortLevel(entry.default_effort);
  return config::containsString(supported, d) ? d : supported.front();
}

}  // namespace

// A reference is described when it is locally available, allowed and requested. The two sets treat
// emptiness differently: an empty requested set means no filter, while an empty allowed set yields
// nothing. The output keeps the order of localProviderRefs.
base::Result<std::vector<BrokerProviderDescriptor>> catalogDescriptors(
    const config::Config& cfg, const std::set<std::string>& allowed,
    const std::set<std::string>& requested) {
  std::vector<BrokerProviderDescriptor> out;
  const netclient::ProxySpec proxy = config::NetworkProxySpec(&cfg);
  for (const std::string& ref : localProviderRefs(&cfg)) {
    if (!allowed.contains(ref)) continue;
    if (!requested.empty() && !requested.contains(ref)) continue;
    std::optional<config::ProviderEntry> entry = config::ResolveModel(&cfg, ref);
    if (!entry) continue;
    auto built = boot::NewProviderWithProxy(*entry, proxy);
    if (!built) {
      // One provider that cannot be built never fails the catalogue.
      BrokerProviderDescriptor d;
      // Only the three identifying fields are filled in. The rest keep their defaults, so a
      // configured context window of 8000 does not appear here.
      d.Ref = ref;
      d.DisplayName = entry->name;
      d.Model = entry->model;
      out.push_back(std::move(d));
      continue;
    }
    config::StringList supported = config::normalizedSupportedEfforts(&*entry);
    // Must be worked out before the call below, which moves the supported list away.
    std::string defaultEffort = effectiveDefaultEffort(*entry, supported);
    out.push_back(remote::broker::DescriptorFromProvider(
        ref, entry->name, entry->model, *built, config::EffectiveVision(&*entry),
        std::move(supported), std::move(defaultEffort), entry->context_window, entry->price));
  }
  return out;
}

// Does not look at the host's access set; workbenchStreamOpener checks that before it calls here.
// An unknown reference and an entry that is not configured give the same error.
base::Result<std::shared_ptr<base::Chan<provider::Chunk>>> openLocalProviderStream(
    const base::Context& ctx, const config::Config& cfg, const std::string& ref,
    const std::string& effort, const provider::Request& req) {
  std::optional<config::ProviderEntry> entry = config::ResolveModel(&cfg, ref);
  if (!entry || !config::Configured(&*entry)) {
    return base::Fail(base::Errorf("provider model {} is not configured", base::Quote(ref)));
  }
  // A blank effort leaves the entry's own setting in force. Otherwise the text is trimmed and
  // checked against the entry, so " HIGH " becomes "high", and an unsupported level fails before a
  // provider is built.
  if (const std::string trimmed = base::Trimmed(effort); !trimmed.empty()) {
    auto normalized = config::NormalizeEffort(&*entry, trimmed);
    if (!normalized) return base::Fail(normalized.error());
    entry->effort = std::move(*normalized);  // this stream only: the entry is a copy
  }
  auto built = boot::NewProviderWithProxy(*entry, config::NetworkProxySpec(&cfg));
  if (!built) return base::Fail(built.error());
  return (*built)->Stream(ctx, req);
}

// The returned function shares the access set with its other holders and loads the configuration
// on each call, so changes to either show in the next catalogue. A null access set gives an empty
// catalogue, not an error.
remote::broker::CatalogSource workbenchCatalogSource(
    std::shared_ptr<workbenchProviderAccess> access,
    std::function<base::Result<config::Config>()> load) {
  return [access = std::move(access), load = std::move(load)](
             const base::Context&, const std::set<std::string>& requested)
             -> base::Result<std::vector<BrokerProviderDescriptor>> {
    auto cfg = load();
    if (!cfg) return base::Fail(cfg.error());
    // One snapshot serves the whole catalogue, so a replace that happens meanwhile cannot split it
    // between two sets.
    const std::set<std::string> allowed = access ? access->snapshot() : std::set<std::string>{};
    return catalogDescriptors(*cfg, allowed, requested);
  };
}

// Access is checked when a stream is opened; a later replace affects the next call, not a stream
// already returned. A reference that is allowed but gone from the configuration passes this check
// and then fails as not configured.
remote::broker::StreamOpener workbenchStreamOpener(
    std::shared_ptr<workbenchProviderAccess> access,
    std::function<base::Result<config::Config>()> load) {
  return [access = std::move(access), load = std::move(load)](
             const base::Context& ctx, const std::string& ref, const std::string& effort,
             const provider::Request& req)
             -> base::Result<std::shared_ptr<base::Chan<provider::Chunk>>> {
    // Checked before the configuration is read.
    if (!access || !access->snapshot().contains(ref)) {
      return base::Fail(
          base::Errorf("provider {} not authorized for this host", base::Quote(ref)));
    }
    auto cfg = load();
    if (!cfg) return base::Fail(cfg.error());
    return openLocalProviderStream(ctx, *cfg, ref, effort, req);
  };
}

// ---- the broker refresh ----

base::Error App::refreshWorkbenchProviderBroker() {
  workbenchKernel& wb = workbench();
  // Held until the function returns, including the wait for a trust answer, which must therefore
  // come from another thread. Raw remote requests take the same mutex and wait meanwhile. The
  // kernel's mu is taken inside it, in that order.
  std::lock_guard transition(wb.transitionMu);

  const std::optional<wbtarget::RemoteState> state = wb.targets.Remote();
  if (!state || !state->Connected) return {};

  std::shared_ptr<wbclient::Client> client;
  std::shared_ptr<workbenchProviderAccess> access;
  std::string fingerprint;
  uint64_t gen = 0;
  {
    // The four fields are copied under one lock so that they belong together. The shared pointers
    // keep the client and the access set alive after the lock is released.
    std::lock_guard lock(wb.mu);
    client = wb.remote;
    access = wb.providerAccess;
    fingerprint = wb.remoteFingerprint;
    gen = wb.remoteGen;
  }
  // The client, the kernel and the target manager must all name the same generation. A mismatch
  // counts as nothing to refresh: the call succeeds and the access set stays as it is.
  if (!client || !access || client->Generation() != state->Generation ||
      gen != state->Generation) {
    return {};
  }
  const std::string& hostID = state->Identity.HostID;

  auto cfg = workbenchConfig();
  if (!cfg) return cfg.error();
  const std::vector<std::string> refs = localProviderRefs(&*cfg);

  trust::Store store = trust::DefaultStore();
  auto missing = store.MissingRefs(hostID, fingerprint, refs);
  if (!missing) return missing.error();

  // Errors of the trust step do not stop the narrowing below; they are reported at the end.
  base::Error trustErr;
  // When the record already covers every local reference, the host's identity is not looked up and
  // the user is not asked.
  if (!missing->empty()) {
    auto identity = workbenchHostIdentity(hostID);
    if (!identity) {
      trustErr = identity.error();
    } else if (identity->fingerprint != fingerprint) {
      trustErr =
          base::NewError("authenticated workbench peer identity changed during provider refresh");
    } else {
      // Asks about the missing references alone, not those already granted. They are stored only
      // after approval, so a decline leaves the trust record unchanged.
      trustErr = workbenchRequestTrust(hostID, identity->label, identity->keyType, fingerprint,
                                       state->Identity.Workspace, *missing);
      if (!trustErr) {
        trustErr = store.AuthorizeAll(hostID, identity->keyType, fingerprint, *missing);
      }
    }
  }

  // Read after the trust step, so references approved just now are included. If the read fails,
  // the function returns before the access set is touched.
  auto record = store.Get(hostID, fingerprint);
  if (!record) return record.error();
  std::set<std::string> allowed;
  if (*record) {
    const std::set<std::string> local(refs.begin(), refs.end());
    // The new set is the overlap of the record and the local references. The record itself is not
    // pruned, so a provider that is removed and later restored needs no new approval. Without a
    // record the set becomes empty.
    for (const std::string& ref : (*record)->AllowedProviderRefs) {
      if (local.contains(ref)) allowed.insert(ref);
    }
  }
  // Replaced before the host is notified, so a catalogue it requests in response is built from the
  // new set.
  access->replace(allowed);

  if (base::Error err = client->NotifyProviderCatalogChanged()) return err;
  workbenchRefreshCatalogAsync(gen);
  return trustErr;
}

void App::refreshWorkbenchProviderBrokerAsync() {
  if (!shellContext()) return;
  goSafe("workbenchProviderRefresh", [this] {
    base::Error err = refreshWorkbenchProviderBroker();
    if (!err) return;
    // The tab is looked up after the refresh has ended, so the warning goes to the tab active at
    // that moment. With no active tab the error is dropped.
    const std::shared_ptr<WorkspaceTab> tab = activeTab();
    if (!tab) return;
    warnForTab(tab->ID, "Remote provider access was not refreshed: " + err.Message());
  });
}

// ---- the front end's raw requests ----

base::Result<std::string> App::WorkbenchRemoteRequest(std::string_view method,
                                                      std::string_view params) {
  workbenchKernel& wb = workbench();
  std::lock_guard transition(wb.transitionMu);
  if (wb.targets.Active().Identity.Kind != wbtarget::kKindSSH) {
    return base::Fail(base::NewError("CAPABILITY_UNAVAILABLE: active target is local"));
  }
  std::shared_ptr<wbclient::Client> client;
  uint64_t gen = 0;
  {
    std::lock_guard lock(wb.mu);
    client = wb.remote;
    gen = wb.remoteGen;
  }
  const std::optional<wbtarget::RemoteState> state = wb.targets.Remote();
  // The kernel's client and the manager's state are read separately, so their generations are
  // compared before the client is used.
  if (!client || !state || !state->Connected || state->Generation != gen) {
    return base::Fail(base::NewError("CAPABILITY_UNAVAILABLE: remote not connected"));
  }
  // Blank parameters are sent as an empty object. Malformed JSON is returned as an error before
  // anything reaches the host.
  base::Json value = base::Json::object();
  if (const std::string_view text = base::TrimSpace(params); !text.empty()) {
    auto parsed = base::ParseJson(text);
    if (!parsed) return base::Fail(parsed.error());
    value = std::move(*parsed);
  }
  return client->Request(bootContext(), method, value);
}

// The binding captures this, so the App must outlive any call the bridge makes through it.
void App::bindWorkbenchProviderOperations(Bridge& bridge) {
  bridge.Bind("WorkbenchRemoteRequest", [this](const std::string& method,
                                               const std::string& params) {
    return WorkbenchRemoteRequest(method, params);
  });
}

}  // namespace kestovan::desktop
