// Test helpers of the controller stages: the front stages of a real build run first, and the
// stage under test runs on the state they hand on.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "base/env.h"
#include "boot/build_testing.h"

namespace kestovan::boot::buildtest {

// A provider base URL that is never contacted.
inline constexpr char kStageTestBase[] = "https://models.example.invalid/v1";

class StageEnvTest : public BuildEnvTest {
 protected:
  void TearDown() override {
    path_.reset();
    BuildEnvTest::TearDown();
  }

  // Runs f on the state the front stages of a real build of opts hand on (closing what an
  // earlier call built).
  void OnState(Options opts, const std::function<void(buildState&)>& f) {
    capture_.Close();
    if (ctl_) ctl_->Close();
    ctl_.reset();
    ASSERT_FALSE(BuildCapturing(std::move(opts), {}, f));
  }

  // Sets PATH for the rest of the test, keeping the fixture's folders (an override replaces the
  // whole environment).
  void SetPath(const std::string& path) {
    path_.reset();
    path_.emplace(std::map<std::string, std::string>{{"KESTOVAN_HOME", home_},
                                                     {"KESTOVAN_STATE_HOME", state_},
                                                     {"HOME", user_home_},
                                                     {"PATH", path}});
  }

 private:
  std::optional<base::env::ScopedOverride> path_;
};

}  // namespace kestovan::boot::buildtest
