// A desktop whose active tab lives in a project session folder of many saved sessions, for the
// session list and prompt history benchmarks: a private home, an App without a shell, and one
// tab (no controller) holding the newest session.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/env.h"
#include "base/json.h"
#include "desktop/app.h"
#include "desktop/session_dirs.h"
#include "desktop/tab.h"
#include "testsupport/temp_dir.h"

namespace kestovan::desktopbench {

class SessionFolder {
 public:
  SessionFolder() {
    std::filesystem::create_directories(home());
    std::filesystem::create_directories(work());
    env_.emplace(std::map<std::string, std::string>{
        {"KESTOVAN_HOME", home()}, {"KESTOVAN_STATE_HOME", tmp_ / "state"}, {"HOME", tmp_ / "u"}});
    dir_ = desktop::desktopSessionDir(work());
    std::filesystem::create_directories(dir_);
  }

  std::string home() const { return tmp_ / "home"; }
  std::string work() const { return tmp_ / "work"; }
  const std::string& dir() const { return dir_; }

  // A user configuration whose default model "local/m1" is served by the provider "local" at a
  // closed loopback port (no request is ever sent), offering models (e.g. "\"m1\", \"m2\"").
  void writeLocalProviderConfig(const std::string& models) const {
    std::ofstream(home() + "/config.toml") << "default_model = \"local/m1\"\n\n"
                                              "[desktop]\n"
                                              "provider_access = [\"local\"]\n\n"
                                              "[[providers]]\n"
                                              "name = \"local\"\n"
                                              "kind = \"openai\"\n"
                                              "base_url = \"http://127.0.0.1:9/v1\"\n"
                                              "models = ["
                                           << models << "]\n";
  }

  // Session i: prompts user turns with short answers, each prompt timed a minute after the last.
  std::string writeSession(int i, int prompts) const {
    const std::string path =
        dir_ + "/20250301-100000." + std::to_string(100000000 + i) + "-s.jsonl";
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (int p = 0; p < prompts; ++p) {
      base::Json user{{"role", "user"},
                      {"content", "session " + std::to_string(i) + " prompt " + std::to_string(p) +
                                      ": please look at the failing test in src/main.cpp"},
                      {"ts", 1'740'823'200'000 + int64_t(i) * 3'600'000 + int64_t(p) * 60'000}};
      out << base::CompactJson(user) << '\n'
          << R"({"role":"assistant","content":"The loop ends one step early; fixed."})" << '\n';
    }
    return path;
  }

  // The App with one active tab holding path.
  std::shared_ptr<desktop::App> app(const std::string& path) const {
    auto app = desktop::NewApp();
    auto tab = app->createTabEntry("project", work(), "");
    tab->SessionPath = path;
    std::unique_lock lock(app->mu);
    app->tabs[tab->ID] = tab;
    app->tabOrder.push_back(tab->ID);
    app->activeTabID = tab->ID;
    return app;
  }

 private:
  testsupport::TempDir tmp_;
  std::optional<base::env::ScopedOverride> env_;
  std::string dir_;
};

}  // namespace kestovan::desktopbench
