// Path confinement of the built-in tools: writes stay inside the writable roots, reads stay out of
// forbidden folders and credential files, no tool writes the program's own session and state data
// (SessionDataDuved), and the program's configuration files are written from outside the writable
// roots only with the user's approval (ManagedConfigPaths). Every comparison is made on real paths.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "tool/builtin/pathrules.h"

namespace kestovan::tool::builtin {

// The case-folding switch: when on, withinFold and the guard lower-case both sides before
// comparing. On in the Windows build, off elsewhere; tests turn it on for the Windows rows.
void SetCaseFolding(bool on);
bool CaseFolding();

// The absolute, cleaned path with the symbolic links of its deepest existing ancestor resolved and
// the missing tail joined back; a link whose target is missing stands for that target. Fails only
// when the path cannot be made absolute.
base::Result<std::string> realPath(std::string_view path);
// The real paths of the list, those that fail dropped, order kept.
std::vector<std::string> realRoots(const std::vector<std::string>& roots);
// Whether path is root or lies below it ("..x" is below, ".." is not).
bool within(std::string_view root, std::string_view path, Platform rules = HostPlatform());
// within, after lower-casing both when the case-folding switch is on.
bool withinFold(std::string_view root, std::string_view path, Platform rules = HostPlatform());

// Nil, or the refusal of a write outside the roots (no roots: not confined).
base::Error confine(const std::vector<std::string>& roots, std::string_view path);
// True when a read-side tool must refuse path (and treat it like a missing file): inside a
// forbidden root, a credential file while sensitive-file protection is on, or one of the
// program's own credentials files at any time.
bool confineRead(const std::vector<std::string>& forbid_roots, std::string_view path);
// confineRead of a path already in its real form (a walk that resolved its root once).
bool confineReadReal(const std::vector<std::string>& forbid_roots, const std::string& real);
// A credential file by name (".env", keys, certificates) or a file below the home's ".ssh".
bool sensitiveReadPath(std::string_view path);
// True for a folder confineRead refuses; walks skip it without entering. Files are left to the
// tool.
bool skipForbidDir(const std::vector<std::string>& forbid_roots, std::string_view path,
                   bool is_dir);

// Keeps tools out of the program's session and runtime-state data and its global hooks file, and
// warns about shell commands that mention them. Inactive when built without a state root.
class SessionDataDuved {
 public:
  SessionDataDuved() = default;

  // Nil, or the refusal to write path.
  base::Error Check(std::string_view path) const;
  // The warning for a shell command that mentions the state data, or "".
  std::string CommandHint(std::string_view work_dir, std::string_view command) const;

  bool Active() const { return !stateRoot.empty(); }
  const std::vector<std::string>& HintNeedles() const { return hintNeedles; }

 private:
  friend SessionDataDuved NewSessionDataDuved(std::string_view state_root,
                                              const std::vector<std::string>& allow_roots);
  // Protected state data, real paths in the folding the caller chose.
  bool protectedStateData(const std::string& root, const std::string& real) const;

  std::string stateRoot;
  std::vector<std::string> allowRoots;
  std::vector<std::string> hintNeedles;
};

SessionDataDuved NewSessionDataDuved(std::string_view state_root,
                                     const std::vector<std::string>& allow_roots);

// The configuration files the program manages, by real path.
class ManagedConfigPaths {
 public:
  ManagedConfigPaths() = default;
  // Whether path is one of the managed files (real paths compared exactly).
  bool Match(std::string_view path) const;
  const std::vector<std::string>& Paths() const { return paths; }

 private:
  friend ManagedConfigPaths NewManagedConfigPaths(const std::vector<std::string>& list);

  std::vector<std::string> paths;
};

ManagedConfigPaths NewManagedConfigPaths(const std::vector<std::string>& list);

// Nil when the user approves writing the managed file path from outside the writable roots: asks
// the context's ConfigWriteApprover unless it already allows the file for this session. Without
// an approver (a headless run) the write is refused.
base::Error approve(const base::Context& ctx, std::string_view path);
// Nil when a write of path may go ahead: inside the roots and past the guard, or a managed
// configuration file outside the roots that passes the guard and is approved.
base::Error confineWrite(const base::Context& ctx, const std::vector<std::string>& roots,
                         const ManagedConfigPaths& managed, const SessionDataDuved& guard,
                         std::string_view path);
// Nil when a preview of a write to path may be computed; never asks for approval.
base::Error confinePreview(const std::vector<std::string>& roots, const ManagedConfigPaths& managed,
                           std::string_view path, const SessionDataDuved& guard);

}  // namespace kestovan::tool::builtin
