// The built-in skills.
#include "skill/builtin.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "base/format.h"
#include "skill/store.h"

namespace kestovan::skill {

namespace builtin_detail {

#include "skill/builtin_bodies.inc"

// One skill defined in code; the fields every built-in shares are filled in by codeSkill.
struct CodeSkillSpec {
  // The entries in codeSkills fill this struct by position, so the field order is part of their
  // meaning. Swapping name with run_as, or the two bools below, would still compile and give every
  // skill the wrong values.
  std::string_view name;
  std::string_view run_as;
  bool read_only;
  bool needs_fresh_data;
  std::vector<std::string> allowed_tools;
  std::string_view description;
  std::vector<std::string> triggers;
  std::string_view body;
};

// Takes the spec by value so that the two vectors can be moved out of it, while the string_view
// fields are copied into strings the Skill owns. Fields not set here keep their defaults.
Skill codeSkill(CodeSkillSpec spec) {
  Skill s;
  s.Name = std::string(spec.name);
  s.Description = std::string(spec.description);
  s.Body = std::string(spec.body);
  s.Scope = std::string(kScopeBuiltin);
  // No tree path here, unlike skillFromEmbedded, because these skills have no file of their own.
  s.Path = "(builtin)";
  s.AllowedTools = std::move(spec.allowed_tools);
  s.RunAs = std::string(spec.run_as);
  s.ReadOnly = spec.read_only;
  s.Triggers = std::move(spec.triggers);
  // Set for the skills defined in code alone; skillFromEmbedded leaves AutoUse empty.
  s.AutoUse = "suggest";
  s.NeedsFreshData = spec.needs_fresh_data;
  return s;
}

// Builds a new vector on each call, so reviewTools and the research entry can extend their copy
// without changing the list explore gets.
std::vector<std::string> readTools() { return {"read_file", "ls", "glob", "grep", "code_index"}; }

// Appends to the reading tools, so a name added to readTools reaches both review skills too. Five
// names plus two give the seven that the test counts.
std::vector<std::string> reviewTools() {
  std::vector<std::string> tools = readTools();
  tools.insert(tools.end(), {"bash", "use_capability"});
  return tools;
}

// The order of the push_back calls is the order builtinSkills returns, and the test compares it
// name by name. A new entry therefore needs its place in that expected list as well.
std::vector<Skill> codeSkills() {
  std::vector<Skill> out;
  out.push_back(codeSkill(
      {"init",
       kRunAsInline,
       false,
       false,
       {},
       "Bootstrap or refresh this project's AGENTS.md — analyze the codebase (structure, "
       "build/test commands, architecture, conventions) and write a concise memory file loaded "
       "into every future session. Inlined — runs in the main loop so you see and approve the "
       "write.",
       {"agents.md", "initialize project", "bootstrap project", "初始化项目", "项目记忆",
        "生成 agents.md"},
       kInitBody}));
  out.push_back(codeSkill(
      {"explore",
       kRunAsSubagent,
       false,
       false,
       readTools(),
       "Explore the codebase in an isolated subagent — wide-net read-only investigation that "
       "returns one distilled answer. Best for: 'find all places that...', 'how does X work "
       "across the project', 'survey the code for Y'.",
       {"how does", "find all", "architecture", "callers", "references", "impact analysis",
        "代码架构", "怎么实现", "如何实现", "调用链", "所有引用", "影响范围", "分析代码"},
       kExploreBody}));
  // A named copy is needed because web_fetch goes on top of the shared list. It ends up last, as
  // the sixth tool, and the vector is then moved into the spec.
  std::vector<std::string> research_tools = readTools();
  research_tools.push_back("web_fetch");
  // The one entry that sets needs_fresh_data, the second of the two bools.
  out.push_back(codeSkill(
      {"research",
       kRunAsSubagent,
       false,
       true,
       std::move(research_tools),
       "Research a question by combining web_fetch + code reading in an isolated subagent. Best "
       "for: 'is X supported by lib Y', 'what's the canonical way to do Z', 'compare our impl "
       "against the standard'.",
       {"canonical", "documentation", "standard", "compare against", "is supported",
        "official docs", "官方文档", "规范", "是否支持", "对比实现", "外部资料", "最新文档"},
       kResearchBody}));
  out.push_back(codeSkill(
      {"install-capability",
       kRunAsInline,
       false,
       false,
       {},
       "Install or uninstall Kestovan MCP servers and skills from a URL, GitHub/raw file, local "
       "path/folder, .mcp.json, executable, or package name. Plans with install_source "
       "(op=install or op=uninstall) before applying, surfacing per-action riskLevel.",
       {"install skill", "install mcp", "install plugin", "安装 skill", "安装 mcp", "安装插件"},
       kInstallCapabilityBody}));
  // This entry and security-review are the two that set read_only, the first of the two bools.
  // Both take their tools from reviewTools, so their lists stay equal.
  out.push_back(codeSkill(
      {"review",
       kRunAsSubagent,
       true,
       false,
       reviewTools(),
       "Review the pending changes (current branch diff by default) in an isolated subagent — "
       "flags correctness, security, missing tests, hidden behavior changes; reports a verdict + "
       "per-issue file:line. Read-only.",
       {"review changes", "review diff", "code review", "评审变更", "审查代码", "检查改动"},
       kReviewBody}));
  out.push_back(codeSkill(
      {"security-review",
       kRunAsSubagent,
       true,
       false,
       reviewTools(),
       "Security-focused review of the current branch diff in an isolated subagent — flags "
       "injection/authz/secrets/deserialization/path-traversal/crypto issues, severity-tagged. "
       "Read-only.",
       {"security review", "authentication", "authorization", "token handling", "injection",
        "安全评审", "安全审查", "鉴权", "权限", "令牌", "注入", "漏洞"},
       kSecurityReviewBody}));
  out.push_back(codeSkill(
      {"test",
       kRunAsInline,
       false,
       false,
       {},
       "Run the project's test suite, diagnose failures, propose+apply fixes, re-run until green "
       "(or stop after 2 attempts on the same failure). Inlined — runs in the parent loop. "
       "Detects go/npm/pnpm/yarn/pytest/cargo.",
       {"run tests", "test failure", "failing test", "ci failure", "运行测试", "测试失败",
        "修复测试", "ci 失败"},
       kTestBody}));
  return out;
}

// Takes the parse result as a parameter instead of reading the static in loadEmbeddedBuiltins,
// which lets a test pass in a failed parse.
std::vector<Skill> embeddedSkillsOrThrow(
    const base::Result<std::vector<builtincontent::SkillMarkdown>>& parsed) {
  // Must come before any use of the value, since a failed result holds an error and no list to
  // walk.
  if (!parsed) {
    throw std::logic_error(fmt::format("embedded builtin skills: {}", parsed.error().Message()));
  }
  std::vector<Skill> out;
  out.reserve(parsed->size());
  for (const auto& md : *parsed) {
    // The parsed entries are const and shared between calls, so each one is converted into new
    // strings and nothing is moved out of it.
    out.push_back(skillFromEmbedded(md.Name, md.Description, md.RunAs, md.Context, md.Agent,
                                    md.Body, md.Path));
  }
  return out;
}

// Tests the scope first, so a project skill that is also called "explore" is refused whatever its
// name. The four names repeat those in codeSkills: renaming a skill there without changing it here
// would silently end its code-graph additions.
bool isCodeReadingBuiltin(const Skill& s) {
  if (s.Scope != kScopeBuiltin) return false;
  return s.Name == "explore" || s.Name == "research" || s.Name == "review" ||
         s.Name == "security-review";
}

}  // namespace builtin_detail

// The header's extern declaration gives this const external linkage; without it a namespace-scope
// const would be private to this source file. withOptionalCodeGraphHint searches bodies for this
// exact text, so a body that carries an older wording would get the new one added as well.
const std::string_view kCodeGraphHint =
    "Optional code-graph tools: installed code-graph MCP tools are available in this session. "
    "Choose by question: use the language server for language semantics (definitions, "
    "references, hover, diagnostics); use the code-graph tools first for call graphs, impact "
    "analysis and architecture relationships; use code_index only as the built-in outline and "
    "definition-candidate fallback; and verify textual or negative claims with read_file or grep.";

// Code-defined skills come first, embedded ones after. Moving from the loop's elements is fine
// because loadEmbeddedBuiltins returns a temporary vector that belongs to this call.
std::vector<Skill> builtinSkills() {
  std::vector<Skill> out = builtin_detail::codeSkills();
  for (Skill& s : loadEmbeddedBuiltins()) out.push_back(std::move(s));
  return out;
}

std::vector<Skill> loadEmbeddedBuiltins() {
  // Parsed once per process (concurrent first callers wait for the one parse); a failed parse is
  // kept too, so that every use reports the defect. Each call converts afresh: callers own what
  // they get.
  static const base::Result<std::vector<builtincontent::SkillMarkdown>> parsed =
      builtincontent::All();
  return builtin_detail::embeddedSkillsOrThrow(parsed);
}

// The three views runas, context and agent are handed together to parseRunAs, which settles the
// run mode. Tools, triggers and AutoUse have no source among the parameters and stay empty.
Skill skillFromEmbedded(std::string_view name, std::string_view description, std::string_view runas,
                        std::string_view context, std::string_view agent, std::string_view body,
                        std::string_view path) {
  Skill s;
  s.Name = std::string(name);
  s.Description = std::string(description);
  s.Body = std::string(body);
  s.Scope = std::string(kScopeBuiltin);
  // The tree path tells embedded skills apart: "n/SKILL.md" becomes "(builtin:n/SKILL.md)".
  s.Path = fmt::format("(builtin:{})", path);
  s.RunAs = parseRunAs(runas, context, agent);
  return s;
}

// The set does both the sorting and the dropping of repeats. Trimming has to come first: {" b ",
// "a", "b", ""} gives {"a", "b"}, whereas untrimmed " b " and "b" would count as two names.
std::vector<std::string> normalizeExtraToolNames(const std::vector<std::string>& names) {
  std::set<std::string> seen;
  for (const std::string& name : names) {
    std::string trimmed = base::Trimmed(name);
    if (!trimmed.empty()) seen.insert(std::move(trimmed));
  }
  return {seen.begin(), seen.end()};
}

std::vector<std::string> CodeGraphReadTools(const tool::Registry* registry) {
  if (registry == nullptr) return {};
  std::vector<std::string> kept;
  for (const std::string& name : registry->Names()) {
    // Matches at the start of the name only, so "mcp__other__codegraph_q" is passed over although
    // it contains "codegraph_".
    if (!name.starts_with("codegraph_") && !name.starts_with("mcp__codegraph__")) continue;
    tool::ToolPtr t = registry->Get(name);
    // The null check guards the ReadOnly call. A tool that can write is left out here, which keeps
    // it from being offered to the reading skills.
    if (t && t->ReadOnly()) kept.push_back(name);
  }
  return normalizeExtraToolNames(kept);
}

// Takes the body by value, so a caller can move its string in and get the same one back, extended
// or untouched.
std::string withOptionalCodeGraphHint(std::string body, bool enabled) {
  // The search makes repeated calls harmless: a body that already holds the hint anywhere comes
  // back as it is.
  if (!enabled || body.find(kCodeGraphHint) != std::string::npos) return body;
  body += "\n\n";
  body += kCodeGraphHint;
  return body;
}

// Works on its own copy of the skill, so the caller's original is unchanged unless it was moved
// in. Applying it twice with the same names gives the same result as once, since both the tool
// loop and the hint check for what is already there.
Skill WithCodeGraphTools(const std::vector<std::string>& extra, Skill s) {
  std::vector<std::string> names = normalizeExtraToolNames(extra);
  // Checked after normalising, so a list of nothing but blank names counts as empty and adds no
  // hint.
  if (names.empty() || !builtin_detail::isCodeReadingBuiltin(s)) return s;
  std::vector<std::string> tools = s.AllowedTools;
  for (std::string& name : names) {
    // Existing tools keep their places and new names follow in sorted order. A name already
    // allowed is skipped, but the hint is still added below even when no name was new.
    if (std::find(tools.begin(), tools.end(), name) == tools.end())
      tools.push_back(std::move(name));
  }
  s.AllowedTools = std::move(tools);
  s.Body = withOptionalCodeGraphHint(std::move(s.Body), true);
  return s;
}

}  // namespace kestovan::skill
