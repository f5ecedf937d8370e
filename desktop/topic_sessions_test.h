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

// Tabs opened by the tests: a project folder, the deleted topics of the projects file set by the
// test, and the default name generator of empty session files restored at the end.
class OpeningTest : public TabAppTest {
 protected:
  void SetUp() override {
    TabAppTest::SetUp();
    root_ = work_ + "/proj";
    std::filesystem::create_directories(root_);
  }
  void TearDown() override {
    swapEmptySessionPathGenerator(nullptr);
    TabAppTest::TearDown();
  }

  static void setDeletedTopics(std::vector<std::string> ids) {
    ASSERT_FALSE(updateProjectsFile([&](desktopProjectFile& f) -> base::Result<bool> {
      f.DeletedTopics = ids;
      return true;
    }));
  }

  std::string root_;
};

}  // namespace kestovan::desktop::testing
