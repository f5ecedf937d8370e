#include <string>
#include <string_view>
#include <utility>

#include "remote/bootstrap/bootstrap.h"
#include "remote/bootstrap/internal.h"

namespace kestovan::remote::bootstrap {

base::Result<StatusResult> Status(const base::Context& ctx, Conn& conn,
                                  std::string_view workspace) {
  auto opened = openWorkspace(ctx, conn, workspace, false);
  if (!opened) return base::Fail(opened.error());
  const OpenedWorkspace& w = *opened;

  StatusResult result;
  auto state = readState(ctx, *w.fs, w.paths.StateJSON);
  // Nothing recorded (no file, unreadable, not a record) is an answer, not a failure.
  if (!state) return result;
  result.State = std::move(*state);
  // Cheapest first: no remote command runs for another workspace or an unusable address.
  result.Running = result.State.Workspace == w.workspace && validServeAddr(result.State.Addr) &&
                   pidIsServe(ctx, conn, result.State.PID, w.paths);
  return result;
}

}  // namespace kestovan::remote::bootstrap
