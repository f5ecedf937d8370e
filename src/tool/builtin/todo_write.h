// The "todo_write" tool: the model sends its complete serial task list on every call. The tool
// stores nothing; it checks the list and refuses changes that break serial work (dropping or
// demoting the current item, inserting, moving or erasing completed items, completing an item
// without a complete_step sign-off), then answers with a one-line count. The successful call's
// receipt carries the list, and the agent adopts it from there.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "evidence/ledger.h"
#include "evidence/todo.h"
#include "tool/tool.h"

namespace kestovan::tool::builtin {

// The decoded arguments of one call (unknown keys ignored).
struct todoWriteArgs {
  std::vector<evidence::TodoItem> Todos;  // "todos"
};

class todoWrite final : public Tool {
 public:
  // The tool has no settings: this is both the registered value and the configured one.
  todoWrite() = default;

  std::string Name() const override { return "todo_write"; }
  bool ReadOnly() const override { return true; }
  std::string Description() const override;
  std::string Schema() const override;
  base::Result<std::string> Execute(const base::Context& ctx, std::string_view args) override;
};

// The list a call is checked against: the newest successful todo_write list in the ledger when
// there is one and it is not empty, else the todo state the context carries, else none.
std::vector<evidence::TodoItem> todoBaseline(
    const evidence::Ledger* ledger, const std::optional<std::vector<evidence::TodoItem>>& state);

}  // namespace kestovan::tool::builtin
