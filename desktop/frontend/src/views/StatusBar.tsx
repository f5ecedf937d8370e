// The status bar of the active tab: its model, effort, token mode, interaction and approval
// modes, context use, cost, balance, background jobs and goal, and the new and clear actions.
import { useState } from "preact/hooks";
import type { TabMeta } from "../api/conversation";
import { SetModeForTab, SetToolApprovalModeForTab } from "../api/modes";
import {
  ClearSessionForTab,
  NewSessionForTab,
  SetEffortForTab,
  SetModelForTab,
  SetTokenModeForTab,
  tokenModes,
} from "../api/switches";
import type { ConversationStore } from "../conversation/store";
import { t, type MessageKey } from "../i18n";
import { Picker, type PickerOption } from "./Picker";
import { ContextPanel, GoalEditor, JobsList } from "./StatusPanels";
import { useAction } from "./useAction";
import { contextPercent, formatCost, formatTokens } from "./statusFormat";
import { useTabStatus } from "./tabStatus";

export const tabModes = ["normal", "plan", "yolo", "plan-yolo"] as const;
export const approvalModes = ["ask", "auto", "yolo"] as const;

// The interaction mode of the plan and auto-approval axes.
export function modeFromAxes(plan: boolean, yolo: boolean): string {
  if (plan) return yolo ? "plan-yolo" : "plan";
  return yolo ? "yolo" : "normal";
}

const options = (values: readonly string[], prefix: string): PickerOption[] =>
  values.map((value) => ({ value, label: t(`${prefix}.${value}` as MessageKey) }));

type Panel = "context" | "jobs" | "goal" | "clear" | null;

interface Props {
  store: ConversationStore;
  tab: TabMeta;
  // Status refreshes of one kind start at most once in this long.
  refreshMs?: number | undefined;
}

export function StatusBar({ store, tab, refreshMs }: Props) {
  const tabId = tab.id;
  const { status, refreshLive, refreshAll } = useTabStatus(tabId, refreshMs);
  const [panel, setPanel] = useState<Panel>(null);
  const { busy: sessionBusy, error: sessionError, run: runSession } = useAction();
  const toggle = (p: Panel) => {
    setPanel((now) => (now === p ? null : p));
  };

  const meta = status.meta;
  // Until the status record is read, the tab list's view stands in for it.
  const approval = meta?.toolApprovalMode || tab.toolApprovalMode || "ask";
  const mode = meta
    ? modeFromAxes(meta.collaborationMode === "plan", approval === "yolo")
    : tab.mode;
  const tokenMode = meta?.tokenMode || tab.tokenMode || "full";
  const goal = meta ? (meta.goal ?? "") : (tab.goal ?? "");
  const goalStatus = meta ? (meta.goalStatus ?? "") : (tab.goalStatus ?? "");
  const current = status.models.find((m) => m.current);
  const effort = status.effort;
  const context = status.context;
  const balance = status.balance;
  const jobs = status.jobs;

  // A switch rebuilds the runtime: everything is read again once it has answered.
  const switched = (op: Promise<unknown>) => op.then(refreshAll);
  // A mode change answers waiting approvals that the new mode allows: their prompts go.
  const answered = (op: Promise<string[] | null>) =>
    op.then((ids) => {
      for (const id of ids ?? []) store.removeApproval(tabId, id);
      return refreshLive();
    });

  const session = (op: () => Promise<unknown>) => {
    runSession(op, () => {
      setPanel(null);
      store.reset(tabId);
      void refreshAll();
    });
  };

  const live = () => {
    void refreshLive();
  };
  const pct = context ? contextPercent(context.used, context.window) : null;

  return (
    <div class="statusbar" data-tab-id={tabId}>
      <div class="statusbar-row">
        <Picker
          name="model"
          label={t("status.model")}
          value={current?.ref ?? ""}
          options={status.models.map((m) => ({ value: m.ref, label: m.ref }))}
          placeholder={t("status.model")}
          disabled={status.models.length === 0}
          choose={(ref) => switched(SetModelForTab(tabId, ref))}
        />
        <Picker
          name="effort"
          label={t("status.effort")}
          value={effort?.current ?? "auto"}
          options={(effort?.supported ? effort.levels : []).map((l) => ({ value: l, label: l }))}
          disabled={effort?.supported !== true || effort.levels.length === 0}
          choose={(level) => switched(SetEffortForTab(tabId, level))}
        />
        <Picker
          name="token-mode"
          label={t("status.tokenMode")}
          value={tokenMode}
          options={options(tokenModes, "tokenMode")}
          choose={(m) => switched(SetTokenModeForTab(tabId, m))}
        />
        <Picker
          name="mode"
          label={t("status.mode")}
          value={mode}
          options={options(tabModes, "mode")}
          choose={(m) => answered(SetModeForTab(tabId, m))}
        />
        <Picker
          name="approval"
          label={t("status.approval")}
          value={approval}
          options={options(approvalModes, "approvalMode")}
          choose={(m) => answered(SetToolApprovalModeForTab(tabId, m))}
        />
        <span class="statusbar-gap" />
        <button
          type="button"
          class="status-goal"
          data-goal-status={goalStatus}
          aria-expanded={panel === "goal"}
          title={goal === "" ? t("goal.none") : goal}
          onClick={() => {
            toggle("goal");
          }}
        >
          {goal === "" ? t("goal.none") : t("goal.label", { goal })}
        </button>
        <button
          type="button"
          class="status-context"
          aria-expanded={panel === "context"}
          disabled={!context}
          onClick={() => {
            toggle("context");
          }}
        >
          {context
            ? `${formatTokens(context.used)} / ${formatTokens(context.window)}` +
              (pct === null ? "" : ` · ${String(pct)}%`)
            : "–"}
        </button>
        {context?.sessionCost !== undefined && (
          <span class="status-cost" title={t("context.cost")}>
            {formatCost(context.sessionCost, context.sessionCurrency ?? "")}
          </span>
        )}
        {balance?.available === true && balance.display !== "" && (
          <span class="status-balance" title={t("status.balance")}>
            {balance.display}
          </span>
        )}
        <button
          type="button"
          class="status-jobs"
          data-count={jobs.length}
          aria-expanded={panel === "jobs"}
          onClick={() => {
            toggle("jobs");
          }}
        >
          {t("jobs.count", { count: jobs.length })}
        </button>
        <button
          type="button"
          data-action="new-session"
          disabled={sessionBusy}
          onClick={() => {
            session(() => NewSessionForTab(tabId));
          }}
        >
          {t("session.new")}
        </button>
        <button
          type="button"
          data-action="clear-session"
          disabled={sessionBusy}
          aria-expanded={panel === "clear"}
          onClick={() => {
            toggle("clear");
          }}
        >
          {t("session.clear")}
        </button>
      </div>
      {sessionError !== "" && (
        <p class="session-error" role="alert">
          {sessionError}
        </p>
      )}
      {panel === "clear" && (
        <div class="confirm-clear" role="alertdialog" aria-label={t("session.clear")}>
          <p>{t("session.clearConfirm")}</p>
          <button
            type="button"
            class="danger"
            data-action="clear-confirm"
            disabled={sessionBusy}
            onClick={() => {
              session(() => ClearSessionForTab(tabId));
            }}
          >
            {t("session.clear")}
          </button>
          <button
            type="button"
            data-action="clear-keep"
            onClick={() => {
              setPanel(null);
            }}
          >
            {t("session.keep")}
          </button>
        </div>
      )}
      {panel === "context" && context && <ContextPanel context={context} />}
      {panel === "jobs" && <JobsList tabId={tabId} jobs={jobs} onChanged={live} />}
      {panel === "goal" && (
        <GoalEditor tabId={tabId} goal={goal} goalStatus={goalStatus} onChanged={live} />
      )}
    </div>
  );
}
