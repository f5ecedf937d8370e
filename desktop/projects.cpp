// The projects and topics the desktop keeps (kept in memory for now), the path comparisons of
// project roots, and the App's lookups over them.
#include "desktop/projects.h"
#include "desktop/session_list_cache.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "desktop/app.h"
#include "desktop/tab_identity.h"
#include "desktop/topic_titles.h"
#include "paths/locations.h"
#include "paths/paths.h"

namespace kestovan::desktop {

bool isDefaultTopicTitle(std::string_view title) {
  return title == "New session" || title == "新的会话" || title == "新的會話";
}

namespace {

class memoryProjectStore final : public projectStore {
 public:
  desktopProjectFile loadProjectsFile() override {
    std::lock_guard lock(mu_);
    return file_;
  }

  base::Error addProject(std::string_view root, std::string_view title) override {
    const std::string r(base::TrimSpace(root));
    if (r.empty()) return base::NewError("project root is required");
    std::lock_guard lock(mu_);
    const int i = projectIndexByRoot(file_.Projects, r);
    if (i >= 0) {
      file_.Projects[i].Root = r;
      if (!base::TrimSpace(title).empty()) file_.Projects[i].Title = base::TrimSpace(title);
      return {};
    }
    desktopProject p;
    p.Root = r;
    p.Title = std::string(base::TrimSpace(title));
    file_.Projects.push_back(std::move(p));
    return {};
  }

  base::Error prependTopicInProjectsFile(std::string_view root, std::string_view topicID) override {
    const std::string id(base::TrimSpace(topicID));
    if (id.empty()) return base::NewError("topicID is required");
    std::lock_guard lock(mu_);
    std::erase(file_.DeletedTopics, id);
    std::vector<std::string>* list = &file_.GlobalTopics;
    if (!base::TrimSpace(root).empty()) {
      int i = projectIndexByRoot(file_.Projects, root);
      if (i < 0) {
        desktopProject p;
        p.Root = std::string(base::TrimSpace(root));
        file_.Projects.push_back(std::move(p));
        i = static_cast<int>(file_.Projects.size()) - 1;
      }
      list = &file_.Projects[i].Topics;
    }
    std::erase(*list, id);
    list->insert(list->begin(), id);
    return {};
  }

  std::map<std::string, std::string> loadTopicTitles(std::string_view root) override {
    std::lock_guard lock(mu_);
    return topicsOf(root).titles;
  }
  std::map<std::string, std::string> loadTopicTitleSources(std::string_view root) override {
    std::lock_guard lock(mu_);
    return topicsOf(root).sources;
  }
  std::map<std::string, int64_t> loadTopicCreatedAts(std::string_view root) override {
    std::lock_guard lock(mu_);
    return topicsOf(root).createdAt;
  }

  base::Error setTopicTitleWithSource(std::string_view root, std::string_view topicID,
                                      std::string_view title, std::string_view source) override {
    const std::string id(base::TrimSpace(topicID));
    if (id.empty()) return base::NewError("topicID is required");
    const std::string t(base::TrimSpace(title));
    const std::string src(base::TrimSpace(source));
    std::lock_guard lock(mu_);
    topicFiles& f = topicsOf(root);
    if (t.empty()) {
      f.titles.erase(id);
    } else {
      f.titles[id] = t;
    }
    if (t.empty() || src.empty()) {
      f.sources.erase(id);
    } else {
      f.sources[id] = src;
    }
    if (src == "manual" || (src == "auto" && isDefaultTopicTitle(t))) f.autoTitled.erase(id);
    return {};
  }

  base::Error setTopicCreatedAt(std::string_view root, std::string_view topicID,
                                int64_t unixMillis) override {
    const std::string id(base::TrimSpace(topicID));
    std::lock_guard lock(mu_);
    if (id.empty()) return {};
    if (unixMillis <= 0) {
      topicsOf(root).createdAt.erase(id);
    } else {
      topicsOf(root).createdAt[id] = unixMillis;
    }
    return {};
  }

  base::Error deleteTopicAutoTitleMeta(std::string_view root, std::string_view topicID) override {
    std::lock_guard lock(mu_);
    topicsOf(root).autoTitled.erase(std::string(base::TrimSpace(topicID)));
    return {};
  }

  std::map<std::string, topicAutoTitleMeta> loadTopicAutoTitleMeta(std::string_view root) override {
    std::lock_guard lock(mu_);
    return topicsOf(root).autoTitled;
  }

  base::Error recordTopicAutoTitleMeta(std::string_view root, std::string_view topicID,
                                       std::string_view, int stage, int userTurns,
                                       std::string_view basisHash) override {
    const std::string id(base::TrimSpace(topicID));
    if (id.empty() || stage < 1 || basisHash.empty()) return {};
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    std::lock_guard lock(mu_);
    topicsOf(root).autoTitled[id] = topicAutoTitleMeta{.Stage = stage,
                                                       .UserTurns = userTurns,
                                                       .BasisHash = std::string(basisHash),
                                                       .UpdatedAt = now};
    return {};
  }

  base::Error ensureTopicIndexed(std::string_view scope, std::string_view projectRoot,
                                 std::string_view topicID, std::string_view title,
                                 std::string_view source) override {
    const std::string id(base::TrimSpace(topicID));
    if (id.empty()) return base::NewError("topicID is required");
    const bool global = base::TrimSpace(scope) == "global";
    const std::string root = global ? std::string() : std::string(base::TrimSpace(projectRoot));
    std::string t(base::TrimSpace(title));
    if (t.empty()) t = std::string(kNewTopicTitle);
    // One lock over both files: the title and the list change together.
    std::lock_guard whole(indexMu_);
    if (base::Error err = setTopicTitleWithSource(root, id, t, source)) return err;
    return prependTopicInProjectsFile(root, id);
  }

 private:
  struct topicFiles {
    std::map<std::string, std::string> titles;
    std::map<std::string, std::string> sources;
    std::map<std::string, int64_t> createdAt;
    std::map<std::string, topicAutoTitleMeta> autoTitled;
  };
  // Topics of one root, filed under its cleaned form ("" for the global scope).
  topicFiles& topicsOf(std::string_view root) {
    const std::string r(base::TrimSpace(root));
    return topics_[r.empty() ? std::string() : cleanDesktopPath(r)];
  }

  std::mutex mu_;
  std::mutex indexMu_;  // ensureTopicIndexed; taken before mu_
  desktopProjectFile file_;
  std::map<std::string, topicFiles> topics_;
};

}  // namespace

std::shared_ptr<projectStore> newMemoryProjectStore() {
  return std::make_shared<memoryProjectStore>();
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

int64_t topicIDCreatedAt(std::string_view topicID) {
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
  if (!ymd.ok() || h > 23 || mi > 59 || s > 60) return 0;
  const auto tp = sys_days{ymd} + hours{h} + minutes{mi} + seconds{s};
  return duration_cast<milliseconds>(tp.time_since_epoch()).count();
}

std::string topicTitleRoot(std::string_view scope, std::string_view root) {
  if (base::TrimSpace(scope) == "global") return "";
  return std::string(root);
}

std::string localizedTopicTitle(std::string_view title, std::string_view source, int locale) {
  const std::string_view t = base::TrimSpace(title);
  if (source != "auto" || !isDefaultTopicTitle(t)) return std::string(title);
  if (locale == 1) return "New session";
  if (locale == 3) return "新的會話";
  return "新的会话";
}

std::string sessionListCacheDirForPath(std::string_view sessionPath) {
  const std::string_view p = base::TrimSpace(sessionPath);
  if (p.empty()) return "";
  return paths::Dir(p);
}

// ---- the App's lookups ----

std::string App::localizedDefaultTopicTitle() const {
  switch (desktopLocale.load()) {
    case 1:
      return "New session";
    case 3:
      return "新的會話";
    default:
      return std::string(kNewTopicTitle);
  }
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
  const bool global = base::TrimSpace(scope) == "global";
  const std::string id(base::TrimSpace(topicID));
  if (!id.empty()) {
    auto titles = projects->loadTopicTitles(global ? std::string_view() : root);
    if (auto it = titles.find(id); it != titles.end()) {
      std::string t(base::TrimSpace(it->second));
      if (!t.empty()) return t;
    }
  }
  return global ? "Global" : std::string(kNewTopicTitle);
}

std::string App::loadTopicTitleSource(std::string_view root, std::string_view topicID) {
  auto sources = projects->loadTopicTitleSources(root);
  auto it = sources.find(std::string(base::TrimSpace(topicID)));
  return it == sources.end() ? std::string() : it->second;
}

int64_t App::loadTopicCreatedAt(std::string_view root, std::string_view topicID) {
  auto created = projects->loadTopicCreatedAts(root);
  auto it = created.find(std::string(base::TrimSpace(topicID)));
  return it == created.end() ? 0 : it->second;
}

std::string App::globalProjectTitle() const {
  std::string t(base::TrimSpace(projects->loadProjectsFile().GlobalTitle));
  return t.empty() ? "Global" : t;
}

std::string App::globalProjectColor() const { return projects->loadProjectsFile().GlobalColor; }

std::string App::projectColor(std::string_view root) const {
  desktopProjectFile f = projects->loadProjectsFile();
  if (base::TrimSpace(root).empty()) return f.GlobalColor;
  const int i = projectIndexByRoot(f.Projects, root);
  return i < 0 ? std::string() : f.Projects[i].Color;
}

}  // namespace kestovan::desktop
