// The titles the user gave sessions, kept per session folder in its ".titles.json": a JSON object
// from a transcript's base name (the file name alone, ending in ".jsonl") to its title.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestovan::desktop {

inline constexpr std::string_view kSessionTitlesFile = ".titles.json";

// The folder's session titles by base name. Never fails: a missing, unreadable or damaged file
// (not an object of strings), or one not read within 200 ms, reads as no titles.
std::map<std::string, std::string> loadSessionTitles(std::string_view dir);
// A missing or damaged file is empty; another read error is returned.
base::Result<std::map<std::string, std::string>> loadSessionTitlesForUpdate(std::string_view dir);
// Under the folder's lock of the process, with a unique temporary name.
base::Error saveSessionTitles(std::string_view dir, const std::map<std::string, std::string>& m);
// One read-modify-write of the folder's titles under the folder's lock of the process, so that
// concurrent changes of one folder (a rename and a purge) all keep their entries. The file is
// written whatever the mutation did.
base::Error updateSessionTitles(std::string_view dir,
                                const std::function<void(std::map<std::string, std::string>&)>& f);
// The trimmed title under the checked path's base name; removed when blank.
base::Error setSessionTitle(std::string_view dir, std::string_view sessionPath,
                            std::string_view title);

}  // namespace kestovan::desktop
