// The memory section of the system prompt: one loaded snapshot of a working directory's
// instruction documents, the global guidance of the memory store and its index (`Set`), and the
// two guarded ways of changing an instruction file: replacing it whole (`WriteDoc`) and appending
// a one-line note under its "## Notes" heading (`AppendDoc`).
//
// A Set never changes after Load, so any number of tasks may read it; writers are serialised by
// the caller, which loads a fresh Set after every write.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "instruction/instruction.h"
#include "memory/memory.h"

namespace kestovan::memory {

struct Set {
  // The instruction documents that apply to CWD, lowest precedence first.
  std::vector<instruction::Document> Docs;
  // Global user and feedback facts offered as standing guidance in this project.
  std::vector<Memory> GlobalGuidance;
  memory::Store Store;
  std::string Index;    // the store's index text
  std::string CWD;      // exactly as passed to Load ("." for an empty one)
  std::string UserDir;  // exactly as passed to Load (may be empty)
  std::vector<instruction::Diagnostic> InstructionDiagnostics;

  // The instruction file of a scope ("user", "local"; anything else is the project file): the
  // first candidate that exists in the scope's folder, else the scope's default name there; ""
  // for "user" without a user folder. Not made absolute.
  std::string DocPath(std::string_view scope) const;
  // True when there is nothing to show: no documents, no guidance and a blank index.
  bool Empty() const;
  // Replaces one of the set's instruction files (a DocPath of a scope or a loaded document, by
  // absolute form) with content ending in exactly one newline; returns path.
  base::Result<std::string> WriteDoc(std::string_view path, std::string_view content) const;
  // The "# Memory" background (global guidance and the index); "" when both are empty.
  std::string BackgroundBlock() const;
  // The memory background, then the instructions block, joined by a blank line.
  std::string Block() const;
};

// The set of the working directory cwd with the state root user_dir. Never fails: what cannot be
// read is left out (instruction problems become InstructionDiagnostics).
Set Load(std::string_view cwd, std::string_view user_dir);

// prompt with the set's Block appended after one blank line (set may be null).
std::string Compose(std::string_view prompt, const Set* set);

// Appends "- <note>" (the note on one line) under the "## Notes" heading of the instruction file
// at path, creating the file or the heading as needed. A blank note does nothing.
base::Error AppendDoc(std::string_view path, std::string_view note);

namespace detail {
// text with line inserted after the last non-blank line of the section under heading.
std::string insertUnderHeading(std::string_view text, std::string_view heading,
                               std::string_view line);
}  // namespace detail

}  // namespace kestovan::memory
