// How far the text of a shell command can be trusted to mean what its words say, for the
// permission policy: the approval class of a command, the top-level segments of a compound
// command, read-only detection and the danger label of destructive commands.
//
// Everything is syntactic (shellparse and shellsafe): nothing is run and no file is read. Every
// function is total and pure, and may be called from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestovan::permission {

// The name of the shell tool, whose subject is a command text.
inline constexpr std::string_view kShellTool = "bash";

// Approval classes of a shell command.
// A plain command: glob and prefix allow rules may allow it.
inline constexpr int kApprovalPlain = 0;
// Uses shell features its words do not show (expansions, assignments, redirections that are not
// harmless, unquoted glob characters, an env wrapper with an assignment): only an exact allow
// rule, the read-only flag or the fallback mode can allow it.
inline constexpr int kApprovalShellFeatures = 1;
// Runs code the policy cannot see, or cannot be analysed at all: asked about unless an exact
// rule or the fallback settings decide.
inline constexpr int kApprovalExplicit = 2;

// The approval class of a command text. A blank text is plain; a text that does not split into
// simple commands is judged as one segment; a split without segments (only a comment) is
// explicit; otherwise the largest class of the segments.
int classifyBashApproval(std::string_view command);

// The class of one segment, after harmless redirections were cut.
int classifyBashSegmentApproval(std::string_view segment);

// True when the command's class is explicit (2); the controller refuses or specially explains
// such commands.
bool BashSubjectRequiresExplicitApproval(std::string_view command);

// True when the command's class is not plain: glob and prefix allow rules do not apply.
bool bashSubjectRequiresExactRule(std::string_view command);

// The top-level segments of a compound command with at least two segments; none otherwise (also
// for one command run in the background, and for a text that does not split).
std::optional<std::vector<std::string>> DecomposeBashCommand(std::string_view command);

// Whether the bash tool's JSON arguments ask for a foreground command that only reads. Other keys
// than "command", "run_in_background" and "preserve_background_processes" are ignored; arguments
// that do not decode are not read-only.
bool BashCommandIsReadOnly(std::string_view raw_args);

// Whether one command text only reads: shellsafe's read-only classifier (with its argument
// exclusions) accepts it once harmless redirections are cut.
bool isReadOnlyBashSubject(std::string_view command);

// The label of the first destructive pattern the trimmed command matches ("recursive delete",
// "force push", ...), or empty.
std::string BashDangerWarning(std::string_view command);

// ---- Pieces shared with the policy, exposed for tests -----------------------------------------

// The text with harmless redirections cut (shellsafe's normaliser) when that succeeds, else the
// text as given.
std::string normalizeBashSafeRedirectsForMatch(std::string_view command);

// The program name of a command word as the approval tables know it: the part after the last "/"
// or "\", lower-cased, without a final ".exe" when the name is longer than three characters.
std::string executableBase(std::string_view word);

// Whether the words (program first) run code given in their arguments or hand their arguments
// to another program as a command (sudo, env, xargs, bash -c, python -c, find -exec, ...). An
// empty list counts as indirect.
bool isIndirectExecution(const std::vector<std::string>& words);

// NAME=value with NAME made of ASCII letters, "_" and (after the first character) digits.
bool isEnvironmentAssignment(std::string_view word);

// Whole-text glob of permission rules and danger patterns, on bytes: "*" matches any run of bytes
// (also "/"), "?" exactly one byte, everything else itself; no escapes.
bool matchGlob(std::string_view pattern, std::string_view text);

}  // namespace kestovan::permission
