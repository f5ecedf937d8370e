// The panels the status bar opens: context use in detail, the background jobs, the goal editor
// and the confirmation of clearing a session.
import { useState } from "preact/hooks";
import { ClearGoalForTab, ResumeGoalForTab, SetGoalForTab } from "../api/modes";
import { CancelJobForTab, type ContextInfo, type JobView } from "../api/status";
import { t } from "../i18n";
import { contextPercent, formatCost, formatTokens } from "./statusFormat";
import { useAction } from "./useAction";

export function ContextPanel({ context }: { context: ContextInfo }) {
  const pct = contextPercent(context.used, context.window);
  const hit = context.cacheHitTokens ?? 0;
  const miss = context.cacheMissTokens ?? 0;
  const sources = Object.entries(context.sources ?? {}).sort(([a], [b]) => a.localeCompare(b));
  const row = (name: string, label: string, value: string) => (
    <div class="context-row" data-row={name}>
      <dt>{label}</dt>
      <dd>{value}</dd>
    </div>
  );
  return (
    <section class="context-panel" aria-label={t("context.title")}>
      <h3>{t("context.title")}</h3>
      <dl>
        {row(
          "used",
          t("context.used"),
          `${formatTokens(context.used)} / ${formatTokens(context.window)}` +
            (pct === null ? "" : ` (${String(pct)}%)`),
        )}
        {row("session", t("context.sessionTokens"), formatTokens(context.sessionTokens))}
        {row(
          "cache",
          t("context.cache"),
          t("context.cacheValue", { hit: formatTokens(hit), miss: formatTokens(miss) }) +
            (hit + miss > 0 ? ` (${String(Math.round((hit * 100) / (hit + miss)))}%)` : ""),
        )}
        {context.sessionCost !== undefined &&
          row(
            "cost",
            t("context.cost"),
            formatCost(context.sessionCost, context.sessionCurrency ?? ""),
          )}
        {context.compactRatio !== undefined &&
          row(
            "compact",
            t("context.compactAt"),
            `${String(Math.round(context.compactRatio * 100))}%`,
          )}
      </dl>
      {sources.length > 0 && (
        <table class="context-sources">
          <thead>
            <tr>
              <th scope="col">{t("context.source")}</th>
              <th scope="col">{t("context.requests")}</th>
              <th scope="col">{t("context.prompt")}</th>
              <th scope="col">{t("context.completion")}</th>
              <th scope="col">{t("context.cacheHit")}</th>
              <th scope="col">{t("context.cacheMiss")}</th>
              <th scope="col">{t("context.cost")}</th>
            </tr>
          </thead>
          <tbody>
            {sources.map(([name, s]) => (
              <tr key={name} data-source={name}>
                <th scope="row">{name}</th>
                <td>{s.requestCount}</td>
                <td>{formatTokens(s.promptTokens)}</td>
                <td>{formatTokens(s.completionTokens)}</td>
                <td>{formatTokens(s.cacheHitTokens)}</td>
                <td>{formatTokens(s.cacheMissTokens)}</td>
                <td>
                  {s.sessionCost === undefined
                    ? ""
                    : formatCost(s.sessionCost, s.sessionCurrency ?? "")}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </section>
  );
}

interface JobsProps {
  tabId: string;
  jobs: JobView[];
  onChanged: () => void;
}

export function JobsList({ tabId, jobs, onChanged }: JobsProps) {
  const { busy, error, run } = useAction();
  const [kept, setKept] = useState("");
  return (
    <section class="jobs-panel" aria-label={t("jobs.title")}>
      {jobs.length === 0 ? (
        <p class="jobs-empty">{t("jobs.none")}</p>
      ) : (
        <ul class="jobs-list">
          {jobs.map((job) => (
            <li key={job.id} class="job" data-job-id={job.id} data-status={job.status}>
              <span class="job-label">{job.label || job.kind || job.id}</span>
              <span class="job-status">{job.status}</span>
              <button
                type="button"
                class="job-cancel"
                disabled={busy}
                onClick={() => {
                  setKept("");
                  run(
                    () =>
                      CancelJobForTab(tabId, job.id).then((stopped) => {
                        if (!stopped) setKept(job.id);
                      }),
                    onChanged,
                  );
                }}
              >
                {t("jobs.cancel")}
              </button>
            </li>
          ))}
        </ul>
      )}
      {kept !== "" && (
        <p class="jobs-error" role="status">
          {t("jobs.notStopped")}
        </p>
      )}
      {error !== "" && (
        <p class="jobs-error" role="alert">
          {error}
        </p>
      )}
    </section>
  );
}

interface GoalProps {
  tabId: string;
  goal: string;
  goalStatus: string;
  onChanged: () => void;
}

// The tab's goal: its text and state, and setting, clearing or resuming it.
export function GoalEditor({ tabId, goal, goalStatus, onChanged }: GoalProps) {
  const [text, setText] = useState(goal);
  const [notResumed, setNotResumed] = useState(false);
  const { busy, error, run } = useAction();
  return (
    <section class="goal-editor" aria-label={t("goal.title")} data-goal-status={goalStatus}>
      <p class="goal-current">
        {goal === "" ? t("goal.none") : goal}
        {goalStatus !== "" && <span class="goal-status"> · {goalStatus}</span>}
      </p>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          if (text.trim() === "") return;
          run(() => SetGoalForTab(tabId, text), onChanged);
        }}
      >
        <input
          class="goal-input"
          type="text"
          aria-label={t("goal.title")}
          placeholder={t("goal.placeholder")}
          value={text}
          onInput={(e) => {
            setText(e.currentTarget.value);
          }}
        />
        <button type="submit" data-action="goal-set" disabled={busy || text.trim() === ""}>
          {t("goal.set")}
        </button>
        <button
          type="button"
          data-action="goal-clear"
          disabled={busy || goal === ""}
          onClick={() => {
            run(() => ClearGoalForTab(tabId), () => {
              setText("");
              onChanged();
            });
          }}
        >
          {t("goal.clear")}
        </button>
        {goal !== "" && goalStatus !== "running" && (
          <button
            type="button"
            data-action="goal-resume"
            disabled={busy}
            onClick={() => {
              setNotResumed(false);
              run(
                () =>
                  ResumeGoalForTab(tabId).then((resumed) => {
                    if (!resumed) setNotResumed(true);
                  }),
                onChanged,
              );
            }}
          >
            {t("goal.resume")}
          </button>
        )}
      </form>
      {notResumed && (
        <p class="goal-error" role="status">
          {t("goal.notResumed")}
        </p>
      )}
      {error !== "" && (
        <p class="goal-error" role="alert">
          {error}
        </p>
      )}
    </section>
  );
}
