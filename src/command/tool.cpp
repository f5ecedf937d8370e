// The "slash_command" tool: the model's way to expand a slash command (or a skill entry) by name.
#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "command/command.h"
#include "command/text.h"

namespace kestovan::command {

namespace tool_detail {

namespace jd = base::jsondecode;

// Ends in a space because Description() appends either the list of names or kNoCommands directly.
constexpr std::string_view kDescriptionHead =
    "Invoke a project slash command (a reusable prompt template or skill) by name. Returns the "
    "command's expanded prompt text for you to act on in this turn \u2014 it does not run on its "
    "own. Call with an empty command (or \"list\") to see what's available. ";
constexpr std::string_view kNoCommands = "No slash commands are configured in this project.";
// Appears in decoding errors, with the member added: "command.slashCommandArgs.command".
constexpr std::string_view kArgsType = "command.slashCommandArgs";

// A name as the tool keys it: trimmed, one leading "/" removed.
std::string cleanName(std::string_view name) {
  // Trimming comes first so that " /deploy " loses its slash too. Nothing is trimmed afterwards
  // and one slash goes at most: "//a" becomes "/a".
  name = trimSpace(name);
  if (name.starts_with('/')) name.remove_prefix(1);
  return std::string(name);
}

// There is no "required" list, since a call without a command is valid and asks for the listing.
std::string schemaJson() {
  auto property = [](std::string_view description) {
    return base::Json{{"type", "string"}, {"description", description}};
  };
  return base::CompactJson(base::Json{
      {"type", "object"},
      {"properties",
       {{"command", property("Slash command name (with or without a leading slash). Empty or "
                             "\"list\" returns the available commands.")},
        {"arguments", property("Arguments passed to the command, as you'd type them after the "
                               "name (space-separated).")}}}});
}

struct callArgs {
  std::string command;
  std::string arguments;
};

// The call's arguments: a JSON object (or null) with string members; others are ignored.
base::Result<callArgs> decodeCallArgs(std::string_view raw) {
  callArgs out;
  // Empty text is not valid JSON, so it has to be accepted before parsing; the default call it
  // returns leads to the listing.
  if (raw.empty()) return out;
  auto parsed = base::ParseJsonKeepNumbers(raw);
  if (!parsed) return base::Fail(parsed.error());
  if (!parsed->is_null() && !parsed->is_object()) {
    return base::Fail(jd::TypeError(*parsed, "Go value", kArgsType));
  }
  // The first member that is not a string ends decoding. A missing one leaves its field empty.
  for (auto [key, dest] : {std::pair{"command", &out.command}, {"arguments", &out.arguments}}) {
    if (base::Error err = jd::DecodeString(jd::Field(*parsed, key), *dest,
                                           fmt::format("{}.{}", kArgsType, key))) {
      return base::Fail(err);
    }
  }
  return out;
}

// Holds its own copies of the entries, keyed by cleaned name. Only the constructor changes them;
// the other methods just read.
class slashCommandTool : public tool::Tool {
 public:
  explicit slashCommandTool(const std::vector<SlashEntry>& entries) {
    for (const SlashEntry& e : entries) {
      std::string name = cleanName(e.Name);
      if (name.empty()) continue;
      SlashEntry stored = e;
      // The stored entry carries the cleaned name too. As "/deploy" and "deploy" share one key,
      // the later of them replaces the earlier.
      stored.Name = name;
      entries_.insert_or_assign(std::move(name), std::move(stored));
    }
    names_.reserve(entries_.size());
    for (const auto& [name, e] : entries_) names_.push_back(name);  // the map keeps byte order
  }

  std::string Name() const override { return "slash_command"; }
  bool ReadOnly() const override { return true; }

  std::string Description() const override {
    std::string out(kDescriptionHead);
    if (names_.empty()) {
      out += kNoCommands;
    } else {
      out += fmt::format("Available: {}.", fmt::join(names_, ", "));
    }
    return out;
  }

  std::string Schema() const override {
    // The text is the same for every instance, so it is built once; C++ makes the initialization
    // of a local static safe under concurrent calls.
    static const std::string schema = schemaJson();
    return schema;
  }

  base::Result<std::string> Execute(const base::Context&, std::string_view args) override {
    auto call = decodeCallArgs(args);
    if (!call) return base::Fail(base::Errorf("invalid args: {}", call.error()));
    const std::string name = cleanName(call->command);
    // Checked before the lookup, so an entry named "list" shows up in listings but can never be
    // expanded. Only this word ignores letter case; the lookup below is exact.
    if (name.empty() || base::ToLowerASCII(name) == "list") return listText();
    auto it = entries_.find(name);
    if (it == entries_.end()) {
      return base::Fail(base::NewError(fmt::format("no slash command {}; available: {}",
                                                   base::Quote(name), fmt::join(names_, ", "))));
    }
    // Quotes do not group words: "'a b'" gives "'a" and "b'".
    const std::vector<std::string> words = splitFields(call->arguments);
    // Calling an empty std::function throws, so an entry without Render expands to nothing
    // instead.
    const std::string expanded = it->second.Render ? it->second.Render(words) : std::string();
    return fmt::format("Expanded /{} \u2014 follow these instructions now:\n\n{}", name, expanded);
  }

 private:
  // Each line takes the form "- /deploy <env> — Ship it", leaving out an empty hint or
  // description. The at() calls cannot throw, because names_ is copied from the keys of entries_.
  std::string listText() const {
    if (names_.empty()) return std::string(kNoCommands);
    std::string out = "Available slash commands:";
    for (const std::string& name : names_) {
      const SlashEntry& e = entries_.at(name);
      out += "\n- /" + name;
      if (!e.ArgHint.empty()) out += " " + e.ArgHint;
      if (!e.Description.empty()) out += " \u2014 " + e.Description;
    }
    return out;
  }

  std::map<std::string, SlashEntry> entries_;  // by cleaned name
  std::vector<std::string> names_;             // ascending byte order
};

}  // namespace tool_detail

tool::ToolPtr NewSlashCommandTool(const std::vector<SlashEntry>& entries) {
  return std::make_shared<tool_detail::slashCommandTool>(entries);
}

}  // namespace kestovan::command
