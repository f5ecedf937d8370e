// "/model" and "/provider": switching the running session to another model. The chosen
// reference becomes the user configuration's default model, the session is saved, and a new
// controller is built over the same conversation through the chat's runtime switch.
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "cli/chat_tui.h"
#include "cli/config_values.h"
#include "cli/pickers.h"
#include "cli/render.h"
#include "cli/tokenize_args.h"
#include "config/config.h"
#include "config/edit/setters.h"
#include "config/load/load.h"
#include "config/load/resolve.h"
#include "control/submit.h"
#include "i18n/i18n.h"
#include "paths/locations.h"
#include "tui/tui.h"

namespace kestovan::cli {

namespace {

// The models a provider offers for switching: its chat models, else every listed model (a
// provider of only non-chat names still switches among them), else its single model.
config::StringList modelSwitchProviderModels(const config::ProviderEntry& e) {
  config::StringList models = config::ChatModelList(&e);
  if (models.empty()) models = e.models;
  if (models.empty() && !e.model.empty()) models.push_back(e.model);
  return models;
}

// The provider part of a reference: the text before the first slash, all of it without one.
std::string_view modelSwitchProviderOf(std::string_view ref) {
  return ref.substr(0, ref.find('/'));
}

// A picker over items with the active entry (or the first) selected.
std::shared_ptr<quickPicker> modelSwitchPicker(quickPickerKind kind, std::string title,
                                               std::vector<quickPickerItem> items) {
  auto p = std::make_shared<quickPicker>();
  p->kind = std::move(kind);
  p->title = std::move(title);
  const auto active =
      std::ranges::find_if(items, [](const quickPickerItem& it) { return it.Status == "active"; });
  p->selected = active == items.end() ? 0 : static_cast<int>(active - items.begin());
  p->items = std::move(items);
  return p;
}

// The switch to ref after the command line was split: the refusals in their order, the
// default model written, then the runtime switch.
void modelSwitchTo(chatTUI& m, const std::string& ref) {
  const auto texts = i18n::Current();
  if (!m.buildController || !m.ctrl) {
    m.notice(texts->ModelSwitchUnavailable);
    return;
  }
  if (m.runtimeSwitchBusy()) {
    m.notice(texts->ModelSwitchBusy);
    return;
  }
  if (m.runtimeSwitchPending()) {
    m.notice(texts->RuntimeSwitchPending);
    return;
  }
  const std::string shown = sanitizeOutsideLine(ref);
  if (ref == m.modelRef) {
    m.notice(control::fillCatalogueText(texts->ModelAlreadyOnFmt, {shown}));
    return;
  }
  // The write's outcome is a notice only: the switch goes on either way.
  m.persistModel(ref);
  auto carry = m.prepareRuntimeSwitch("model", "model: snapshot failed: ");
  if (!carry) return;
  m.notice(control::fillCatalogueText(texts->ModelSwitchingFmt, {shown}));
  // The profile cannot change while the switch is pending (every other switch is refused), so
  // the one read now is the one the build would read.
  controllerBuildSpec spec{.ModelRef = ref, .RuntimeProfile = m.runtimeProfile};
  m.setPendingSwitch(m.runtimeSwitchBuild(std::move(spec), std::move(*carry), "", "", ""));
}

}  // namespace

std::vector<std::string> modelRefs() {
  std::vector<std::string> out;
  auto cfg = config::Load();
  if (!cfg) return out;
  for (const config::ProviderEntry& e : cfg->providers) {
    if (!config::Configured(&e)) continue;
    for (const std::string& model : config::ChatModelList(&e)) out.push_back(e.name + "/" + model);
  }
  return out;
}

std::vector<std::string> providerNames() {
  std::vector<std::string> out;
  auto cfg = config::Load();
  if (!cfg) return out;
  for (const config::ProviderEntry& e : cfg->providers) {
    if (config::Configured(&e)) out.push_back(e.name);
  }
  return out;
}

void chatTUI::runModelSubcommand(std::string_view line) {
  const std::vector<std::string> words = tokenizeArgs(line);
  if (words.size() < 2) {
    openModelPicker();
    return;
  }
  modelSwitchTo(*this, words[1]);
}

void chatTUI::openModelPicker() {
  const std::vector<std::string> refs = cli::modelRefs();
  if (refs.empty()) {
    notice("model: no configured chat models");
    return;
  }
  std::vector<quickPickerItem> items;
  items.reserve(refs.size());
  for (const std::string& ref : refs) {
    items.push_back({.ID = ref,
                     .Label = ref,
                     .Description = "Provider: " + std::string(modelSwitchProviderOf(ref)),
                     .Status = ref == modelRef ? "active" : ""});
  }
  quickPick = modelSwitchPicker("model", "Select model", std::move(items));
}

void chatTUI::persistModel(std::string_view ref) {
  const std::string path = paths::UserConfigPath();
  if (path.empty()) return;
  const std::string r = sanitizeOutsideLine(ref);
  bool refused = false;
  base::Error err = editUserConfigFile(
      path, [&](config::Config& cfg) { return config::SetDefaultModel(cfg, ref); }, &refused);
  if (err && refused) {
    notice(
        fmt::format("model: persist refused: {} (ref={})", sanitizeOutsideLine(err.Message()), r));
  } else if (err) {
    notice(fmt::format("model: persist save failed: {} (ref={}, path={})",
                       sanitizeOutsideLine(err.Message()), r, path));
  } else {
    notice(fmt::format("model: persisted (ref={}, path={})", r, path));
  }
}

void chatTUI::runProviderCommand(std::string_view line) {
  const std::vector<std::string> words = tokenizeArgs(line);
  if (words.size() > 1) {
    switchToProvider(words[1]);
  } else {
    openProviderPicker();
  }
}

void chatTUI::openProviderPicker() {
  auto cfg = config::Load();
  if (!cfg) {
    notice("provider: " + sanitizeOutsideLine(cfg.error().Message()));
    return;
  }
  const std::string_view current = modelSwitchProviderOf(modelRef);
  std::vector<quickPickerItem> items;
  for (const config::ProviderEntry& e : cfg->providers) {
    if (!config::Configured(&e)) continue;
    const size_t count = modelSwitchProviderModels(e).size();
    items.push_back({.ID = e.name,
                     .Label = e.name,
                     .Description = fmt::format("{} · {} model(s)", e.kind, count),
                     .Status = e.name == current ? "active" : ""});
  }
  if (items.empty()) {
    notice("provider: no configured providers");
    return;
  }
  quickPick = modelSwitchPicker("provider", "Select provider", std::move(items));
}

void chatTUI::switchToProvider(std::string_view name) {
  const auto texts = i18n::Current();
  auto cfg = config::Load();
  if (!cfg) {
    notice("provider: " + sanitizeOutsideLine(cfg.error().Message()));
    return;
  }
  // The first usable entry of that name: a later one of the same name is shadowed.
  const auto entry = std::ranges::find_if(cfg->providers, [&](const config::ProviderEntry& e) {
    return e.name == name && config::Configured(&e);
  });
  const std::string shown = sanitizeOutsideLine(name);
  if (entry == cfg->providers.end()) {
    notice(control::fillCatalogueText(texts->ProviderUnknownFmt, {shown}));
    return;
  }
  const config::StringList models = modelSwitchProviderModels(*entry);
  if (models.empty()) {
    notice(control::fillCatalogueText(texts->ProviderNoModelsFmt, {shown}));
    return;
  }
  if (models.size() == 1) {
    const std::string ref = entry->name + "/" + models.front();
    if (ref == modelRef) {
      notice(control::fillCatalogueText(texts->ProviderAlreadyOnFmt, {shown}));
      return;
    }
    modelSwitchTo(*this, ref);
    return;
  }
  std::vector<quickPickerItem> items;
  items.reserve(models.size());
  for (const std::string& model : models) {
    std::string ref = entry->name + "/" + model;
    const bool active = ref == modelRef;
    items.push_back({.ID = std::move(ref),
                     .Label = model,
                     .Description = entry->name,
                     .Status = active ? "active" : ""});
  }
  quickPick = modelSwitchPicker("provider-model",
                                control::fillCatalogueText(texts->ProviderPickLabel, {entry->name}),
                                std::move(items));
}

tui::Cmd chatTUI::handleQuickPickerKey(const tui::KeyMsg& k) {
  if (!quickPick) return {};
  auto [picked, cancelled] = quickPick->handleKey(k);
  if (cancelled) {
    quickPick.reset();
    return {};
  }
  if (!picked) return {};
  const quickPickerKind kind = quickPick->kind;
  quickPick.reset();
  const bool scheduled = static_cast<bool>(pendingModelSwitch);
  if (kind == "provider") {
    switchToProvider(picked->ID);
  } else if (kind == "model" || kind == "provider-model") {
    // The picked reference as one word, whatever it holds.
    modelSwitchTo(*this, picked->ID);
  }
  // A switch scheduled before this key is already on its way.
  if (!scheduled && pendingModelSwitch) return pendingModelSwitch;
  return {};
}

std::string chatTUI::renderQuickPicker() const { return quickPick ? quickPick->render(width) : ""; }

}  // namespace kestovan::cli
