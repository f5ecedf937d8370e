/*
 * Decides whether a tool call is allowed, asked about or denied, from lists of rules and a
 * fallback mode. Decide extracts the subjects (a command or paths) from the JSON arguments, judges
 * each one and keeps the strictest result. For each subject deny rules come first, then session
 * allows, ask rules, configured allows and last the mode; shell commands may also be split into
 * segments that are judged one by one. Deny and ask rules are tried on other spellings of the
 * subject too, while allow rules see only the text as written.
 */
#include "permission/policy.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <span>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "paths/paths.h"
#include "permission/approval.h"
#include "shellparse/shellparse.h"

namespace kestovan::permission {

namespace {

using Rules = std::span<const Rule>;

// Canonical name for the group of file-changing tools; rules written "Edit" are compared under it.
constexpr std::string_view kFileMutationGroup = "file_mutation";

constexpr std::array<std::string_view, 3> kCaseInsensitiveCmdlets = {"Out-File", "Add-Content",
                                                                     "Set-Content"};

// Folds ASCII letters only. Comparing sizes first spares the two lowered copies for words that
// cannot be equal.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && base::ToLowerASCII(a) == base::ToLowerASCII(b);
}

// "Bash"/"bash" name the shell tool and "Edit"/"edit"/"file_mutation" the file-mutation group;
// every other spelling is kept exactly as written.
std::string_view canonicalRuleTool(std::string_view tool) {
  const std::string_view t = base::TrimSpace(tool);
  if (t == "Bash" || t == "bash") return kShellTool;
  if (t == "Edit" || t == "edit" || t == kFileMutationGroup) return kFileMutationGroup;
  // Returned untrimmed, and as a view into the argument, which must outlive the result.
  return tool;
}

bool isShellTool(std::string_view tool) { return canonicalRuleTool(tool) == kShellTool; }

// Only the rule's tool is canonicalised, not the called one: a rule for "Bash" matches calls of
// "bash", and an "Edit" rule matches write_file.
bool ruleToolMatches(const Rule& rule, std::string_view tool) {
  const std::string_view canon = canonicalRuleTool(rule.tool);
  return canon == tool || (canon == kFileMutationGroup && IsFileMutationTool(tool));
}

// Not symmetric: a is the covering rule, so "Edit" is compatible with a write_file rule but not
// the other way round.
bool ruleToolCompatible(const Rule& a, const Rule& b) {
  const std::string_view ca = canonicalRuleTool(a.tool), cb = canonicalRuleTool(b.tool);
  return ca == cb || (ca == kFileMutationGroup && IsFileMutationTool(cb));
}

bool hasGlobMeta(std::string_view s) { return s.find_first_of("*?") != std::string_view::npos; }

// The base of a shell prefix rule: "git status:*" and, the older form, "git status *".
std::optional<std::string_view> bashPrefixBase(std::string_view subject) {
  // The size check keeps a bare ":*" from counting as a prefix rule with an empty base. "git
  // status:*" gives "git status".
  if (subject.size() > 2 && (subject.ends_with(":*") || subject.ends_with(" *"))) {
    return subject.substr(0, subject.size() - 2);
  }
  return std::nullopt;
}

bool isCaseInsensitivePowerShellCmdlet(std::string_view word) {
  return std::ranges::any_of(kCaseInsensitiveCmdlets,
                             [&](std::string_view c) { return equalFold(word, c); });
}

// Word by word, on the static words of the command with harmless redirections cut.
bool bashPrefixMatches(std::string_view base, std::string_view command) {
  const auto [cmd, cmd_reason] =
      shellparse::StaticFields(normalizeBashSafeRedirectsForMatch(command));
  const auto [want, base_reason] = shellparse::StaticFields(base);
  // A command or base that does not split into static words never matches here, and neither does
  // an empty base, which would otherwise fit every command.
  if (!cmd_reason.empty() || !base_reason.empty() || want.empty()) return false;
  // Whole words are compared, so "git commit" fits "git commit -m x" but not "git commit-tree".
  // The size test comes first because std::equal would read past the end of a shorter command.
  return cmd.size() >= want.size() && std::equal(want.begin(), want.end(), cmd.begin());
}

// On the raw command: its leading static words first (a PowerShell cmdlet in any letter case),
// else the text itself up to a blank.
bool rawBashPrefixMatches(std::string_view base, std::string_view command) {
  const auto [want, base_reason] = shellparse::StaticFields(base);
  if (base_reason.empty() && !want.empty()) {
    // Analyses the original command, with no redirections cut, so a command that does not split
    // fully can still be caught by its leading words.
    const std::optional<shellparse::ApprovalFeatures> f =
        shellparse::AnalyzeApprovalFeatures(command);
    if (f && f->CommandPrefix.size() >= want.size()) {
      bool all = true;
      for (size_t k = 0; k < want.size() && all; ++k) {
        // Only the first word may differ in letter case, and only if the rule names one of the
        // listed cmdlets; arguments must be equal.
        all = want[k] == f->CommandPrefix[k] ||
              (k == 0 && isCaseInsensitivePowerShellCmdlet(want[0]) &&
               equalFold(want[0], f->CommandPrefix[0]));
      }
      if (all) return true;
    }
  }
  // Reached when the words did not match or could not be read. This comparison needs no parsing,
  // so it also works on text the parser rejects.
  const std::string_view b = base::TrimSpace(base), c = base::TrimSpace(command);
  const std::string_view first = b.substr(0, b.find_first_of(" \t\n\r"));
  const bool fold = isCaseInsensitivePowerShellCmdlet(first);
  auto same = [&](std::string_view x, std::string_view y) {
    return fold ? equalFold(x, y) : x == y;
  };
  if (same(b, c)) return true;
  // Besides rejecting bases that cannot be a prefix, the size test guarantees that the character
  // read below exists.
  if (b.size() >= c.size() || !same(b, c.substr(0, b.size()))) return false;
  // The base must end at a blank: "rm -rf" fits "rm -rf dist", but in "rm -rfv dist" the next
  // character is v and nothing matches.
  const char next = c[b.size()];
  return next == ' ' || next == '\t' || next == '\n' || next == '\r';
}

// Affects shell prefix rules alone. Raw matching reaches further and serves deny and ask rules;
// ordinary matching needs a fully readable command and serves allow rules.
enum class Matching { kOrdinary, kRaw };

bool ruleSubjectMatches(const Rule& rule, std::string_view subject, Matching how) {
  // A rule without a subject covers the whole tool, even a call without a subject. This has to
  // precede the next test, which turns such calls away from all other rules.
  if (rule.subject.empty()) return true;
  if (subject.empty()) return false;
  // Tested before prefixes and globs, so a "*" in a literal rule is an ordinary character.
  if (rule.literal) return rule.subject == subject;
  if (canonicalRuleTool(rule.tool) == kShellTool) {
    if (std::optional<std::string_view> base = bashPrefixBase(rule.subject)) {
      return how == Matching::kRaw ? rawBashPrefixMatches(*base, subject)
                                   : bashPrefixMatches(*base, subject);
    }
  }
  return matchGlob(rule.subject, subject);
}

// The earliest rule in the list wins. The pointer refers into the caller's list and is valid only
// as long as that list is unchanged.
const Rule* firstMatch(Rules rules, std::string_view tool, std::string_view subject, Matching how) {
  for (const Rule& r : rules) {
    if (ruleToolMatches(r, tool) && ruleSubjectMatches(r, subject, how)) return &r;
  }
  return nullptr;
}

bool matchAny(Rules rules, std::string_view tool, std::string_view subject) {
  return firstMatch(rules, tool, subject, Matching::kOrdinary) != nullptr;
}

// Tool-wide rules do not count as exact. Nor does a glob rule whose text happens to equal the
// command, unless it is marked literal: its "*" stands for more than itself.
bool matchAnyExact(Rules rules, std::string_view tool, std::string_view subject) {
  if (subject.empty()) return false;
  return std::ranges::any_of(rules, [&](const Rule& r) {
    return ruleToolMatches(r, tool) && !r.subject.empty() && r.subject == subject &&
           (r.literal || !hasGlobMeta(r.subject));
  });
}

// Risky shell commands are allowed only by a rule that spells them out.
bool matchAnyAllow(Rules rules, std::string_view tool, std::string_view subject) {
  // Has to come before the risk test, which would otherwise turn away the very rules that spell
  // the command out.
  if (matchAnyExact(rules, tool, subject)) return true;
  if (isShellTool(tool) && bashSubjectRequiresExactRule(subject)) return false;
  return matchAny(rules, tool, subject);
}

// ---- Other spellings of a subject, for deny and ask rules --------------------------------------

void addForm(std::vector<std::string>& forms, std::string form) {
  // Skips duplicates and keeps the order of arrival, so the spelling as written stays in front.
  if (!form.empty() && std::ranges::find(forms, form) == forms.end()) {
    forms.push_back(std::move(form));
  }
}

// The path relative to root when it lies inside it.
std::optional<std::string> relativeInside(std::string_view root, std::string_view path) {
  base::Result<std::string> rel = paths::Rel(root, path);
  // Drops the root itself, its parent and anything reached through "../". A name such as "..a" is
  // still inside, which is why the slash is part of the test.
  if (!rel || *rel == "." || *rel == ".." || rel->starts_with("../") || paths::IsAbs(*rel)) {
    return std::nullopt;
  }
  return std::move(*rel);
}

void addPathForms(std::vector<std::string>& forms, std::string_view subject,
                  std::string_view work_dir) {
  const std::string cleaned = paths::CleanPath(subject);
  addForm(forms, cleaned);
  std::string abs = cleaned;
  if (!paths::IsAbs(abs)) {
    // A relative path has no fixed place without a work dir, so neither an absolute nor a
    // link-resolved form is added.
    if (work_dir.empty()) return;
    abs = paths::Join({work_dir, cleaned});
  }
  addForm(forms, abs);
  // Resolving links lets a rule on the real file catch a call that goes through a link. Failure is
  // tolerated: the forms found so far remain.
  base::Result<std::string> real = paths::EvalSymlinksAllowMissing(abs);
  if (real) addForm(forms, *real);
  if (work_dir.empty()) return;
  if (auto rel = relativeInside(work_dir, abs)) addForm(forms, std::move(*rel));
  if (!real) return;
  // The work dir may itself lie behind a link. If /w points to /data/w, the real path /data/w/a is
  // outside /w but relative to the resolved root it is "a".
  base::Result<std::string> real_root = paths::EvalSymlinksAllowMissing(work_dir);
  if (!real_root) return;
  if (auto rel = relativeInside(*real_root, *real)) addForm(forms, std::move(*rel));
}

// "/bin/rm -rf x" is also matched as "rm -rf x": the program word replaced by its last element.
void addShellForms(std::vector<std::string>& forms, std::string_view command) {
  base::Result<shellparse::File> file = shellparse::ParseBash(command);
  // Only a single statement is rewritten here. The segments of a compound command get their own
  // forms when decideBashSegments sends them back through decideShell.
  if (!file || file->stmts.size() != 1 || !file->stmts[0]->cmd) return;
  const shellparse::CallExpr* call = file->stmts[0]->cmd->As<shellparse::CallExpr>();
  if (!call || call->args.empty()) return;
  const shellparse::Word* program = call->args[0];
  const std::optional<std::string> word = shellparse::StaticWord(program);
  if (!word) return;
  const size_t slash = word->find_last_of('/');
  if (slash == std::string::npos) return;
  const std::string_view name = std::string_view(*word).substr(slash + 1);
  // The name goes back into the command unquoted, so it may hold only characters the shell takes
  // literally. A word ending in "/" leaves an empty name and is refused too.
  const bool plain = !name.empty() && std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-' || c == '+';
  });
  // Checks the parser's offsets before they are used: substr throws when its start lies beyond the
  // text.
  if (!plain || program->pos > program->end || program->end > command.size()) return;
  // Splices around the program word so that the arguments keep their exact text. In "/bin/rm -rf
  // x" the word spans 0 to 7, which gives "" + "rm" + " -rf x".
  std::string form(command.substr(0, program->pos));
  form += name;
  form += command.substr(program->end);
  addForm(forms, std::move(form));
}

// The subject as written first, then its other spellings.
std::vector<std::string> riskForms(const Policy& p, std::string_view tool,
                                   std::string_view subject) {
  std::vector<std::string> forms{std::string(subject)};
  // Spellings (and the file system look-ups of links) matter only to rules with a subject.
  auto names_subjects = [&](const std::vector<Rule>& rules) {
    return std::ranges::any_of(
        rules, [&](const Rule& r) { return !r.subject.empty() && ruleToolMatches(r, tool); });
  };
  // Allow rules are not consulted, since the extra forms never reach them.
  if (subject.empty() || !(names_subjects(p.Deny) || names_subjects(p.Ask))) return forms;
  if (isShellTool(tool)) {
    addShellForms(forms, subject);
  } else {
    addPathForms(forms, subject, p.WorkDir);
  }
  return forms;
}

const Rule* firstMatchAnyForm(Rules rules, std::string_view tool,
                              const std::vector<std::string>& forms, Matching how) {
  // Forms are the outer loop: a rule matching the text as written is found before an earlier rule
  // that fits only another spelling.
  for (const std::string& form : forms) {
    if (const Rule* r = firstMatch(rules, tool, form, how)) return r;
  }
  return nullptr;
}

std::vector<Rule> parseRules(const std::vector<std::string>& texts) {
  std::vector<Rule> out;
  for (const std::string& t : texts) {
    // Texts that ParseRule does not accept are left out, so the result can be shorter than the
    // input.
    if (std::optional<Rule> r = ParseRule(t)) out.push_back(std::move(*r));
  }
  return out;
}

// A bare "Out-File" deny rule names no tool; it was meant for the shell command, which the
// added prefix rule denies in any letter case.
std::vector<Rule> parseDenyRules(const std::vector<std::string>& texts) {
  std::vector<Rule> out;
  for (Rule& r : parseRules(texts)) {
    std::optional<std::string_view> cmdlet;
    if (r.subject.empty()) {
      // Must be read before r is moved into the result. The cmdlet found points into the constant
      // table and so outlives that move.
      const std::string name = base::LowerTrimmed(r.tool);
      for (std::string_view c : kCaseInsensitiveCmdlets) {
        if (base::ToLowerASCII(c) == name) cmdlet = c;
      }
    }
    out.push_back(std::move(r));
    // Added beside the original rule, not in its place: "out-file" yields the rule as written plus
    // "Bash(Out-File:*)".
    if (cmdlet) out.push_back(Rule{"Bash", std::string(*cmdlet) + ":*", false});
  }
  return out;
}

Decision decideBashSegments(const Policy& p, bool read_only,
                            const std::vector<std::string>& segments) {
  bool ask = false;
  for (const std::string& seg : segments) {
    // Each segment goes through the full order of rules and may be read-only by itself: in "ls &&
    // make" the ls needs no rule, while make falls to the rules or the mode.
    const Decision d = p.DecideSubject(kShellTool, read_only || isReadOnlyBashSubject(seg), seg);
    if (d == Decision::kDeny) return Decision::kDeny;
    // An ask does not end the loop, because a later segment may still be denied.
    ask = ask || d == Decision::kAsk;
  }
  return ask ? Decision::kAsk : Decision::kAllow;
}

Decision decideShell(const Policy& p, std::string_view tool, bool read_only,
                     std::string_view command) {
  const std::vector<std::string> forms = riskForms(p, tool, command);
  // Deny rules are tested on the whole command before anything can allow it, session grants
  // included.
  if (firstMatchAnyForm(p.Deny, tool, forms, Matching::kRaw)) return Decision::kDeny;
  const int klass = classifyBashApproval(command);
  const std::optional<std::vector<std::string>> segments = DecomposeBashCommand(command);
  // Session grants stand above ask rules. An exact one settles any command, while a prefix or glob
  // counts only for a plain command that does not split, so it cannot carry further segments
  // along.
  if (matchAnyExact(p.SessionAllow, tool, command) ||
      (klass == kApprovalPlain && !segments && matchAnyAllow(p.SessionAllow, tool, command))) {
    return Decision::kAllow;
  }
  if (firstMatchAnyForm(p.Ask, tool, forms, Matching::kRaw)) return Decision::kAsk;
  // An exact rule may name a compound command as a whole, so it is tried before splitting. It
  // comes after the ask rules, which therefore outrank configured allows.
  if (matchAnyExact(p.Allow, tool, command)) return Decision::kAllow;
  if (segments) return decideBashSegments(p, read_only, *segments);
  // Reached when no exact rule settled the command. Allowing it takes both the "allow" mode and
  // AllowDynamicBash; a read-only flag does not help, and "deny" mode still denies.
  if (klass == kApprovalExplicit) {
    if (p.Mode == Decision::kDeny) return Decision::kDeny;
    if (p.AllowDynamicBash && p.Mode == Decision::kAllow) return Decision::kAllow;
    return Decision::kAsk;
  }
  if (klass == kApprovalPlain && matchAnyAllow(p.Allow, tool, command)) return Decision::kAllow;
  // Read-only beats the mode, so such a command runs even under "deny" mode unless a rule above
  // decided otherwise.
  return read_only ? Decision::kAllow : p.Mode;
}

Decision decideGeneral(const Policy& p, std::string_view tool, bool read_only,
                       std::string_view subject) {
  const std::vector<std::string> forms = riskForms(p, tool, subject);
  if (firstMatchAnyForm(p.Deny, tool, forms, Matching::kOrdinary)) return Decision::kDeny;
  // Session grants precede the ask rules, so the user's grant stops the question that an ask rule
  // would raise.
  if (matchAny(p.SessionAllow, tool, subject)) return Decision::kAllow;
  if (firstMatchAnyForm(p.Ask, tool, forms, Matching::kOrdinary)) return Decision::kAsk;
  // Comes after the ask rules, so a read-only call still asks when a rule says so. With no rule
  // matching it is allowed in every mode.
  if (read_only || matchAny(p.Allow, tool, subject)) return Decision::kAllow;
  return p.Mode;
}

std::vector<std::string> subjectsOrEmpty(std::string_view raw_args) {
  std::vector<std::string> subjects = Subjects(raw_args);
  // A call without a subject must still meet the tool-wide rules, and the loops of the callers
  // would skip an empty list.
  if (subjects.empty()) subjects.emplace_back();
  return subjects;
}

}  // namespace

std::string_view String(Decision d) {
  switch (d) {
    case Decision::kAllow:
      return "allow";
    case Decision::kAsk:
      return "ask";
    case Decision::kDeny:
      return "deny";
  }
  return "unknown";
}

// Ignores letter case and surrounding blanks. Empty or unknown text becomes ask, so a misspelled
// mode neither opens nor closes everything.
Decision ParseDecision(std::string_view text) {
  const std::string t = base::LowerTrimmed(text);
  if (t == "deny") return Decision::kDeny;
  if (t == "allow") return Decision::kAllow;
  return Decision::kAsk;
}

Policy New(std::string_view mode, const std::vector<std::string>& allow,
           const std::vector<std::string>& ask, const std::vector<std::string>& deny) {
  Policy p;
  p.Mode = ParseDecision(mode);
  p.Allow = parseRules(allow);
  p.Ask = parseRules(ask);
  // Deny texts have their own parser, which adds the shell rules for bare cmdlet names; allow and
  // ask lists get no such addition.
  p.Deny = parseDenyRules(deny);
  return p;
}

// Like the other With methods it returns a changed copy, so a policy already shared between checks
// is left as it was. New grants are appended to earlier ones.
Policy Policy::WithSessionAllow(const std::vector<std::string>& texts) const {
  Policy p = *this;
  for (Rule& r : parseRules(texts)) p.SessionAllow.push_back(std::move(r));
  return p;
}

Policy Policy::WithAllowDynamicBashFallback(bool allow) const {
  Policy p = *this;
  p.AllowDynamicBash = allow;
  return p;
}

Policy Policy::WithWorkDir(std::string_view dir) const {
  Policy p = *this;
  // An empty dir is kept empty and not cleaned, because addPathForms reads emptiness as having no
  // work dir.
  p.WorkDir = dir.empty() ? std::string() : paths::CleanPath(dir);
  return p;
}

Decision Policy::Decide(std::string_view tool, bool read_only, std::string_view raw_args) const {
  return DecideSubjects(tool, read_only, Subjects(raw_args));
}

Decision Policy::DecideSubjects(std::string_view tool, bool read_only,
                                const std::vector<std::string>& subjects) const {
  // Judged once with an empty subject, which only tool-wide rules can match; otherwise the
  // read-only flag or the mode decides.
  if (subjects.empty()) return DecideSubject(tool, read_only, "");
  bool ask = false;
  for (const std::string& s : subjects) {
    const Decision d = DecideSubject(tool, read_only, s);
    if (d == Decision::kDeny) return Decision::kDeny;
    // The strictest subject wins: a move whose source is allowed and whose target is asked about
    // becomes an ask.
    ask = ask || d == Decision::kAsk;
  }
  return ask ? Decision::kAsk : Decision::kAllow;
}

Decision Policy::DecideSubject(std::string_view tool, bool read_only,
                               std::string_view subject) const {
  return isShellTool(tool) ? decideShell(*this, tool, read_only, subject)
                           : decideGeneral(*this, tool, read_only, subject);
}

// Looks at deny rules alone, so a denial that comes from the mode returns false. Commands are
// tested whole and not split into segments.
bool Policy::ExplicitlyDenies(std::string_view tool, std::string_view raw_args) const {
  for (const std::string& s : subjectsOrEmpty(raw_args)) {
    if (firstMatchAnyForm(Deny, tool, riskForms(*this, tool, s), Matching::kRaw)) return true;
  }
  return false;
}

std::optional<std::string> Policy::MatchedRule(std::string_view tool, Decision decision,
                                               std::string_view raw_args) const {
  if (decision != Decision::kAsk && decision != Decision::kDeny) return std::nullopt;
  const std::vector<Rule>& rules = decision == Decision::kAsk ? Ask : Deny;
  const bool shell = isShellTool(tool);
  const Matching how = shell ? Matching::kRaw : Matching::kOrdinary;
  for (const std::string& subject : subjectsOrEmpty(raw_args)) {
    // The full command is tried before its segments, so a rule that fits the whole text is the one
    // reported.
    std::vector<std::string> candidates{subject};
    if (shell) {
      if (auto segments = DecomposeBashCommand(subject)) {
        candidates.insert(candidates.end(), segments->begin(), segments->end());
      }
    }
    for (const std::string& c : candidates) {
      // Skips parts that did not cause the result: if "ls && rm x" is denied over rm, ls is passed
      // by. Passing false for read-only can bring in the mode's decision, but the next line still
      // demands a matching rule.
      if (DecideSubject(tool, false, c) != decision) continue;
      if (const Rule* r = firstMatchAnyForm(rules, tool, riskForms(*this, tool, c), how)) {
        return ruleConfigString(*r);
      }
    }
  }
  // The mode alone decided, so there is no rule to name; the gate then sends an empty policy
  // reason.
  return std::nullopt;
}

std::vector<std::string> Subjects(std::string_view raw_args) {
  base::Result<base::Json> v = base::ParseJson(raw_args);
  // Unreadable or non-object arguments count as having no subject, which leaves the call to
  // tool-wide rules and the mode.
  if (!v || !v->is_object()) return {};
  // A value that is not a string is treated as absent.
  auto arg = [&](const char* key) -> std::string {
    auto it = v->find(key);
    if (it == v->end() || !it->is_string()) return {};
    return it->get<std::string>();
  };
  const std::string source = arg("source_path"), destination = arg("destination_path");
  // A move touches two places and both have to pass. Equal paths are judged once.
  if (!source.empty() && !destination.empty()) {
    if (source == destination) return {source};
    return {source, destination};
  }
  // The first non-empty key in this order is the only subject: {"path":"a","pattern":"x"} gives
  // "a". The two move keys appear again for calls that carry just one of them.
  for (const char* key :
       {"command", "file_path", "path", "source_path", "destination_path", "pattern"}) {
    if (std::string s = arg(key); !s.empty()) return {std::move(s)};
  }
  return {};
}

std::string Subject(std::string_view raw_args) {
  std::vector<std::string> s = Subjects(raw_args);
  return s.empty() ? std::string() : std::move(s.front());
}

bool RuleMatchesString(std::string_view rule_text, std::string_view tool,
                       std::string_view subject) {
  const std::optional<Rule> r = ParseRule(rule_text);
  // Follows the allow semantics, so a risky shell command matches only when the rule spells it
  // out.
  return r && matchAnyAllow(Rules(&*r, 1), tool, subject);
}

// Answers whether a makes b redundant. When the code cannot compare two patterns it says no, so a
// false result does not prove that they are disjoint.
bool RuleCoversString(std::string_view a_text, std::string_view b_text) {
  const std::optional<Rule> a = ParseRule(a_text), b = ParseRule(b_text);
  if (!a || !b || !ruleToolCompatible(*a, *b)) return false;
  if (b->subject.empty()) return a->subject.empty();
  const bool b_shell = canonicalRuleTool(b->tool) == kShellTool;
  // A single command that is not plain is covered only by a rule naming exactly it; even a
  // tool-wide shell rule falls short, as in matchAnyAllow.
  if (b_shell && (b->literal || !hasGlobMeta(b->subject)) &&
      classifyBashApproval(b->subject) != kApprovalPlain) {
    return matchAnyExact(Rules(&*a, 1), kShellTool, b->subject);
  }
  if (a->subject.empty()) return true;
  // Treats the two ways of writing a prefix as one: "git status:*" covers "git status *".
  if (b_shell && canonicalRuleTool(a->tool) == kShellTool && !a->literal && !b->literal) {
    const auto base_a = bashPrefixBase(a->subject), base_b = bashPrefixBase(b->subject);
    if (base_a && base_b && *base_a == *base_b) return true;
  }
  // Patterns are not tested for inclusion, only for equal text: "Bash(git:*)" is not reported as
  // covering "Bash(git commit:*)".
  if (!b->literal && hasGlobMeta(b->subject)) return !a->literal && a->subject == b->subject;
  // What remains in b is a single concrete subject, so a covers it if it would match a call with
  // that subject.
  return ruleSubjectMatches(*a, b->subject, Matching::kOrdinary);
}

// Names are compared exactly. Adding one here widens every existing "Edit" rule and changes the
// rule text offered for that tool.
bool IsFileMutationTool(std::string_view tool) {
  static constexpr std::array<std::string_view, 7> kTools = {
      "edit_file",    "move_file",     "multi_edit",   "write_file",
      "delete_range", "delete_symbol", "notebook_edit"};
  return std::ranges::find(kTools, tool) != kTools.end();
}

// Writes a rule in its configured form, with the tool as the rule spells it: "edit_file", "Bash=rm
// -rf dist" or "Bash(git commit:*)". MatchedRule hands this text on for refusals and questions.
std::string ruleConfigString(const Rule& rule) {
  if (rule.subject.empty()) return rule.tool;
  if (rule.literal) return rule.tool + "=" + rule.subject;
  return rule.tool + "(" + rule.subject + ")";
}

}  // namespace kestovan::permission
