// The four read-only model tools over a session's language-server Manager: "lsp_definition",
// "lsp_references" and "lsp_hover" ask about a symbol at a file, line and symbol text;
// "lsp_diagnostics" asks for a file's diagnostics. They check their arguments and return the
// Manager's texts unchanged; every failure of the Manager is the tool's error.
#pragma once

#include <memory>
#include <vector>

#include "lsp/manager.h"
#include "tool/tool.h"

namespace kestovan::lsp {

// The four tools in the order definition, references, hover, diagnostics.
std::vector<tool::ToolPtr> NewTools(std::shared_ptr<Manager> m);

// The trimming hint of all four: Head 60, Tail 10, HeadChars 10000, TailChars 1500.
inline constexpr tool::SnipHint kToolSnipHint{60, 10, 10000, 1500};

}  // namespace kestovan::lsp
