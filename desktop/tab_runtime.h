// The tab's interaction vocabulary and its normalisers.
#pragma once

#include <string>
#include <string_view>

namespace kestovan::desktop {

// "plan", "yolo", "plan-yolo" stay; "yolo-plan" becomes "plan-yolo"; anything else "normal".
std::string normalizeTabMode(std::string_view mode);
// Trimmed and lower-cased: "auto"; "full", "yolo", "bypass", "full-access" -> "yolo"; else "ask".
std::string normalizeToolApprovalMode(std::string_view mode);

}  // namespace kestovan::desktop
