// The chat's slash commands: the table of the built-in commands (read by completion and the help
// view), the dispatcher's lookups, and the interface through which the handlers of built-ins that
// live elsewhere in the chat are reached.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/chat_tui.h"
#include "outputstyle/style.h"
#include "tui/tui.h"

namespace kestovan::cli {

// One built-in command.
struct builtinSlashSpec {
  std::string name;  // the canonical word, with its "/"
  std::vector<std::string> aliases;
  std::string insert;  // what completion puts into the composer; a trailing blank invites arguments
  std::string hint;    // from the current catalogue
  bool descend = false;  // accepting the entry opens a completion level for its arguments
  bool showInHelp = false;

  bool operator==(const builtinSlashSpec&) const = default;
};

// One completion entry.
struct compItem {
  std::string label;
  std::string insert;
  std::string hint;
  bool descend = false;

  bool operator==(const compItem&) const = default;
};

// The 41 built-ins in their fixed order, hints looked up in the current catalogue on every call
// (a language switch changes them at once).
std::vector<builtinSlashSpec> builtinSlashSpecs();
// One completion entry per built-in, in table order.
std::vector<compItem> builtinSlashItems();
// The built-ins the help view lists, in table order: label and hint only.
std::vector<compItem> builtinSlashHelpItems();
// The trimmed word, or the canonical name of the built-in it names (exact, case-sensitive match
// of a name or an alias).
std::string canonicalBuiltinSlashCommand(std::string_view word);
bool isBuiltinSlashCommand(std::string_view canonical);

// A built-in command as the dispatcher hands it on.
struct slashCall {
  std::string_view name;  // the canonical word
  std::string_view line;  // the whole line as typed
  std::string_view args;  // the line after the word as typed, trimmed
};

// The handlers of built-ins whose work belongs to other parts of the chat (pickers, managers,
// settings and information commands). The dispatcher has already echoed the line where the
// command echoes before it runs; commands that echo "inside" echo in their handler. The result is
// returned by the dispatcher as it is.
class slashHandlerSet {
 public:
  virtual ~slashHandlerSet() = default;
  virtual tui::Cmd run(chatTUI& m, const slashCall& call) = 0;
};

// The chat's own set: the information and export commands ("/status", "/goal", "/copy",
// "/export", "/sandbox", "/remote", "/mcp"; chat_info.cpp), "/theme" and the session controls
// ("/model", "/provider", "/effort", "/language", "/reasoning-language", "/currency",
// "/work-mode", "/resume", "/tree", "/branch", "/switch", "/rename", "/rewind") are answered in the
// chat; the management commands ("/hooks", "/skills", "/plugins", "/memory") go to the controller,
// which answers each with one notice and starts no turn; every other command answers
// "<name>: not available in this build".
std::shared_ptr<slashHandlerSet> defaultSlashHandlers();

}  // namespace kestovan::cli
