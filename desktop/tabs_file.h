// The tab list file "desktop-tabs.json" in the program's home folder: the open tabs in display
// order and the active one, rewritten whole on every change of the tabs and read once at start-up.
//
// A save has two halves: a snapshot collected under the App's mu (exclusive) and its write under
// tabsSaveMu. Each snapshot takes the next version; a write whose version is below the last one
// written is skipped, so halves that run out of order never put an older list on disk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestovan::desktop {

// One saved tab. Reading keeps every value as stored (nothing is checked or normalised).
struct desktopTabEntry {
  std::string ID;                     // "id"
  std::string Scope;                  // "scope": "project" or "global"
  std::string WorkspaceRoot;          // "workspaceRoot"
  std::string TopicID;                // "topicId"
  std::string SessionPath;            // "sessionPath", omitted when empty
  bool ReadOnly = false;              // "readOnly", omitted when false
  std::string Model;                  // "model", omitted when empty
  std::optional<std::string> Effort;  // "effort": written whenever set, even ""
  std::string TokenMode;              // "tokenMode", omitted when empty
  std::string Mode;                   // "mode", omitted when empty
  std::string Goal;                   // "goal", omitted when empty
  std::string ToolApprovalMode;       // "toolApprovalMode", omitted when empty

  bool operator==(const desktopTabEntry&) const = default;
};

// The file: {"tabs": [...] or null, "activeTab": "..."}.
struct desktopTabsFile {
  std::vector<desktopTabEntry> Tabs;
  std::string ActiveTab;

  bool operator==(const desktopTabsFile&) const = default;
};

// A snapshot of the open tabs for the write half.
struct tabsFileSnapshot {
  std::string dir;  // the folder of the file; "" when the home folder is unknown
  desktopTabsFile file;
  uint64_t version = 0;
};

inline constexpr std::string_view kDesktopTabsFileName = "desktop-tabs.json";

// The folder of the desktop's state files: the program's home folder.
std::string desktopConfigDir();

// The file's bytes: two-space indentation, no final line feed.
std::string encodeDesktopTabsFile(const desktopTabsFile& file);
// Lenient reading: text that is no JSON object gives nothing; a member of the wrong type, and a
// tab that is no object, are skipped; unknown keys are ignored.
desktopTabsFile decodeDesktopTabsFile(std::string_view text);
// The saved tabs; nothing when the file is missing, unreadable or damaged.
desktopTabsFile loadTabsFile();

// "creation" and "workbench" (trimmed, any case) are the layouts that show one tab at a time.
bool singleSurfaceLayoutStyle(std::string_view style);
// Two or more entries cut down to one: the entry whose id is the trimmed active id, else the
// first; the active id becomes the chosen entry's id.
desktopTabsFile singleSurfaceTabsFile(desktopTabsFile file);

}  // namespace kestovan::desktop
