// Instruction files: the Markdown files of standing guidance ("KESTOVAN.md", "AGENTS.md",
// "CLAUDE.md" and their ".local.md" forms) that apply to a workspace and a target folder, read
// confined to the folder they belong to, with their "@" imports expanded, duplicates dropped, and
// rendered as the "# Instructions" block of the system prompt. Problems become diagnostics, never
// errors. Also the project host checks (each a shell command from a "verify:" bullet under the
// "Kestovan host checks" heading) that must have run successfully after the latest write before a
// step backed by that write is signed off; the list reaches a tool call through its context.
//
// Nothing here keeps state: every Resolve reads the disk again, and several may run at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"

namespace kestovan::instruction {

// Where a document comes from: kScopeUser (the user directory), kScopeProject (the workspace
// root folder), kScopeAncestor (a folder between the root and the target, the target included),
// kScopeLocal (a local-override file in the root or one of those folders).
using Scope = std::string;
inline constexpr std::string_view kScopeUser = "user";
inline constexpr std::string_view kScopeProject = "project";
inline constexpr std::string_view kScopeAncestor = "ancestor";
inline constexpr std::string_view kScopeLocal = "local";

// A file imported into a document's body.
struct Import {
  std::string Path;        // the imported file (absolute, cleaned, links not resolved)
  std::string SourcePath;  // the document or imported file holding the import line

  bool operator==(const Import&) const = default;
};

// One instruction file as resolved.
struct Document {
  std::string Path;  // the file's absolute path (folder joined with the file name)
  instruction::Scope Scope;
  std::string Directory;  // the folder the document applies to (the one it lies in)
  std::string Body;       // the decoded, trimmed text with its imports expanded
  // Every file imported into Body at any depth, in the order their expansion finished (an
  // imported file after the files it imports itself).
  std::vector<Import> Imports;
  int Depth = 0;  // -1 for user documents; else folder levels below the workspace root
  int Order = 0;  // position in the resolved list

  bool operator==(const Document&) const = default;
};

// Diagnostic codes.
inline constexpr std::string_view kTargetOutsideWorkspace = "target_outside_workspace";
inline constexpr std::string_view kDocumentSymlinkEscape = "document_symlink_escape";
inline constexpr std::string_view kImportOutsideSource = "import_outside_source";
inline constexpr std::string_view kImportSymlinkEscape = "import_symlink_escape";
inline constexpr std::string_view kImportCycle = "import_cycle";
inline constexpr std::string_view kImportUnreadable = "import_unreadable";

// A problem found while resolving; resolution goes on without the file or import concerned.
struct Diagnostic {
  std::string Code;
  std::string Path;        // the target, file or import concerned
  std::string SourcePath;  // the file holding the import line; "" when not applicable
  int64_t Line = 0;        // that import line (from 1); 0 when not applicable
  std::string Message;

  bool operator==(const Diagnostic&) const = default;
};

struct Resolution {
  std::vector<Document> Documents;
  std::vector<Diagnostic> Diagnostics;
};

// The documents that apply to target inside workspace_root, after those of user_dir. Each may be
// empty: an empty target is the working folder; an empty root is the nearest folder at or above
// the target that holds a ".git" entry, else the target itself; an empty user directory
// contributes nothing. A target outside the root is reported and replaced by the root. Never
// fails.
Resolution Resolve(std::string_view workspace_root, std::string_view target,
                   std::string_view user_dir);

// The "# Instructions" block of the documents ("" for none). Paths are shown in neutral
// "workspace/..." and "user/..." forms, never as absolute paths.
std::string Block(const std::vector<Document>& docs);

// One project host check.
struct VerifyCheck {
  std::string Command;     // the shell command to run
  std::string SourcePath;  // the instruction file it came from; may be empty
  int64_t Line = 0;        // its line in that file's body; 0 when unknown

  bool operator==(const VerifyCheck&) const = default;
};

// The "verify:" bullets under a "Kestovan host checks" heading (any level, any letter case) of
// the documents, in order; a command already taken is skipped.
std::vector<VerifyCheck> ExtractHostChecks(const std::vector<Document>& docs);

// A context that carries a copy of checks (so do contexts derived from it); an empty list leaves
// ctx as it is.
base::Context WithChecks(const base::Context& ctx, std::vector<VerifyCheck> checks);
// A copy of the checks ctx carries; empty when it carries none (the step-verification tool
// enforces nothing either way).
std::vector<VerifyCheck> FromContext(const base::Context& ctx);

}  // namespace kestovan::instruction
