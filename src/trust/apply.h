// What an untrusted workspace's own settings may not do, and the configuration without it.
//
// The project file "kestovan.toml" is applied over the user's settings key by key. For an
// untrusted workspace every value of it that loosens a gate or runs a command is replaced by the
// value the defaults and the user file give; values that only tighten stay. Per key:
//   permissions.mode                     looser than the user's ("deny" < "ask" < "allow"; any
//                                        other text counts as "ask", as the permission policy
//                                        reads it)
//   permissions.allow                    any rule the user's list does not hold
//   permissions.allow_dynamic_bash       true where the user's is false
//   sandbox.workspace_root               any value other than the user's
//   sandbox.allow_write                  any folder the user's list does not hold
//   sandbox.bash                         "off" where the user's is not
//   sandbox.network                      true where the user's is false
//   agent.plan_mode_read_only_commands   any command the user's list does not hold
//   statusline.command                   a command other than the user's
//   tools.shell.path, tools.search.rg_path, environment.tools.<tool>
//                                        a program other than the user's (each runs without
//                                        asking: every shell command, every search, the start-up
//                                        probes)
//   lsp.servers.<name>                   `command`, `args` and `env` other than the user's entry
//                                        of that name (language id and extensions stay)
//   bot.tool_approval_mode               looser than the user's ("ask" < "auto" < "yolo")
//   bot.enabled, bot.<platform>.enabled  true where the user's is false
//   bot.allowlist.enabled, .allow_all    true where the user's is false
//   bot.allowlist.<platform>_<list>      any user, approver, admin or group the user's lacks; a
//                                        groups list emptied where the user's has entries (no
//                                        groups list admits every group)
//   bot.pairing                          turned on, or on with other limits than the user's
//   bot.qq.access                        a flag set or a list entry the user's block lacks
//   bot.control                          on where the user's is off, or on elsewhere
//   bot.routes, bot.connections          any entry the user's list does not hold (as a whole;
//                                        dropping entries only narrows)
//   bot.qq.app_secret_env, bot.feishu.app_secret_env, bot.weixin.token_env, bot.weixin.api_base
//                                        a value other than the user's (which secret is read,
//                                        and where the WeChat token is sent)
//   bot.feishu.verification_token, bot.feishu.webhook_host
//                                        a value other than the user's (who may post events to
//                                        the webhook, and where it listens)
//   bot.feishu.outbound_media_roots      any folder the user's list does not hold
//   bot.desktop_watchers                 any entry the user's list does not hold
// Rule lists that only tighten (permissions.ask, permissions.deny, sandbox.forbid_read) always
// apply, and in an untrusted workspace they add to the user's lists instead of replacing them:
// dropping a rule of the user's would loosen the gate as well.
//
// Project hooks (".kestovan/settings.json") are not part of the configuration: the hook loader
// skips them for an untrusted workspace; they are counted here for the notice ("hooks (N)").
//
// What the project file sets is read from the file alone, never guessed from values; the user's
// values come from the defaults and the user file without the project layer (a broken user file:
// the last-known-good snapshot, else the defaults, as the load does).
#pragma once

#include <string>
#include <string_view>

#include "config/config.h"

namespace kestovan::trust {

// The project settings that an untrusted workspace ignores, as listed in the notice ("hooks (N)"
// last), whether the workspace is trusted or not; empty when the project sets none of them.
config::StringList WhatNeedsTrust(std::string_view workspace, const config::Config& cfg);

struct TrustedConfig {
  config::Config config;
  // For an untrusted workspace whose project settings were ignored, in the active interface
  // language: "Project settings ignored until you trust this workspace: <keys> — run /hooks trust
  // to enable them."; else empty.
  std::string notice;
};

// cfg (the loaded configuration of workspace) as the runtime may use it: unchanged when the
// workspace is trusted; else with the project's loosening values replaced as above.
TrustedConfig ApplyWorkspaceTrust(config::Config cfg, std::string_view workspace);

// The hooks the project settings file declares that the hook loader would load: entries with a
// command under the known events. 0 for a missing file, or one that does not read or decode (the
// loader ignores such a file as a whole).
int ProjectHookCount(std::string_view workspace);

// ---------------------------------------------------------------------------------------------
// Internals, exposed for the tests.

// The project's loosening values of cfg replaced, whatever the workspace's trust; `keys` receives
// what was ignored (may be null).
config::Config withoutProjectLoosening(config::Config cfg, std::string_view workspace,
                                       config::StringList* keys);
// ProjectHookCount of the bytes of a settings file.
int countHooks(std::string_view settings);
// The notice for these keys in the active interface language ("" for none).
std::string ignoredNotice(const config::StringList& keys);

}  // namespace kestovan::trust
