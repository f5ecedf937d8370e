// Session files of a topic, and the fixture of the tests that open tabs (openers, blank tabs).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "desktop/blank_tabs.h"
#include "desktop/projects.h"
#include "desktop/tab_fixture_test.h"
#include "fileutil/atomic.h"
#include "paths/paths.h"
#include "provider/types.h"
#include "session/meta.h"
#include "session/save.h"
#include "session/session.h"

namespace kestovan::desktop::testing {

struct topicSession {
  std::string topic;
  std::string scope = "global";
  std::string root;
  std::vector<std::string> roles;  // one message per role; none: a 0-byte file
  int64_t updatedSec = 1'700'000'000;
};

// Writes the transcript at path and pins the topic into its metadata.
inline void writeTopicSession(const std::string& path, const topicSession& t) {
  ASSERT_FALSE(fileutil::MkdirAll(paths::Dir(path), 0700));
  if (t.roles.empty()) {
    std::ofstream(path).close();
  } else {
    session::Session s;
    std::vector<provider::Message> msgs;
    for (const std::string& role : t.roles) {
      msgs.push_back(provider::Message{.Role = role, .Content = "text of " + role});
    }
    s.Replace(std::move(msgs));
    ASSERT_FALSE(session::Save(s, path));
  }
  auto meta = session::EnsureBranchMeta(path);
  ASSERT_TRUE(meta);
  meta->TopicID = t.topic;
  meta->Scope = t.scope;
  meta->WorkspaceRoot = t.root;
  meta->UpdatedAt = base::Time(std::chrono::seconds(t.updatedSec));
  ASSERT_FALSE(session::SaveBranchMetaPreserveUpdated(path, *meta));
}

// The in-memory projects, with a global title and colour and deleted topics set by the test.
class projectsWithExtras final : public projectStore {
 public:
  std::string globalTitle, globalColor;
  std::vector<std::string> deleted;

  desktopProjectFile loadProjectsFile() override {
    desktopProjectFile f = inner_->loadProjectsFile();
    f.GlobalTitle = globalTitle;
    f.GlobalColor = globalColor;
    f.DeletedTopics.insert(f.DeletedTopics.end(), deleted.begin(), deleted.end());
    return f;
  }
  base::Error addProject(std::string_view root, std::string_view title) override {
    return inner_->addProject(root, title);
  }
  base::Error prependTopicInProjectsFile(std::string_view root, std::string_view id) override {
    return inner_->prependTopicInProjectsFile(root, id);
  }
  std::map<std::string, std::string> loadTopicTitles(std::string_view root) override {
    return inner_->loadTopicTitles(root);
  }
  std::map<std::string, std::string> loadTopicTitleSources(std::string_view root) override {
    return inner_->loadTopicTitleSources(root);
  }
  std::map<std::string, int64_t> loadTopicCreatedAts(std::string_view root) override {
    return inner_->loadTopicCreatedAts(root);
  }
  base::Error setTopicTitleWithSource(std::string_view root, std::string_view id,
                                      std::string_view title, std::string_view source) override {
    return inner_->setTopicTitleWithSource(root, id, title, source);
  }
  base::Error setTopicCreatedAt(std::string_view root, std::string_view id, int64_t ms) override {
    return inner_->setTopicCreatedAt(root, id, ms);
  }
  base::Error deleteTopicAutoTitleMeta(std::string_view root, std::string_view id) override {
    return inner_->deleteTopicAutoTitleMeta(root, id);
  }
  std::map<std::string, topicAutoTitleMeta> loadTopicAutoTitleMeta(std::string_view root) override {
    return inner_->loadTopicAutoTitleMeta(root);
  }
  base::Error recordTopicAutoTitleMeta(std::string_view root, std::string_view id,
                                       std::string_view title, int stage, int userTurns,
                                       std::string_view hash) override {
    return inner_->recordTopicAutoTitleMeta(root, id, title, stage, userTurns, hash);
  }
  base::Error ensureTopicIndexed(std::string_view scope, std::string_view root, std::string_view id,
                                 std::string_view title, std::string_view source) override {
    return inner_->ensureTopicIndexed(scope, root, id, title, source);
  }

 private:
  std::shared_ptr<projectStore> inner_ = newMemoryProjectStore();
};

// Tabs opened by the tests: projects with extras in place of the App's, a project folder, and
// the default name generator of empty session files restored at the end.
class OpeningTest : public TabAppTest {
 protected:
  void SetUp() override {
    TabAppTest::SetUp();
    projects_ = std::make_shared<projectsWithExtras>();
    app_->projects = projects_;
    root_ = work_ + "/proj";
    std::filesystem::create_directories(root_);
  }
  void TearDown() override {
    swapEmptySessionPathGenerator(nullptr);
    TabAppTest::TearDown();
  }

  std::shared_ptr<projectsWithExtras> projects_;
  std::string root_;
};

}  // namespace kestovan::desktop::testing
