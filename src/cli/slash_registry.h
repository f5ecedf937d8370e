// The chat's slash commands: the table of built-in commands (read by completion and the help
// view) and the handlers of the built-ins that other parts of the chat provide.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/chat_tui.h"
#include "tui/tui.h"

namespace kestovan::cli {

// The handlers of built-in commands that live outside the dispatcher. `name` is the canonical
// command word, `line` the whole line typed.
class slashHandlerSet {
 public:
  virtual ~slashHandlerSet() = default;
  virtual tui::Cmd run(chatTUI& m, std::string_view name, std::string_view line) = 0;
};

}  // namespace kestovan::cli
