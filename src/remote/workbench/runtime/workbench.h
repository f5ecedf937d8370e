// The session operations a workbench runtime serves: each one of `Server`'s own (catalogues,
// sessions, turns, subscriptions, profile changes, read models, file views).
#pragma once

#include <memory>

#include "remote/workbench/runtime/handlers.h"

namespace kestovan::remote::workbench::runtime {

class workbenchOperations final : public Operations {
 public:
  base::Result<protocol::WorkspaceListResult> workspaceList(
      Server& s, const protocol::WorkspaceListParams& p) override;
  base::Result<protocol::WorkspaceCatalogResult> workspaceCatalog(
      Server& s, const base::Context& ctx, const protocol::WorkspaceCatalogParams& p) override;
  base::Result<protocol::SessionCatalogResult> sessionCatalog(
      Server& s, const base::Context& ctx, const protocol::SessionCatalogParams& p) override;
  base::Result<protocol::SessionListResult> list(Server& s, const base::Context& ctx,
                                                 const protocol::SessionListParams& p) override;
  base::Result<protocol::SessionCreateResult> create(
      Server& s, const base::Context& ctx, const protocol::SessionCreateParams& p) override;
  base::Result<protocol::SessionCloseResult> closeSession(
      Server& s, const protocol::SessionCloseParams& p) override;
  base::Result<protocol::HandlerResponse> subscribe(
      Server& s, uint64_t gen, const protocol::SessionSubscribeParams& p) override;
  base::Result<protocol::SessionUnsubscribeResult> unsubscribe(
      Server& s, uint64_t gen, const protocol::SessionUnsubscribeParams& p) override;
  base::Result<protocol::HistoryPage> history(Server& s,
                                              const protocol::SessionHistoryParams& p) override;
  base::Result<protocol::SessionContentResult> sessionContent(
      Server& s, const protocol::SessionContentParams& p) override;
  base::Result<protocol::SessionSubmitResult> submit(
      Server& s, const protocol::SessionSubmitParams& p) override;
  base::Result<protocol::TurnSteerResult> steer(Server& s,
                                                const protocol::TurnSteerParams& p) override;
  base::Result<protocol::TurnCancelResult> cancel(Server& s,
                                                  const protocol::TurnCancelParams& p) override;
  base::Result<protocol::PromptResolvedResult> approve(
      Server& s, const protocol::PromptApproveParams& p) override;
  base::Result<protocol::PromptResolvedResult> answer(
      Server& s, const protocol::PromptAnswerParams& p) override;
  base::Result<protocol::OperationStartedResult> shellRun(
      Server& s, const protocol::ShellRunParams& p) override;
  base::Result<protocol::SessionNewResult> newSession(Server& s,
                                                      const protocol::SessionNewParams& p) override;
  base::Result<protocol::SessionClearResult> clearSession(
      Server& s, const protocol::SessionClearParams& p) override;
  base::Result<protocol::OperationStartedResult> compact(
      Server& s, const base::Context& ctx, const protocol::SessionCompactParams& p) override;
  base::Result<protocol::SessionContextResult> sessionContext(
      Server& s, const protocol::SessionContextParams& p) override;
  base::Result<protocol::SessionBalanceResult> sessionBalance(
      Server& s, const base::Context& ctx, const protocol::SessionBalanceParams& p) override;
  base::Result<protocol::JobListResult> jobList(Server& s,
                                                const protocol::JobListParams& p) override;
  base::Result<protocol::JobCancelResult> jobCancel(Server& s,
                                                    const protocol::JobCancelParams& p) override;
  base::Result<protocol::SessionProfileSetResult> setProfile(
      Server& s, const base::Context& ctx, const protocol::SessionProfileSetParams& p) override;
  base::Result<protocol::FileListResult> fileList(Server& s,
                                                  const protocol::FileListParams& p) override;
  base::Result<protocol::FileSearchResult> fileSearch(Server& s,
                                                      const protocol::FileSearchParams& p) override;
  base::Result<protocol::FilePreviewResult> filePreview(
      Server& s, const protocol::FilePreviewParams& p) override;
};

// The operation set a runtime serves with (Server::operations).
std::shared_ptr<Operations> WorkbenchOperations();

}  // namespace kestovan::remote::workbench::runtime
