// Static analysis of shell command texts: is a text one plain command of fixed words, which
// top-level commands does a line join, which features does it use. Works on the syntax tree of
// shellparse/syntax.h; nothing is ever run, and the one expansion performed is brace expansion
// (which needs nothing from the environment), so that fixed words are the words Bash would run.
// Every function is pure and may be called from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "shellparse/syntax.h"

namespace kestovan::shellparse {

// Why a text is not one static simple command.
using StaticRejectReason = std::string;
inline constexpr std::string_view kRejectParseError = "parse error";
inline constexpr std::string_view kRejectHereDoc = "here document";
inline constexpr std::string_view kRejectControlSyntax = "shell control syntax";
inline constexpr std::string_view kRejectRedirection = "shell redirection";
inline constexpr std::string_view kRejectAssignment = "shell assignment";
inline constexpr std::string_view kRejectExpansion = "shell expansion";

// The error of ParseStaticCommand. Message(): Detail when not empty, else Reason.
class StaticRejectError : public base::ErrorObject {
 public:
  explicit StaticRejectError(std::string_view reason, std::string detail = {})
      : Reason(reason), Detail(std::move(detail)) {}
  std::string Message() const override { return Detail.empty() ? Reason : Detail; }

  StaticRejectReason Reason;
  std::string Detail;
};

struct StaticCommand {
  std::vector<std::string> Args;         // the program name first
  std::vector<std::string> Assignments;  // leading NAME=value, in order
  bool StderrToStdout = false;           // the command carried the one redirection "2>&1"

  bool operator==(const StaticCommand&) const = default;
};

struct ApprovalFeatures {
  std::vector<std::string> CommandPrefix;  // leading static program words
  bool DynamicCommandName = false;         // the program name is not static
  bool NestedExecution = false;            // command or process substitution anywhere
  bool Expansion = false;                  // parameter/arithmetic expansion, extended glob,
                                           // or a program word that is not static
  bool Assignment = false;
  bool Redirection = false;

  bool operator==(const ApprovalFeatures&) const = default;
};

// The text as one static simple command. A blank text (only spaces, tabs and line feeds) gives an
// empty StaticCommand. Program words are brace-expanded as Bash expands them ("a{b,c}" gives "ab"
// and "ac"; a command whose words expand to none is refused); assignment values are not, as in
// Bash. A tilde prefix Bash would expand (in a word or an assignment value, whose value depends
// on the environment) refuses the command with "shell expansion". Every error is a
// StaticRejectError (see its Reason).
base::Result<StaticCommand> ParseStaticCommand(std::string_view command, bool allow_assignments,
                                               bool allow_stderr_to_stdout);

struct StaticFieldsResult {
  std::vector<std::string> words;
  std::string reason;  // empty when accepted
};

// The words of a text that is one plain static simple command (no assignments, no
// redirections; words as ParseStaticCommand makes them), with an empty reason; otherwise no words
// and the reason: the parser's message, "here document", "shell expansion" or "shell control
// syntax". A blank text gives no words and no reason. Usable as
// `auto [words, reason] = StaticFields(cmd);`.
StaticFieldsResult StaticFields(std::string_view command);

// True when the text is not blank and StaticFields refuses it.
bool ContainsShellSyntax(std::string_view command);

// The fixed text of a word when every part of it is static: unquoted literal text (escapes
// resolved), single-quoted text, "$'...'" text (escapes decoded), double-quoted text without
// expansions. std::nullopt for any other word, for a null word and for a word in which Bash would
// expand a tilde prefix (at its start, or after "=" or ":" when it looks like an assignment),
// whose value depends on the environment. Brace expansion is not applied here: "{a,b}" is the
// text "{a,b}" unless the word was split or expanded first (ExpandBraces).
std::optional<std::string> StaticWord(const Word* word);

// The text without the blanks Bash skips around a command: spaces, tabs, line feeds and line
// continuations. Other control characters are word characters to Bash and stay, and so does a
// blank escaped by a backslash at the end, which belongs to the last word.
std::string_view TrimShellBlanks(std::string_view s);

// True for NAME=value with NAME an ASCII letter or "_" followed by letters, digits or "_".
bool IsAssignment(std::string_view word);

// Features of a text that is exactly one simple command (not negated, not in the background);
// std::nullopt for any other text and when it does not parse. Here documents are allowed.
std::optional<ApprovalFeatures> AnalyzeApprovalFeatures(std::string_view command);

// True when the text does not parse or some word holds an unescaped "*", "?" or "[" in an
// unquoted literal part.
bool ContainsUnquotedGlob(std::string_view command);

struct TopLevelSplit {
  std::vector<std::string> segments;  // source texts of the simple commands, trimmed
  bool compound = false;              // several statements, "&&", "||", pipes or a background "&"
  bool ok = false;
};

// The simple commands that a command line joins with ";", "&", newlines, "&&", "||", "|" and
// "|&". Not ok when the line does not parse, holds a here document, or uses any other construct.
// A blank line gives no segments, not compound, ok.
TopLevelSplit SplitTopLevel(std::string_view command);

// True when any redirection in the tree is a here document ("<<" or "<<-"; not "<<<").
bool HasHereDoc(const File* file);

// The source text of a word in text: from the start of its first part to the end of its last
// part; empty when the word has no parts or those positions do not lie inside text.
std::string_view WordSource(std::string_view text, const Word* word);

// The words that name a null sink as a redirection target: exactly "/dev/null", or "$null" and
// "nul" in any letter case.
bool IsNullSinkWord(std::string_view word);

}  // namespace kestovan::shellparse
