// The path comparisons of project roots, the topic id's time, default titles in the desktop's
// language, and the App's lookups over the projects file and the topic files.
#include "desktop/projects.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "desktop/app.h"
#include "desktop/session_list_cache.h"
#include "desktop/tab_identity.h"
#include "desktop/topic_titles.h"
#include "paths/locations.h"
#include "paths/paths.h"

namespace kestovan::desktop {

bool isDefaultTopicTitle(std::string_view title) {
  const std::string_view t = base::TrimSpace(title);
  return t == "New session" || t == "新的会话" || t == "新的會話";
}

std::string cleanDesktopPath(std::string_view path) {
  const std::string_view p = base::TrimSpace(path);
  if (p.empty()) return "";
  auto abs = paths::Abs(p);
  return paths::CleanPath(abs ? *abs : std::string(p));
}

bool sameDesktopPath(std::string_view a, std::string_view b) {
  return paths::samePath(base::TrimSpace(a), base::TrimSpace(b));
}

std::string normalizeProjectRoot(std::string_view root) {
  const std::string_view r = base::TrimSpace(root);
  if (r.empty()) return "";
  auto abs = paths::Abs(r);
  return abs ? *abs : std::string(r);
}

bool sameProjectRoot(std::string_view a, std::string_view b) {
  return sameDesktopPath(normalizeProjectRoot(a), normalizeProjectRoot(b));
}

int projectIndexByRoot(const std::vector<desktopProject>& projects, std::string_view root) {
  for (size_t i = 0; i < projects.size(); ++i) {
    if (sameProjectRoot(projects[i].Root, root)) return static_cast<int>(i);
  }
  return -1;
}

std::vector<std::string> orderedTopicIDs(const std::vector<std::string>& listed,
                                         const std::map<std::string, std::string>& titles) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& id : listed) {
    std::string t(base::TrimSpace(id));
    if (t.empty() || !seen.insert(t).second) continue;
    out.push_back(std::move(t));
  }
  for (const auto& [id, title] : titles) {  // std::map: ascending
    if (seen.insert(id).second) out.push_back(id);
  }
  return out;
}

int64_t topicIDCreatedAt(std::string_view id) {
  const std::string_view topicID = base::TrimSpace(id);
  std::string_view rest;
  if (topicID.starts_with("topic_")) {
    rest = topicID.substr(6);
  } else if (topicID.starts_with("legacy_")) {
    rest = topicID.substr(7);
  } else {
    return 0;
  }
  if (rest.size() < 15 || rest[8] != '-') return 0;
  auto digits = [&](size_t from, size_t n, int& out) {
    out = 0;
    for (size_t i = from; i < from + n; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(rest[i]))) return false;
      out = out * 10 + (rest[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, s;
  if (!digits(0, 4, y) || !digits(4, 2, mo) || !digits(6, 2, d) || !digits(9, 2, h) ||
      !digits(11, 2, mi) || !digits(13, 2, s)) {
    return 0;
  }
  using namespace std::chrono;
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)},
                           day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return 0;
  const auto tp = sys_days{ymd} + hours{h} + minutes{mi} + seconds{s};
  return duration_cast<milliseconds>(tp.time_since_epoch()).count();
}

std::string topicTitleRoot(std::string_view scope, std::string_view root) {
  if (base::TrimSpace(scope) == "global") return "";
  return std::string(root);
}

std::string localizedTopicTitle(std::string_view title, std::string_view source, int locale) {
  const std::string_view t = base::TrimSpace(title);
  if (base::TrimSpace(source) != "auto" || !isDefaultTopicTitle(t)) return std::string(title);
  if (locale == 1) return "New session";
  if (locale == 3) return "新的會話";
  return "新的会话";
}

// ---- the App's lookups ----

std::string App::localizedDefaultTopicTitle() const {
  return desktop::localizedTopicTitle(kNewTopicTitle, "auto", desktopLocale.load());
}

std::string App::localizedTopicTitle(std::string_view title, std::string_view source) const {
  return desktop::localizedTopicTitle(title, source, desktopLocale.load());
}

std::string App::forkTopicTitle(std::string_view title) const {
  const int32_t locale = desktopLocale.load();
  const std::string t(base::TrimSpace(title));
  if (t.empty() || isDefaultTopicTitle(t) || t == "Global") {
    if (locale == 1) return "Forked session";
    return locale == 3 ? "分叉會話" : "分叉会话";
  }
  if (t.ends_with(" · 分叉") || t.ends_with(" · fork")) return t;
  return t + (locale == 1 ? " · fork" : " · 分叉");
}

std::string App::topicTitleForTab(std::string_view scope, std::string_view root,
                                  std::string_view topicID) {
  return desktop::topicTitleForTab(base::TrimSpace(scope), root, base::TrimSpace(topicID));
}

std::string App::loadTopicTitleSource(std::string_view root, std::string_view topicID) {
  auto sources = loadTopicTitleSources(root);
  auto it = sources.find(std::string(base::TrimSpace(topicID)));
  return it == sources.end() ? std::string() : it->second;
}

int64_t App::loadTopicCreatedAt(std::string_view root, std::string_view topicID) {
  auto created = loadTopicCreatedAts(root);
  auto it = created.find(std::string(base::TrimSpace(topicID)));
  return it == created.end() ? 0 : it->second;
}

std::string App::globalProjectTitle() const { return desktop::globalProjectTitle(); }

std::string App::globalProjectColor() const { return desktop::globalProjectColor(); }

std::string App::projectColor(std::string_view root) const { return desktop::projectColor(root); }

}  // namespace kestovan::desktop
