// The project delta: the TOML text of the settings a project file may carry whose values differ
// from the built-in defaults, in a fixed section order. The incremental project save merges it
// into the file's text, so the file's own comments and untouched lines stay.
//
// Keys a project file never gets from here, whatever their values: `credentials_store`; the
// tables cli, desktop, telemetry, notifications, environment, bot, serve, secrets and remote; the
// agent keys max_steps, planner_max_steps, guardian_model, guardian_temperature,
// recovery_temperature, max_subagent_concurrency, max_parallel_writers, auto_plan and
// auto_plan_classifier; [tools.search]; sandbox.forbid_read; and the tier of an MCP server.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "config/config.h"

namespace kestovan::config {

// The delta for the system the program runs on. No configuration gives the empty text; so does
// one equal to the defaults in everything the delta covers. Never fails.
std::string RenderTOMLProjectDelta(const Config* cfg);
// The same for the named operating system ("windows", "linux", ...).
std::string renderTOMLProjectDeltaForGOOS(const Config* cfg, std::string_view goos);

// Lines of hand-written keys the delta never writes, carried into the tables it replaces: each
// text (whole lines ending in "\n") goes at the end of that table's keys when the table is written.
struct ProjectDeltaCarry {
  std::string agent;
  std::string sandbox;
};
std::string renderTOMLProjectDeltaForGOOS(const Config* cfg, std::string_view goos,
                                          const ProjectDeltaCarry& carry);

// One key line the delta can write: its table ("" at the top level, "network.proxy" for the
// sub-table) and the value text the configuration gives it, default or not (none when the
// setting is absent and the key must go).
struct ProjectDeltaKey {
  std::string_view section;
  std::string_view key;
  std::optional<std::string> (*value)(const Config& cfg, std::string_view goos);
};
std::span<const ProjectDeltaKey> projectDeltaKeys();

// Whether the provider list of the project view is the built-in list: compared with every field
// of every entry, the run-time ones too, against the built-in providers as a load leaves them
// (official prices filled in, efforts normalised, keys resolved) as well as freshly built.
bool providersEqualBuiltin(const Config& view);

}  // namespace kestovan::config
