// The titles the user gave sessions, kept per session folder in its ".titles.json": a JSON object
// from a transcript's base name (the file name alone, ending in ".jsonl") to its title.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestovan::desktop {

inline constexpr std::string_view kSessionTitlesFile = ".titles.json";

// The folder's session titles by base name. Never fails: a missing, unreadable or damaged file
// (not an object of strings) reads as no titles.
std::map<std::string, std::string> loadSessionTitles(std::string_view dir);
// A missing or damaged file is empty; another read error is returned.
base::Result<std::map<std::string, std::string>> loadSessionTitlesForUpdate(std::string_view dir);
// Under the folder's lock of the process, with a unique temporary name.
base::Error saveSessionTitles(std::string_view dir, const std::map<std::string, std::string>& m);
// The trimmed title under the checked path's base name; removed when blank.
base::Error setSessionTitle(std::string_view dir, std::string_view sessionPath,
                            std::string_view title);

}  // namespace kestovan::desktop
