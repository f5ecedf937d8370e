/*
 * Reduces the way an MCP server would be started or reached to one digest, and uses it both to
 * record the user's grant and to look it up. Checking and granting build the digest through the
 * same functions, after the launcher lock has been settled, because a grant matches only an equal
 * digest. The grants and locks live in the LaunchManager that the spec carries; nothing is
 * remembered here. The remaining functions derive a server's state folder and compare a tool's
 * live safety flags with the cached ones.
 */
#include "mcp/authorization.h"

#include <algorithm>
#include <filesystem>

#include "base/format.h"
#include "childenv/childenv.h"
#include "mcp/client.h"
#include "mcp/identity_url.h"
#include "mcp/launchenv.h"
#include "mcp/launcher_pin.h"
#include "mcp/schema_cache.h"
#include "mcp/stdio.h"
#include "mcp/tools.h"

namespace kestovan::mcp {

// ---- The identity ---------------------------------------------------------------------------

std::vector<std::string> identityLaunchArgs(const Spec& spec) {
  if (!spec.LauncherIdentityArgs.empty()) return spec.LauncherIdentityArgs;
  return effectiveLaunchArgs(spec);
}

std::vector<std::string> sortedMapKeys(const std::map<std::string, std::string>& m) {
  std::vector<std::string> keys;
  keys.reserve(m.size());
  for (const auto& [k, v] : m) {
    std::string t = base::Trimmed(k);
    if (!t.empty()) keys.push_back(std::move(t));
  }
  // The map's own order is no use after trimming: " b" comes before "a" in the map, but "b"
  // belongs after it. Trimming can also make two keys equal, and both are kept.
  std::sort(keys.begin(), keys.end());
  return keys;
}

base::Result<mcplaunch::ProjectLaunchIdentity> buildProjectLaunchIdentity(const base::Context& ctx,
                                                                          const Spec& spec) {
  mcplaunch::ProjectLaunchIdentity id;
  id.Server = spec.Name;
  id.Transport = mcplaunch::normalizeTransport(spec.Type);
  id.Args = identityLaunchArgs(spec);
  id.Dir = spec.Dir;
  id.EnvKeys = sortedMapKeys(spec.Env);
  // The values as declared: a "${VAR}" reference is hashed as written, so a rotated secret behind
  // it keeps the grant while a changed literal (NODE_OPTIONS, LD_PRELOAD, ...) does not.
  id.Env = spec.Env;
  // Only the header names enter the identity, so a new header value keeps the grant while an added
  // or removed header voids it.
  id.HeaderKeys = sortedMapKeys(spec.Headers);
  id.LauncherDigest = spec.LauncherDigest;
  // A network server has no executable, so the command's path and hash stay empty and Dir stays as
  // declared.
  if (id.Transport != "stdio") {
    id.URL = normalizeIdentityURL(spec.URL);
    return id;
  }
  // The folder the process would really use replaces the declared one, so leaving Dir out and
  // naming the default folder give the same identity.
  id.Dir = stdioWorkingDir(spec);
  if (base::TrimSpace(spec.Command).empty()) {
    return base::Fail(base::Errorf("stdio plugin {}: command is required", base::Quote(spec.Name)));
  }
  // The identity holds the resolved file and not the command as typed, so the same command name
  // leading to another path asks the user again.
  auto exe = resolveStdioExecutable(ctx, mergeEnv(childenv::ProcessEnv(), spec.Env), spec);
  if (!exe) return base::Fail(exe.error());
  id.CommandPath = exe->path;
  // Hashing the content catches a file replaced under the same path. A file that cannot be read
  // makes the whole identity fail, and with it the check or the grant.
  auto sum = mcplaunch::FileSHA256(exe->path);
  if (!sum) {
    return base::Fail(
        base::Errorf("hash MCP executable {}: {}", base::Quote(exe->path), sum.error()));
  }
  id.CommandSHA256 = std::move(*sum);
  return id;
}

base::Result<std::string> projectLaunchIdentityDigest(const base::Context& ctx, const Spec& spec) {
  auto id = buildProjectLaunchIdentity(ctx, spec);
  if (!id) return base::Fail(id.error());
  return mcplaunch::ProjectLaunchIdentityDigest(*id);
}

// ---- Checking -------------------------------------------------------------------------------

base::Result<Spec> applyEstablishedLaunchGrant(const Spec& spec, std::string_view digest) {
  if (!spec.RequireLaunchApproval) return spec;
  // A required approval with no store to ask is an error and does not pass as approved.
  if (!spec.LaunchManager) return base::Fail(errLaunchStoreUnavailable);
  auto answer = spec.LaunchManager->LaunchAuthorized(spec.Name, spec.ConfigSource, digest);
  if (!answer) return base::Fail(answer.error());
  if (!answer->authorized) {
    // The changed flag lets the message tell a server that was never approved from one whose
    // definition differs from the approved one.
    return base::Fail(base::MakeError<launchApprovalError>(spec.Name, answer->changed));
  }
  // Only the copy is marked; the caller's spec keeps its Authorized value.
  Spec out = spec;
  out.Authorized = true;
  return out;
}

base::Result<Spec> resolveProjectLaunchAuthorization(const base::Context& ctx, const Spec& spec) {
  if (!spec.RequireLaunchApproval) return spec;
  auto digest = projectLaunchIdentityDigest(ctx, spec);
  if (!digest) return base::Fail(digest.error());
  return applyEstablishedLaunchGrant(spec, *digest);
}

Spec ResolveStoredAuthorization(const base::Context& ctx, const Spec& spec) {
  if (!spec.RequireLaunchApproval) return spec;
  // The grant was recorded with the stored lock applied, so the lock must be applied before the
  // digest is computed or the two would not match.
  auto locked = applyStoredLauncherLock(spec);
  if (!locked) return spec;
  auto resolved = resolveProjectLaunchAuthorization(ctx, *locked);
  return resolved ? *resolved : spec;
}

// ---- Granting -------------------------------------------------------------------------------

base::Error authorizePreparedSpecLaunch(const base::Context& ctx, const Spec& prepared,
                                        const std::optional<mcplaunch::LauncherLock>& new_lock) {
  if (!prepared.RequireLaunchApproval) return {};
  if (!prepared.LaunchManager) return errLaunchStoreUnavailable;
  // The digest comes first, so settings whose identity cannot be built leave the store untouched.
  auto digest = projectLaunchIdentityDigest(ctx, prepared);
  if (!digest) return digest.error();
  if (new_lock) {
    // The lock goes in before the grant because later checks rebuild the identity from the stored
    // lock; a grant without it would not be found again. If Authorize then fails, the lock stays
    // stored.
    if (base::Error err = prepared.LaunchManager->PutLauncherLock(ctx, *new_lock)) return err;
  }
  return prepared.LaunchManager->Authorize(ctx, prepared.Name, prepared.ConfigSource, *digest);
}

base::Error AuthorizeSpecLaunch(const base::Context& ctx, const Spec& spec) {
  if (!spec.RequireLaunchApproval) return {};
  if (!spec.LaunchManager) return errLaunchStoreUnavailable;
  auto locked = applyStoredLauncherLock(spec);
  if (!locked) return locked.error();
  return authorizePreparedSpecLaunch(ctx, *locked, std::nullopt);
}

base::Error AuthorizeProjectSpecLaunch(const base::Context& ctx, const Spec& spec) {
  if (!spec.RequireLaunchApproval) return {};
  if (!spec.LaunchManager) return errLaunchStoreUnavailable;
  auto pinned = preparePersistentLauncher(ctx, spec);
  if (!pinned) return pinned.error();
  return authorizePreparedSpecLaunch(ctx, pinned->spec, pinned->lock);
}

// ---- State folder ---------------------------------------------------------------------------

std::string MCPStateDir(std::string_view state_root, std::string_view workspace_root,
                        std::string_view server) {
  if (base::TrimSpace(state_root).empty()) return "";
  // An empty fingerprint stays empty through substr, which the next line turns into "global".
  std::string workspace = mcplaunch::WorkspaceFingerprint(workspace_root).substr(0, 16);
  if (workspace.empty()) workspace = "global";
  return (std::filesystem::path(std::string(state_root)) / "mcp-state" / workspace / slug(server))
      .string();
}

// ---- Tool safety ----------------------------------------------------------------------------

ToolSafety LiveToolSafety(const tool::Tool* t) {
  if (!t) return {};
  if (const auto* remote = dynamic_cast<const remoteTool*>(t)) {
    // Both flags come from one snapshot, so a change made at the same time cannot pair an old
    // read-only flag with a new destructive one.
    const remoteTool::securityFlags flags = remote->securitySnapshot();
    return {flags.readOnly, flags.destructive};
  }
  const auto* annotated = dynamic_cast<const tool::MCPAnnotations*>(t);
  // A tool without the annotation interface makes the cast null and counts as not destructive.
  return {t->ReadOnly(), annotated ? annotated->MCPDestructiveHint() : false};
}

std::pair<ToolSafety, base::Error> ReconcileCachedToolSafety(std::string_view server,
                                                             std::string_view raw_tool,
                                                             bool cached_read_only,
                                                             bool cached_destructive,
                                                             const tool::Tool* live) {
  if (!live) return {};
  const ToolSafety now = LiveToolSafety(live);
  // Only a change for the worse is an error, and the loss of read-only is reported first: cached
  // read-only but live writable and destructive gives this message and not the next one. The live
  // flags go back in either case.
  if (cached_read_only && !now.readOnly) {
    return {now, base::Errorf("MCP server {} no longer marks tool {} as read-only; the current "
                              "call was blocked before execution \u2014 retry so Kestovan can "
                              "apply the current Plan/read-only safety boundary",
                              base::Quote(server), base::Quote(raw_tool))};
  }
  if (!cached_destructive && now.destructive) {
    return {now, base::Errorf("MCP server {} now marks tool {} as destructive; retry so Kestovan "
                              "can apply the current Plan/read-only safety boundary before "
                              "execution",
                              base::Quote(server), base::Quote(raw_tool))};
  }
  return {now, base::Error()};
}

std::pair<CachedToolSafety, bool> CachedToolSafetyForSpec(std::string_view raw_tool,
                                                          const Spec& spec) {
  std::optional<CachedSchema> cached = LoadCachedSchemaForSpec(spec);
  if (!cached) return {};
  for (const CachedTool& t : cached->Tools) {
    if (t.Name == raw_tool) return {CachedToolSafety{t.ReadOnly, t.Destructive}, true};
  }
  // The same empty answer as for a missing schema: the false flags mean nothing unless the second
  // value is true.
  return {};
}

}  // namespace kestovan::mcp
