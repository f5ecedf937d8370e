// Test fixture for the session support commands: a private user whose home folder holds the
// state folder ("~/state"), the program's home ("~/home") and the workspace that is the working
// folder ("~/work"), with the environment and the OS account pointed at them, and a writer of
// small saved sessions.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "base/env.h"
#include "config/load_testenv.h"
#include "paths/locations.h"
#include "testsupport/temp_dir.h"
#include "testsupport/text.h"

namespace kestovan::doctor::testenv {

class SessionSupportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& d : {state(), home(), work()}) std::filesystem::create_directories(d);
    env_.emplace(std::map<std::string, std::string>{
        {"HOME", user()}, {"KESTOVAN_HOME", home()}, {"KESTOVAN_STATE_HOME", state()}});
    fake_user_.emplace(user());
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(work());
  }
  void TearDown() override {
    std::filesystem::current_path(old_cwd_);
    fake_user_.reset();
    env_.reset();
  }

  std::string user() const { return dir_ / "user"; }
  std::string state() const { return user() + "/state"; }
  std::string home() const { return user() + "/home"; }
  std::string work() const { return user() + "/work"; }
  // The global session folder, and the project session folder of the workspace.
  std::string global() const { return state() + "/sessions"; }
  std::string project() const { return paths::ProjectSessionDir(work()); }

  // Writes folder/id.jsonl with one user message and a ".meta" naming parent (none when empty)
  // followed by meta_extra (",\"key\":value..."); the transcript's path.
  std::string Session(const std::string& folder, const std::string& id,
                      const std::string& parent = "", const std::string& meta_extra = "") {
    const std::string path = folder + "/" + id + ".jsonl";
    testsupport::WriteFile(path, R"({"role":"user","content":"hello )" + id + "\"}\n");
    std::string meta = R"({"id":")" + id + "\"";
    if (!parent.empty()) meta += R"(,"parent_id":")" + parent + "\"";
    testsupport::WriteFile(path + ".meta", meta + meta_extra + "}\n");
    return path;
  }

  testsupport::TempDir dir_{"kestovan-support-"};

 private:
  std::optional<base::env::ScopedOverride> env_;
  std::optional<config::testenv::FakeUser> fake_user_;
  std::filesystem::path old_cwd_;
};

}  // namespace kestovan::doctor::testenv
