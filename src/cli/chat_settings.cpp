// "/effort", "/language", "/reasoning-language" and "/currency": each shows its setting and the
// choices without an argument, or writes one validated value under the configuration edit lock
// and brings the session in line (a rebuild, or the reasoning language in place).
#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/release.h"
#include "base/unicode.h"
#include "cli/chat_tui.h"
#include "cli/cli_build.h"
#include "cli/config_values.h"
#include "cli/pickers.h"
#include "cli/tokenize_args.h"
#include "config/accessors.h"
#include "config/config.h"
#include "config/edit/save.h"
#include "config/edit/setters.h"
#include "config/editlock.h"
#include "config/effort.h"
#include "config/load/load.h"
#include "config/load/load_edit.h"
#include "config/load/resolve.h"
#include "config/pricing/pricing.h"
#include "control/submit.h"
#include "i18n/i18n.h"
#include "paths/locations.h"
#include "tui/tui.h"

namespace kestovan::cli {

namespace {

// "auto" for the empty (automatic) value.
std::string settingsAutoWord(std::string_view value) {
  return value.empty() ? std::string("auto") : std::string(value);
}

// The project file of the working folder when it exists, else "".
std::string settingsProjectFile() {
  std::string source = paths::SourcePathForRoot(".");
  // A source that turns out to be the user's own configuration file counts as no project file, so
  // callers don't treat one file as both the project's and the user's.
  return source.empty() || paths::IsUserConfigPath(source) ? std::string() : source;
}

// Writes the language where "/language" keeps it: the project file only when it already sets
// `language` (a personal preference does not belong in a project's shared file), else the user
// file (the user file's override cleared when auto goes to the project). Called with both files'
// edit locks held; one of the paths is known.
base::Error writeLanguage(const std::string& project, const std::string& user,
                          const std::string& value) {
  std::string target = user;
  std::optional<config::EditLoad> loaded;
  if (!project.empty()) {
    auto own = config::loadForEditStrict(project, true);
    if (!own) return own.error();
    // With a known user file, the project file is chosen only if its own `language` is not blank:
    // a project holding "en" is rewritten, one without the key is left alone and its loaded copy
    // dropped. With no user path the project file is the only place left to write, whatever it
    // holds.
    if (!base::TrimSpace(own->config.language).empty() || user.empty()) {
      target = project;
      loaded = std::move(*own);
    }
  }
  // Still empty here means the user file is the target. Otherwise the project configuration read
  // above is reused for the save.
  if (!loaded) {
    auto own = config::loadForEditStrict(target, true);
    if (!own) return own.error();
    loaded = std::move(*own);
  }
  if (base::Error err = config::SetLanguage(loaded->config, value)) return err;
  if (base::Error err = config::SaveTo(base::Background(), &loaded->config, target)) return err;
  // An automatic value is stored as the empty string, so after it is saved to the project a
  // language in the user file would still stand; it is cleared as a second write. If that write
  // fails, its error is returned although the project file has already been saved. When the target
  // is the user file itself, the call returns early and does nothing.
  return value.empty() ? clearUserLanguageOverride(target) : base::Error();
}

// The value of a setting command's one argument, once the session may change; none after the
// notice (hint for more arguments, the parse error as it is, or the readiness refusal).
std::optional<std::string> readySettingValue(
    chatTUI& m, const std::vector<std::string>& words, std::string_view hint,
    const std::function<base::Result<std::string>(std::string_view)>& parse) {
  // The command word is words[0], so more than two words means more than one argument. Callers
  // must have handled the bare command first, because words[1] is read below without a check.
  if (words.size() > 2) {
    m.notice(hint);
    return std::nullopt;
  }
  auto value = parse(words[1]);
  if (!value) {
    m.notice(value.error().Message());
    return std::nullopt;
  }
  // Readiness is asked last, so a misspelt value gets its parse error even while the session could
  // not be changed.
  if (!m.runtimeSettingChangeReady()) return std::nullopt;
  // The result may hold an empty string, which stands for automatic. Callers must therefore test
  // the optional and not the string: "auto" gives a present, empty value, a refusal gives none.
  return *value;
}

}  // namespace

// ---- Free functions ----------------------------------------------------------------------------

base::Result<std::string> normalizeLanguageArg(std::string_view arg) {
  // Trimming and lower-casing come first, so " ZH " is compared as "zh" and the lists below need
  // only lower-case spellings.
  const std::string word = base::ToLowerUnicode(base::TrimUnicodeSpace(arg));
  if (word == "en" || word == "english") return std::string("en");
  if (word == "zh" || word == "cn" || word == "chinese" || word == "中文") return std::string("zh");
  // Automatic is returned as the empty string, the form that is written to the configuration;
  // settingsAutoWord turns it back into "auto" for display.
  if (word.empty() || word == "auto" || word == "detect" || word == "default") {
    return std::string();
  }
  return base::Fail(base::NewError("usage: /language auto|en|zh"));
}

// Builds one line per choice, joined without a final line feed. The caller passes current in its
// display form, "auto" and not "", or the automatic row would not be marked. The resolved language
// is added only when that row is the current one, and a current value outside the three codes
// marks no row at all.
std::string describeLanguages(std::string_view current, std::string_view resolved) {
  const auto texts = i18n::Current();
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"auto", texts->ArgLanguageAuto}, {"en", texts->ArgLanguageEn}, {"zh", texts->ArgLanguageZh}};
  std::string out;
  for (const auto& [code, description] : rows) {
    const bool now = code == current;
    std::string line = now ? "• " : "  ";
    // The padding after the code lines up the descriptions: "auto" gets two blanks and "en" four,
    // then one more each. The min() keeps the unsigned subtraction from wrapping around should a
    // code be longer than six.
    line += code;
    // "%-6s": six columns counted in code points.
    line.append(6 - std::min<size_t>(6, base::RuneCount(code)), ' ');
    line += " ";
    line += description;
    if (now) {
      line += " · ";
      line += texts->ArgThemeCurrent;
      if (code == "auto") {
        line += " · ";
        line += resolved;
      }
    }
    if (!out.empty()) out += "\n";
    out += line;
  }
  return out;
}

// Marks the current choice as the language list does, but shows the resolved currency on the
// automatic row even when another row is current. With current "CNY" and resolved "CNY" the lines
// are "  auto (CNY)", "• CNY" and "  USD".
std::string describePricingCurrencies(std::string_view current, std::string_view resolved) {
  std::string out;
  for (std::string_view code : {"auto", "CNY", "USD"}) {
    if (!out.empty()) out += "\n";
    out += code == current ? "• " : "  ";
    out += code;
    if (code == "auto") out += fmt::format(" ({})", resolved);
  }
  return out;
}

// The caller holds the edit locks of both files.
base::Error clearUserLanguageOverride(const std::string& target) {
  const std::string user = paths::userConfigLoadPath();
  // When the target is the user file, the value just saved there is already the one wanted, and a
  // second load and save would add nothing.
  if (user.empty() || sameConfigPath(user, target)) return {};
  auto stat = config::statConfigPath(user);
  if (!stat) return stat.error();
  // A missing file has no override to clear. Returning here also keeps the save below from
  // creating one.
  if (!stat->exists) return {};
  auto loaded = config::loadForEditStrict(user, true);
  if (!loaded) return loaded.error();
  // A file that sets no language is left as it is rather than being written again without a
  // change.
  if (base::TrimSpace(loaded->config.language).empty()) return {};
  if (base::Error err = config::SetLanguage(loaded->config, "")) return err;
  return config::SaveTo(base::Background(), &loaded->config, user);
}

bool sameConfigPath(std::string_view a, std::string_view b) { return paths::samePath(a, b); }

// ---- The current provider and its effort -------------------------------------------------------

base::Result<chatTUI::configProvider> chatTUI::currentConfigProvider() const {
  // The configuration is loaded afresh on every call, so the entry reflects the files as they are
  // now, including a level that "/effort" has just stored.
  auto cfg = config::Load();
  if (!cfg) return base::Fail(cfg.error());
  std::string ref = modelRef;
  // The session's own model reference wins. Only when it is blank is a model chosen the way the
  // command line does it.
  if (base::TrimSpace(ref).empty()) {
    auto chosen = resolveModelForCLI("", &*cfg);
    if (!chosen) return base::Fail(chosen.error());
    ref = chosen->ref;
  }
  std::optional<config::ProviderEntry> entry = config::ResolveModel(&*cfg, ref);
  if (!entry) return base::Fail(base::Errorf("unknown model {}", base::Quote(ref)));
  // The entry is moved out here, so the lines below must read out.entry and no longer the local
  // optional.
  configProvider out{.entry = std::move(*entry)};
  // Brings the reference into "provider/model" form. For provider "p" with model "m", "p/m" is
  // kept while a bare "p" or "m" becomes "p/m". A provider whose name itself holds a slash, say
  // "a/b", is not mistaken for a full reference and becomes "a/b/m".
  out.ref = ref.find('/') != std::string::npos && ref != out.entry.name
                ? ref
                : out.entry.name + "/" + out.entry.model;
  return out;
}

// The status is cleared first, so it stays blank when the provider cannot be determined or has no
// configurable effort, instead of showing the level of an earlier model.
void chatTUI::refreshEffortStatus() {
  effortLevel.clear();
  auto current = currentConfigProvider();
  if (!current || !config::EffortCapabilityForEntry(&current->entry).Configurable) return;
  // The running override stands in for the stored level, as the build applies it.
  if (effortOverride) current->entry.effort = *effortOverride;
  effortLevel = config::EffortDisplay(&current->entry);
}

// ---- "/effort" ---------------------------------------------------------------------------------

namespace {

// Writes the level into the provider's table of the user file (adding the table when the file
// lacks it).
base::Error writeProviderEffort(const std::string& path, const config::ProviderEntry& entry,
                                const std::string& level) {
  return editUserConfigFile(path, [&](config::Config& cfg) -> base::Error {
    return config::ApplyProviderEffort(cfg, entry, level);
  });
}

}  // namespace

tui::Cmd chatTUI::runEffortCommand(std::string_view line) {
  auto current = currentConfigProvider();
  if (!current) {
    notice("effort: " + current.error().Message());
    return {};
  }
  // This refers into `current`, which must outlive each use of it down to the last notice.
  const config::ProviderEntry& entry = current->entry;
  const config::EffortCapability cap = config::EffortCapabilityForEntry(&entry);
  if (!cap.Configurable) {
    notice(fmt::format("effort is not configurable for {}", entry.name));
    return {};
  }
  const std::vector<std::string> words = tokenizeArgs(line);
  const std::string options = fmt::format("{}", fmt::join(cap.Levels, "|"));
  // Showing the level comes before the checks for busy or pending work, so it is possible during a
  // running turn too.
  if (words.size() < 2) {
    notice(fmt::format("effort for {}: {} (default: {}; options: {})", entry.name,
                       config::EffortDisplay(&entry), cap.Default, options));
    return {};
  }
  if (words.size() > 2) {
    notice("usage: /effort " + options);
    return {};
  }
  auto level = config::NormalizeEffort(&entry, words[1]);
  if (!level) {
    notice(level.error().Message());
    return {};
  }
  // From here on the command would change something. The refusals come before the write, so a
  // session that cannot switch now leaves the user file untouched.
  if (!buildController || !ctrl) {
    notice("model switching is unavailable in this session");
    return {};
  }
  if (runtimeSwitchBusy()) {
    notice("finish or cancel active work and stop background jobs before changing effort");
    return {};
  }
  if (runtimeSwitchPending()) {
    notice("wait for the current runtime switch to finish");
    return {};
  }
  const std::string path = paths::UserConfigPath();
  if (base::TrimSpace(path).empty()) {
    notice("effort: cannot resolve user config directory");
    return {};
  }
  // The file is written before the session is touched. If this fails, the command ends with the
  // running controller and its effort as they were.
  if (base::Error err = writeProviderEffort(path, entry, *level)) {
    notice("effort: " + err.Message());
    return {};
  }
  // A normalized level may be empty, which is shown as "auto" in both notices.
  const std::string shown = settingsAutoWord(*level);
  notice(fmt::format("setting effort for {} to {}…", entry.name, shown));
  auto carry = prepareRuntimeSwitch("effort", "effort: snapshot: ");
  if (!carry) return {};
  // The rebuild keeps the current model and profile, and changes only the effort. The level is
  // handed over explicitly and not left to be read from the configuration.
  controllerBuildSpec spec{
      .ModelRef = current->ref, .RuntimeProfile = runtimeProfile, .EffortOverride = *level};
  tui::Cmd build =
      setPendingSwitch(runtimeSwitchBuild(std::move(spec), std::move(*carry), "", "", ""));
  notice(fmt::format("effort for {} set to {}", entry.name, shown));
  return build;
}

// ---- "/language" -------------------------------------------------------------------------------

tui::Cmd chatTUI::runLanguageSubcommand(std::string_view line) {
  const auto texts = i18n::Current();
  const std::vector<std::string> words = tokenizeArgs(line);
  if (words.size() < 2) {
    auto cfg = config::Load();
    if (!cfg) {
      notice("language: " + cfg.error().Message());
      return {};
    }
    const std::string setting = base::Trimmed(cfg->language);
    const std::string resolved = i18n::DetectLanguage(setting);
    // The catalogue is fetched again after DetectLanguage, so the header and hint come from the
    // one in force after detection and not from `texts`, taken before it.
    const auto now = i18n::Current();
    notice(fmt::format("{}\n{}\n{}", now->LanguageHeader,
                       describeLanguages(settingsAutoWord(setting), resolved), now->LanguageHint));
    return {};
  }
  const std::optional<std::string> value =
      readySettingValue(*this, words, texts->LanguageHint, normalizeLanguageArg);
  if (!value) return {};

  const std::string project = settingsProjectFile();
  const std::string user = paths::userConfigLoadPath();
  // One known path is enough, since writeLanguage falls back to whichever exists. Only with
  // neither is there nowhere to store the value.
  if (project.empty() && user.empty()) {
    notice("language: cannot resolve config path");
    return {};
  }
  base::Error err;
  {
    // Both files are locked together because writeLanguage reads one to decide about the other and
    // may write both. The inner block ends the guard's life right after the write, before the
    // session is changed or a rebuild scheduled.
    auto release = config::LockConfigFilesEdits(base::Background(), {project, user});
    err = release ? writeLanguage(project, user, *value) : release.error();
  }
  if (err) {
    notice("language: " + err.Message());
    return {};
  }

  // The new catalogue is live at once, before any rebuild finishes.
  const std::string resolved = i18n::DetectLanguage(*value);
  // The controller gets the setting as chosen, empty for automatic, while the message shows both
  // forms: the word "auto" and the language it resolved to.
  if (ctrl) ctrl->SetResponseLanguage(*value);
  const std::string message = control::fillCatalogueText(i18n::Current()->LanguageChangedFmt,
                                                         {settingsAutoWord(*value), resolved});
  if (!ctrl) {
    notice(message);
    return {};
  }
  // The message is handed to the rebuild instead of being noticed here. Only without a controller,
  // where nothing needs rebuilding, is it shown directly.
  return scheduleCurrentControllerRebuild("language", message);
}

// ---- "/reasoning-language" ---------------------------------------------------------------------

void chatTUI::runReasoningLanguageCommand(std::string_view line) {
  const std::vector<std::string> words = tokenizeArgs(line);
  if (words.size() < 2) {
    auto cfg = config::Load();
    if (!cfg) {
      notice("reasoning-language: " + cfg.error().Message());
      return;
    }
    notice(fmt::format("reasoning-language: {} (usage: /reasoning-language auto|zh|en)",
                       cliReasoningLanguageMode(
                           config::NormalizeReasoningLanguage(cfg->agent.reasoning_language))));
    return;
  }
  if (words.size() > 2) {
    notice("usage: /reasoning-language auto|zh|en");
    return;
  }
  // Unlike the language and currency commands, this one changes the live controller without a
  // rebuild, so it only has to wait for a running turn. The check comes before parsing, so during
  // a turn even an invalid value gets this notice.
  if (ctrl && ctrl->Running()) {
    notice("finish or cancel the current turn before changing reasoning-language");
    return;
  }
  auto language = parseCLIReasoningLanguage(words[1]);
  if (!language) {
    notice("reasoning-language: " + language.error().Message());
    return;
  }
  const std::string path = paths::UserConfigPath();
  if (base::TrimSpace(path).empty()) {
    notice("reasoning-language: cannot resolve config path");
    return;
  }
  std::string result;
  base::Error err = editUserConfigFile(path, [&](config::Config& cfg) {
    base::Error set = config::SetReasoningLanguage(cfg, *language);
    // Read back from the edited configuration, so the session and the notice use the normalized
    // stored value and not the argument as typed. It has to happen inside the callback, where that
    // configuration is at hand.
    result = config::NormalizeReasoningLanguage(cfg.agent.reasoning_language);
    return set;
  });
  if (err) {
    notice("reasoning-language: " + err.Message());
    return;
  }
  // Reached only after a successful save, so a failed write leaves the session with its old
  // language.
  if (ctrl) ctrl->SetReasoningLanguage(result);
  notice("reasoning-language set to " + result);
}

// ---- "/currency" -------------------------------------------------------------------------------

tui::Cmd chatTUI::runCurrencySubcommand(std::string_view line) {
  const auto texts = i18n::Current();
  const std::vector<std::string> words = tokenizeArgs(line);
  if (words.size() < 2) {
    auto cfg = config::Load();
    if (!cfg) {
      notice("currency: " + cfg.error().Message());
      return {};
    }
    // The locale's currency fills an automatic setting on this copy only.
    config::ApplyRuntimeAutoPricingCurrency(&*cfg, i18n::DefaultCurrency());
    notice(fmt::format(
        "{}\n{}\n{}", texts->CurrencyHeader,
        describePricingCurrencies(pricingCurrencyDisplay(config::DesktopCurrency(&*cfg)),
                                  config::OrcaLumeOfficialPricingCurrency(&*cfg)),
        texts->CurrencyHint));
    return {};
  }
  const std::optional<std::string> code =
      readySettingValue(*this, words, texts->CurrencyHint, parseCLIPricingCurrency);
  if (!code) return {};
  const std::string path = paths::UserConfigPath();
  if (base::TrimSpace(path).empty()) {
    notice("currency: cannot resolve user config path");
    return {};
  }
  std::string resolved;
  base::Error err = editUserConfigFile(path, [&](config::Config& cfg) {
    base::Error set = config::SetDesktopCurrency(cfg, *code);
    // An Error is true when it holds a failure, so the currency is resolved only once the setter
    // has accepted the code. It is computed from the edited configuration, so the message names
    // what the new setting leads to.
    if (!set) resolved = resolvedPricingCurrency(cfg);
    return set;
  });
  if (err) {
    notice("currency: " + err.Message());
    return {};
  }
  const std::string message = control::fillCatalogueText(i18n::Current()->CurrencyChangedFmt,
                                                         {pricingCurrencyDisplay(*code), resolved});
  // Without a controller the saved file is the whole effect; otherwise the session is rebuilt to
  // take up the new currency.
  if (!ctrl) {
    notice(message);
    return {};
  }
  return scheduleCurrentControllerRebuild("currency", message);
}

}  // namespace kestovan::cli
