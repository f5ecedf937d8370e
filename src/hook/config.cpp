/*
 * Gathers the hooks that apply to a workspace and decides whether a hook fires for a given tool.
 * Load takes the project settings, then the installed plugins, then the global settings, and
 * flattens them into ResolvedHook entries in that order; project hooks go to a separate skipped
 * list when the workspace is not trusted. Settings text goes through decodeSettings, which accepts
 * or rejects a file as a whole, and then appendResolved, which keeps known events with a non-blank
 * command. MatchesTool tests a resolved hook's pattern against a tool name through one
 * process-wide cache of compiled patterns.
 */
#include "hook/config.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "base/format.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "config/editlock.h"
#include "config/load_workspace.h"
#include "fileutil/encoding/encoding.h"
#include "hook/normalize.h"
#include "paths/locations.h"
#include "paths/paths.h"
#include "pluginpkg/package.h"
#include "pluginpkg/state.h"

namespace kestovan::hook {

// ---- Events -------------------------------------------------------------------------------------

namespace {

// The order here is also the order in which appendResolved emits hooks, whatever order the
// settings file uses. Keep the array size equal to the number of entries: a larger size would
// leave an empty name at the end, and validEvent would then accept "".
constexpr std::array<std::string_view, 13> kEvents = {
    EventPreToolUse,       EventPostToolUse, EventPostToolUseFailure, EventPermissionRequest,
    EventUserPromptSubmit, EventStop,        EventStopFailure,        EventPostLLMCall,
    EventSessionStart,     EventSessionEnd,  EventSubagentStop,       EventNotification,
    EventPreCompact};

}  // namespace

const std::vector<std::string_view>& Events() {
  static const std::vector<std::string_view> events(kEvents.begin(), kEvents.end());
  return events;
}

bool validEvent(std::string_view name) {
  return std::find(kEvents.begin(), kEvents.end(), name) != kEvents.end();
}

bool IsKnownEvent(std::string_view name) { return validEvent(name); }

// For an event outside these four, MatchesTool ignores the match text and lets the hook run.
bool UsesToolMatcher(std::string_view event) {
  return event == EventPreToolUse || event == EventPostToolUse ||
         event == EventPostToolUseFailure || event == EventPermissionRequest;
}

// ---- Matching -----------------------------------------------------------------------------------

namespace {

struct ClaudeName {
  std::string_view tool;
  std::string_view name;
};

// Several tools share one name, for example "explore" and "task" both give "Agent", so the mapping
// cannot be reversed. Each tool may appear only once, because emplace keeps the first entry and
// ignores later ones.
constexpr std::array<ClaudeName, 23> kClaudeNames = {{
    {"bash", "Bash"},
    {"read_file", "Read"},
    {"write_file", "Write"},
    {"edit_file", "Edit"},
    {"multi_edit", "MultiEdit"},
    {"glob", "Glob"},
    {"grep", "Grep"},
    {"web_fetch", "WebFetch"},
    {"ask", "AskUserQuestion"},
    {"run_skill", "Skill"},
    {"read_only_skill", "Skill"},
    {"todo_write", "TodoWrite"},
    {"notebook_edit", "NotebookEdit"},
    {"bash_output", "TaskOutput"},
    {"wait", "TaskOutput"},
    {"kill_shell", "TaskStop"},
    {"task", "Agent"},
    {"read_only_task", "Agent"},
    {"parallel_tasks", "Agent"},
    {"explore", "Agent"},
    {"research", "Agent"},
    {"review", "Agent"},
    {"security_review", "Agent"},
}};

// Built on first use and never freed, so it stays usable while other statics are being destroyed.
// The keys are views of string literals, which live as long as the program.
const std::unordered_map<std::string_view, std::string_view>& claudeNameTable() {
  static const auto* table = [] {
    auto* t = new std::unordered_map<std::string_view, std::string_view>();
    for (const ClaudeName& c : kClaudeNames) {
      t->emplace(c.tool, c.name);
    }
    return t;
  }();
  return *table;
}

// A list here replaces the name from kClaudeNames instead of adding to it, so it has to repeat
// that name as well: "wait" must list "TaskOutput" itself next to "BashOutput".
const std::unordered_map<std::string_view, std::vector<std::string>>& claudeAliasTable() {
  static const auto* table = [] {
    auto* t = new std::unordered_map<std::string_view, std::vector<std::string>>();
    for (std::string_view tool : {"task", "read_only_task", "parallel_tasks", "explore", "research",
                                  "review", "security_review"}) {
      t->emplace(tool, std::vector<std::string>{"Agent", "Task"});
    }
    for (std::string_view tool : {"bash_output", "wait"}) {
      t->emplace(tool, std::vector<std::string>{"TaskOutput", "BashOutput"});
    }
    t->emplace("kill_shell", std::vector<std::string>{"TaskStop", "KillShell"});
    return t;
  }();
  return *table;
}

// Compiled matchers by matcher text; null for one that does not compile. Matchers come from a
// handful of settings files, so the cache stays small; it is emptied should it ever grow large.
class MatcherCache {
 public:
  // Compiles under the lock, so two threads never compile the same text twice at once. The shared
  // pointer keeps a pattern alive for a caller even if another thread empties the cache meanwhile.
  // A failed pattern is stored as null, so it is not compiled again on each call.
  std::shared_ptr<const re2::RE2> Get(const std::string& matcher) {
    std::lock_guard lock(mu_);
    if (auto it = compiled_.find(matcher); it != compiled_.end()) return it->second;
    if (compiled_.size() >= kMaxEntries) compiled_.clear();
    re2::RE2::Options opts;
    // Without this, RE2 would write a log line for a pattern that does not compile; the caller
    // sees null instead.
    opts.set_log_errors(false);
    // The group keeps both anchors around the whole alternation: "Edit|Write" becomes
    // "^(?:Edit|Write)$", whereas "^Edit|Write$" would tie each anchor to one branch only.
    auto re = std::make_shared<const re2::RE2>("^(?:" + matcher + ")$", opts);
    std::shared_ptr<const re2::RE2> entry = re->ok() ? re : nullptr;
    compiled_.emplace(matcher, entry);
    return entry;
  }

 private:
  static constexpr size_t kMaxEntries = 4096;
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const re2::RE2>> compiled_;
};

MatcherCache& matcherCache() {
  static auto* cache = new MatcherCache();
  return *cache;
}

}  // namespace

// A tool without an entry in the table keeps its own name.
std::string claudeFacingToolName(std::string_view tool) {
  const auto& table = claudeNameTable();
  if (auto it = table.find(tool); it != table.end()) return std::string(it->second);
  return std::string(tool);
}

// Gives at least one name: the alias list if the tool has one, otherwise the single name from
// claudeFacingToolName. "kill_shell" yields "TaskStop" and "KillShell"; "bash" yields just "Bash".
std::vector<std::string> claudeMatchNames(std::string_view tool) {
  const auto& aliases = claudeAliasTable();
  if (auto it = aliases.find(tool); it != aliases.end()) return it->second;
  return {claudeFacingToolName(tool)};
}

// The shortcut for "*" has to come before the cache lookup, since a lone "*" is not a valid
// regular expression and would end up matching nothing. A pattern that does not compile matches no
// tool.
bool MatchesTool(std::string_view tool, const ResolvedHook& hook) {
  if (!UsesToolMatcher(hook.event)) return true;
  if (hook.Match.empty() || hook.Match == "*") return true;
  const std::shared_ptr<const re2::RE2> re = matcherCache().Get(hook.Match);
  if (re == nullptr) return false;
  // For this payload format the pattern sees only the names from claudeMatchNames, not the tool's
  // own name. For the tool "task", the patterns "Agent" and "Task" match but "task" does not, as
  // matching is case-sensitive.
  if (hook.PayloadFormat == "claude") {
    for (const std::string& name : claudeMatchNames(tool)) {
      if (re2::RE2::FullMatch(name, *re)) return true;
    }
    return false;
  }
  return re2::RE2::FullMatch(re2::StringPiece(tool.data(), tool.size()), *re);
}

// ---- Settings files -----------------------------------------------------------------------------

namespace {

namespace jd = base::jsondecode;

// The chain of || stops at the first field that reports an error, and out may then be partly
// filled, so the caller must drop it. Mode, Shell and Argv are not read from settings and keep
// their defaults.
base::Error decodeHookConfig(const base::Json& v, HookConfig& out) {
  constexpr std::string_view kType = "hook.HookConfig";
  if (!v.is_object()) return jd::TypeError(v, "hooks", kType);
  base::Error err;
  (err = jd::DecodeString(jd::Field(v, "match"), out.Match, "HookConfig.match")) ||
      (err = jd::DecodeString(jd::Field(v, "command"), out.Command, "HookConfig.command")) ||
      (err = jd::DecodeString(jd::Field(v, "contextFile"), out.ContextFile,
                              "HookConfig.contextFile")) ||
      (err = jd::DecodeString(jd::Field(v, "description"), out.Description,
                              "HookConfig.description")) ||
      (err = jd::DecodeInt(jd::Field(v, "timeout"), out.Timeout, "HookConfig.timeout")) ||
      (err = jd::DecodeString(jd::Field(v, "cwd"), out.Cwd, "HookConfig.cwd")) ||
      (err = jd::DecodeStringMap(jd::Field(v, "env"), out.Env, "HookConfig.env"));
  return err;
}

}  // namespace

// A null document, or one whose "hooks" is absent or null, succeeds with no hooks. That differs
// from an error: in Load, a global file that decodes to nothing still stops the legacy file from
// being read.
base::Result<Settings> decodeSettings(std::string_view text) {
  auto parsed = base::ParseJsonKeepNumbers(text);
  if (!parsed) return base::Fail(parsed.error());
  Settings out;
  if (parsed->is_null()) return out;
  if (!parsed->is_object()) return base::Fail(jd::TypeError(*parsed, "", "hook.Settings"));
  const base::Json* hooks = jd::Field(*parsed, "hooks");
  if (hooks == nullptr || hooks->is_null()) return out;
  if (!hooks->is_object()) {
    return base::Fail(jd::TypeError(*hooks, "Settings.hooks", "map[string][]hook.HookConfig"));
  }
  // Every event is decoded, known or not: a wrong type anywhere makes the whole file absent.
  for (const auto& [event, entries] : hooks->items()) {
    std::vector<HookConfig>& list = out.Hooks[event];
    list.clear();
    if (entries.is_null()) continue;
    if (!entries.is_array()) {
      return base::Fail(jd::TypeError(entries, "Settings.hooks", "[]hook.HookConfig"));
    }
    for (const base::Json& entry : entries) {
      HookConfig h;
      // A null entry adds a default HookConfig instead of failing the file; appendResolved passes
      // over entries whose command is blank.
      if (!entry.is_null()) {
        if (base::Error err = decodeHookConfig(entry, h)) return base::Fail(err);
      }
      list.push_back(std::move(h));
    }
  }
  return out;
}

// Read errors and decode errors both become nullopt, so a caller cannot tell a missing file from a
// malformed one. Load asks settingsFileMissing when that difference matters.
static std::optional<Settings> decodedSettings(const base::Result<std::string>& text) {
  if (!text) return std::nullopt;
  auto settings = decodeSettings(*text);
  if (!settings) return std::nullopt;
  return std::move(*settings);
}

std::optional<Settings> readSettings(const std::string& path) {
  return decodedSettings(fileutil::encoding::ReadFileUTF8(path));
}

// The project's settings file comes with the repository: it is read as every project file is
// (links resolved inside the workspace folder, no link followed at the last step, regular files
// only), so a link leading out of the workspace contributes no hooks.
std::optional<Settings> readProjectSettings(const std::string& path) {
  auto access = config::resolveConfigAccessPath(path, false);
  if (!access) return std::nullopt;
  return decodedSettings(config::readProjectFileUTF8(*access));
}

// Hooks come out by event in kEvents order, and within one event in the order the file lists them.
// Unknown events, though decoded, are dropped here, as are entries whose command is blank.
void appendResolved(std::vector<ResolvedHook>& out, const Settings& settings,
                    std::string_view scope, std::string_view source) {
  for (std::string_view event : kEvents) {
    auto it = settings.Hooks.find(std::string(event));
    if (it == settings.Hooks.end()) continue;
    for (const HookConfig& h : it->second) {
      if (base::TrimSpace(h.Command).empty()) continue;
      ResolvedHook r;
      // Copies the whole HookConfig base at once, so the normalized command has to be assigned
      // after it or it would be overwritten.
      static_cast<HookConfig&>(r) = h;
      r.Command = NormalizeCommand(h.Command);
      r.event = event;
      r.scope = scope;
      r.Source = source;
      out.push_back(std::move(r));
    }
  }
}

// ---- Where hooks are declared -------------------------------------------------------------------

std::string kestovanHome(std::string_view home_override) {
  // An override names the folder that holds the home, not the home itself: "/tmp/u" gives
  // "/tmp/u/.kestovan". The result of KestovanHomeDir is used as it is.
  if (!home_override.empty()) return paths::Join({home_override, ".kestovan"});
  if (std::string home = paths::KestovanHomeDir(); !home.empty()) return home;
  if (std::string user = paths::userHomeDir(); !user.empty()) {
    return paths::Join({user, ".kestovan"});
  }
  return "";
}

std::string ProjectSettingsPath(std::string_view workspace_root) {
  return paths::Join({workspace_root, ".kestovan", "settings.json"});
}

// Returns an empty string when no home can be found; Load then skips the read and treats the file
// as missing.
std::string GlobalSettingsPath(std::string_view home_override) {
  const std::string home = kestovanHome(home_override);
  if (home.empty()) return "";
  return paths::Join({home, "settings.json"});
}

// Blank paths are never equal, not even to each other. A path that cannot be made absolute is
// compared in its cleaned form instead.
bool sameCleanPath(std::string_view a, std::string_view b) {
  if (base::TrimSpace(a).empty() || base::TrimSpace(b).empty()) return false;
  auto key = [](std::string_view p) {
    auto abs = paths::Abs(p);
    return abs ? *abs : paths::CleanPath(p);
  };
  return key(a) == key(b);
}

// Returns an empty string when there is no separate legacy home: under an override or an isolated
// home, without a user home, or when the current home is already the ".kestovan" folder in the
// user's home. The last check keeps Load from trying the same file twice.
std::string legacyKestovanHome(std::string_view home_override) {
  if (!home_override.empty() || !paths::IsolatedHomeDir().empty()) return "";
  const std::string user = paths::userHomeDir();
  if (base::TrimSpace(user).empty()) return "";
  std::string legacy = paths::Join({user, ".kestovan"});
  if (sameCleanPath(legacy, kestovanHome(""))) return "";
  return legacy;
}

std::string legacyGlobalSettingsPath(std::string_view home_override) {
  const std::string home = legacyKestovanHome(home_override);
  if (home.empty()) return "";
  return paths::Join({home, "settings.json"});
}

namespace {

// A blank path, or one whose status query fails with "does not exist". Any other failure counts
// as existing.
bool settingsFileMissing(const std::string& path) {
  if (base::TrimSpace(path).empty()) return true;
  struct stat st {};
  // The order matters, as errno says something about this call only once stat has failed.
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

// The trusted flag decides only where hooks from the project settings go; plugin and global hooks
// are added either way. Hooks are not deduplicated, so a command declared in two places appears
// twice.
LoadedHooks Load(std::string_view workspace_root, std::string_view home_override, bool trusted) {
  LoadedHooks out;
  if (!workspace_root.empty()) {
    const std::string path = ProjectSettingsPath(workspace_root);
    if (auto settings = readProjectSettings(path)) {
      appendResolved(trusted ? out.hooks : out.skipped, *settings, ScopeProject, path);
    }
  }
  appendPluginHooks(out.hooks, kestovanHome(home_override), workspace_root);
  const std::string global = GlobalSettingsPath(home_override);
  if (!global.empty()) {
    if (auto settings = readSettings(global)) {
      appendResolved(out.hooks, *settings, ScopeGlobal, global);
      return out;
    }
  }
  // The legacy file stands in only for a global file that does not exist. One that exists but
  // cannot be read or decoded yields no global hooks, so a typo in it does not bring older
  // settings back into effect.
  if (!settingsFileMissing(global)) return out;
  if (const std::string legacy = legacyGlobalSettingsPath(home_override); !legacy.empty()) {
    if (auto settings = readSettings(legacy)) {
      appendResolved(out.hooks, *settings, ScopeGlobal, legacy);
    }
  }
  return out;
}

// Uses the same conditions as appendResolved, a known event and a non-blank command, so that the
// answer agrees with what Load would collect from the project file. Change the two together.
bool ProjectDefinesHooks(std::string_view workspace_root) {
  auto settings = readProjectSettings(ProjectSettingsPath(workspace_root));
  if (!settings) return false;
  for (std::string_view event : kEvents) {
    auto it = settings->Hooks.find(std::string(event));
    if (it == settings->Hooks.end()) continue;
    for (const HookConfig& h : it->second) {
      if (!base::TrimSpace(h.Command).empty()) return true;
    }
  }
  return false;
}

// Checks readability by opening the file, not by inspecting permission bits. O_NONBLOCK keeps the
// open from waiting for a writer if the path has become a FIFO since the stat call.
bool ContextFileUsable(std::string_view path) {
  const std::string p(base::TrimSpace(path));
  if (p.empty()) return false;
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  return ::close(fd) == 0;
}

// ---- Plugin hooks -------------------------------------------------------------------------------

namespace {

struct Placeholder {
  std::string_view text;
  bool bare;  // must not be followed by a letter, digit or "_"
};

// No entry is a prefix of another, so at most one can match at a given position and the table
// order does not affect the result.
constexpr std::array<Placeholder, 6> kPlaceholders = {{
    {"${CLAUDE_PLUGIN_ROOT}", false},
    {"$CLAUDE_PLUGIN_ROOT", true},
    {"%CLAUDE_PLUGIN_ROOT%", false},
    {"${KESTOVAN_PLUGIN_ROOT}", false},
    {"$KESTOVAN_PLUGIN_ROOT", true},
    {"%KESTOVAN_PLUGIN_ROOT%", false},
}};

bool identifierByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

#ifdef _WIN32
constexpr std::string_view kHostPlatform = "windows";
#else
// Stands for every build that is not Windows; the code that receives it only compares against
// "windows".
constexpr std::string_view kHostPlatform = "linux";
#endif

}  // namespace

// Makes one pass, where copied marks the end of the text already handled. With root "/p",
// "$CLAUDE_PLUGIN_ROOT/run.sh" hits at 0, appends "/p", moves i and copied to 19, and the tail
// gives "/p/run.sh". The inserted root is not scanned again, so placeholder text inside it stays
// as it is.
std::string expandPluginRoot(std::string_view text, std::string_view root) {
  std::string out;
  size_t copied = 0;
  for (size_t i = 0; i < text.size();) {
    const Placeholder* hit = nullptr;
    for (const Placeholder& p : kPlaceholders) {
      if (!text.substr(i).starts_with(p.text)) continue;
      const size_t next = i + p.text.size();
      // Keeps a longer variable name intact: "$CLAUDE_PLUGIN_ROOT_DIR" is not expanded, because
      // "_" follows the match.
      if (p.bare && next < text.size() && identifierByte(text[next])) continue;
      hit = &p;
      break;
    }
    if (hit == nullptr) {
      ++i;
      continue;
    }
    out.append(text.substr(copied, i - copied));
    out.append(root);
    i += hit->text.size();
    copied = i;
  }
  // Placeholders are not empty, so copied is still 0 only when nothing was replaced.
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

std::string pluginManifestPath(const pluginpkg::Package& pkg) {
  std::string_view file = "kestovan-plugin.json";
  if (pkg.ManifestKind == pluginpkg::ManifestKindCodex) file = ".codex-plugin/plugin.json";
  if (pkg.ManifestKind == pluginpkg::ManifestKindClaude) file = ".claude-plugin/plugin.json";
  return paths::Join({pkg.Root, file});
}

// An empty value stays empty instead of becoming the root, so the caller can still tell that it
// was not set. With root "/p", "docs/a.md" becomes "/p/docs/a.md".
std::string pluginPath(std::string_view value, std::string_view root) {
  std::string p = expandPluginRoot(value, root);
  if (p.empty()) return p;
  if (paths::IsAbs(p)) return paths::CleanPath(p);
  return paths::Join({root, p});
}

std::map<std::string, std::string> cloneEnv(const std::map<std::string, std::string>& env) {
  return pluginpkg::cloneHookEnv(env);
}

// ArgsSet wins over ShellCommand, and with neither the mode stays empty. The platform is a
// parameter, so the Windows rules can be chosen on any host.
HookConfig pluginHookExecutionConfigForPlatform(std::string_view root, std::string_view platform,
                                                const pluginpkg::Hook& hook) {
  HookConfig out;
  if (hook.ArgsSet) {
    out.Mode = ModeExec;
  } else if (hook.ShellCommand) {
    out.Mode = ModeShell;
  }
  std::string command_root(root);
  // Bash treats a backslash as an escape character, so a root such as C:\p is written into the
  // command as C:/p. Only the command uses this form; arguments get the root unchanged.
  if (platform == "windows" && out.Mode == ModeShell &&
      base::ToLowerASCII(base::TrimSpace(hook.Shell)) == "bash") {
    std::replace(command_root.begin(), command_root.end(), '\\', '/');
  }
  out.Command = expandPluginRoot(hook.Command, command_root);
  // A shell command is a whole command line, so it is not joined to the root, and an exec command
  // with the "claude" payload format is left as written too. In the other cases "run.sh" under
  // root "/p" becomes "/p/run.sh".
  const bool joinable =
      out.Mode.empty() || (out.Mode == ModeExec && hook.PayloadFormat != "claude");
  if (!out.Command.empty() && !paths::IsAbs(out.Command) && joinable) {
    out.Command = paths::Join({root, out.Command});
  }
  if (out.Mode.empty()) out.Command = NormalizeCommand(out.Command);
  // ArgsSet counts even when the list is empty. Each argument is expanded on its own, so a root
  // containing spaces stays within one argument.
  if (hook.ArgsSet) {
    std::vector<std::string> argv;
    argv.reserve(hook.Args.size());
    for (const std::string& a : hook.Args) argv.push_back(expandPluginRoot(a, root));
    out.Argv = std::move(argv);
  }
  out.Shell = hook.Shell;
  return out;
}

HookConfig pluginHookExecutionConfig(std::string_view root, const pluginpkg::Hook& hook) {
  return pluginHookExecutionConfigForPlatform(root, kHostPlatform, hook);
}

// Adds nothing when the home is blank. Packages keep the order LoadInstalled returns, and an
// unknown event is skipped without affecting the rest of its package.
void appendPluginHooks(std::vector<ResolvedHook>& out, std::string_view home,
                       std::string_view workspace_root) {
  if (base::TrimSpace(home).empty()) return;
  // Problems of packages that fail to load are reported by the plugin listings, not here.
  const pluginpkg::LoadInstalledResult installed = pluginpkg::LoadInstalled(home);
  for (const pluginpkg::InstalledPackage& pkg : installed.packages) {
    const std::string& root = pkg.Package.Root;
    const std::string source = pluginManifestPath(pkg.Package);
    // The manifest's table is ordered by event name, byte by byte.
    for (const auto& [event, hooks] : pkg.Package.manifest.Hooks) {
      if (!validEvent(event)) continue;
      for (const pluginpkg::Hook& h : hooks) {
        ResolvedHook r;
        // This assignment replaces the whole HookConfig base, so it must come before the single
        // fields below.
        static_cast<HookConfig&>(r) = pluginHookExecutionConfig(root, h);
        r.Match = h.Match;
        r.Description = h.Description;
        r.Timeout = h.Timeout;
        r.Async = h.Async;
        r.PayloadFormat = h.PayloadFormat;
        r.ContextFile = pluginPath(h.ContextFile, root);
        r.Cwd = pluginPath(h.Cwd, root);
        // A hook without its own working directory runs from the plugin's root.
        if (r.Cwd.empty()) r.Cwd = root;
        r.Env = cloneEnv(h.Env);
        // Expansion runs on this hook's own copy of the table and before the fixed variables are
        // added, so those are stored exactly as given. They also replace entries of the same name
        // declared by the plugin.
        for (auto& [name, value] : r.Env) value = expandPluginRoot(value, root);
        r.Env["KESTOVAN_PLUGIN_ROOT"] = root;
        r.Env["KESTOVAN_PLUGIN_NAME"] = pkg.Installed.Name;
        r.Env["KESTOVAN_HOME"] = home;
        r.Env["KESTOVAN_WORKSPACE_ROOT"] = workspace_root;
        r.Env["CLAUDE_PROJECT_DIR"] = workspace_root;
        r.Env["CLAUDE_PLUGIN_ROOT"] = root;
        // Without a recorded version the variable is not set here, so a hook sees it only if the
        // plugin's own table declares it.
        if (!pkg.Installed.Version.empty())
          r.Env["KESTOVAN_PLUGIN_VERSION"] = pkg.Installed.Version;
        r.event = event;
        r.scope = ScopePlugin;
        r.Source = source;
        out.push_back(std::move(r));
      }
    }
  }
}

}  // namespace kestovan::hook
