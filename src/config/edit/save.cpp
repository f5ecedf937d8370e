#include "config/edit/save.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "base/format.h"
#include "config/accessors.h"
#include "config/credentials/credential_sources.h"
#include "config/edit/delta.h"
#include "config/edit/render_values.h"
#include "config/edit/setters.h"
#include "config/edit/template.h"
#include "config/edit/tomledit.h"
#include "config/editlock.h"
#include "fileutil/atomic.h"
#include "fileutil/encoding/encoding.h"
#include "paths/locations.h"
#include "paths/paths.h"
#include "trust/trust.h"

namespace kestovan::config {
namespace {

constexpr mode_t kUserMode = 0600;
constexpr mode_t kProjectMode = 0644;

mode_t configFileMode(std::string_view path) {
  return paths::isUserConfigPath(path) ? kUserMode : kProjectMode;
}

base::Error saveRefusal(const Config* cfg, std::string_view path) {
  if (cfg == nullptr) return base::NewError("save config: nil config");
  if (cfg->edit_load_error) {
    return base::Errorf("save config loaded from {}: {}", base::Quote(path), cfg->edit_load_error);
  }
  return {};
}

base::Error userSaveRefusal() {
  if (base::Error err = currentUserConfigEditLockError()) {
    return base::Errorf("save user config: {}", err);
  }
  return {};
}

// Keys the delta never writes that a hand-written project file may hold in the tables the delta
// replaces: their lines are carried from the old table into the new one.
constexpr std::string_view kCarriedAgentKeys[] = {"max_steps",
                                                  "planner_max_steps",
                                                  "guardian_model",
                                                  "guardian_temperature",
                                                  "recovery_temperature",
                                                  "max_subagent_concurrency",
                                                  "max_parallel_writers"};
constexpr std::string_view kCarriedSandboxKeys[] = {"forbid_read"};

// The lines of some keys of one table, each with the comment lines right above it, as whole
// lines ending in "\n" (carriage returns dropped).
std::string keyLinesOf(std::string_view text, std::string_view section,
                       std::span<const std::string_view> keys) {
  constexpr size_t kNone = std::string_view::npos;
  const std::vector<TOMLLineSpan> spans = tomlLineSpans(text);
  const std::vector<bool> structural = tomlStructuralLineMask(spans);
  std::string out;
  bool inside = false;
  size_t comments_from = kNone;
  for (size_t i = 0; i < spans.size(); ++i) {
    if (!structural[i]) continue;
    const std::string_view line = spans[i].text;
    if (const TOMLHeaderLine h = tomlEditSectionHeader(line); h.ok) {
      inside = !h.is_array && h.name == section;
      comments_from = kNone;
      continue;
    }
    if (!inside) continue;
    const std::string_view t = base::TrimSpace(line);
    if (t.empty() || t.starts_with('#')) {
      if (t.empty()) {
        comments_from = kNone;
      } else if (comments_from == kNone) {
        comments_from = i;
      }
      continue;
    }
    const TOMLKeyLine kv = tomlKeyValue(line);
    const size_t last = tomlValueEndSpan(spans, i);
    if (kv.ok && std::find(keys.begin(), keys.end(), kv.key) != keys.end()) {
      for (size_t j = comments_from == kNone ? i : comments_from; j <= last; ++j) {
        std::string_view l = spans[j].text;
        if (l.ends_with('\n')) l.remove_suffix(1);
        if (l.ends_with('\r')) l.remove_suffix(1);
        out.append(l).append("\n");
      }
    }
    comments_from = kNone;
    i = last;
  }
  return out;
}

// Whether a setting holds "${VAR}" references rather than the secret itself: nothing is left but
// white space once the references ("${NAME}" or "${NAME:-default}") are taken out.
bool onlyEnvReferences(std::string_view value) {
  while (!value.empty()) {
    const size_t open = value.find("${");
    if (!base::TrimSpace(value.substr(0, open)).empty()) return false;
    if (open == std::string_view::npos) return true;
    const size_t close = value.find('}', open);
    if (close == std::string_view::npos) return false;
    std::string_view name = value.substr(open + 2, close - open - 2);
    name = name.substr(0, name.find(":-"));
    if (!IsValidCredentialKey(name)) return false;
    value.remove_prefix(close + 1);
  }
  return true;
}

// A project file is shared with everyone who can read the project: a literal proxy password is only
// written there when the file holds that same value already.
base::Error projectSecretRefusal(const Config& cfg, const Config* held) {
  const std::string& password = cfg.network.proxy.password;
  if (password.empty() || onlyEnvReferences(password)) return {};
  if (held != nullptr && held->network.proxy.password == password) return {};
  return base::NewError(
      "network.proxy.password holds a literal password, which a project file does not keep; "
      "store it in an environment variable or the credentials file and set "
      "password = \"${VAR}\" (for example \"${PROXY_PASSWORD}\") instead");
}

// The configuration a project file's text holds on its own (over the defaults); none when the
// text is empty or does not decode.
std::optional<Config> decodedProjectText(std::string_view text) {
  if (base::TrimSpace(text).empty()) return std::nullopt;
  Config held = Default();
  if (!DecodeTOML(text, held)) return std::nullopt;
  return held;
}

bool hasProjectPlugins(const Config& cfg) {
  for (const PluginEntry& p : cfg.plugins) {
    if (p.source.empty() || p.source == MCPSourceProjectConfig) return true;
  }
  return false;
}

// A delta cut at its headers: the top-level lines, then each section (consecutive entries of
// one array of tables as one), as the merge will see them.
struct SavedDeltaSection {
  std::string_view name;
  bool is_array = false;
  std::string text;
};
struct SavedDeltaParts {
  std::vector<std::string_view> top_level;  // lines without their line feed
  std::vector<SavedDeltaSection> sections;

  bool WritesTable(std::string_view name) const {
    return std::any_of(sections.begin(), sections.end(),
                       [&](const SavedDeltaSection& s) { return !s.is_array && s.name == name; });
  }
  bool WritesTopLevelKey(std::string_view key) const {
    return std::any_of(top_level.begin(), top_level.end(), [&](std::string_view line) {
      const TOMLKeyLine kv = tomlKeyValue(line);
      return kv.ok && kv.key == key;
    });
  }
};

SavedDeltaParts splitSavedDelta(std::string_view delta) {
  SavedDeltaParts parts;
  const std::vector<TOMLLineSpan> spans = tomlLineSpans(delta);
  const std::vector<bool> structural = tomlStructuralLineMask(spans);
  for (size_t i = 0; i < spans.size(); ++i) {
    const std::string_view line = spans[i].text;
    const TOMLHeaderLine h = structural[i] ? tomlEditSectionHeader(line) : TOMLHeaderLine{};
    if (h.ok) {
      const bool joins = h.is_array && !parts.sections.empty() && parts.sections.back().is_array &&
                         parts.sections.back().name == h.name;
      if (!joins) parts.sections.push_back({h.name, h.is_array, {}});
    }
    if (parts.sections.empty()) {
      std::string_view l = line;
      if (l.ends_with('\n')) l.remove_suffix(1);
      if (!base::TrimSpace(l).empty()) parts.top_level.push_back(l);
    } else {
      parts.sections.back().text.append(line);
    }
  }
  return parts;
}

// The plain key lines of a text (top level and tables; not in arrays of tables), keyed by table
// and key, with the value text of the first of each.
using KeyLineIndex = std::map<std::pair<std::string, std::string>, std::string, std::less<>>;
KeyLineIndex keyLineIndex(std::string_view text) {
  KeyLineIndex index;
  const std::vector<TOMLLineSpan> spans = tomlLineSpans(text);
  const std::vector<bool> structural = tomlStructuralLineMask(spans);
  std::string_view section;
  bool plain = true;  // the top level and tables hold plain keys; arrays of tables are left out
  for (size_t i = 0; i < spans.size(); ++i) {
    if (!structural[i]) continue;
    if (const TOMLHeaderLine h = tomlEditSectionHeader(spans[i].text); h.ok) {
      section = h.name;
      plain = !h.is_array;
      continue;
    }
    if (!plain) continue;
    if (const TOMLKeyLine kv = tomlKeyValue(spans[i].text); kv.ok) {
      index.try_emplace({std::string(section), std::string(kv.key)}, kv.value);
    }
  }
  return index;
}

// Rewrites every key the delta can write that the merged text holds with another value than the
// configuration gives it (a value set back to its default reaches the file this way). Keys held in
// another form (dotted, inline tables) are left as they are. Tables and top-level keys the merge
// wrote hold the configuration's values; everywhere else the text still holds what `held` (the
// decoded existing text) says.
std::string correctStaleValues(std::string text, const Config& cfg, const Config& held,
                               const SavedDeltaParts& merged, std::string_view goos) {
  const KeyLineIndex index = keyLineIndex(text);
  for (const ProjectDeltaKey& k : projectDeltaKeys()) {
    auto line = index.find(std::pair{std::string(k.section), std::string(k.key)});
    if (line == index.end()) continue;
    if (k.section.empty() ? merged.WritesTopLevelKey(k.key) : merged.WritesTable(k.section)) {
      continue;
    }
    const std::optional<std::string> want = k.value(cfg, goos);
    if (want && base::TrimSpace(line->second) == *want) continue;
    if (k.value(held, goos) == want) continue;
    if (!want) {
      text = removeTOMLSectionKey(text, k.section, k.key);
    } else {
      const std::string key_line = fmt::format("{} = {}", k.key, *want);
      text = k.section.empty() ? replaceTOMLTopLevelField(text, k.key, key_line + "\n")
                               : upsertTOMLSectionKey(text, k.section, k.key, key_line);
    }
  }
  return text;
}

// The delta without what the existing file holds already: the configuration's delta is compared
// with the delta of the file's own configuration (decoded and normalised as an edit load does),
// and the sections and top-level lines that come out the same are left out, so that tables the
// save did not change keep their text, comments and layout.
std::string unchangedPartsRemoved(const std::string& delta, const Config& held_normalized,
                                  const ProjectDeltaCarry& carry, std::string_view goos) {
  const std::string held_delta = renderTOMLProjectDeltaForGOOS(&held_normalized, goos, carry);
  if (held_delta == delta) return {};
  const SavedDeltaParts want = splitSavedDelta(delta);
  const SavedDeltaParts have = splitSavedDelta(held_delta);
  std::string out;
  out.reserve(delta.size());
  for (const std::string_view line : want.top_level) {
    if (std::find(have.top_level.begin(), have.top_level.end(), line) == have.top_level.end()) {
      out.append(line).append("\n");
    }
  }
  for (const SavedDeltaSection& s : want.sections) {
    const bool same = std::any_of(have.sections.begin(), have.sections.end(), [&](const auto& h) {
      return h.name == s.name && h.is_array == s.is_array && h.text == s.text;
    });
    if (!same) out.append(s.text);
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Writers.

base::Error writeConfigFile(const base::Context& ctx, std::string_view path,
                            std::string_view text) {
  if (base::TrimSpace(path).empty()) return base::NewError("save: empty config path");
  return atomicWriteToConfigFile(ctx, path, text, configFileMode(path));
}

// Every configuration file is written here. The program's own writes of a workspace's
// "kestovan.toml" keep that workspace trusted when it was trusted before the write.
base::Error writeKeepingTrust(const base::Context& ctx, const std::string& resolved,
                              std::string_view text, mode_t mode) {
  auto write = [&] { return fileutil::AtomicWriteFile(ctx, resolved, text, mode); };
  if (paths::Base(resolved) != "kestovan.toml" || paths::isUserConfigPath(resolved)) return write();
  return trust::WriteKeepingTrust(ctx, paths::Dir(resolved), trust::ProjectFile::kConfig, write);
}

base::Error writeConfigFileResolved(const base::Context& ctx, std::string_view resolved,
                                    std::string_view text, mode_t mode) {
  if (base::TrimSpace(resolved).empty()) return base::NewError("save: empty config path");
  return writeKeepingTrust(ctx, std::string(resolved), text, mode);
}

base::Error atomicWriteToConfigFile(const base::Context& ctx, std::string_view path,
                                    std::string_view text, mode_t mode) {
  auto resolved = resolveConfigReadPath(path);
  if (!resolved) return resolved.error();
  if (base::Error err = writeKeepingTrust(ctx, *resolved, text, mode)) {
    return base::Errorf("write symlink target {}: {}", base::Quote(*resolved), err);
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// The project save.

bool shouldRemoveIneffectiveProjectSandboxBash(std::string_view existing, const Config& cfg,
                                               std::string_view goos) {
  if (goos != "windows" || BashModeForGOOS(&cfg, goos) != "off") return false;
  const TOMLValueText bash = tomlSectionKeyValue(existing, "sandbox", "bash");
  return bash.found && tomlStringLiteralEquals(bash.value, "enforce");
}

base::Result<ProjectSaveText> projectSaveText(std::string_view existing, const Config& cfg,
                                              std::string_view goos) {
  // The existing text is decoded once: for the literal-secret check, for the tables whose
  // values did not change and for the values the merged text keeps.
  const std::optional<Config> held = decodedProjectText(existing);
  if (base::Error err = projectSecretRefusal(cfg, held ? &*held : nullptr)) {
    return base::Fail(err);
  }
  if (existing.empty()) return ProjectSaveText{RenderTOMLForScope(&cfg, "project"), true};

  const ProjectDeltaCarry carry{keyLinesOf(existing, "agent", kCarriedAgentKeys),
                                keyLinesOf(existing, "sandbox", kCarriedSandboxKeys)};
  std::string delta = renderTOMLProjectDeltaForGOOS(&cfg, goos, carry);
  if (held) {
    Config normalized = *held;  // as an edit load leaves it
    (void)normalizeConfigForEdit(normalized);
    delta = unchangedPartsRemoved(delta, normalized, carry, goos);
  }
  if (tomlBodyHasTopLevelKey(existing, "config_version") &&
      !tomlBodyHasTopLevelKey(delta, "config_version")) {
    const int64_t version = cfg.config_version > 0 ? cfg.config_version : Default().config_version;
    delta.insert(0, fmt::format("config_version = {}\n", version));
  }

  Config storage;
  const Config& view = *projectScopedConfigForRender(&cfg, storage);
  const bool drop_plugins = !hasProjectPlugins(cfg) && tomlBodyHasSection(existing, "plugins");
  const bool drop_providers = !view.providers.empty() && providersEqualBuiltin(view) &&
                              tomlBodyHasSection(existing, "providers");
  const bool drop_bash = shouldRemoveIneffectiveProjectSandboxBash(existing, cfg, goos);
  const bool drop_checkpoint =
      tomlSectionKeyValue(existing, "desktop", "default_auto_recovery_checkpoint").found ||
      tomlSectionKeyValue(existing, "agent", "auto_recovery_checkpoint").found;
  const bool drop_auto_plan = tomlSectionKeyValue(existing, "agent", "auto_plan").found ||
                              tomlSectionKeyValue(existing, "agent", "auto_plan_classifier").found;
  const bool provider_access = cfg.desktop.provider_access.has_value();
  const bool blank = base::TrimSpace(delta).empty();

  std::string text(existing);
  if (!blank) {
    // The merge counts the piece after a final line feed as one more blank line: without the
    // delta's last line feed each replaced table ends in the one blank line the delta gives it.
    std::string_view body = delta;
    if (body.ends_with('\n')) body.remove_suffix(1);
    text = mergeTOMLDelta(text, body);
  }
  if (drop_plugins) text = removeTOMLSection(text, "plugins");
  if (drop_providers) text = removeTOMLSection(text, "providers");
  if (drop_bash) text = removeTOMLSectionKey(text, "sandbox", "bash");
  if (drop_checkpoint) {
    text = removeTOMLSectionKey(text, "desktop", "default_auto_recovery_checkpoint");
    text = removeTOMLSectionKey(text, "agent", "auto_recovery_checkpoint");
  }
  if (drop_auto_plan) {
    text = removeTOMLSectionKey(text, "agent", "auto_plan");
    text = removeTOMLSectionKey(text, "agent", "auto_plan_classifier");
  }
  if (provider_access) {
    text = upsertTOMLSectionKey(
        text, "desktop", "provider_access",
        "provider_access = " + renderStringArray(*cfg.desktop.provider_access));
  }
  const bool cleanup = drop_plugins || drop_providers || drop_bash || drop_checkpoint ||
                       drop_auto_plan || provider_access;
  const SavedDeltaParts merged = splitSavedDelta(delta);
  if (held) text = correctStaleValues(std::move(text), cfg, *held, merged, goos);
  // A table the file defines in a form the text edits do not touch (dotted keys, inline tables)
  // clashes with a header the merge adds for it: such a text is never written.
  const bool adds_table = std::any_of(
      merged.sections.begin(), merged.sections.end(),
      [&](const SavedDeltaSection& s) { return !tomlBodyHasSection(existing, s.name); });
  if ((adds_table || !held) && text != existing) {
    Config check = Default();
    if (auto decoded = DecodeTOML(text, check); !decoded) {
      return base::Fail(
          base::Errorf("the changes do not merge into the file's text ({}); edit the file by hand",
                       decoded.error()));
    }
  }
  const bool write = !blank || cleanup || text != existing;
  return ProjectSaveText{std::move(text), write};
}

base::Error saveProjectIncrementalResolved(const base::Context& ctx, const Config& cfg,
                                           std::string_view path, std::string_view resolved,
                                           std::string_view goos) {
  std::string existing;
  if (auto read = fileutil::encoding::ReadFileUTF8(std::string(resolved))) {
    existing = std::move(*read);
  } else if (base::ErrnoOf(read.error()) != ENOENT) {
    return read.error();
  }
  auto next = projectSaveText(existing, cfg, goos);
  if (!next) return base::Errorf("save config {}: {}", base::Quote(path), next.error());
  if (!next->write) return {};
  return writeConfigFileResolved(ctx, resolved, next->text, kProjectMode);
}

base::Error saveProjectIncrementalResolved(const base::Context& ctx, const Config& cfg,
                                           std::string_view path, std::string_view resolved) {
  return saveProjectIncrementalResolved(ctx, cfg, path, resolved, HostGOOS());
}

// ---------------------------------------------------------------------------------------------
// Saves.

base::Error SaveTo(const base::Context& ctx, const Config* cfg, std::string_view path) {
  if (base::Error err = saveRefusal(cfg, path)) return err;
  const bool user = paths::isUserConfigPath(path);
  if (user) {
    if (base::Error err = userSaveRefusal()) return err;
  }
  auto resolved = resolveConfigAccessPath(path, user);
  if (!resolved) return resolved.error();
  if (!user) return saveProjectIncrementalResolved(ctx, *cfg, path, *resolved);
  return writeConfigFileResolved(ctx, *resolved, RenderTOMLForScope(cfg, "user"), kUserMode);
}

base::Error SaveToScope(const base::Context& ctx, const Config* cfg, std::string_view path,
                        std::string_view scope) {
  if (base::Error err = saveRefusal(cfg, path)) return err;
  if (base::TrimSpace(path).empty()) return base::NewError("save: empty config path");
  const bool user_path = paths::isUserConfigPath(path);
  const bool user_save = scope == "user" || (scope == "full" && user_path);
  if (user_save) {
    if (base::Error err = userSaveRefusal()) return err;
  }
  auto resolved = resolveConfigAccessPath(path, user_save);
  if (!resolved) return resolved.error();
  if (!user_path) {
    std::string existing;
    if (auto read = fileutil::encoding::ReadFileUTF8(*resolved)) existing = std::move(*read);
    const std::optional<Config> held = decodedProjectText(existing);
    if (base::Error err = projectSecretRefusal(*cfg, held ? &*held : nullptr)) {
      return base::Errorf("save config {}: {}", base::Quote(path), err);
    }
  }
  return writeConfigFileResolved(ctx, *resolved, RenderTOMLForScope(cfg, scope),
                                 user_path ? kUserMode : kProjectMode);
}

base::Error Save(const base::Context& ctx, const Config* cfg) {
  std::string path = paths::SourcePathForRoot(".");
  if (path.empty()) path = "kestovan.toml";
  return SaveTo(ctx, cfg, path);
}

base::Error SaveForRoot(const base::Context& ctx, const Config* cfg, std::string_view root) {
  const std::string folder =
      root.empty() || root == "." ? std::string(".") : paths::CleanPath(root);
  const std::string project = paths::Join({folder, "kestovan.toml"});
  auto st = statConfigPath(project);
  if (!st) return st.error();
  if (st->exists) return SaveTo(ctx, cfg, project);
  const std::string user = paths::UserConfigPath();
  if (user.empty()) return SaveTo(ctx, cfg, project);
  if (base::Error err = fileutil::MkdirAll(paths::Dir(user), 0755)) return err;
  return SaveTo(ctx, cfg, user);
}

MinimalProjectSave SaveMinimalProjectReasoningLanguage(const base::Context& ctx,
                                                       std::string_view path,
                                                       std::string_view language) {
  Config cfg = Default();
  if (base::Error err = SetReasoningLanguage(cfg, language)) return {"", err};
  std::string normalized = NormalizeReasoningLanguage(cfg.agent.reasoning_language);
  const std::string text = fmt::format(
      "# Kestovan project configuration.\n"
      "# Project-local overrides are merged over the user config.\n\n"
      "[agent]\nreasoning_language = {}\n",
      renderTOMLQuoted(normalized));
  base::Error err = writeConfigFile(ctx, path, text);
  return {std::move(normalized), err};
}

base::Error writeTableStringList(const base::Context& ctx, std::string_view path,
                                 std::string_view table, std::string_view key,
                                 const StringList& items, const StringListOf& read_back,
                                 std::string_view what) {
  if (base::TrimSpace(path).empty()) return base::Errorf("{}: empty config path", what);
  auto st = statConfigPath(path);
  if (!st) return st.error();
  std::string text;
  if (st->exists) {
    auto read = fileutil::encoding::ReadFileUTF8(st->path);
    if (!read) return read.error();
    text = std::move(*read);
  }
  const std::string line = fmt::format("{} = {}", key, renderStringArray(items));
  if (!text.empty()) {
    text = upsertTOMLSectionKey(text, table, key, line);
  } else {
    text = fmt::format("[{}]\n{}\n", table, line);
  }
  Config decoded;
  if (auto meta = DecodeTOML(text, decoded); !meta) {
    return base::Errorf("{}: validate updated config: {}", what, meta.error());
  }
  if (const StringList& got = read_back(decoded); got != items) {
    return base::Errorf("{}: validate updated {}: got {}, want {}", what, key,
                        base::FormatList(got), base::FormatList(items));
  }
  return writeConfigFileResolved(ctx, st->path, text, configFileMode(path));
}

base::Error WritePermissionsAllow(const base::Context& ctx, std::string_view path,
                                  const StringList& rules) {
  return writeTableStringList(
      ctx, path, "permissions", "allow", rules,
      [](const Config& cfg) -> const StringList& { return cfg.permissions.allow; },
      "write permissions");
}

// ---------------------------------------------------------------------------------------------
// Edits in one call.

base::Error editConfigFile(const base::Context& ctx, std::string_view path, bool load_env,
                           const ConfigEdit& edit) {
  if (!edit) return base::NewError("edit config: nil callback");
  auto lock = LockConfigFileEdits(ctx, path);
  if (!lock) return lock.error();
  auto loaded = loadForEditStrict(path, load_env);
  if (!loaded) return loaded.error();
  if (base::Error err = edit(loaded->config)) return err;
  return SaveTo(ctx, &loaded->config, path);
}

base::Error EditConfigFile(const base::Context& ctx, std::string_view path,
                           const ConfigEdit& edit) {
  return editConfigFile(ctx, path, true, edit);
}

base::Result<EditLoad> loadForEditSavingBack(const base::Context& ctx, std::string_view path,
                                             bool load_env) {
  auto loaded = loadForEditStrict(path, load_env);
  if (!loaded) return loaded;
  const std::string_view trimmed = base::TrimSpace(path);
  if (!loaded->changed || trimmed.empty()) return loaded;
  auto st = statConfigPath(trimmed);
  if (!st) return base::Fail(st.error());
  if (st->exists) {
    if (base::Error err = SaveTo(ctx, &loaded->config, trimmed)) return base::Fail(err);
  }
  return loaded;
}

}  // namespace kestovan::config
