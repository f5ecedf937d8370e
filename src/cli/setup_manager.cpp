// The provider manager of "setup": a menu of the target file's providers and four fixed rows
// (add OpenAI-compatible, add Anthropic-compatible, save and exit, cancel), and per provider the
// actions edit, update key, test connection / refresh models, set default, remove. Every change
// is staged in the provider setup session; nothing is written before "Save and exit".
//
// The manager keeps no state beyond the session: each action works on a copy of the chosen
// provider table and stages its result through the session's methods. Failures of an action are
// printed as one line on the error stream and the menu comes back.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/format.h"
#include "base/release.h"
#include "cli/console.h"
#include "cli/render.h"
#include "cli/select.h"
#include "cli/setup.h"
#include "cli/setup_session.h"
#include "config/credentials/credential_sources.h"
#include "config/credentials/credentials.h"
#include "config/edit/setters.h"
#include "config/load/resolve.h"
#include "config/modellist/modellist_urls.h"
#include "control/submit.h"
#include "i18n/i18n.h"

namespace kestovan::cli {

namespace {

// A connection test gives up after this long.
constexpr std::chrono::seconds kConnectionTestTimeout{10};

// Falls back from the list to the single model, so a table with models {"a", "b"} and model "c"
// yields a and b, while one with just model "c" yields {"c"}. A table with neither yields an empty
// list, which callers must expect.
std::vector<std::string> modelsOf(const config::ProviderEntry& table) {
  if (!table.models.empty()) return table.models;
  if (!table.model.empty()) return {table.model};
  return {};
}

void printError(setupIO& io, const base::Error& err) { *io.err << err.Message() << "\n"; }

// A whole-string match: an empty answer, "n" and even "yes" count as no, so pressing Enter at a
// y/N question declines.
bool answeredYes(std::string_view answer) { return answer == "y" || answer == "Y"; }

}  // namespace

// Cuts at commas, trims the pieces, drops blank ones and keeps the first of repeated ids. " a,
// ,b,a " gives {"a", "b"}: the blank second piece and the second a fall away.
std::vector<std::string> splitModels(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  // The bound includes text.size() so that an empty text or a trailing comma yields one last blank
  // piece, which is then dropped. The final piece sets end to text.size(), so start becomes size +
  // 1 and the loop ends.
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    std::string part = base::Trimmed(text.substr(start, end - start));
    if (!part.empty() && std::find(out.begin(), out.end(), part) == out.end()) {
      out.push_back(std::move(part));
    }
    start = end + 1;
  }
  return out;
}

// Row positions are a contract with runProviderSetupManager: the n providers take 0 to n-1 in
// session order, and the fixed rows take n to n+3.
std::vector<menuItem> providerManagerItems(const providerSetupSession& session) {
  const auto texts = i18n::Current();
  std::vector<menuItem> items;
  for (const config::ProviderEntry& p : session.cfg.providers) {
    const std::string key_env = base::Trimmed(p.api_key_env);
    // A provider without a key variable needs no key and counts as set. A staged key counts as
    // well, so the row changes as soon as the key is entered, before anything is saved.
    const bool key_set = key_env.empty() || config::CredentialIsSet(key_env) ||
                         session.pendingCredentials.contains(key_env);
    std::string desc =
        fmt::format("{} · {} {} · {}", p.kind, modelsOf(p).size(), texts->SetupModelsUnit,
                    key_set ? texts->SetupKeySet : texts->SetupKeyMissing);
    // The default may be the bare provider name or a reference such as "p/b"; both forms earn the
    // badge.
    if (session.cfg.default_model == p.name ||
        config::ModelRefsProvider(session.cfg.default_model, p.name)) {
      desc += " · ";
      desc += texts->SetupDefaultBadge;
    }
    items.push_back({p.name, std::move(desc)});
  }
  // The order of these four rows must match the switch in runProviderSetupManager, which
  // dispatches on the position alone.
  items.push_back({std::string(texts->SetupAddOpenAI), std::string(texts->CustomProviderDesc)});
  items.push_back(
      {std::string(texts->SetupAddAnthropic), std::string(texts->AnthropicProviderDesc)});
  items.push_back({std::string(texts->SetupSaveExit), std::string(texts->SetupSaveExitDesc)});
  items.push_back({std::string(texts->SetupCancel), std::string(texts->SetupCancelDesc)});
  return items;
}

// Returns 1 when setup is cancelled, otherwise the code of the save. The code 2 from the save
// stays inside the loop and means "back to the menu".
int runProviderSetupManager(setupIO& io, providerSetupSession& session,
                            std::string_view config_path, std::string_view credentials_path) {
  const auto texts = i18n::Current();
  // The session reports its own failures where the manager does, while the manager runs.
  base::Releaser restore_err(
      [&session, earlier = std::exchange(session.err, io.err)] { session.err = earlier; });

  // Invalid key-variable names would make every later upsert of the table fail validation.
  auto [repaired, repairs] = repairInvalidProviderKeyEnvs(session.cfg.providers);
  // Both lists are compared position by position, and just the tables that the repair changed are
  // replaced, so an intact provider gains no recorded change.
  for (size_t i = 0; i < repaired.size() && i < session.cfg.providers.size(); ++i) {
    if (!config::ProviderEntriesConfigEqual(repaired[i], session.cfg.providers[i])) {
      session.replaceProviderRecorded(repaired[i]);
    }
  }
  for (const providerKeyEnvRepair& r : repairs) {
    *io.err << "  "
            << dim(control::fillCatalogueText(texts->RepairedAPIKeyEnvFmt,
                                              {r.provider, r.old_name, r.new_name}))
            << "\n";
  }

  for (;;) {
    // The rows are rebuilt on each pass because the previous action may have added, removed or
    // altered providers. The count n is read from the same state, so positions and rows agree.
    const std::vector<menuItem> items = providerManagerItems(session);
    const size_t n = session.cfg.providers.size();
    auto choice = io.selectOne(texts->SetupManagerTitle, items);
    // A menu failure, the user's cancel included, or a position past the rows ends setup.
    if (!choice || *choice >= n + 4) {
      *io.err << "\n" << texts->SetupCancelled << "\n";
      return 1;
    }
    // With two providers, positions 0 and 1 open their action menus, 2 and 3 add a provider, 4
    // saves and 5 cancels.
    if (*choice < n) {
      manageProvider(io, session, *choice);
      continue;
    }
    switch (*choice - n) {
      case 0:
        addProviderToSession(io, session, false);
        break;
      case 1:
        addProviderToSession(io, session, true);
        break;
      case 2:
        // A save result of 2 returns to the menu with the staged changes kept, for instance after
        // the user declines the save. Other results become the exit code of setup.
        if (int rc = saveProviderSetupSession(io, session, config_path, credentials_path);
            rc != 2) {
          return rc;
        }
        break;
      // Just position n+3, the Cancel row, gets here, since larger positions were turned away
      // above. This chosen ending goes to the output stream, while a menu failure is reported on
      // the error stream.
      default:
        *io.out << texts->SetupCancelled << "\n";
        return 1;
    }
  }
}

// Tells whether the tables were staged. The order is prompt, confirm shared keys, add the tables,
// then stage their access, keys and default, so a refusal or a failed add leaves the session's
// providers as they were.
bool addProviderToSession(setupIO& io, providerSetupSession& session, bool anthropic) {
  auto prompted = anthropic ? promptAnthropicProvider(io) : promptCustomProvider(io);
  if (!prompted) {
    // Backing out of the prompts is a choice, not a failure, so it returns to the menu without a
    // message.
    if (!base::Is(prompted.error(), errSelectionCancelled())) printError(io, prompted.error());
    return false;
  }
  // The tables are checked before the first one is added, so declining one question drops the
  // whole group. The replaced name is empty because a new provider takes no existing one's place.
  for (const config::ProviderEntry& table : prompted->providers) {
    if (!confirmSharedCredential(io, session.cfg, "", table)) return false;
  }
  if (base::Error err = session.add(prompted->providers)) {
    printError(io, err);
    return false;
  }
  session.addProviderAccess(prompted->providers);
  for (const auto& [key_env, key] : prompted->keys) {
    if (base::Error err = session.setCredential(key_env, key)) {
      printError(io, err);
      // The tables are already staged here, so the result is true although this key was not
      // accepted.
      return true;
    }
  }
  session.promoteDefaultToNewProviders(prompted->providers);
  return true;
}

// Opens the action menu for the provider at this position of the session's list. The position
// holds just until the next change to that list, so the actions receive the table instead.
void manageProvider(setupIO& io, providerSetupSession& session, size_t index) {
  if (index >= session.cfg.providers.size()) return;
  // A copy, not a reference: the actions change session.cfg.providers, which could leave a
  // reference into the vector dangling.
  const config::ProviderEntry table = session.cfg.providers[index];
  const auto texts = i18n::Current();
  // The row order must match the cases of the switch below.
  const std::vector<menuItem> rows = {
      {std::string(texts->SetupEditProvider), ""},   {std::string(texts->SetupUpdateKey), ""},
      {std::string(texts->SetupTestRefresh), ""},    {std::string(texts->SetupSetDefault), ""},
      {std::string(texts->SetupRemoveProvider), ""}, {std::string(texts->SetupBack), ""},
  };
  auto choice =
      io.selectOne(control::fillCatalogueText(texts->SetupProviderActionsFmt, {table.name}), rows);
  if (!choice) return;
  switch (*choice) {
    case 0:
      editProvider(io, session, table);
      break;
    case 1:
      updateProviderKey(io, session, table);
      break;
    case 2:
      testAndRefreshProvider(io, session, table);
      break;
    case 3:
      setDefaultProvider(io, session, table);
      break;
    case 4:
      removeProviderFromSession(io, session, table);
      break;
    // The Back row ends here and stages nothing.
    default:
      break;
  }
}

// Works on its own copy of the table, so the session sees the new values together in the final
// upsert, or not at all if the shared-key question is declined.
void editProvider(setupIO& io, providerSetupSession& session, config::ProviderEntry table) {
  const auto texts = i18n::Current();
  // "name" and "kind" stay as they are.
  const std::string name = table.name;
  table.base_url = ask(*io.in, *io.out, texts->CustomPromptBaseURL, table.base_url);
  // The prompt offers modelsOf as its default, so a table that has just a single model shows that
  // one instead of an empty list.
  table.models = splitModels(ask(*io.in, *io.out, texts->SetupPromptModels,
                                 fmt::format("{}", fmt::join(modelsOf(table), ","))));
  // A one-entry list is mirrored into the single field: {"a"} sets model to "a". Several models,
  // or none, clear it so that no stale id remains.
  table.model = table.models.size() == 1 ? table.models.front() : std::string();
  // A default that is no longer listed moves to the first model: after "old" is replaced by a and
  // b, it becomes "a". An empty list leaves the default untouched.
  if (!table.models.empty() && std::find(table.models.begin(), table.models.end(),
                                         table.default_model) == table.models.end()) {
    table.default_model = table.models.front();
  }
  table.api_key_env = promptOptionalAPIKeyEnvName(io, texts->CustomPromptKeyEnv, table.api_key_env);
  if (!confirmSharedCredential(io, session.cfg, name, table)) return;
  if (base::Error err = session.upsert({table})) printError(io, err);
}

// An empty name is allowed here because a provider may work without a key. updateProviderKey asks
// without this permission, since a key needs a variable to be stored under.
std::string promptOptionalAPIKeyEnvName(setupIO& io, std::string_view label, std::string_view def) {
  return promptAPIKeyEnvName(io, label, def, /*allow_empty=*/true);
}

// Asks before one key serves two different endpoints, and returns true without asking when there
// is no such conflict. Two providers with the same variable and the same base URL raise no
// question.
bool confirmSharedCredential(setupIO& io, const config::Config& cfg, std::string_view replaced,
                             const config::ProviderEntry& candidate) {
  if (base::TrimSpace(candidate.api_key_env).empty()) return true;
  const config::ProviderEntry* other = nullptr;
  for (const config::ProviderEntry& p : cfg.providers) {
    // The entry being replaced and an entry with the candidate's own name will not coexist with
    // the candidate, so neither can conflict with it.
    if (p.name == replaced || p.name == candidate.name) continue;
    // Variable names are compared trimmed, but base URLs as exact text, so a trailing slash alone
    // makes two URLs differ and brings up the question.
    if (base::TrimSpace(p.api_key_env) == base::TrimSpace(candidate.api_key_env) &&
        p.base_url != candidate.base_url) {
      // The first conflict is enough, as the question names one provider. The pointer leads into
      // cfg.providers, which must not change until the question has been built.
      other = &p;
      break;
    }
  }
  if (other == nullptr) return true;
  const std::string question =
      control::fillCatalogueText(i18n::Current()->SetupSharedKeyWarningFmt,
                                 {candidate.api_key_env, other->name, other->base_url});
  return answeredYes(ask(*io.in, *io.out, question, "y/N"));
}

// Stages a new key, first settling a variable name if the table has none. The provider table
// itself is staged just in that case.
void updateProviderKey(setupIO& io, providerSetupSession& session, config::ProviderEntry table) {
  const auto texts = i18n::Current();
  bool chose_variable = false;
  if (base::TrimSpace(table.api_key_env).empty()) {
    table.api_key_env =
        promptAPIKeyEnvName(io, texts->CustomPromptKeyEnv, apiKeyEnvFromProviderName(table.name));
    chose_variable = true;
  }
  // Asked before the table or the key is staged, so declining leaves the session unchanged.
  if (!confirmSharedCredential(io, session.cfg, table.name, table)) return;
  // The variable is staged before the secret is requested, so the chosen name stays staged even if
  // the key is then left empty.
  if (chose_variable) {
    if (base::Error err = session.upsert({table})) {
      printError(io, err);
      return;
    }
  }
  // Echo off on a terminal; the key is never printed back.
  const std::string key =
      io.askSecret(control::fillCatalogueText(texts->SetupPromptAPIKeyFmt, {table.api_key_env}));
  // An empty answer keeps whatever key was there before.
  if (key.empty()) return;
  if (base::Error err = session.setCredential(table.api_key_env, key)) printError(io, err);
}

// Puts a value into the process environment until the returned releaser runs. The caller must keep
// the releaser for as long as the value is needed.
base::Releaser temporarilySetCredential(std::string_view name, std::string_view value) {
  // With nothing to set, the environment stays as it is and the returned releaser holds no action.
  if (name.empty() || value.empty()) return {};
  // The optional tells an absent variable from one set to an empty string, so that release can
  // unset the first and restore the second.
  std::optional<std::string> earlier = base::env::Lookup(name);
  base::env::Set(name, value);
  // The closure owns its copies of the name and the earlier value, because the caller's string
  // views may be gone by the time it runs.
  return base::Releaser([name = std::string(name), earlier = std::move(earlier)] {
    if (earlier) {
      base::env::Set(name, *earlier);
    } else {
      base::env::Unset(name);
    }
  });
}

void testAndRefreshProvider(setupIO& io, providerSetupSession& session,
                            config::ProviderEntry table) {
  const auto texts = i18n::Current();
  // Declared outside the block so that the result outlives the temporary variable and the time
  // limit, both of which end before a menu or message appears.
  base::Result<config::StringList> fetched;
  {
    // Declared in this order so that the time limit is released first, then the variable.
    std::string staged;
    if (auto it = session.pendingCredentials.find(base::Trimmed(table.api_key_env));
        it != session.pendingCredentials.end()) {
      staged = it->second;
    }
    // The probe reads its key from the process environment, where a staged key is not yet present.
    // Without a staged key the value is empty, nothing is set, and the variable's existing value
    // counts.
    base::Releaser restore = temporarilySetCredential(base::Trimmed(table.api_key_env), staged);
    // The key is resolved into a separate copy, so it cannot reach the table that is staged
    // further down.
    config::ProviderEntry probe = table;
    config::ResolveAPIKeyFromProcessEnvForProbe(&probe);
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kConnectionTestTimeout);
    base::Releaser release_deadline([cancel = cancel] { cancel(); });
    fetched = config::FetchModels(ctx, probe);
  }
  if (!fetched) {
    *io.err << control::fillCatalogueText(texts->FetchModelsFailedFmt,
                                          {table.name, fetched.error().Message()})
            << "\n";
    return;
  }
  // An empty answer from the service leaves the configured models in place.
  if (fetched->empty()) {
    *io.err << control::fillCatalogueText(texts->NoModelsAvailableFmt, {table.name}) << "\n";
    return;
  }
  std::vector<menuItem> rows;
  for (const std::string& id : *fetched) rows.push_back({id, ""});
  auto picked =
      io.selectMany(control::fillCatalogueText(texts->SelectModelsLabel, {table.name}), rows);
  if (!picked) return;
  std::vector<size_t> positions = *picked;
  // Sorting restores the order of the fetched list, whatever order the rows were ticked in: ticks
  // {2, 0} become {0, 2}.
  std::sort(positions.begin(), positions.end());
  config::StringList models;
  for (size_t i : positions) {
    if (i < fetched->size()) models.push_back((*fetched)[i]);
  }
  table.models = std::move(models);
  // The ticked list replaces the single model too; a leftover value would be picked up by modelsOf
  // if nothing was ticked.
  table.model.clear();
  // Keeps the provider's default if it was ticked, otherwise takes the first ticked model, or
  // clears it when none was.
  if (std::find(table.models.begin(), table.models.end(), table.default_model) ==
      table.models.end()) {
    table.default_model = table.models.empty() ? std::string() : table.models.front();
  }
  if (base::Error err = session.upsert({table})) {
    printError(io, err);
    return;
  }
  *io.out << "  "
          << green(control::fillCatalogueText(texts->FetchModelsSuccessFmt,
                                              {std::to_string(fetched->size()), table.name}))
          << "\n";
}

// Lets the user pick among the provider's models and stages the choice as a reference: provider
// "p" with model "b" becomes "p/b". A provider without models returns to the menu at once, as
// there is nothing to choose.
void setDefaultProvider(setupIO& io, providerSetupSession& session,
                        const config::ProviderEntry& table) {
  const std::vector<std::string> models = modelsOf(table);
  if (models.empty()) return;
  std::vector<menuItem> rows;
  for (const std::string& m : models) rows.push_back({m, ""});
  auto choice = io.selectOne(i18n::Current()->SetupSelectDefaultModel, rows);
  if (!choice || *choice >= models.size()) return;
  if (base::Error err = session.setDefaultModel(table.name + "/" + models[*choice])) {
    printError(io, err);
  }
}

// Removes by name, not by position, after a confirmation whose default is no.
void removeProviderFromSession(setupIO& io, providerSetupSession& session,
                               const config::ProviderEntry& table) {
  const std::string question =
      control::fillCatalogueText(i18n::Current()->SetupConfirmRemoveFmt, {table.name});
  if (!answeredYes(ask(*io.in, *io.out, question, "y/N"))) return;
  if (base::Error err = session.remove(table.name)) printError(io, err);
}

}  // namespace kestovan::cli
