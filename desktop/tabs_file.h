// The open-tab file "desktop-tabs.json" in the program's home folder: the saved tab entries and
// the saved active tab.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestovan::desktop {

// One saved tab, as the file holds it.
struct desktopTabEntry {
  std::string ID;                     // "id"
  std::string Scope;                  // "scope"
  std::string WorkspaceRoot;          // "workspaceRoot"
  std::string TopicID;                // "topicId"
  std::string SessionPath;            // "sessionPath"
  bool ReadOnly = false;              // "readOnly"
  std::string Model;                  // "model"
  std::optional<std::string> Effort;  // "effort"
  std::string TokenMode;              // "tokenMode"
  std::string Mode;                   // "mode"
  std::string Goal;                   // "goal"
  std::string ToolApprovalMode;       // "toolApprovalMode"
};

// The saved entries and the saved active tab id; nothing when the file is missing or unreadable.
std::pair<std::vector<desktopTabEntry>, std::string> loadTabsFile();

// With two or more entries: only the entry whose id is the trimmed active id (else the first),
// and that entry's id as the active id; otherwise both unchanged.
std::pair<std::vector<desktopTabEntry>, std::string> singleSurfaceTabsFile(
    std::vector<desktopTabEntry> entries, std::string activeID);

}  // namespace kestovan::desktop
