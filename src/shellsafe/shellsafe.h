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

}  // namespace kestovan::shellsafe
