/*
 * Prepares a skill for use: it checks whether the skill may run, fits its tool list and body to
 * the MCP tools present at run time, and renders the text handed to the model. Store::Render
 * passes the skill through Prepare, which calls bindAllowedTools, and then through the free
 * Render. ValidateInvocation is separate, and rendering does not call it. The skill passed in is
 * never changed; Prepare works on a copy.
 */
#include "skill/invocation.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <utility>

#include "base/format.h"
#include "paths/shellmatch.h"
#include "skill/store.h"

namespace kestovan::skill {

namespace invocation_detail {

// Go path.Match of one name; a malformed pattern matches nothing.
bool globMatches(std::string_view pattern, std::string_view name) {
  auto ok = paths::MatchShellPattern(pattern, name);
  return ok && *ok;
}

// A backslash alone does not make an entry a pattern; such an entry is compared literally.
bool isPattern(std::string_view entry) {
  return entry.find_first_of("*?[") != std::string_view::npos;
}

// Whether the binding is named by the entry: one of its aliases or its callable name equals the
// entry or, for a pattern, matches it.
bool bindingMatches(const tool::MCPBinding& b, std::string_view entry, bool pattern) {
  std::vector<std::string> names = tool::MCPBindingAliases(b);
  names.push_back(b.CallableName);
  return std::any_of(names.begin(), names.end(), [&](const std::string& name) {
    return name == entry || (pattern && globMatches(entry, name));
  });
}

// The result list of bindAllowedTools: adding order, no empty or repeated names.
class toolList {
 public:
  void add(const std::string& name) {
    if (name.empty() || std::find(items_.begin(), items_.end(), name) != items_.end()) return;
    items_.push_back(name);
  }
  // Moves the list out, so it has to be the last call on the object.
  std::vector<std::string> take() { return std::move(items_); }

 private:
  std::vector<std::string> items_;
};

std::string_view trimRightBlank(std::string_view s) {
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

std::string joinComma(const std::vector<std::string>& items) {
  return fmt::format("{}", fmt::join(items, ", "));
}

}  // namespace invocation_detail

std::vector<std::string> bindAllowedTools(const std::vector<std::string>& allowed,
                                          const std::vector<tool::MCPBinding>& bindings) {
  using namespace invocation_detail;
  // An empty list stays empty: bindings add names only on behalf of an existing entry.
  if (allowed.empty()) return allowed;
  toolList out;
  for (const std::string& entry : allowed) {
    const bool pattern = isPattern(entry);
    // Matched bindings by callable name, in byte order; the first binding of a name counts.
    std::map<std::string, const tool::MCPBinding*> matched;
    for (const tool::MCPBinding& b : bindings) {
      // emplace ignores a key that is already present, which is how the first binding wins. The
      // pointers stay valid because bindings is not modified here.
      if (bindingMatches(b, entry, pattern)) matched.emplace(b.CallableName, &b);
    }
    if (!pattern) {
      // A plain entry is replaced only when it points to exactly one callable name. If an alias
      // fits two of them, or none, the entry stays as written.
      if (matched.size() == 1) {
        out.add(matched.begin()->second->CallableName);
        out.add(matched.begin()->second->CapabilityID);
      } else {
        out.add(entry);
      }
      continue;
    }
    out.add(entry);
    // A pattern that already matches "use_capability" needs no capability IDs beside it.
    const bool covers_capability_proxy = globMatches(entry, "use_capability");
    for (const auto& [callable, b] : matched) {
      // A pattern can match a binding through an alias only; its callable name is then added,
      // since the pattern itself would not cover it.
      if (!globMatches(entry, callable)) out.add(callable);
      if (!covers_capability_proxy) out.add(b->CapabilityID);
    }
  }
  return out.take();
}

std::string Render(const Skill& s, std::string_view arguments) {
  std::string out = "# Skill: " + s.Name;
  if (!s.Description.empty()) out += "\n> " + s.Description;
  out += "\n(scope: " + s.Scope + " \u00b7 " + s.Path + ")\n\n";
  out += s.Body;
  if (!arguments.empty()) {
    out += "\n\nArguments: ";
    out += arguments;
  }
  return out;
}

std::string renderInline(const Skill& s, std::string_view arguments) {
  return "<skill-pin name=" + base::Quote(s.Name) + ">\n" + Render(s, arguments) + "\n</skill-pin>";
}

Skill Store::Prepare(const Skill& s) const {
  using namespace invocation_detail;
  // The prepared flag stops a second pass from appending the bindings section to the body again.
  if (!tool_bindings_ || base::TrimSpace(s.Plugin).empty() || s.runtimeBindingsPrepared) return s;
  std::vector<tool::MCPBinding> bindings = tool_bindings_(s);
  // unique drops only adjacent repeats, so sorting must come first. The stable sort keeps bindings
  // of one name in their supplied order, so the first supplied survives.
  std::stable_sort(bindings.begin(), bindings.end(),
                   [](const tool::MCPBinding& a, const tool::MCPBinding& b) {
                     return a.CallableName < b.CallableName;
                   });
  std::erase_if(bindings, [](const tool::MCPBinding& b) { return b.CallableName.empty(); });
  bindings.erase(std::unique(bindings.begin(), bindings.end(),
                             [](const tool::MCPBinding& a, const tool::MCPBinding& b) {
                               return a.CallableName == b.CallableName;
                             }),
                 bindings.end());
  // Without usable bindings the flag stays unset, so a later call asks for them again.
  if (bindings.empty()) return s;

  Skill out = s;
  out.AllowedTools = bindAllowedTools(s.AllowedTools, bindings);
  out.runtimeBindingsPrepared = true;
  // Trailing blanks are removed so that exactly one blank line separates the body from the new
  // section.
  out.Body = std::string(trimRightBlank(s.Body));
  out.Body +=
      "\n\n## Runtime MCP tool bindings\n\n"
      "These host-generated bindings are authoritative for this invocation. Use the exact direct "
      "name below; if only `use_capability` is available, use the stable capability ID. Short or "
      "Claude-style MCP names in this skill refer to these bindings.\n";
  for (const tool::MCPBinding& b : bindings) {
    out.Body += fmt::format("\n- `{}/{}` \u2192 `{}` (capability `{}`)", b.Server, b.RawName,
                            b.CallableName, b.CapabilityID);
  }
  return out;
}

std::string Store::Render(const Skill& s, std::string_view arguments) const {
  // The qualifier is needed: inside the class, a bare Render would find the member function
  // instead.
  return skill::Render(Prepare(s), arguments);
}

base::Error Store::ValidateInvocation(const Skill& s) const {
  using namespace invocation_detail;
  // An empty runtime profile skips this check. It runs first, so a skill outside the profile is
  // refused without asking about its requirements.
  if (!runtime_profile_.empty() && !AllowedInProfile(runtime_profile_, s)) {
    return base::Errorf("{}: skill {} is unavailable in the {} profile (allowed profiles: {})",
                        ErrInvocationUnavailable, base::Quote(s.Name), runtime_profile_,
                        joinComma(s.Profiles));
  }
  if (!s.Requires.empty() && requires_ready_) {
    // The callback returns the names that are not ready; an empty answer lets the skill through.
    const std::vector<std::string> missing = requires_ready_(s.Requires);
    if (!missing.empty()) {
      return base::Errorf("{}: skill {} requires unavailable capabilities: {}",
                          ErrInvocationUnavailable, base::Quote(s.Name), joinComma(missing));
    }
  }
  return {};
}

}  // namespace kestovan::skill
