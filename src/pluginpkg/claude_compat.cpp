// Claude-format plugin compatibility: the hooks files (".claude/settings.json",
// "hooks/hooks.json") and ".mcp.json" at a package root become native hooks and MCP servers of
// the package's manifest. Whatever cannot keep its Claude behaviour is reported as a
// CompatibilityIssue with a warning twin; nothing here fails the parse of a package.
#include "pluginpkg/claude_compat.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "config/mcp/json.h"
#include "fileutil/encoding/encoding.h"
#include "paths/paths.h"

namespace kestovan::pluginpkg {
namespace {

namespace jd = base::jsondecode;
using base::Json;
using config::mcpjson::FieldOf;

constexpr std::string_view kMCPFile = ".mcp.json";

// Names are trimmed as text (Unicode white space), not only ASCII.
std::string trimText(std::string_view s) {
  return std::string(config::mcpjson::TrimUnicodeSpace(s));
}

bool isClaudeHookEvent(std::string_view event) {
  // The transparent std::less<> lets a string_view be looked up without building a std::string.
  // The comparison is case-sensitive.
  static const std::set<std::string, std::less<>> claudeHookEvents = {
      "PreToolUse",       "PostToolUse",  "PostToolUseFailure", "PermissionRequest",
      "UserPromptSubmit", "Stop",         "StopFailure",        "SessionStart",
      "SessionEnd",       "SubagentStop", "Notification",       "PreCompact"};
  return claudeHookEvents.contains(event);
}

// Hooks on these events are still imported; the caller only adds a note that they cannot block.
bool isObservationOnlyEvent(std::string_view event) {
  return event == "Stop" || event == "SubagentStop";
}

// The matcher is compared with tool names for these events alone. For other events it is copied
// into the hook without any check.
bool isToolScopedEvent(std::string_view event) {
  return event == "PreToolUse" || event == "PostToolUse" || event == "PostToolUseFailure" ||
         event == "PermissionRequest";
}

bool isToolWithoutEquivalent(std::string_view tool) {
  return tool == "WebSearch" || tool == "ExitPlanMode" || tool == "EnterPlanMode" ||
         tool == "Artifact";
}

// ---------------------------------------------------------------------------------------------
// The hooks document, decoded strictly: a wrong JSON type anywhere makes the whole file
// unreadable. Messages name the records in the form of the other readers ("Go struct field").

struct claudeHookEntry {
  std::string type, command;
  std::vector<std::string> args;
  bool args_set = false;  // "args" present as a list, even an empty one
  std::string shell, description;
  // Multiplied by 1000 when the native hook is built; values below 1 are not carried over.
  int64_t timeout = 0;
  bool async = false, async_rewake = false;
  std::string condition;  // "if"
  std::map<std::string, std::string> env;
};

// "match" is a fallback that is read only when "matcher" is blank after trimming.
struct claudeMatcherGroup {
  std::string matcher, match;
  std::vector<claudeHookEntry> hooks;
};

// The key is not trimmed or checked at this stage. Two keys that differ only in surrounding white
// space arrive as two events and end up under one name in the manifest.
struct claudeHookEvent {
  std::string name;  // the map key as written
  std::vector<claudeMatcherGroup> groups;
};

// For the record "claudeHookEntry" and the stack "hooks.hooks.type" this gives "Go struct field
// claudeHookEntry.hooks.hooks.type".
std::string fieldPath(std::string_view record, std::string_view stack) {
  return fmt::format("Go struct field {}.{}", record, stack);
}

// A null entry is accepted and leaves e at its defaults; it drops out later because its command is
// empty. Any other value that is not an object is a type error.
base::Error decodeHookEntry(const Json& v, claudeHookEntry& e) {
  if (v.is_null()) return {};
  if (!v.is_object()) {
    return jd::TypeError(v, fieldPath("claudeMatcherGroup", "hooks.hooks"),
                         "pluginpkg.claudeHookEntry");
  }
  auto path = [](std::string_view key) {
    return fieldPath("claudeHookEntry", fmt::format("hooks.hooks.{}", key));
  };
  base::Error err;
  // The chain of || stops at the first field that fails to decode, so the order of the fields
  // decides which error is reported when several are wrong.
  if ((err = jd::DecodeString(FieldOf(v, "type"), e.type, path("type"))) ||
      (err = jd::DecodeString(FieldOf(v, "command"), e.command, path("command"))) ||
      (err = jd::DecodeStringList(FieldOf(v, "args"), e.args, path("args"))) ||
      (err = jd::DecodeString(FieldOf(v, "shell"), e.shell, path("shell"))) ||
      (err = jd::DecodeString(FieldOf(v, "description"), e.description, path("description"))) ||
      (err = jd::DecodeInt(FieldOf(v, "timeout"), e.timeout, path("timeout"))) ||
      (err = jd::DecodeBool(FieldOf(v, "async"), e.async, path("async"))) ||
      (err = jd::DecodeBool(FieldOf(v, "asyncRewake"), e.async_rewake, path("asyncRewake"))) ||
      (err = jd::DecodeString(FieldOf(v, "if"), e.condition, path("if"))) ||
      (err = jd::DecodeStringMap(FieldOf(v, "env"), e.env, path("env")))) {
    return err;
  }
  // An absent list and an empty one both leave e.args empty, so the difference is recorded here.
  // It matters later: with a list present, the "shell" field is ignored. A null "args" counts as
  // absent.
  const Json* args = FieldOf(v, "args");
  e.args_set = args != nullptr && args->is_array();
  return {};
}

// A null group becomes an empty group, which adds no hooks. An error in one entry is returned at
// once, and the caller then gives up the whole document.
base::Error decodeMatcherGroup(const Json& v, claudeMatcherGroup& g) {
  if (v.is_null()) return {};
  if (!v.is_object()) {
    return jd::TypeError(v, fieldPath("claudeHookDocument", "hooks"),
                         "pluginpkg.claudeMatcherGroup");
  }
  base::Error err;
  if ((err = jd::DecodeString(FieldOf(v, "matcher"), g.matcher,
                              fieldPath("claudeMatcherGroup", "hooks.matcher"))) ||
      (err = jd::DecodeString(FieldOf(v, "match"), g.match,
                              fieldPath("claudeMatcherGroup", "hooks.match")))) {
    return err;
  }
  const Json* hooks = FieldOf(v, "hooks");
  if (hooks == nullptr || hooks->is_null()) return {};
  if (!hooks->is_array()) {
    return jd::TypeError(*hooks, fieldPath("claudeMatcherGroup", "hooks.hooks"),
                         "[]pluginpkg.claudeHookEntry");
  }
  for (const Json& item : *hooks) {
    claudeHookEntry e;
    if (base::Error err = decodeHookEntry(item, e)) return err;
    g.hooks.push_back(std::move(e));
  }
  return {};
}

// The events of a hooks document in the order written.
base::Result<std::vector<claudeHookEvent>> decodeHookDocument(std::string_view text) {
  auto doc = base::ParseJsonKeepNumbers(text);
  if (!doc) return base::Fail(doc.error());
  std::vector<claudeHookEvent> events;
  if (doc->is_null()) return events;
  if (!doc->is_object()) {
    return base::Fail(jd::TypeError(*doc, "Go value", "pluginpkg.claudeHookDocument"));
  }
  const Json* hooks = FieldOf(*doc, "hooks");
  if (hooks == nullptr || hooks->is_null()) return events;
  if (!hooks->is_object()) {
    return base::Fail(jd::TypeError(*hooks, fieldPath("claudeHookDocument", "hooks"),
                                    "map[string][]pluginpkg.claudeMatcherGroup"));
  }
  for (auto it = hooks->begin(); it != hooks->end(); ++it) {
    claudeHookEvent ev;
    ev.name = it.key();
    const Json& groups = it.value();
    // A null value is treated as an empty list. The event is still recorded, so an unsupported
    // event name gets reported even when it has no groups.
    if (!groups.is_null() && !groups.is_array()) {
      return base::Fail(jd::TypeError(groups, fieldPath("claudeHookDocument", "hooks"),
                                      "[]pluginpkg.claudeMatcherGroup"));
    }
    if (groups.is_array()) {
      for (const Json& item : groups) {
        claudeMatcherGroup g;
        if (base::Error err = decodeMatcherGroup(item, g)) return base::Fail(err);
        ev.groups.push_back(std::move(g));
      }
    }
    events.push_back(std::move(ev));
  }
  return events;
}

// ---------------------------------------------------------------------------------------------
// ".mcp.json".

struct claudeMCPServer {
  std::string type, command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string url;
  std::map<std::string, std::string> headers;
  std::string title, description;
};

// The servers go into a std::map, so they are later handled in byte order of their names and not
// in file order. That order decides which server wins when two of them map to the same internal
// name.
base::Result<std::map<std::string, claudeMCPServer>> decodeMCPDocument(std::string_view text) {
  auto doc = base::ParseJsonKeepNumbers(text);
  if (!doc) return base::Fail(doc.error());
  std::map<std::string, claudeMCPServer> servers;
  if (doc->is_null()) return servers;
  if (!doc->is_object()) {
    return base::Fail(jd::TypeError(*doc, "Go value", "pluginpkg.claudeMCPDocument"));
  }
  const Json* list = FieldOf(*doc, "mcpServers");
  if (list == nullptr || list->is_null()) return servers;
  if (!list->is_object()) {
    return base::Fail(jd::TypeError(*list, fieldPath("claudeMCPDocument", "mcpServers"),
                                    "map[string]pluginpkg.claudeMCPServer"));
  }
  auto path = [](std::string_view key) {
    return fieldPath("claudeMCPServer", fmt::format("mcpServers.{}", key));
  };
  for (auto it = list->begin(); it != list->end(); ++it) {
    const Json& v = it.value();
    claudeMCPServer s;
    // A null server passes as one with all fields empty. It is not lost silently: the caller takes
    // it as a stdio server and reports that it has no command.
    if (!v.is_null() && !v.is_object()) {
      return base::Fail(jd::TypeError(v, fieldPath("claudeMCPDocument", "mcpServers"),
                                      "pluginpkg.claudeMCPServer"));
    }
    base::Error err;
    if (v.is_object() &&
        ((err = jd::DecodeString(FieldOf(v, "type"), s.type, path("type"))) ||
         (err = jd::DecodeString(FieldOf(v, "command"), s.command, path("command"))) ||
         (err = jd::DecodeStringList(FieldOf(v, "args"), s.args, path("args"))) ||
         (err = jd::DecodeStringMap(FieldOf(v, "env"), s.env, path("env"))) ||
         (err = jd::DecodeString(FieldOf(v, "url"), s.url, path("url"))) ||
         (err = jd::DecodeStringMap(FieldOf(v, "headers"), s.headers, path("headers"))) ||
         (err = jd::DecodeString(FieldOf(v, "title"), s.title, path("title"))) ||
         (err = jd::DecodeString(FieldOf(v, "description"), s.description, path("description"))))) {
      return base::Fail(err);
    }
    servers[it.key()] = std::move(s);
  }
  return servers;
}

// ---------------------------------------------------------------------------------------------

// Reads root/rel: the text, or nullopt for a missing file, or the read error.
base::Result<std::optional<std::string>> readOptional(std::string_view root, std::string_view rel) {
  auto text = fileutil::encoding::ReadFileUTF8(paths::Join({root, rel}));
  if (!text) {
    // Only ENOENT means that the file is absent, which is normal for an optional file. Any other
    // failure, such as denied permission, goes to the caller, who reports it.
    if (base::ErrnoOf(text.error()) == ENOENT) return std::optional<std::string>();
    return base::Fail(text.error());
  }
  return std::optional<std::string>(std::move(*text));
}

// Collects one file's issues and their warnings.
struct fileReport {
  std::string capability;
  std::string path;
  CompatibilityResult result;

  // The warning must be built first, because the next statement moves the reason into the issue.
  void add(std::string reason) {
    result.warnings.push_back(path + ": " + reason);
    result.issues.push_back({capability, path, std::move(reason)});
  }
  // Warnings are sorted and repeats removed, while issues keep the order in which they were added,
  // repeats included. The result is moved out, so call this last.
  CompatibilityResult finish() {
    result.warnings = uniqueSorted(result.warnings);
    return std::move(result);
  }
};

// The bytes the internal name of a ".mcp.json" server hashes besides its name.
std::string claudeMCPIdentity(std::string_view transport, std::string_view command,
                              const std::vector<std::string>& args,
                              const std::map<std::string, std::string>& env, std::string_view url,
                              const std::map<std::string, std::string>& headers) {
  auto object = [](const std::map<std::string, std::string>& m) {
    Json o = Json::object();  // std::map keeps the keys in byte order
    for (const auto& [k, v] : m) o[k] = v;
    return o;
  };
  // Empty parts are left out of the object. The text feeds the hash in generated server names, so
  // changing a key, or when a part is omitted, would rename servers that were imported under such
  // names.
  Json id = Json::object();
  id["type"] = std::string(transport);
  if (!command.empty()) id["command"] = std::string(command);
  if (!args.empty()) id["args"] = args;
  if (!env.empty()) id["env"] = object(env);
  if (!url.empty()) id["url"] = std::string(url);
  if (!headers.empty()) id["headers"] = object(headers);
  return base::WriteJson(id);  // compact, "<" ">" "&" U+2028 U+2029 escaped
}

// FNV-1a in 32 bits over both parts as one run of bytes, with no separator: "ab" and "c" hash like
// "a" and "bc". The multiplication wraps around, which is well defined for unsigned values.
uint32_t fnv1a32(std::string_view a, std::string_view b) {
  uint32_t h = 2166136261u;
  for (std::string_view part : {a, b}) {
    // The bytes are read as unsigned char because a negative char would be sign-extended and flip
    // the upper bits of h, giving other hashes for names that are not ASCII.
    for (unsigned char c : part) {
      h ^= c;
      h *= 16777619u;
    }
  }
  return h;
}

bool slugChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::vector<std::string> cleanStringList(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  for (const std::string& item : items) {
    std::string t = trimText(item);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

// Cleaning comes first so that " b" and "b" count as equal, and sorting comes before std::unique
// because that removes only neighbouring repeats. The list " b", "a", "b", "" becomes "a", "b".
std::vector<std::string> uniqueSorted(const std::vector<std::string>& items) {
  std::vector<std::string> out = cleanStringList(items);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// True when every part between "|" signs is a plain word naming a tool without an equivalent.
// "WebSearch|Artifact" gives true, while "WebSearch|Bash" gives false because one part may still
// fire. A part with other pattern characters, or an empty part, also gives false, so doubtful
// matchers are not reported. An empty matcher or "*" covers all tools and gives false.
bool claudeMatcherNeverFires(std::string_view matcher) {
  static const re2::RE2 claudeMatcherWordPattern("^[A-Za-z_]+$");
  const std::string m = trimText(matcher);
  if (m.empty() || m == "*") return false;
  size_t start = 0;
  while (true) {
    const size_t bar = m.find('|', start);
    const std::string part =
        trimText(std::string_view(m).substr(start, bar == std::string::npos ? bar : bar - start));
    if (!re2::RE2::FullMatch(part, claudeMatcherWordPattern) || !isToolWithoutEquivalent(part)) {
      return false;
    }
    if (bar == std::string::npos) return true;
    start = bar + 1;
  }
}

// The matcher is a regular expression that must cover the whole tool name: "Web.*" includes
// WebFetch, "Web" does not. The group keeps the anchors around all alternatives of a matcher such
// as "Read|WebFetch".
bool claudeMatcherIncludesTool(std::string_view matcher, std::string_view tool) {
  const std::string m = trimText(matcher);
  if (m.empty() || m == "*") return true;
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  const re2::RE2 re("^(?:" + m + ")$", opts);
  // A matcher that RE2 cannot compile, for example one with a lookahead, counts as not including
  // the tool. Error logging is switched off above, so such input leaves nothing in the log.
  return re.ok() && re2::RE2::FullMatch(tool, re);
}

// Description is left out, so hooks that differ only in that text count as the same. ArgsSet is
// compared as well as Args, since an absent list and an empty one have equal Args.
bool hooksEqual(const Hook& a, const Hook& b) {
  return a.Match == b.Match && a.Command == b.Command && a.ArgsSet == b.ArgsSet &&
         a.Args == b.Args && a.ShellCommand == b.ShellCommand && a.Shell == b.Shell &&
         a.PayloadFormat == b.PayloadFormat && a.Async == b.Async && a.Timeout == b.Timeout &&
         a.Cwd == b.Cwd && a.Env == b.Env;
}

// Adds the hooks of one file to m. An absent file gives an empty result; a read or decode error
// gives a single issue and leaves m unchanged, because decoding is finished before the first hook
// is added. After that, problems are judged per hook: some skip it, others only add a note and
// import it anyway.
CompatibilityResult appendClaudeHooksFile(std::string_view root, std::string_view rel,
                                          Manifest& m) {
  fileReport report{"hooks", std::string(rel), {}};
  auto text = readOptional(root, rel);
  if (!text) {
    report.add(text.error().Message());
    return report.finish();
  }
  if (!*text) return {};
  auto events = decodeHookDocument(**text);
  if (!events) {
    report.add(events.error().Message());
    return report.finish();
  }

  // These flags collect over all hooks of the file, so each of the general notes at the end
  // appears at most once per file and not once per hook.
  bool web_fetch = false, notebook_edit = false, task_output = false;
  for (const claudeHookEvent& ev : *events) {
    const std::string event = trimText(ev.name);
    if (!isClaudeHookEvent(event)) {
      report.add(fmt::format("unsupported Claude hook event {}", base::Quote(event)));
      continue;
    }
    const bool tool_scoped = isToolScopedEvent(event);
    for (const claudeMatcherGroup& group : ev.groups) {
      std::string matcher = trimText(group.matcher);
      if (matcher.empty()) matcher = trimText(group.match);
      for (const claudeHookEntry& entry : group.hooks) {
        const std::string type = trimText(entry.type);
        if (!type.empty() && type != "command") {
          report.add(fmt::format("unsupported hook type {} for {}", base::Quote(type), event));
          continue;
        }
        // A blank command is skipped without a report. The type was checked before this, so an
        // unsupported type is reported even when there is no command.
        if (trimText(entry.command).empty()) continue;
        const std::string command = base::Quote(entry.command);

        std::string shell;
        // With an "args" list the "shell" field is not looked at: shell stays empty, and an
        // unsupported value there causes no report. Without the list, an empty shell is accepted
        // and an unknown one drops the hook.
        if (!entry.args_set) {
          shell = base::ToLowerASCII(trimText(entry.shell));
          if (!shell.empty() && shell != "bash" && shell != "powershell") {
            report.add(fmt::format("{} hook {} uses unsupported shell {}", event, command,
                                   base::Quote(entry.shell)));
            continue;
          }
        }

        // From here on, the checks only add notes. The hook is still imported, with the difference
        // in behaviour spelled out in the report.
        if (const std::string cond = trimText(entry.condition); !cond.empty()) {
          report.add(fmt::format(
              "{} hook {} has a conditional \"if\": {} that Kestovan does not evaluate — it runs "
              "unconditionally instead of only for the matching case",
              event, command, base::Quote(cond)));
        }
        if (entry.async_rewake) {
          report.add(fmt::format(
              "{} hook {} uses \"asyncRewake\", which Kestovan does not support — it runs {} "
              "instead",
              event, command,
              entry.async ? "async, but without a wake-on-exit-2 callback" : "synchronously"));
        }
        if (isObservationOnlyEvent(event)) {
          report.add(fmt::format(
              "{} hook {} cannot block the turn the way Claude's contract does — Kestovan's {} "
              "hook is observation-only and never forces the loop to continue",
              event, command, event));
        }
        if (tool_scoped && claudeMatcherNeverFires(matcher)) {
          report.add(fmt::format(
              "{} hook {} matcher {} names a Claude tool Kestovan has no equivalent for, so it "
              "will never fire",
              event, command, base::Quote(matcher)));
        }
        // This runs before the test for duplicates, so a hook that is dropped as a repeat still
        // sets the flags for this file.
        if (tool_scoped) {
          web_fetch = web_fetch || claudeMatcherIncludesTool(matcher, "WebFetch");
          notebook_edit = notebook_edit || claudeMatcherIncludesTool(matcher, "NotebookEdit");
          task_output = task_output || claudeMatcherIncludesTool(matcher, "TaskOutput") ||
                        claudeMatcherIncludesTool(matcher, "BashOutput");
        }

        // The command is copied as written; trimming was used only to test for a blank one.
        Hook h;
        h.Match = matcher;
        h.Command = entry.command;
        if (entry.args_set) h.Args = entry.args;
        h.ArgsSet = entry.args_set;
        h.ShellCommand = true;
        h.Shell = shell;
        h.Async = entry.async;
        h.PayloadFormat = "claude";
        h.Description = trimText(entry.description);
        if (h.Description.empty()) h.Description = "Claude-compatible hook from " + report.path;
        // A timeout of 30 becomes 30000. Zero, negative and absent values leave the default of
        // Hook in place.
        if (entry.timeout >= 1) {
          // Saturate rather than overflow on absurd values.
          constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1000;
          h.Timeout =
              entry.timeout > kMax ? std::numeric_limits<int64_t>::max() : entry.timeout * 1000;
        }
        h.Cwd = ".";
        h.Env = cloneHookEnv(entry.env);

        // The search covers all hooks already in m for this event, whether they were there before
        // the call or came from this file. A repeat is dropped without an issue, as the same hook
        // would otherwise run twice.
        auto found = m.Hooks.find(event);
        if (found != m.Hooks.end() &&
            std::any_of(found->second.begin(), found->second.end(),
                        [&](const Hook& have) { return hooksEqual(have, h); })) {
          continue;
        }
        m.Hooks[event].push_back(std::move(h));
      }
    }
  }

  if (web_fetch) {
    report.add(
        "a tool-scoped hook matcher includes Claude WebFetch, but Kestovan web_fetch cannot "
        "supply Claude's required \"prompt\" input; such hooks receive only \"url\" for that "
        "tool");
  }
  if (notebook_edit) {
    report.add(
        "a tool-scoped hook matcher includes Claude NotebookEdit, but Kestovan notebook_edit may "
        "target a cell by cell_number, which cannot be converted to Claude's opaque cell_id; such "
        "hooks receive cell_number as an extra field for those calls");
  }
  if (task_output) {
    report.add(
        "a tool-scoped hook matcher includes Claude TaskOutput, but Kestovan wait may cover "
        "multiple or all background jobs in one call, which cannot be represented by Claude's "
        "single task_id; such hooks receive job_ids as an extra field for those calls");
  }
  return report.finish();
}

// A valid name is used as it is, after trimming. Any other name becomes a slug, an underscore and
// eight hex digits. "my server" with one space and with two both give the slug "my-server"; the
// hash over the name and the server's settings tells them apart.
std::string claudeMCPServerID(std::string_view name, std::string_view transport,
                              std::string_view command, const std::vector<std::string>& args,
                              const std::map<std::string, std::string>& env, std::string_view url,
                              const std::map<std::string, std::string>& headers) {
  const std::string trimmed = trimText(name);
  if (IsValidName(trimmed)) return trimmed;

  std::string slug;
  bool in_run = false;
  for (char c : trimmed) {
    if (slugChar(c)) {
      // A run of other bytes turns into one dash, written only once a usable character follows and
      // the slug has begun. Runs at either end therefore add nothing: "a  b!" becomes "a-b". A
      // multi-byte character is such a run too.
      if (in_run && !slug.empty()) slug += '-';
      in_run = false;
      slug += c;
    } else {
      in_run = true;
    }
  }
  // Dashes and underscores that stood in the name itself may still be at the ends and are cut off
  // here. If nothing else is left, the slug is "server".
  const size_t first = slug.find_first_not_of("-_");
  if (first == std::string::npos) {
    slug = "server";
  } else {
    slug = slug.substr(first, slug.find_last_not_of("-_") - first + 1);
  }
  // With the underscore and eight hex digits the result is at most 64 bytes. The slug holds only
  // ASCII at this point, so the cut cannot split a character.
  if (slug.size() > 55) slug.resize(55);

  const uint32_t hash =
      fnv1a32(trimmed, claudeMCPIdentity(transport, command, args, env, url, headers));
  return fmt::format("{}_{:08x}", slug, hash);
}

// Works like the hooks reader: an absent file is no issue, and an unreadable one gives a single
// issue without touching m. After that, each server is judged alone, so a bad one is reported and
// skipped while the rest are imported.
CompatibilityResult appendClaudeMCPFile(std::string_view root, Manifest& m) {
  fileReport report{"mcp", std::string(kMCPFile), {}};
  auto text = readOptional(root, kMCPFile);
  if (!text) {
    report.add(text.error().Message());
    return report.finish();
  }
  if (!*text) return {};
  auto servers = decodeMCPDocument(**text);
  if (!servers) {
    report.add(servers.error().Message());
    return report.finish();
  }

  for (const auto& [name, s] : *servers) {
    const std::string command = trimText(s.command);
    const std::string url = trimText(s.url);
    std::string transport = base::ToLowerASCII(trimText(s.type));
    // Two aliases are mapped to their native names. Without a type the URL decides: a server with
    // a URL becomes "http" even if it also has a command, and one without becomes "stdio".
    if (transport == "local") transport = "stdio";
    if (transport == "streamable-http") transport = "http";
    if (transport.empty()) transport = url.empty() ? "stdio" : "http";

    if (transport != "stdio" && transport != "http" && transport != "sse") {
      report.add(fmt::format("MCP server {} has unsupported transport {}", base::Quote(name),
                             base::Quote(s.type)));
      continue;
    }
    // Only the field that the transport needs is required. The other one may be filled in too; it
    // is then copied to the server and counts in the hash.
    if (transport == "stdio" && command.empty()) {
      report.add(fmt::format("MCP server {} has no command", base::Quote(name)));
      continue;
    }
    if (transport != "stdio" && url.empty()) {
      report.add(fmt::format("MCP server {} has no URL", base::Quote(name)));
      continue;
    }

    MCPServer out;
    out.Type = transport;
    out.Command = command;
    out.Args = cleanStringList(s.args);
    out.Env = cloneHookEnv(s.env);
    out.URL = url;
    out.Headers = cloneHookEnv(s.headers);
    // The cleaned arguments and the final transport go in, so stray white space or the alias
    // "local" in place of "stdio" does not change a generated name.
    const std::string id =
        claudeMCPServerID(name, transport, out.Command, out.Args, out.Env, out.URL, out.Headers);
    // The server already in m wins, whether it was there before or came earlier in this file. The
    // newcomer is reported under both its names and skipped.
    if (m.MCPServers.contains(id)) {
      report.add(fmt::format("MCP server {} maps to duplicate internal name {}", base::Quote(name),
                             base::Quote(id)));
      continue;
    }
    // Imported servers are not set to start on their own, whatever the file says.
    out.AutoStart = false;
    out.DisplayName = trimText(s.title);
    // The name from the file is shown when there is no title, so the user sees familiar wording
    // even where the internal name is a slug with a hash.
    if (out.DisplayName.empty()) out.DisplayName = trimText(name);
    out.Description = trimText(s.description);
    out.Imported = true;
    m.MCPServers.emplace(id, std::move(out));
  }
  return report.finish();
}

// The braced list is evaluated from left to right, and all three calls write to the same m. The
// hooks of ".claude/settings.json" therefore come first, and equal ones in "hooks/hooks.json" are
// dropped as repeats.
CompatibilityResult appendClaudeCompatibility(std::string_view root, Manifest& m) {
  CompatibilityResult all;
  for (CompatibilityResult part :
       {appendClaudeHooksFile(root, ".claude/settings.json", m),
        appendClaudeHooksFile(root, "hooks/hooks.json", m), appendClaudeMCPFile(root, m)}) {
    all.warnings.insert(all.warnings.end(), part.warnings.begin(), part.warnings.end());
    all.issues.insert(all.issues.end(), part.issues.begin(), part.issues.end());
  }
  // Each part was already sorted, but the joined list needs it again. The issues are left in file
  // order.
  all.warnings = uniqueSorted(all.warnings);
  return all;
}

// Mapped names the kinds of which the package has at least one. The status is "none" only if there
// are none and the manifest is not native; otherwise issues alone decide between "partial" and
// "full". An empty native package without issues is thus "full".
Compatibility compatibilityFor(const std::vector<CompatibilityIssue>& issues, const Package& p) {
  const CapabilityCountsResult counts = p.CapabilityCounts();
  // This loads the agent files from disk on each call, so only agents that can be read and named
  // count.
  const size_t agents = p.agentRefs().size();
  Compatibility c;
  if (counts.skills > 0) c.Mapped.push_back("skills");
  if (counts.commands > 0) c.Mapped.push_back("commands");
  if (agents > 0) c.Mapped.push_back("agents");
  if (counts.hooks > 0) c.Mapped.push_back("hooks");
  if (counts.mcp_servers > 0) c.Mapped.push_back("mcp");
  if (c.Mapped.empty() && p.ManifestKind != ManifestKindNative) {
    c.Status = "none";
  } else {
    c.Status = issues.empty() ? "full" : "partial";
  }
  c.Skipped = issues;
  return c;
}

// The status is always written, while empty lists and an empty path are left out, so readers must
// treat "mapped", "skipped" and "path" as optional.
base::Json CompatibilityJson(const Compatibility& c) {
  Json out = Json::object();
  out["status"] = c.Status;
  if (!c.Mapped.empty()) out["mapped"] = c.Mapped;
  if (!c.Skipped.empty()) {
    Json skipped = Json::array();
    for (const CompatibilityIssue& issue : c.Skipped) {
      Json item = Json::object();
      item["capability"] = issue.Capability;
      if (!issue.Path.empty()) item["path"] = issue.Path;
      item["reason"] = issue.Reason;
      skipped.push_back(std::move(item));
    }
    out["skipped"] = std::move(skipped);
  }
  return out;
}

}  // namespace kestovan::pluginpkg
