// Shared pieces of the tab tests: a home, state and user-home folder of their own, and a bare
// controller (no model behind it) to stand for a tab's live runtime.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/env.h"
#include "control/controller.h"
#include "testsupport/temp_dir.h"

namespace kestovan::desktop::testutil {

class TabsEnv {
 public:
  TabsEnv()
      : env_({{"KESTOVAN_HOME", tmp_ / "home"},
              {"KESTOVAN_STATE_HOME", tmp_ / "state"},
              {"HOME", tmp_ / "user"}}) {}

  std::string Path(std::string_view rel) const { return tmp_ / rel; }
  std::string Home() const { return tmp_ / "home"; }
  std::string State() const { return tmp_ / "state"; }
  std::string Sessions() const { return tmp_ / "state/sessions"; }

 private:
  testsupport::TempDir tmp_;
  base::env::ScopedOverride env_;
};

inline std::shared_ptr<control::SessionAPI> BareController(std::string sessionPath,
                                                           std::string workspaceRoot = "") {
  control::Parts p;
  p.SessionPath = std::move(sessionPath);
  p.WorkspaceRoot = std::move(workspaceRoot);
  return control::New(std::move(p));
}

}  // namespace kestovan::desktop::testutil
