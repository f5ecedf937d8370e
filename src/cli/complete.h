// Composer completion: the popup's state and the functions that compute its items. Every offset
// here is a byte offset into the composer's UTF-8 text.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/chat_tui.h"
#include "cli/slash_registry.h"
#include "command/command.h"
#include "control/completion.h"
#include "mcp/client.h"
#include "skill/skill.h"

namespace kestovan::cli {

enum compKind { compSlash = 0, compArg = 1, compAt = 2 };

// The popup. Closed is the zero value.
struct completionState {
  bool active = false;
  compKind kind = compSlash;
  std::vector<compItem> items;
  int sel = 0;
  int replaceFrom = 0;  // bytes
};

// At most this many file items; the workspace search adds at most kSearchItemLimit of them.
inline constexpr size_t kFileItemLimit = 200;
inline constexpr size_t kSearchItemLimit = 20;
inline constexpr int kCompletionRows = 8;

// One folder as "@" completion lists it: entry names in byte order, folders and files apart.
struct folderListing {
  std::vector<std::string> folders;
  std::vector<std::string> files;
};

// Listings by folder path. A listing is read again when the folder's modification or change time,
// device or inode differ from when it was read, so a key typed in a folder of 100,000 entries
// costs one stat. A listing read while the folder's times were still within the file system's
// timestamp granularity of the read is not trusted: an entry added in the same tick would leave
// the times unchanged.
struct chatTUI::folderListings {
  struct entry {
    std::shared_ptr<const folderListing> listing;
    timespec mtime{};
    timespec ctime{};
    uint64_t dev = 0;
    uint64_t ino = 0;
    bool trusted = false;
  };
  std::map<std::string, entry> byPath;
  // The listing of folder; an empty one when it cannot be read.
  std::shared_ptr<const folderListing> list(const std::string& folder);
};

// ---- Slash names ----

// Every slash command name on offer: built-ins, custom commands, skills, MCP prompts.
std::vector<compItem> slashItems(const chatTUI& m);
std::string customCommandHint(const command::Command& c);
std::string skillCommandHint(const skill::Skill& s);
// Prefix matches in the given order, then subsequence matches in the given order (both sides
// lower-cased); an empty typed text keeps every item.
std::vector<compItem> fuzzyFilterSlash(const std::vector<compItem>& items, std::string_view typed);
// The typed code points occur in the label in order (compared as given).
bool subsequenceMatch(std::string_view label, std::string_view typed);

// ---- Arguments ----

// Items with the byte offset they replace from; ok is false when nothing completes.
struct compResult {
  std::vector<compItem> items;
  int replaceFrom = 0;
  bool ok = false;
};
std::vector<compItem> slashItemsToComps(const std::vector<control::SlashItem>& items);
// "/mcp?" and the like: the subcommands of the command, replacing the "?".
compResult explicitSubcommandItems(const chatTUI& m, std::string_view text);
// A subcommand-taking command followed only by white space.
bool bareSubcommandSpace(std::string_view text);
// What argument completion reads of the chat for the command word command (the configured
// models and providers only for "/model" and "/provider": each list loads the configuration).
control::SlashArgData slashArgData(const chatTUI& m, std::string_view command);
compResult slashArgItems(chatTUI& m, std::string_view text);
// Branch identifiers after "/switch"; nullopt when the text is no "/switch" command.
std::optional<compResult> branchArgItems(chatTUI& m, std::string_view text);

// ---- "@" references ----

struct atToken {
  int pos = 0;  // byte offset of the "@"
  std::string token;
};
// The "@" token that ends the text, if one is being typed.
std::optional<atToken> activeAtToken(std::string_view text);
// (folder part up to and including the last "/", the rest).
std::pair<std::string, std::string> splitPathToken(std::string_view token);
bool isMCPServer(const chatTUI& m, std::string_view name);
std::vector<compItem> atItems(chatTUI& m, std::string_view token);
std::vector<compItem> fileItems(chatTUI& m, std::string_view token);
std::vector<std::string> searchFileRefs(chatTUI& m, std::string_view text);
// Resources of server (any server when empty) whose URI (with a server) or "server:URI" key
// (without one) begins with prefix.
std::vector<compItem> resourceItems(const chatTUI& m, std::string_view server,
                                    std::string_view prefix);

// ---- The popup ----

// Opens the popup; the selection stays when the kind is the same and it is still in range.
void setCompletion(chatTUI& m, compKind kind, std::vector<compItem> items, int replaceFrom);
// The popup state (a closed one when there is none).
const completionState& completionOf(const chatTUI& m);
// The line padded with no-break spaces to width display columns (unchanged when as wide).
std::string padCompletionLine(std::string_view line, int width);
// Display columns, escape sequences ignored.
int visibleWidth(std::string_view text);

}  // namespace kestovan::cli
