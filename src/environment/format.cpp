// The environment section of the system prompt.
#include "base/format.h"

#include <algorithm>
#include <vector>

#include "base/platform.h"
#include "environment/probes.h"
#include "paths/locations.h"
#include "paths/paths.h"

namespace kestovan::environment {

namespace {

constexpr size_t kListLimit = 24;

std::string slashes(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

}  // namespace

std::string HostPlatform() {
  return std::string(base::HostOS()) + "/" + std::string(base::HostArch());
}

std::string redactHome(std::string_view path) {
  std::string p = paths::CleanPath(expandHome(path));
  std::string home = paths::userHomeDir();
  if (home.empty()) return slashes(p);
  home = paths::CleanPath(home);
  if (p == home) return "~";
  if (p.size() > home.size() && p.starts_with(home) && p[home.size()] == '/') {
    return slashes("~" + p.substr(home.size()));
  }
  return slashes(p);
}

std::string FormatSection(const std::vector<ProbeResult>& results, std::string_view platform,
                          std::string_view shell,
                          const std::map<std::string, std::string>& overrides) {
  std::vector<std::string> names;
  for (const auto& [name, path] : overrides) {
    if (!base::TrimSpace(name).empty()) names.push_back(name);
  }
  if (results.empty() && names.empty() && platform.empty() && shell.empty()) return "";

  std::vector<std::string> lines = {
      "## Environment", "", "- OS: " + std::string(platform.empty() ? HostPlatform() : platform)};
  if (!base::TrimSpace(shell).empty()) lines.push_back("- Shell: " + redactHome(shell));

  if (!names.empty()) {
    lines.push_back("");
    lines.push_back("Configured tools:");
    for (size_t i = 0; i < names.size() && i < kListLimit; ++i) {
      lines.push_back(fmt::format("- {}: {}", names[i], redactHome(overrides.at(names[i]))));
    }
    if (names.size() > kListLimit) {
      lines.push_back(
          fmt::format("- ... {} more configured tools omitted", names.size() - kListLimit));
    }
  }

  if (!results.empty()) {
    std::vector<ProbeResult> sorted = results;
    std::stable_sort(sorted.begin(), sorted.end(), [](const ProbeResult& a, const ProbeResult& b) {
      if (a.Found != b.Found) return a.Found;
      return a.Binary < b.Binary;
    });
    std::vector<std::string> found, missing;
    for (const ProbeResult& r : sorted) {
      if (r.Found) {
        found.push_back(
            fmt::format("- {}: {}", r.Binary, r.Output.empty() ? "available" : r.Output));
      } else {
        missing.push_back(
            fmt::format("- {}: {}", r.Binary, r.Error.empty() ? "not found" : r.Error));
      }
    }
    auto append = [&](std::string_view heading, const std::vector<std::string>& items,
                      std::string_view what) {
      lines.push_back("");
      lines.push_back(std::string(heading));
      for (size_t i = 0; i < items.size() && i < kListLimit; ++i) lines.push_back(items[i]);
      if (items.size() > kListLimit) {
        lines.push_back(
            fmt::format("- ... {} more {} tools omitted", items.size() - kListLimit, what));
      }
    };
    append("Detected tools:", found, "detected");
    append("Not found or unavailable:", missing, "unavailable");
  }

  lines.push_back("");
  lines.push_back(
      "Use detected tools when appropriate. Do not try unavailable tools unless the user installs "
      "or configures them.");

  std::string out;
  for (const std::string& line : lines) {
    out += line;
    out += '\n';
  }
  while (out.ends_with('\n')) out.pop_back();
  return out;
}

}  // namespace kestovan::environment
