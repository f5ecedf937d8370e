// Hook command normalisation. Hook commands from settings files and plugin manifests sometimes
// wrap a `node` inline script or a PowerShell script path in one layer of quotes (or of JSON-style
// backslash-quote pairs) more than a shell expects. NormalizeCommand rewrites those forms into a
// clean command line when hooks load; the spawner uses the same recognisers to start `node` or
// PowerShell directly, without a shell. Only node scripts that read the hook payload from standard
// input are ever rewritten. Everything here is pure and never fails: a line no form fits is left
// as it is.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestovan::hook {

// The line with the first applicable repair (static node script, escaped node script, escaped
// PowerShell -File path); unchanged when none applies.
std::string NormalizeCommand(std::string_view line);

// The words of a simple command line: runs of blanks and tabs separate them; single quotes,
// double quotes (with the shell's backslash escapes) and escaped-quote sections (a run of
// backslashes followed by a double quote, up to the next such run) group characters; a backslash
// elsewhere is an ordinary character. A line break, any of & ; < > | outside quotes, or an
// unclosed section make the line not simple.
struct SimpleFields {
  std::vector<std::string> fields;  // quote characters removed
  std::vector<bool> escaped;        // per field: it used an escaped-quote section
  // Each escaped-quote sequence (backslashes and the quote) as [start, end) byte offsets into
  // the trimmed line, in order.
  std::vector<std::pair<size_t, size_t>> spans;
  bool ok = false;  // simple, with at least one field
};
SimpleFields parseSimpleHookCommandFields(std::string_view line);

// A `node` inline evaluation: the node word, "-e" or "--eval", and the script.
struct NodeEval {
  std::string node;
  std::string flag;
  std::string script;

  bool operator==(const NodeEval&) const = default;
};

// Three static shell words (node, flag, script) whose script, once one layer of quotes is
// removed, reads the payload from standard input; else escapedNodeEvalArgs.
std::optional<NodeEval> repairableNodeEvalArgs(std::string_view line);
// As repairableNodeEvalArgs, also accepting a third word that is already a clean stdin script.
std::optional<NodeEval> directNodeEvalArgs(std::string_view line);
// "node -e ", "node --eval ", "node.exe -e " or "node.exe --eval " (exact, tried in that order;
// the first that matches decides) followed by a stdin script in backslash-quote pairs.
std::optional<NodeEval> escapedNodeEvalArgs(std::string_view line);

std::optional<std::string> normalizeStaticNodeEval(std::string_view line);
std::optional<std::string> normalizeEscapedNodeEval(std::string_view line);
std::optional<std::string> normalizeEscapedPowerShellFile(std::string_view line);

// A PowerShell line with "-File" whose first field or a field after "-File" used escaped quotes.
struct PowerShellFileParse {
  std::vector<std::string> fields;
  std::vector<std::pair<size_t, size_t>> spans;
};
std::optional<PowerShellFileParse> repairablePowerShellFileParse(std::string_view line);
// The program and its arguments of such a line.
std::optional<std::pair<std::string, std::vector<std::string>>> repairablePowerShellFileArgs(
    std::string_view line);

// node word, flag and script as one command line: shellField, shellField, shellDoubleQuote.
std::string renderNodeEvalCommand(const NodeEval& eval);
// The word as it is when it is a non-empty run of ASCII letters, digits and _ - . / :, else
// shellDoubleQuote of it (a bare backslash would escape the next character in the shell that
// reads the line back).
std::string shellField(std::string_view word);
// Double quotes around the text, with a backslash before every " $ \ and backtick; bytes that are
// not valid UTF-8 become U+FFFD.
std::string shellDoubleQuote(std::string_view text);

// The text after the last "/", lower-cased, is "node" or "node.exe".
bool isNodeCommand(std::string_view word);
bool isNodeEvalFlag(std::string_view flag);
// The text after the last "/" or "\", lower-cased, is "powershell", "powershell.exe", "pwsh" or
// "pwsh.exe".
bool isPowerShellCommand(std::string_view word);
// A script that starts like a JavaScript statement, uses JSON.parse and reads standard input.
bool isHookStdinNodeEval(std::string_view script);
// The index of the first field after the first that is "-File" in any letter case, else -1.
int powerShellFileFlagIndex(const std::vector<std::string>& fields);

// Script trimmers, each on the trimmed script: double quotes at both ends; backslash-quote at
// both ends (inner backslash-quote pairs become quotes); two backslashes and a quote at both ends
// (likewise).
std::optional<std::string> trimDoubleQuotes(std::string_view script);
std::optional<std::string> trimEscapedQuotes(std::string_view script);
std::optional<std::string> trimBackslashEscapedQuotes(std::string_view script);

}  // namespace kestovan::hook
