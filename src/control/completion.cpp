// Slash-argument completion: the candidates of each command and the typed-word filter.
#include "control/completion.h"

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/unicode.h"
#include "config/config.h"
#include "config/effort.h"
#include "config/load/load.h"
#include "config/load/resolve.h"
#include "i18n/i18n.h"

namespace kestovan::control {

namespace {

using complItems = std::vector<SlashItem>;

// Copies the three texts into owned strings, so an item stays valid after the message table or a
// temporary passed by the caller is gone.
SlashItem complItem(std::string_view label, std::string_view insert, std::string_view hint,
                    bool descend = false) {
  return SlashItem{.Label = std::string(label),
                   .Insert = std::string(insert),
                   .Hint = std::string(hint),
                   .Descend = descend};
}

// One item per name, label and insert the name.
complItems complNames(const std::vector<std::string>& names, std::string_view hint = "") {
  complItems out;
  out.reserve(names.size());
  for (const std::string& n : names) out.push_back(complItem(n, n, hint));
  return out;
}

// The word at position i of the complete words, or "" when there are fewer.
std::string_view complWord(const std::vector<std::string>& words, size_t i) {
  return i < words.size() ? std::string_view(words[i]) : std::string_view();
}

bool complIsOneOf(std::string_view w, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), w) != set.end();
}

// The modes come before the named themes, and filterSlash keeps that order: "a" offers "auto",
// then "aurora".
complItems themeArgItems() {
  complItems out = {complItem("auto", "auto", "mode · detect system or terminal background"),
                    complItem("light", "light", "mode · force light shell"),
                    complItem("dark", "dark", "mode · force dark shell")};
  struct theme {
    std::string_view name, mode, description;
  };
  static constexpr theme kThemes[] = {
      {"graphite", "dark", "warm clay accent"},
      {"ember", "dark", "hot orange accent"},
      {"aurora", "dark", "cool teal accent"},
      {"midnight", "dark", "quiet violet accent"},
      {"sandstone", "light", "default warm light accent"},
      {"porcelain", "light", "soft violet light accent"},
      {"linen", "light", "muted coral light accent"},
      {"glacier", "light", "cool blue accent"},
  };
  for (const theme& t : kThemes) {
    out.push_back(
        complItem(t.name, t.name, std::string(t.mode) + " · " + std::string(t.description)));
  }
  return out;
}

// The provider entry of the current model; none when it is blank, the configuration does not
// load or the reference does not resolve. The load is read-only: a completion query never
// rewrites configuration files (the runtime load may clean retired lines out of them).
std::optional<config::ProviderEntry> currentEffortEntry(const SlashArgData& data) {
  // Tested before the load, so a blank model costs no configuration read.
  if (base::TrimUnicodeSpace(data.CurrentModel).empty()) return std::nullopt;
  auto cfg = config::LoadForRootReadOnly(".");
  if (!cfg) return std::nullopt;
  return config::ResolveModel(&*cfg, data.CurrentModel);
}

// Offers the levels that the capability of the current model's entry lists, in its order. The
// chain below only picks a hint: a level it does not know, such as "turbo", is still offered, with
// an empty hint.
complItems effortArgItems(const SlashArgData& data, const i18n::Messages& msg) {
  const std::optional<config::ProviderEntry> entry = currentEffortEntry(data);
  // The pointer refers to the local entry, which lives until the function returns; null stands for
  // an unresolved model.
  const config::EffortCapability cap = config::EffortCapabilityForEntry(entry ? &*entry : nullptr);
  complItems out;
  for (const std::string& level : cap.Levels) {
    std::string_view hint;
    if (level == "auto")
      hint = msg.ArgEffortAuto;
    else if (level == "low")
      hint = msg.ArgEffortLow;
    else if (level == "medium")
      hint = msg.ArgEffortMedium;
    else if (level == "high")
      hint = msg.ArgEffortHigh;
    else if (level == "xhigh")
      hint = msg.ArgEffortXHigh;
    else if (level == "max")
      hint = msg.ArgEffortMax;
    out.push_back(complItem(level, level, hint));
  }
  return out;
}

// Here, as in the other helpers, words holds the complete words before the one being typed, the
// command included. So n == 1 means the first argument is being typed, and n == 2 the argument
// after the subcommand.
complItems mcpArgItems(const std::vector<std::string>& words, std::string_view typed,
                       const SlashArgData& data, const i18n::Messages& msg) {
  const size_t n = words.size();
  if (n == 1) {
    // An insert that ends in a blank lets the next word start at once; "import" takes the plain
    // form.
    return {complItem("add", "add ", msg.ArgMcpAdd, true),
            complItem("connect", "connect ", "connect a configured MCP server", true),
            complItem("show", "show ", "show MCP server details", true),
            complItem("tools", "tools ", "show MCP server tools", true),
            complItem("remove", "remove ", msg.ArgMcpRemove, true),
            complItem("import", "import", "import MCP servers from cc-switch")};
  }
  const std::string_view second = complWord(words, 1);
  if (second == "add") {
    // Flags may follow any number of words, so this branch must come before the n != 2 test: "/mcp
    // add srv --http x --h" has five complete words and still completes. Until the typed word
    // starts with "-", it is the user's own name or value and nothing is offered.
    if (!typed.starts_with("-")) return {};
    return {complItem("--http", "--http ", "Streamable HTTP URL"),
            complItem("--sse", "--sse ", "legacy SSE URL"),
            complItem("--env", "--env ", "KEY=VALUE (stdio)"),
            complItem("--header", "--header ", "KEY=VALUE (remote)")};
  }
  if (n != 2) return {};
  if (second == "show" || second == "tools") return complNames(allMCPArgNames(data));
  if (second == "connect") return complNames(data.DisconnectedMCP, "configured");
  // "rm" is understood here although the first-argument items offer only "remove".
  if (second == "remove" || second == "rm") return complNames(data.MCPServers, msg.ArgMcpConnected);
  return {};
}

complItems skillArgItems(const std::vector<std::string>& words, const SlashArgData& data,
                         const i18n::Messages& msg) {
  if (words.size() == 1) {
    return {complItem("show", "show ", msg.ArgSkillShow, true),
            complItem("enable", "enable ", "enable a disabled skill", true),
            complItem("disable", "disable ", "disable an enabled skill", true),
            complItem("new", "new ", msg.ArgSkillNew),
            complItem("paths", "paths", msg.ArgSkillPaths)};
  }
  if (words.size() != 2) return {};
  const std::string_view second = complWord(words, 1);
  // Stays null for subcommands that take no skill name, such as "new" and "paths", which then
  // complete nothing. "enable" draws on the disabled skills, the others on the active ones.
  const std::vector<skill::Skill>* list = nullptr;
  if (complIsOneOf(second, {"show", "cat", "disable"})) list = &data.Skills;
  if (second == "enable") list = &data.DisabledSkills;
  if (!list) return {};
  complItems out;
  out.reserve(list->size());
  for (const skill::Skill& s : *list) out.push_back(complItem(s.Name, s.Name, s.Scope));
  return out;
}

complItems memoryArgItems(const std::vector<std::string>& words, const SlashArgData& data) {
  if (words.size() == 1) {
    return {complItem("recall", "recall", "show the latest automatic recall decision"),
            complItem("revisions", "revisions ", "show revision history", true),
            complItem("restore", "restore ", "restore an older revision", true),
            complItem("archived", "archived", "show archived facts"),
            complItem("recover", "recover ", "recover an archived fact", true),
            complItem("instructions", "instructions", "show precedence, imports, and diagnostics")};
  }
  if (words.size() != 2) return {};
  const std::string_view second = complWord(words, 1);
  if (second == "revisions" || second == "restore") return complNames(data.MemoryRefs);
  if (second == "recover") {
    complItems out;
    out.reserve(data.MemoryArchives.size());
    for (const std::string& p : data.MemoryArchives) {
      // The label is the bare path, so typing matches it directly, while the insert is quoted to
      // keep a path with a blank, such as "/s/.archive/é b.md", together.
      out.push_back(complItem(p, "\"" + p + "\"", ""));
    }
    return out;
  }
  return {};
}

// Every item of the current model's (or provider's) list, the current one marked.
complItems complCurrentMarked(const std::vector<std::string>& names, std::string_view current,
                              const i18n::Messages& msg) {
  complItems out;
  out.reserve(names.size());
  for (const std::string& n : names) {
    // The mark needs an exact match; when current is not in the list, no item carries it.
    out.push_back(complItem(n, n, n == current ? msg.ArgModelCurrent : std::string_view()));
  }
  return out;
}

// Gives the full candidate list for a command and argument position; narrowing by the typed word
// is left to filterSlash. The typed word is passed on only for "/mcp", where it decides whether
// flags are offered. An unknown command gives an empty list.
complItems complCandidates(std::string_view command, const std::vector<std::string>& words,
                           std::string_view typed, const SlashArgData& data) {
  // Holding this reference keeps the message table alive until every hint has been copied, even if
  // the current table is replaced during the call.
  const std::shared_ptr<const i18n::Messages> msg_ref = i18n::Current();
  const i18n::Messages& msg = *msg_ref;
  const bool first_arg = words.size() == 1;
  if (command == "/mcp") return mcpArgItems(words, typed, data, msg);
  if (command == "/skill" || command == "/skills") return skillArgItems(words, data, msg);
  if (command == "/memory") return memoryArgItems(words, data);
  if (command == "/plugin" || command == "/plugins") {
    if (first_arg) return {complItem("show", "show ", "show plugin capabilities and usage", true)};
    const std::string_view second = complWord(words, 1);
    if (words.size() == 2 && (second == "show" || second == "cat")) return complNames(data.Plugins);
    return {};
  }
  // Commands with a second level are handled above. Those below complete only their first
  // argument, so "/goal --research " offers nothing. A new command with deeper arguments belongs
  // before this line.
  if (!first_arg) return {};
  if (command == "/goal") {
    return {complItem("--research", "--research ", "force durable DedoZevuzere state"),
            complItem("--simple", "--simple ", "force lightweight Goal"),
            complItem("status", "status", "show active goal"),
            complItem("clear", "clear", "stop goal mode")};
  }
  if (command == "/hooks") return {complItem("list", "list", msg.ArgHooksList)};
  if (command == "/model") return complCurrentMarked(data.Models, data.CurrentModel, msg);
  if (command == "/provider") return complCurrentMarked(data.Providers, data.CurrentProvider, msg);
  if (command == "/currency") {
    return {complItem("auto", "auto", "follow the resolved CLI locale"),
            complItem("CNY", "CNY", "Chinese yuan pricing"),
            complItem("USD", "USD", "US dollar pricing")};
  }
  if (command == "/language") {
    return {complItem("auto", "auto", msg.ArgLanguageAuto),
            complItem("en", "en", msg.ArgLanguageEn), complItem("zh", "zh", msg.ArgLanguageZh)};
  }
  if (command == "/reasoning-language") {
    return {complItem("auto", "auto", "follow conversation language"),
            complItem("zh", "zh", "prefer Chinese visible reasoning"),
            complItem("en", "en", "prefer English visible reasoning")};
  }
  if (command == "/theme") return themeArgItems();
  if (command == "/effort") return effortArgItems(data, msg);
  return {};
}

}  // namespace

base::Json ToJson(const SlashItem& item) {
  base::Json j = base::Json::object();
  // The keys are set in the order in which the test expects them in the compact text, label first
  // and descend last.
  j["label"] = item.Label;
  j["insert"] = item.Insert;
  j["hint"] = item.Hint;
  j["descend"] = item.Descend;
  return j;
}

std::vector<std::string> allMCPArgNames(const SlashArgData& data) {
  std::vector<std::string> out;
  // The order of the lists sets the order of the result: connected servers come first, then names
  // that only the later lists add. {git, fs}, {fs, " ", docs, git} and {docs, git, Docs} give git,
  // fs, docs, Docs.
  for (const auto* list : {&data.MCPServers, &data.ConfiguredMCP, &data.DisconnectedMCP}) {
    for (const std::string& name : *list) {
      if (base::TrimUnicodeSpace(name).empty()) continue;
      // Names are compared exactly, so "docs" and "Docs" both stay. The search is linear in the
      // names collected so far, which suits short lists.
      if (std::find(out.begin(), out.end(), name) != out.end()) continue;
      out.push_back(name);
    }
  }
  return out;
}

std::vector<SlashItem> filterSlash(std::vector<SlashItem> candidates, std::string_view line,
                                   size_t offset, std::string_view typed) {
  const std::string typed_lower = base::ToLowerUnicode(typed);
  // An offset beyond the line is cut to its length, which keeps the substr for tail in range and
  // leaves tail empty.
  const std::string_view head = line.substr(0, std::min(offset, line.size()));
  // Compared with Insert exactly, trailing blank included: "/memory recall" drops "recall", but
  // "/memory revisions" keeps its item, whose insert "revisions " still adds a blank.
  const std::string_view tail = line.substr(head.size());
  std::vector<SlashItem> out;
  std::string label_lower;
  for (SlashItem& item : candidates) {
    // The item's insert after head reproduces the line: the user typed it completely.
    if (item.Insert == tail) continue;
    // The buffer is shared by all items and the next call appends to it, so without the clear each
    // label would be added to the previous ones.
    label_lower.clear();
    base::AppendLowerUnicode(label_lower, item.Label);
    // An empty typed word is a prefix of every label, so a line that ends in a blank gets all
    // candidates.
    if (!std::string_view(label_lower).starts_with(typed_lower)) continue;
    // Moving is fine because candidates was taken by value; the item is not read again.
    out.push_back(std::move(item));
  }
  return out;
}

// Splits the line at its last blank or tab: the part before it gives the command and the complete
// words, the part after it is the typed word that filters the candidates and that the chosen
// insert replaces.
SlashCompletion SlashArgItems(std::string_view line, const SlashArgData& data) {
  const size_t first = line.find_first_of(" \t");
  if (first == std::string_view::npos) return {};
  // With a leading blank this is empty, so " /memory " matches no command and completes nothing,
  // though it still reports offset 9.
  const std::string_view command = line.substr(0, first);
  // A blank was found above, so find_last_of cannot return npos here. For "/memory  \trevisions "
  // the last blank is at byte 19 and the offset is 20.
  const size_t offset = line.find_last_of(" \t") + 1;
  const std::string_view typed = line.substr(offset);
  // The text stops at the offset, so the typed word is never among the words, and runs of blanks
  // add no empty ones.
  const std::vector<std::string> words = base::UnicodeFields(line.substr(0, offset));
  SlashCompletion out{.Items = {}, .ReplaceOffset = offset};
  // Only white space stands before the offset. The helpers count on at least the command being in
  // words, so the empty case ends here.
  if (words.empty()) return out;
  out.Items = filterSlash(complCandidates(command, words, typed, data), line, offset, typed);
  return out;
}

}  // namespace kestovan::control
