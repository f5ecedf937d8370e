// A desktop with a real tab, for the benchmarks of operations on a running controller: the App
// started on a shell, and one active project tab whose controller the real runtime assembly
// built.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "control/session_api.h"
#include "desktop/app.h"
#include "desktop/shell.h"
#include "desktop/tab.h"
#include "desktop/tab_sink.h"

namespace kestovan::desktopbench {

// Starts app on shell and waits (at most a minute) for its tab restore.
inline void StartApp(desktop::App& app, const desktop::ShellContext& shell) {
  using namespace std::chrono_literals;
  app.startup(shell);
  (void)app.tabsRestoredSignal()->Wait(base::WithTimeout(base::Background(), 60s).first);
}

// Opens the active project tab on work with session and model, builds its controller and waits
// (at most 30 s) for it: the ready tab, or null with *why set.
inline std::shared_ptr<desktop::WorkspaceTab> OpenReadyTab(desktop::App& app,
                                                           const std::string& work,
                                                           const std::string& session,
                                                           const std::string& model,
                                                           std::string* why) {
  using namespace std::chrono_literals;
  app.registerProjectRoot(work);
  auto tab = app.createTabEntry("project", work, "");
  tab->model = model;
  tab->SessionPath = session;
  {
    std::unique_lock lock(app.mu);
    tab->sink = std::make_shared<desktop::tabEventSink>(tab->ID, &app, app.shellContext());
    app.tabs[tab->ID] = tab;
    app.tabOrder.push_back(tab->ID);
    app.activeTabID = tab->ID;
  }
  app.buildTabController(tab);
  for (int i = 0; i < 3000; i++) {
    {
      std::shared_lock lock(app.mu);
      if (tab->Ready || !tab->StartupErr.empty()) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::shared_lock lock(app.mu);
  if (!tab->Ready) {
    *why = "the tab did not start: " + tab->StartupErr;
    return nullptr;
  }
  return tab;
}

// OpenReadyTab whose controller also holds at least minMessages of the session's transcript.
inline std::shared_ptr<desktop::WorkspaceTab> OpenReadyTabWithHistory(
    desktop::App& app, const std::string& work, const std::string& session,
    const std::string& model, size_t minMessages, std::string* why) {
  auto tab = OpenReadyTab(app, work, session, model, why);
  if (!tab) return nullptr;
  std::shared_lock lock(app.mu);
  const size_t messages = tab->Ctrl ? tab->Ctrl->History().get().size() : 0;
  if (messages < minMessages) {
    *why = "the tab did not start with its transcript (" + std::to_string(messages) + " messages)";
    return nullptr;
  }
  return tab;
}

}  // namespace kestovan::desktopbench
