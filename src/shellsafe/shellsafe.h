// Built-in knowledge of which shell commands only read: read-only programs ("cat", "ls"), programs
// whose second word decides ("git log", "npm ls"), and a small set that is harmless for the
// workspace though not read-only. Some read-only programs can still write or run other programs
// through particular arguments ("find -delete", "sort -o out", "git diff --output=f"); such a
// command is not read-only. Also strips harmless redirections (to a null device, descriptor
// duplications) from a command before it is matched against permission rules.
//
// Everything works on the static analysis of shellparse; nothing is ever run. The tables are
// built once and never change, so every function may be called from any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestovan::shellsafe {

// The outcome of a classification. Usable as `auto [program, second, ok] = ...`.
struct Match {
  std::string program;  // the matched program name, lower-cased
  std::string second;   // the matched second word, lower-cased; empty when the program decided
  bool ok = false;

  bool operator==(const Match&) const = default;
};

// Whether the command is one plain static simple command of a read-only program (or of a program
// with a read-only second word) whose arguments do not ask it to write or to run something.
// The words are those Bash runs: braces are expanded first ("find . -{delete,true}" asks for
// "-delete"), a tilde prefix makes the command not static, and for a program that has writing
// arguments an unquoted file-name pattern (which may expand to any of them) refuses it.
// The first word is compared as a whole: "/bin/cat" and "cat.exe" do not match.
Match CommandIsReadOnly(std::string_view command);

// CommandIsReadOnly when it matches, else a match of the workspace-safe programs (with an empty
// second word), else no match.
Match CommandIsWorkspaceNonMutating(std::string_view command);

// True when the command is not blank and is not one plain static simple command.
bool ContainsShellSyntax(std::string_view command);

struct Normalized {
  std::string text;
  bool ok = false;

  bool operator==(const Normalized&) const = default;
};

// The command without its harmless redirections: output to "/dev/null", "$null" or "nul"
// (the last two ignoring case) and duplications to "-" or a descriptor number, attached to a
// top-level statement or to a side of a top-level "&&", "||", "|" or "|&". The result is trimmed
// of Bash's blanks (spaces, tabs, line feeds) when something was removed, and the text is
// returned unchanged when nothing was. Not ok (empty text) when the command does not parse, holds
// a here document, has any other redirection at those places, or when what is left would not
// parse into the same commands (as when a statement was only redirections).
Normalized NormalizeBashSafeRedirectsForMatch(std::string_view command);

// ---- Command wrappers -------------------------------------------------------------------------
//
// Programs that run the rest of their words as a command after words of their own: "env",
// "command", "builtin", "exec", "nohup", "sudo", "nice", "timeout", "time", "stdbuf", "setsid",
// "ionice", "chrt", "taskset" and "flock". This is the one list of them: every judgement that
// looks through a wrapper at the command it runs goes through UnwrapCommandWrapper.

enum class UnwrapStep {
  kNotWrapper,  // the words start with the command itself
  kUnwrapped,   // the wrapped command was found (never empty)
  kLookup,      // "command -v" / "command -V": a name is looked up, no command runs
  kFailed,      // no wrapped command can be found: an option the wrapper does not have (or an
                // abbreviated long one), an option without its value, a missing or malformed
                // operand, no command left, or a form that runs no command or runs a shell
                // string ("flock -c", "taskset -p", "ionice -p")
};

struct Unwrapped {
  UnwrapStep step = UnwrapStep::kNotWrapper;
  std::span<const std::string> words;  // kUnwrapped: the wrapped command, a tail of the input
  bool options = false;                // kUnwrapped: a skipped word of the wrapper began with "-"
};

// Removes one wrapper from the front of words (the wrapper word first). name is the wrapper word
// as the caller's tables spell program names (the path and letter case removed); words are
// static words in their written case. Options are read as the wrapper reads them: short options
// clustered or with their value attached ("-sKILL", "-oL"), long ones with "=value" or the value
// in the next word, "--" ending them; then the wrapper's operands: timeout's duration, chrt's
// priority (when it is a number), taskset's mask or CPU list, flock's lock file. "env" and
// "command" compare their options lower-cased; "nohup" drops every leading word that begins
// with "-". Callers loop, so that long wrapper chains cost no stack.
Unwrapped UnwrapCommandWrapper(std::string_view name, std::span<const std::string> words);

// The wrapped command of the words after "env": options "-i", "--ignore-environment", "-0",
// "--null" skipped, "-u"/"--unset" and "-c"/"--chdir" with their value, "--unset=..." and
// "--chdir=..."; words holding "=" are assignments. std::nullopt for any other option and when
// no command follows.
std::optional<std::span<const std::string>> UnwrapEnvArguments(std::span<const std::string> args);

// The wrapped command of the words after "command": "-p" skipped; "-v" yields no words (a lookup);
// std::nullopt for any other option and when no command follows.
std::optional<std::span<const std::string>> UnwrapCommandArguments(
    std::span<const std::string> args);

}  // namespace kestovan::shellsafe
