// The titles the user gave sessions, kept per session folder in its ".titles.json": a JSON object
// from a transcript's base name (the file name alone, ending in ".jsonl") to its title.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace kestovan::desktop {

inline constexpr std::string_view kSessionTitlesFile = ".titles.json";

// The folder's session titles by base name. Never fails: a missing, unreadable or damaged file
// (not an object of strings) reads as no titles.
std::map<std::string, std::string> loadSessionTitles(std::string_view dir);

}  // namespace kestovan::desktop
