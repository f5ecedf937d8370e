// The general settings of the settings page: the permission policy, the command sandbox and
// shell, the network proxy, the agent parameters, cold-resume pruning and the desktop's own
// preferences, plus the one-time take-over of preferences the page used to keep itself. Each is
// one change of the user configuration through a configuration setter; the binding of every
// settings setter is at the end.
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"
#include "config/accessors.h"
#include "config/config.h"
#include "config/edit/setters.h"
#include "desktop/app.h"
#include "desktop/bridge.h"
#include "desktop/settings_app.h"
#include "desktop/tabs_file.h"

namespace kestovan::desktop {

namespace {

using configEdit = std::function<base::Error(config::Config&)>;

// A change through a setter that cannot refuse.
template <class F>
configEdit always(F set) {
  // The setter lives inside the returned closure, so the edit stays valid after always() has
  // returned. It changes cfg in place through the reference, and its return value, if it has one,
  // is ignored.
  return [set = std::move(set)](config::Config& cfg) {
    set(cfg);
    // An empty base::Error means success, so this edit can never be the reason a change is
    // refused. A setter that returns an error must not be wrapped here, as its refusal would be
    // lost.
    return base::Error();
  };
}

}  // namespace

// ---- save and rebuild ----

base::Error App::SetPermissionMode(std::string_view mode) {
  // The edit owns a copy of the text and so does not depend on how long the caller's view stays
  // valid. "settings" is the name of the change; the rebuild tests expect usage to be repriced for
  // "currency" but not for this name.
  return applyConfigChange("settings", [mode = std::string(mode)](config::Config& cfg) {
    return config::SetPermissionMode(cfg, mode);
  });
}

base::Error App::AddPermissionRule(std::string_view list, std::string_view rule) {
  return applyConfigChange(
      "settings", [list = std::string(list), rule = std::string(rule)](config::Config& cfg) {
        return config::AddPermissionRule(cfg, list, rule);
      });
}

// Works like AddPermissionRule except for the result: the configuration setter returns a result
// object here, which has to be turned into a plain error.
base::Error App::RemovePermissionRule(std::string_view list, std::string_view rule) {
  return applyConfigChange(
      "settings", [list = std::string(list), rule = std::string(rule)](config::Config& cfg) {
        auto removed = config::RemovePermissionRule(cfg, list, rule);
        // Only a failure is passed on. Whatever value the setter returns on success is dropped, so
        // the page learns that the removal did not fail and nothing more.
        return removed ? base::Error() : removed.error();
      });
}

// The writable roots are cleaned by trimList when the edit is created, before the configuration is
// touched: {" /a ", "", "/b"} becomes {"/a", "/b"}, and a list of blanks becomes an empty one. The
// bash, root and shell texts are passed on exactly as received.
base::Error App::SetSandbox(std::string_view bash, bool network, std::string_view workspaceRoot,
                            const std::vector<std::string>& allowWrite, std::string_view shell) {
  return applyConfigChange(
      "settings",
      always([bash = std::string(bash), network, root = std::string(workspaceRoot),
              roots = trimList(allowWrite), shell = std::string(shell)](config::Config& cfg) {
        config::SetSandbox(cfg, bash, network, root, roots, shell);
      }));
}

// All eight values go into one edit, so a refusal by the setter leaves none of them saved. Seven
// of them are strings, and the compiler would not notice two being swapped; keep the order the
// same here, in the setter call and in the binding. The port is passed on as received, with no
// range check at this level.
base::Error App::SetNetwork(std::string_view mode, std::string_view proxyURL,
                            std::string_view noProxy, std::string_view type,
                            std::string_view server, int64_t port, std::string_view username,
                            std::string_view password) {
  return applyConfigChange(
      "settings",
      [mode = std::string(mode), url = std::string(proxyURL), noProxy = std::string(noProxy),
       type = std::string(type), server = std::string(server), port, user = std::string(username),
       password = std::string(password)](config::Config& cfg) {
        return config::SetNetwork(cfg, mode, url, noProxy, type, server, port, user, password);
      });
}

// Only the temperature and the system prompt reach the configuration. The two step counts are part
// of the call the page makes, but their values have no effect here.
base::Error App::SetAgentParams(double temperature, int64_t /*maxSteps*/,
                                int64_t /*plannerMaxSteps*/, std::string_view systemPrompt) {
  return applyConfigChange(
      "settings", always([temperature, prompt = std::string(systemPrompt)](config::Config& cfg) {
        config::SetAgentParams(cfg, temperature, prompt);
      }));
}

base::Error App::SetColdResumePrune(bool on) {
  return applyConfigChange(
      "settings", always([on](config::Config& cfg) { config::SetColdResumePrune(cfg, on); }));
}

// ---- save only ----

base::Error App::SetCloseBehavior(std::string_view behavior) {
  // A save-only change works without an active tab, a case in which a change that rebuilds reports
  // "no active tab" and leaves the file alone.
  return applyConfigOnly([v = std::string(behavior)](config::Config& cfg) {
    // An error returned from the edit ends the change before anything is written, so the user file
    // stays byte-identical.
    return config::SetDesktopCloseBehavior(cfg, v);
  });
}

base::Error App::SetDisplayMode(std::string_view mode) {
  return applyConfigOnly([v = std::string(mode)](config::Config& cfg) {
    return config::SetDesktopDisplayMode(cfg, v);
  });
}

base::Error App::SetStatusBarStyle(std::string_view style) {
  return applyConfigOnly([v = std::string(style)](config::Config& cfg) {
    return config::SetDesktopStatusBarStyle(cfg, v);
  });
}

// The list is copied into the edit as it is; unlike the sandbox roots, it is not trimmed here, and
// blank entries reach the setter.
base::Error App::SetStatusBarItems(const std::vector<std::string>& items) {
  return applyConfigOnly(
      [items](config::Config& cfg) { return config::SetDesktopStatusBarItems(cfg, items); });
}

// Theme and style are set in a single edit, so a refused pair never leaves one of the two saved
// without the other.
base::Error App::SetDesktopAppearance(std::string_view theme, std::string_view style) {
  return applyConfigOnly(
      [theme = std::string(theme), style = std::string(style)](config::Config& cfg) {
        return config::SetDesktopAppearance(cfg, theme, style);
      });
}

// The layout as the configuration now reads it decides: a single-surface one keeps one tab
// visible at once. Its failure is returned although the layout stays saved.
base::Error App::SetDesktopLayoutStyle(std::string_view style) {
  // Filled from inside the edit through the reference capture and read after applyConfigOnly has
  // returned. It stays empty if the setter refuses, but then the early return below is taken and
  // it is never used.
  std::string layout;
  if (base::Error err = applyConfigOnly([&, v = std::string(style)](config::Config& cfg) {
        if (base::Error set = config::SetDesktopLayoutStyle(cfg, v)) return set;
        // Must come after the setter, or the previous layout would decide about the tabs. Asking
        // the accessor instead of comparing v makes this decision agree with other readers of the
        // configuration.
        layout = config::DesktopLayoutStyle(&cfg);
        return base::Error();
      })) {
    // Without a successful save the open tabs are left as they are.
    return err;
  }
  if (!singleSurfaceLayoutStyle(layout)) return {};
  // Runs outside the edit, once the layout is stored. An error from this method therefore does not
  // prove that the old layout is still in the file.
  return applySingleSurfaceTabPolicy();
}

base::Error App::SetDesktopCheckUpdates(bool on) {
  return applyConfigOnly(
      always([on](config::Config& cfg) { config::SetDesktopCheckUpdates(cfg, on); }));
}

base::Error App::SetDesktopUpdateChannel(std::string_view channel) {
  return applyConfigOnly([v = std::string(channel)](config::Config& cfg) {
    return config::SetDesktopUpdateChannel(cfg, v);
  });
}

base::Error App::SetDesktopTelemetry(bool on) {
  return applyConfigOnly(
      always([on](config::Config& cfg) { config::SetDesktopTelemetry(cfg, on); }));
}

base::Error App::SetDesktopMetrics(bool on) {
  if (base::Error err = applyConfigOnly(
          always([on](config::Config& cfg) { config::SetDesktopMetrics(cfg, on); }))) {
    return err;
  }
  // Reached only after a successful save; a failed one has returned above and leaves the switch
  // alone. The call is not given the new value, so it must stay behind the save that stores it.
  applySavedMetricsSwitch();
  return {};
}

base::Error App::SetExpandThinking(bool on) {
  return applyConfigOnly(always([on](config::Config& cfg) { config::SetExpandThinking(cfg, on); }));
}

base::Error App::SetDesktopConversationWidth(std::string_view width) {
  return applyConfigOnly([v = std::string(width)](config::Config& cfg) {
    return config::SetDesktopConversationWidth(cfg, v);
  });
}

// Only the desktop table is touched; a value already there wins. A refusal of either part
// saves nothing. The user file is written whole from its template, which stores theme = "auto"
// for a theme never chosen: "auto" without a style counts as no theme, or the page's own
// choice could never move over once any setting had been saved.
base::Error App::MigrateDesktopPreferences(std::string_view language, std::string_view theme,
                                           std::string_view style) {
  // Both preferences are handled in one edit so that they are saved or dropped together. The
  // return type is written out because it cannot be deduced from "return {}".
  return applyConfigOnly([language = std::string(language), theme = std::string(theme),
                          style = std::string(style)](config::Config& cfg) -> base::Error {
    // A language of nothing but whitespace counts as never chosen. With "de" already stored, the
    // page's language is ignored and not even validated.
    if (base::TrimSpace(cfg.desktop.language).empty()) {
      if (base::Error err = config::SetDesktopLanguage(cfg, language)) return err;
    }
    // Trimmed and lowercased for the comparison only, so a stored " Auto " is treated like "auto";
    // cfg itself is not changed by this.
    const std::string current = base::LowerTrimmed(cfg.desktop.theme);
    // Traced through: theme "auto" with a blank style takes the page's pair; theme "auto" with a
    // style set keeps what is stored; theme "dark" is kept whether or not it has a style.
    if ((current.empty() || current == "auto") &&
        base::TrimSpace(cfg.desktop.theme_style).empty()) {
      // By now the language may already be changed in cfg. Returning the error discards that too,
      // which would no longer hold if the two parts became separate changes.
      if (base::Error err = config::SetDesktopAppearance(cfg, theme, style)) return err;
    }
    // Also reached when both preferences were already set; the edit then succeeds without having
    // altered cfg.
    return {};
  });
}

// ---- binding ----

void App::bindSettingsSetterOperations(Bridge& bridge) {
  using S = const std::string&;
  using L = const std::vector<std::string>&;
  // Models and subagents.
  bridge.Bind("SetDefaultModel", [this](S ref) { return SetDefaultModel(ref); });
  // As in the other bindings, the lambda holds a plain this pointer, so the App must outlive any
  // call made through the bridge.
  bridge.Bind("SetPlannerModel", [this](S ref) { return SetPlannerModel(ref); });
  bridge.Bind("SetSubagentModel", [this](S ref) { return SetSubagentModel(ref); });
  bridge.Bind("SetSubagentEffort", [this](S effort) { return SetSubagentEffort(effort); });
  bridge.Bind("SetSubagentProfileModel",
              [this](S name, S ref) { return SetSubagentProfileModel(name, ref); });
  bridge.Bind("SetSubagentProfileEffort",
              [this](S name, S effort) { return SetSubagentProfileEffort(name, effort); });
  bridge.Bind("SetMaxSubagentDepth", [this](int64_t n) { return SetMaxSubagentDepth(n); });
  bridge.Bind("SetMaxSubagentConcurrency",
              [this](int64_t n) { return SetMaxSubagentConcurrency(n); });
  bridge.Bind("SetMaxParallelWriters", [this](int64_t n) { return SetMaxParallelWriters(n); });
  bridge.Bind("SetAutoPlan", [this](S mode) { return SetAutoPlan(mode); });
  bridge.Bind("SetDefaultToolApprovalMode",
              [this](S mode) { return SetDefaultToolApprovalMode(mode); });
  bridge.Bind("SetDefaultAutoRecoveryCheckpoint",
              [this](bool on) { return SetDefaultAutoRecoveryCheckpoint(on); });
  // Permissions, sandbox, network and agent.
  bridge.Bind("SetPermissionMode", [this](S mode) { return SetPermissionMode(mode); });
  // The strings turn into views only for the duration of the call; the App method makes the copies
  // its edit needs.
  bridge.Bind("AddPermissionRule",
              [this](S list, S rule) { return AddPermissionRule(list, rule); });
  bridge.Bind("RemovePermissionRule",
              [this](S list, S rule) { return RemovePermissionRule(list, rule); });
  bridge.Bind("SetSandbox", [this](S bash, bool network, S root, L allowWrite, S shell) {
    return SetSandbox(bash, network, root, allowWrite, shell);
  });
  // The arguments are matched by position: five strings, the port, then user and password.
  bridge.Bind("SetNetwork",
              [this](S mode, S url, S noProxy, S type, S server, int64_t port, S user, S password) {
                return SetNetwork(mode, url, noProxy, type, server, port, user, password);
              });
  bridge.Bind("SetAgentParams",
              [this](double temperature, int64_t maxSteps, int64_t plannerMaxSteps, S prompt) {
                return SetAgentParams(temperature, maxSteps, plannerMaxSteps, prompt);
              });
  bridge.Bind("SetColdResumePrune", [this](bool on) { return SetColdResumePrune(on); });
  // Desktop preferences.
  bridge.Bind("SetCloseBehavior", [this](S v) { return SetCloseBehavior(v); });
  // The quoted name is what the page calls. Renaming the C++ method does not change it, and
  // changing the string breaks callers without a compile error.
  bridge.Bind("SetDisplayMode", [this](S v) { return SetDisplayMode(v); });
  bridge.Bind("SetStatusBarStyle", [this](S v) { return SetStatusBarStyle(v); });
  bridge.Bind("SetStatusBarItems", [this](L items) { return SetStatusBarItems(items); });
  bridge.Bind("SetDesktopAppearance",
              [this](S theme, S style) { return SetDesktopAppearance(theme, style); });
  bridge.Bind("SetDesktopLayoutStyle", [this](S v) { return SetDesktopLayoutStyle(v); });
  bridge.Bind("SetDesktopCheckUpdates", [this](bool on) { return SetDesktopCheckUpdates(on); });
  bridge.Bind("SetDesktopUpdateChannel", [this](S v) { return SetDesktopUpdateChannel(v); });
  bridge.Bind("SetDesktopTelemetry", [this](bool on) { return SetDesktopTelemetry(on); });
  bridge.Bind("SetDesktopMetrics", [this](bool on) { return SetDesktopMetrics(on); });
  bridge.Bind("SetExpandThinking", [this](bool on) { return SetExpandThinking(on); });
  bridge.Bind("SetDesktopConversationWidth",
              [this](S v) { return SetDesktopConversationWidth(v); });
  // Language comes first, then theme and style; all three are strings, so a wrong order would
  // still compile.
  bridge.Bind("MigrateDesktopPreferences", [this](S language, S theme, S style) {
    return MigrateDesktopPreferences(language, theme, style);
  });
  // Language, pricing currency and locale.
  bridge.Bind("SetDesktopLanguage", [this](S v) { return SetDesktopLanguage(v); });
  bridge.Bind("SetDesktopCurrency", [this](S v) { return SetDesktopCurrency(v); });
  bridge.Bind("SetTrayLocale", [this](S v) { return SetTrayLocale(v); });
  bridge.Bind("SetReasoningLanguage", [this](S v) { return SetReasoningLanguage(v); });
}

}  // namespace kestovan::desktop
