// The permission policy: for one tool call (a tool name and its JSON arguments) whether it is
// allowed, put to the user (ask) or refused (deny), from the configured rule lists, a fallback
// mode, the caller's read-only flag and, for shell commands, the approval analysis of
// permission/approval.h.
//
// The configuration given to New must already be filtered by workspace trust: project settings
// that loosen the gate are dropped before the policy is built, not here.
//
// Rules match a call's subjects (its "command", or its path or pattern arguments). Allow rules
// match the subject as written. Deny and ask rules must not be escaped by another spelling of the
// same file or program, so they also match:
//   - a path argument's cleaned relative form ("./secrets/x" and "sub/../secrets/x" are
//     "secrets/x"; an absolute path inside WorkDir is also matched relative to it) and its
//     resolved absolute form (joined to WorkDir, cleaned, links of the existing part resolved);
//   - a shell command whose program is given by path ("/bin/rm -rf x") with the bare program
//     name ("rm -rf x").
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "permission/rule.h"

namespace kestovan::permission {

enum class Decision : int { kAllow = 0, kAsk = 1, kDeny = 2 };

// "allow", "ask", "deny"; "unknown" for any other value.
std::string_view String(Decision d);

// "deny" and "allow" (trimmed, any letter case); anything else, also empty, is ask.
Decision ParseDecision(std::string_view text);

// A plain value: copies are independent and no operation changes the receiver.
struct Policy {
  // The fallback when no rule and no read-only flag decides.
  Decision Mode = Decision::kAsk;
  // The configured rules, each list in configuration order.
  std::vector<Rule> Allow;
  std::vector<Rule> Ask;
  std::vector<Rule> Deny;
  // Granted for this session only; checked before the ask rules.
  std::vector<Rule> SessionAllow;
  // Lets shell commands of the explicit approval class run unasked when Mode is allow.
  bool AllowDynamicBash = false;
  // The folder relative path arguments are resolved against for deny and ask matching (the
  // workspace root). Empty: relative paths are matched in their cleaned form only.
  std::string WorkDir;

  // A copy whose SessionAllow also holds the valid rules of texts (a fresh list).
  Policy WithSessionAllow(const std::vector<std::string>& texts) const;
  Policy WithAllowDynamicBashFallback(bool allow) const;
  Policy WithWorkDir(std::string_view dir) const;

  // DecideSubjects with the Subjects of the arguments.
  Decision Decide(std::string_view tool, bool read_only, std::string_view raw_args) const;
  // No subjects: the empty subject. Otherwise the first deny wins, then any ask, else allow.
  Decision DecideSubjects(std::string_view tool, bool read_only,
                          const std::vector<std::string>& subjects) const;
  Decision DecideSubject(std::string_view tool, bool read_only, std::string_view subject) const;

  // Whether a deny rule itself names a subject of the call (raw matching; compound commands are
  // not split).
  bool ExplicitlyDenies(std::string_view tool, std::string_view raw_args) const;

  // The text of the ask or deny rule responsible for that decision of the call; none for allow
  // and when the decision came from the mode or the approval class.
  std::optional<std::string> MatchedRule(std::string_view tool, Decision decision,
                                         std::string_view raw_args) const;
};

// A policy of the mode and the rule texts. Invalid texts are dropped silently; a bare deny rule
// for the PowerShell cmdlets Out-File, Add-Content or Set-Content also denies the shell command.
Policy New(std::string_view mode, const std::vector<std::string>& allow,
           const std::vector<std::string>& ask, const std::vector<std::string>& deny);

// The strings of the arguments rules are matched against: source and destination paths (one
// when equal), else the first non-empty string of "command", "file_path", "path", "source_path",
// "destination_path", "pattern". None for arguments that are not a JSON object.
std::vector<std::string> Subjects(std::string_view raw_args);
// The first subject, or empty.
std::string Subject(std::string_view raw_args);

// Whether the rule text would allow that tool and subject (allow matching). Invalid: false.
bool RuleMatchesString(std::string_view rule_text, std::string_view tool, std::string_view subject);

// Whether rule a already grants everything rule b grants.
bool RuleCoversString(std::string_view a, std::string_view b);

// edit_file, move_file, multi_edit, write_file, delete_range, delete_symbol, notebook_edit: the
// tools the rule names "Edit", "edit" and "file_mutation" stand for.
bool IsFileMutationTool(std::string_view tool);

// The text form of a rule: "Tool", "Tool=subject" or "Tool(subject)".
std::string ruleConfigString(const Rule& rule);

}  // namespace kestovan::permission
