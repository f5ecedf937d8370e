#include "remote/workbench/runtime/workbench.h"

#include "remote/workbench/runtime/server.h"

namespace kestovan::remote::workbench::runtime {

base::Result<protocol::WorkspaceListResult> workbenchOperations::workspaceList(
    Server& s, const protocol::WorkspaceListParams& p) {
  return s.workspaceList(p);
}
base::Result<protocol::WorkspaceCatalogResult> workbenchOperations::workspaceCatalog(
    Server& s, const base::Context& ctx, const protocol::WorkspaceCatalogParams& p) {
  return s.workspaceCatalog(ctx, p);
}
base::Result<protocol::SessionCatalogResult> workbenchOperations::sessionCatalog(
    Server& s, const base::Context& ctx, const protocol::SessionCatalogParams& p) {
  return s.sessionCatalog(ctx, p);
}
base::Result<protocol::SessionListResult> workbenchOperations::list(
    Server& s, const base::Context& ctx, const protocol::SessionListParams& p) {
  return s.list(ctx, p);
}
base::Result<protocol::SessionCreateResult> workbenchOperations::create(
    Server& s, const base::Context& ctx, const protocol::SessionCreateParams& p) {
  return s.create(ctx, p);
}
base::Result<protocol::SessionCloseResult> workbenchOperations::closeSession(
    Server& s, const protocol::SessionCloseParams& p) {
  return s.closeSession(p);
}
base::Result<protocol::HandlerResponse> workbenchOperations::subscribe(
    Server& s, uint64_t gen, const protocol::SessionSubscribeParams& p) {
  return s.subscribe(gen, p);
}
base::Result<protocol::SessionUnsubscribeResult> workbenchOperations::unsubscribe(
    Server& s, uint64_t gen, const protocol::SessionUnsubscribeParams& p) {
  return s.unsubscribe(gen, p);
}
base::Result<protocol::HistoryPage> workbenchOperations::history(
    Server& s, const protocol::SessionHistoryParams& p) {
  return s.history(p);
}
base::Result<protocol::SessionContentResult> workbenchOperations::sessionContent(
    Server& s, const protocol::SessionContentParams& p) {
  return s.sessionContent(p);
}
base::Result<protocol::SessionSubmitResult> workbenchOperations::submit(
    Server& s, const protocol::SessionSubmitParams& p) {
  return s.submit(p);
}
base::Result<protocol::TurnSteerResult> workbenchOperations::steer(
    Server& s, const protocol::TurnSteerParams& p) {
  return s.steer(p);
}
base::Result<protocol::TurnCancelResult> workbenchOperations::cancel(
    Server& s, const protocol::TurnCancelParams& p) {
  return s.cancel(p);
}
base::Result<protocol::PromptResolvedResult> workbenchOperations::approve(
    Server& s, const protocol::PromptApproveParams& p) {
  return s.approve(p);
}
base::Result<protocol::PromptResolvedResult> workbenchOperations::answer(
    Server& s, const protocol::PromptAnswerParams& p) {
  return s.answer(p);
}
base::Result<protocol::OperationStartedResult> workbenchOperations::shellRun(
    Server& s, const protocol::ShellRunParams& p) {
  return s.shellRun(p);
}
base::Result<protocol::SessionNewResult> workbenchOperations::newSession(
    Server& s, const protocol::SessionNewParams& p) {
  return s.newSession(p);
}
base::Result<protocol::SessionClearResult> workbenchOperations::clearSession(
    Server& s, const protocol::SessionClearParams& p) {
  return s.clearSession(p);
}
base::Result<protocol::OperationStartedResult> workbenchOperations::compact(
    Server& s, const base::Context& ctx, const protocol::SessionCompactParams& p) {
  return s.compact(ctx, p);
}
base::Result<protocol::SessionContextResult> workbenchOperations::sessionContext(
    Server& s, const protocol::SessionContextParams& p) {
  return s.sessionContext(p);
}
base::Result<protocol::SessionBalanceResult> workbenchOperations::sessionBalance(
    Server& s, const base::Context& ctx, const protocol::SessionBalanceParams& p) {
  return s.sessionBalance(ctx, p);
}
base::Result<protocol::JobListResult> workbenchOperations::jobList(
    Server& s, const protocol::JobListParams& p) {
  return s.jobList(p);
}
base::Result<protocol::JobCancelResult> workbenchOperations::jobCancel(
    Server& s, const protocol::JobCancelParams& p) {
  return s.jobCancel(p);
}
base::Result<protocol::SessionProfileSetResult> workbenchOperations::setProfile(
    Server& s, const base::Context& ctx, const protocol::SessionProfileSetParams& p) {
  return s.setProfile(ctx, p);
}
base::Result<protocol::FileListResult> workbenchOperations::fileList(
    Server& s, const protocol::FileListParams& p) {
  return s.fileList(p);
}
base::Result<protocol::FileSearchResult> workbenchOperations::fileSearch(
    Server& s, const protocol::FileSearchParams& p) {
  return s.fileSearch(p);
}
base::Result<protocol::FilePreviewResult> workbenchOperations::filePreview(
    Server& s, const protocol::FilePreviewParams& p) {
  return s.filePreview(p);
}

std::shared_ptr<Operations> WorkbenchOperations() {
  return std::make_shared<workbenchOperations>();
}

}  // namespace kestovan::remote::workbench::runtime
