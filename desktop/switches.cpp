// The model, effort and token-mode switches of a tab and their views. A switch never alters the
// running controller: it builds a new one with the new value (rebuildTabControllerLocked) and
// swaps it in; a failure before the swap leaves the tab as it was.
#include "desktop/switches.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "boot/tokenmode.h"
#include "config/config.h"
#include "config/edit/setters.h"
#include "config/effort.h"
#include "config/load/load.h"
#include "config/load/resolve.h"
#include "desktop/app.h"
#include "desktop/bridge.h"
#include "desktop/provider_official.h"
#include "desktop/rebuild_errors.h"
#include "desktop/tab.h"
#include "desktop/tab_build.h"
#include "desktop/tab_workspace.h"
#include "desktop/views.h"

namespace kestovan::desktop {

namespace {

// The "provider/model" form, for example "local/m1". The switches store it as the tab's model and
// ModelsForTab compares against it as text, so both must build it the same way.
std::string entryRef(const config::ProviderEntry& e) { return e.name + "/" + e.model; }

// The cast truncates, so 12999 microseconds give 12.
int64_t wholeMillis(base::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

// switches_test.cpp compares the dumped text, so the key names and the order of these assignments
// both count.
base::Json ToJson(const ModelInfo& m) {
  base::Json j = base::Json::object();
  j["ref"] = m.Ref;
  j["provider"] = m.Provider;
  j["model"] = m.Model;
  j["current"] = m.Current;
  return j;
}

base::Json ToJson(const EffortInfo& e) {
  base::Json j = base::Json::object();
  j["supported"] = e.Supported;
  j["current"] = e.Current;
  j["default"] = e.Default;
  j["levels"] = e.Levels;
  return j;
}

// ---- views ----

std::vector<ModelInfo> App::Models() { return ModelsForTab(""); }

// An unknown tab leaves model and root empty, and the list is then built from the configuration
// for an empty root. A configuration that fails to load gives an empty list, not an error.
std::vector<ModelInfo> App::ModelsForTab(std::string_view tabID) {
  std::string model, root;
  {
    // The lock covers just the two copies; the configuration is loaded after its release, so the
    // file work does not hold up writers of the tab.
    std::shared_lock lock(mu);
    if (auto tab = tabByIDLocked(tabID)) {
      model = tab->model;
      root = tab->WorkspaceRoot;
    }
  }
  auto cfg = config::LoadForRoot(root);
  if (!cfg) return {};
  // The tab's model is compared in its resolved form. One that no longer resolves keeps its stored
  // text, and then possibly no row is marked current.
  std::string current = model;
  if (auto entry = config::ResolveModel(&*cfg, model)) current = entryRef(*entry);
  std::vector<ModelInfo> out;
  for (const config::ProviderEntry& p : cfg->providers) {
    // The access list applies to the tab's own provider too: with provider_access = ["plain"], a
    // tab on "local/m2" gets "plain/p1" alone and no current row.
    if (!modelProviderAccessAllowed(cfg->desktop.provider_access, p.name)) continue;
    if (!config::Configured(&p)) continue;
    for (const std::string& m : config::ChatModelList(&p)) {
      std::string ref = p.name + "/" + m;
      // Compared before ref is moved into the row below; after the move its text can no longer be
      // relied on.
      const bool isCurrent = ref == current;
      out.push_back({.Ref = std::move(ref), .Provider = p.name, .Model = m, .Current = isCurrent});
    }
  }
  return out;
}

EffortInfo App::Effort() { return EffortForTab(""); }

// Without a provider entry the view is unsupported with no default; with an entry whose effort
// cannot be configured it still carries that entry's default. The levels are filled in just for a
// configurable entry.
EffortInfo App::EffortForTab(std::string_view tabID) {
  auto entry = currentProviderEntryForTab(tabID);
  if (!entry) return {.Supported = false, .Current = "auto"};
  config::EffortCapability cap = config::EffortCapabilityForEntry(&*entry);
  if (!cap.Configurable) {
    return {.Supported = false, .Current = "auto", .Default = std::move(cap.Default)};
  }
  return {.Supported = true,
          .Current = config::EffortDisplay(&*entry),
          .Default = std::move(cap.Default),
          .Levels = std::move(cap.Levels)};
}

// ---- the model switch ----

base::Error App::SetModel(std::string_view ref) { return SetModelForTab("", ref); }

// The remote workbench is asked first, then the cases with nothing to do return without an error,
// and what remains is a rebuild under runtimeRebuildMu. An unknown tab is silently ignored here,
// whereas the effort and token-mode switches report a named tab they cannot find.
base::Error App::SetModelForTab(std::string_view tabID, std::string_view ref) {
  // A blank reference is not offered to the workbench. Once the workbench has handled the request,
  // its result ends the switch, error or not.
  if (!base::TrimSpace(ref).empty()) {
    if (auto [handled, err] = workbenchSetProfile({.model = std::string(ref)}); handled) return err;
  }
  if (!shellContext() || ref.empty()) return {};
  std::shared_ptr<WorkspaceTab> tab = tabByID(tabID);
  if (!tab) return {};
  {
    std::shared_lock lock(mu);
    // Returning here, before the clock starts, means a switch to the same model leaves no timing
    // record and does not call the hook.
    if (tab->model == ref) return {};
  }
  // Started before the wait for the rebuild lock, so that Total includes LockWait.
  const auto start = std::chrono::steady_clock::now();
  modelSwitchTiming timing;
  base::Error err;
  {
    std::lock_guard rebuild(runtimeRebuildMu);
    timing.LockWait =
        std::chrono::duration_cast<base::Duration>(std::chrono::steady_clock::now() - start);
    err = setModelForTabLocked(tab, ref, timing);
  }
  // Taken once the rebuild lock is released, for failed switches as well; the log write and the
  // hook therefore do not delay the next rebuild.
  timing.Total =
      std::chrono::duration_cast<base::Duration>(std::chrono::steady_clock::now() - start);
  timing.Outcome = err ? "failed" : "ok";
  logModelSwitchTiming(tab->ID, timing);
  if (modelSwitchTimingHook) modelSwitchTimingHook(timing);
  return err;
}

// The caller holds runtimeRebuildMu. The values callback captures locals by reference, so the plan
// must not outlive this call.
base::Error App::setModelForTabLocked(const std::shared_ptr<WorkspaceTab>& tab,
                                      std::string_view ref, modelSwitchTiming& timing) {
  const std::string requested(ref);
  tabRebuildPlan plan{
      .setting = "model",
      .action = "changing model",
      .changed = "switching model",
      .values = [&](const desktop::tabRuntimeSnapshot& snap, tabRebuildValues& v) -> base::Error {
        auto cfg = config::LoadForRoot(snap.workspaceRoot);
        if (!cfg) return cfg.error();
        std::optional<config::ProviderEntry> entry = config::ResolveModel(&*cfg, requested);
        if (!entry) {
          return base::NewError(fmt::format("unknown model {}", base::Quote(requested)));
        }
        // Checked on the resolved entry, since a provider can be in the configuration and resolve,
        // yet be left out of provider_access.
        if (!modelProviderAccessAllowed(cfg->desktop.provider_access, entry->name)) {
          return base::NewError(
              fmt::format("model {} is not available because provider {} is not added",
                          base::Quote(requested), base::Quote(entry->name)));
        }
        // The resolved form is stored instead of the requested text, so that ModelsForTab can
        // match it later.
        v.model = entryRef(*entry);
        // The tab's effort as the new provider reads it; one it does not accept is dropped.
        v.effort.reset();
        if (snap.effort) {
          // The old effort is put on a copy, which leaves the entry given to NormalizeEffort with
          // its own configured effort. Moving from "local/m1" to "local/m2" keeps "high"; moving
          // to a provider without levels fails the check and leaves v.effort empty, without
          // failing the switch.
          config::ProviderEntry withEffort = *entry;
          withEffort.effort = *snap.effort;
          if (auto n = config::NormalizeEffort(&*entry, config::EffortDisplay(&withEffort))) {
            v.effort = std::move(*n);
          }
        }
        // Must come last, because cfg is empty of use after the move. Passing it on spares the
        // rebuild a second load.
        v.cfg = std::make_shared<const config::Config>(std::move(*cfg));
        return {};
      },
      .storeEffort = true,
      .timing = &timing,
  };
  return rebuildTabControllerLocked(tab, plan);
}

void logModelSwitchTiming(std::string_view tabID, const modelSwitchTiming& t) {
  // The size is fixed at 10: an added field needs a larger size or the initialiser does not
  // compile.
  const std::array<base::log::Field, 10> fields = {{
      {"tab", std::string(tabID)},
      {"outcome", t.Outcome},
      {"total_ms", wholeMillis(t.Total)},
      {"lock_wait_ms", wholeMillis(t.LockWait)},
      {"prepare_ms", wholeMillis(t.Prepare)},
      {"config_ms", wholeMillis(t.Config)},
      {"snapshot_ms", wholeMillis(t.Snapshot)},
      {"build_ms", wholeMillis(t.Build)},
      {"lease_resume_ms", wholeMillis(t.LeaseAndResume)},
      {"swap_persist_ms", wholeMillis(t.SwapAndPersist)},
  }};
  base::log::WriteFields(base::log::Level::kDebug, "desktop: model switch timing", fields);
}

// ---- the effort switch ----

base::Error App::SetEffort(std::string_view effort) { return SetEffortForTab("", effort); }

// There is no comparison with the current effort, so choosing the same level again still rebuilds
// the controller.
base::Error App::SetEffortForTab(std::string_view tabID, std::string_view effort) {
  if (auto [handled, err] = workbenchSetProfile({.effort = std::string(effort)}); handled) {
    return err;
  }
  std::shared_ptr<WorkspaceTab> tab = tabByID(tabID);
  const std::string_view id = base::TrimSpace(tabID);
  // A named tab that is missing is an error, quoted without its surrounding spaces. A blank id
  // that finds no tab falls through to the configuration.
  if (!tab) {
    if (!id.empty()) return tabNotFoundErr(id);
    // No tab at all: the effort goes into the user configuration.
    auto entry = currentProviderEntryForTab("");
    if (!entry) return entry.error();
    // Checked before anything is written, so a level the provider does not accept leaves the
    // configuration untouched.
    auto level = config::NormalizeEffort(&*entry, effort);
    if (!level) return level.error();
    return applyProviderEffortConfig(*entry, *level);
  }
  const std::string requested(effort);
  tabRebuildPlan plan{
      .setting = "effort",
      .action = "changing effort",
      .changed = "switching effort",
      .values = [&](const desktop::tabRuntimeSnapshot&, tabRebuildValues& v) -> base::Error {
        // Read inside the rebuild, under runtimeRebuildMu, so that a switch which had to wait sees
        // the model left by the one before it.
        auto entry = currentProviderEntryForTab(tab->ID);
        if (!entry) return entry.error();
        auto level = config::NormalizeEffort(&*entry, requested);
        // Unlike in the model switch, where an unsuitable effort is dropped, the level is what the
        // user asked for here, so a refusal ends the switch.
        if (!level) return level.error();
        v.model = entryRef(*entry);
        v.effort = std::move(*level);
        return {};
      },
      .storeEffort = true,
      .readyAtSwap = true,
  };
  std::lock_guard rebuild(runtimeRebuildMu);
  return rebuildTabControllerLocked(tab, plan);
}

base::Error App::applyProviderEffortConfig(const config::ProviderEntry& entry,
                                           std::string_view effort) {
  const std::string level(effort);
  return applyConfigChange("settings", [&](config::Config& cfg) -> base::Error {
    // The entry added when missing, thinking for an "anthropic" entry, the effort on the entry.
    if (base::Error err = config::ApplyProviderEffort(cfg, entry, level)) return err;
    // Then on the official siblings the entry stands for.
    const std::vector<std::string> names = providerEffortTargetNames(&cfg, &entry);
    // Starts at 1 because names[0] is the entry itself, already written by ApplyProviderEffort.
    // For {"orcalume", "orcalume-flash"} only the second is set here.
    for (size_t i = 1; i < names.size(); i++) {
      if (base::Error err = config::SetProviderEffort(cfg, names[i], level)) return err;
    }
    return {};
  });
}

// The entry's own name comes first whenever both pointers are set; applyProviderEffortConfig
// relies on that position. A null pointer gives an empty list.
std::vector<std::string> providerEffortTargetNames(const config::Config* cfg,
                                                   const config::ProviderEntry* entry) {
  if (!cfg || !entry) return {};
  std::vector<std::string> names = {entry->name};
  const std::string kind = officialProviderKindFromEntry(*entry);
  if (kind != "orcalume") return names;
  for (std::string_view candidate : {"orcalume", "orcalume-flash", "orcalume-pro"}) {
    // Keeps the entry's own name from appearing twice.
    if (std::find(names.begin(), names.end(), candidate) != names.end()) continue;
    const config::ProviderEntry* p = config::Provider(cfg, candidate);
    // A sibling's name is not enough: an "orcalume-pro" entry pointing at another host is of a
    // different kind and is left out.
    if (p && officialProviderKindFromEntry(*p) == kind) names.emplace_back(candidate);
  }
  return names;
}

// ---- the token-mode switch ----

base::Error App::SetTokenMode(std::string_view mode) { return SetTokenModeForTab("", mode); }

base::Error App::SetTokenModeForTab(std::string_view tabID, std::string_view mode) {
  if (activeRemoteWorkbench().ok) {
    return workbenchSetProfile({.tokenMode = std::string(base::TrimSpace(mode))}).second;
  }
  // Normalised before use, so " Economy " becomes "economy".
  const std::string next = boot::NormalizeTokenMode(mode);
  std::shared_ptr<WorkspaceTab> tab = tabByID(tabID);
  if (!tab) {
    const std::string_view id = base::TrimSpace(tabID);
    return id.empty() ? base::Error() : tabNotFoundErr(id);
  }
  {
    std::shared_lock lock(mu);
    // Both sides are normalised, so a tab storing "" already counts as "full" and is not rebuilt.
    if (boot::NormalizeTokenMode(tab->tokenMode) == next) return {};
  }
  tabRebuildPlan plan{
      .setting = "token mode",
      .action = "changing token mode",
      .changed = "switching token mode",
      .values = [&](const desktop::tabRuntimeSnapshot& snap, tabRebuildValues& v) -> base::Error {
        auto resolved = resolvedModelForTab(tab);
        if (!resolved) return resolved.error();
        const auto& [ref, fellBack] = *resolved;
        v.model = ref;
        // Just this one setting is replaced; the rest of the runtime stays as filled from the
        // snapshot.
        v.runtime.tokenMode = next;
        // A tab that had no model stored gets no notice, as there is no old name to report.
        if (fellBack && !base::TrimSpace(snap.model).empty()) {
          noticeForTab(tab->ID, fmt::format("model {} is no longer available; switched to {}",
                                            base::Quote(snap.model), ref));
        }
        return {};
      },
      .readyAtSwap = true,
  };
  std::lock_guard rebuild(runtimeRebuildMu);
  return rebuildTabControllerLocked(tab, plan);
}

// ---- file preview excerpts ----

namespace {

bool continuationByte(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

// The length of the character a lead byte starts (0: not a lead of a multi-byte character), and
// the range its second byte must lie in.
struct leadByte {
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;
};

// The narrowed second-byte ranges exclude overlong forms (E0, F0), surrogates (ED) and values
// above U+10FFFF (F4).
leadByte leadOf(unsigned char c) {
  if (c >= 0xC2 && c <= 0xDF) return {2};
  if (c == 0xE0) return {3, 0xA0, 0xBF};
  // Tested before the E1 to EF range, which contains it; the other way round its narrower limit
  // would be lost.
  if (c == 0xED) return {3, 0x80, 0x9F};
  if (c >= 0xE1 && c <= 0xEF) return {3};
  if (c == 0xF0) return {4, 0x90, 0xBF};
  if (c >= 0xF1 && c <= 0xF3) return {4};
  if (c == 0xF4) return {4, 0x80, 0x8F};
  return {};
}

}  // namespace

// Walks back to the last lead byte and cuts there if what follows could still grow into a
// character. For "ab" plus E4 B8, start stops at 2, the tail has two of three bytes, and "ab" is
// returned.
std::string trimUTF8PartialSuffix(std::string_view bytes) {
  if (base::ValidUTF8(bytes)) return std::string(bytes);
  const size_t n = bytes.size();
  // At most four bytes are looked at, enough for the longest partial character of three. With E4
  // followed by five 80 bytes, start stops at 2 on a continuation byte, and the text is returned
  // whole.
  const size_t floor = n > 4 ? n - 4 : 0;
  size_t start = n - 1;  // n > 0: the empty text is valid
  while (start > floor && continuationByte(static_cast<unsigned char>(bytes[start]))) start--;
  const std::string_view tail = bytes.substr(start);
  const leadByte lead = leadOf(static_cast<unsigned char>(tail[0]));
  // A tail of full length was not cut short, so the invalid bytes have another cause and stay.
  if (lead.length == 0 || tail.size() >= lead.length) return std::string(bytes);
  if (tail.size() >= 2) {
    const auto second = static_cast<unsigned char>(tail[1]);
    if (second < lead.low || second > lead.high) return std::string(bytes);
  }
  if (tail.size() >= 3 && !continuationByte(static_cast<unsigned char>(tail[2]))) {
    return std::string(bytes);
  }
  // The cut is made only if it leaves valid text; an FF at the front keeps the partial ending too.
  if (!base::ValidUTF8(bytes.substr(0, start))) return std::string(bytes);
  return std::string(bytes.substr(0, start));
}

// ---- bound operations ----

void App::bindSwitchOperations(Bridge& bridge) {
  using S = const std::string&;
  // Handlers copy this lambda, as the local is gone once binding returns.
  const auto models = [](const std::vector<ModelInfo>& list) {
    base::Json out = base::Json::array();
    for (const ModelInfo& m : list) out.push_back(ToJson(m));
    return out;
  };
  bridge.Bind("Models", [this, models] { return models(Models()); });
  bridge.Bind("ModelsForTab", [this, models](S tab) { return models(ModelsForTab(tab)); });
  bridge.Bind("Effort", [this] { return Effort(); });
  bridge.Bind("EffortForTab", [this](S tab) { return EffortForTab(tab); });
  bridge.Bind("SetModel", [this](S ref) { return SetModel(ref); });
  bridge.Bind("SetModelForTab", [this](S tab, S ref) { return SetModelForTab(tab, ref); });
  bridge.Bind("SetEffort", [this](S effort) { return SetEffort(effort); });
  bridge.Bind("SetEffortForTab", [this](S tab, S effort) { return SetEffortForTab(tab, effort); });
  bridge.Bind("SetTokenMode", [this](S mode) { return SetTokenMode(mode); });
  bridge.Bind("SetTokenModeForTab",
              [this](S tab, S mode) { return SetTokenModeForTab(tab, mode); });
}

}  // namespace kestovan::desktop
