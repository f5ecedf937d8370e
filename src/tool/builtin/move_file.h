// move_file: moves or renames one file inside the writable roots, creating the destination's
// folders. It never replaces another file: a destination that did not exist is taken with a
// rename that fails when something appeared there meanwhile, and a move across file systems
// copies into a file created exclusively. A destination that is the same file (another hard
// link, or the same name in another letter case on a case-insensitive file system) is allowed.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "tool/builtin/write_tools.h"

namespace kestovan::tool::builtin {

class moveFile final : public Tool, public writeToolBase {
 public:
  moveFile() = default;
  explicit moveFile(writeToolBase base) : writeToolBase(std::move(base)) {}

  std::string Name() const override { return "move_file"; }
  std::string Description() const override;
  std::string Schema() const override;
  bool ReadOnly() const override { return false; }
  base::Result<std::string> Execute(const base::Context& ctx, std::string_view args) override;
};

// The rename every move goes through: 0 or the errno of the failure. With no_replace it fails
// with EEXIST rather than replace an existing destination.
using moveRenameFunc = int (*)(const char* from, const char* to, bool no_replace);
// The system's rename (renameat2 with RENAME_NOREPLACE when asked).
int systemMoveRename(const char* from, const char* to, bool no_replace);
// Installs fn as the rename of move_file (tests) and returns the one it replaces.
moveRenameFunc swapMoveRename(moveRenameFunc fn);

// Moves source onto destination, which names the same file: source goes to a free temporary
// name beside it, the destination name is removed and the temporary name renamed to the
// destination. On failure the source name is restored as far as possible.
base::Error renameSameFileDestination(const std::string& source, const std::string& destination);

}  // namespace kestovan::tool::builtin
