// The models the agent uses and the limits of its subagents: the default, planner and subagent
// models (offered from the providers the user added), the subagents' effort, nesting depth,
// concurrency and parallel writers, and the tool approval mode of new sessions. Choices are saved
// as they are picked; the two numbers with their button. A refusal shows its text.
import {
  SetDefaultModel,
  SetDefaultToolApprovalMode,
  SetMaxParallelWriters,
  SetMaxSubagentConcurrency,
  SetMaxSubagentDepth,
  SetPlannerModel,
  SetSubagentEffort,
  SetSubagentModel,
} from "../../api/settings";
import { t } from "../../i18n";
import { Choice, Field, labelled, SaveButton, SettingsSection, useDraft, useSettingsChange, wholeNumber } from "./shared";

const efforts = ["low", "medium", "high", "max"] as const;

export function ModelsSection() {
  const { view, busy, error, change } = useSettingsChange();
  const [limits, setLimits, clean] = useDraft({
    concurrency: String(view?.agent.maxSubagentConcurrency ?? 6),
    writers: String(view?.agent.maxParallelWriters ?? 3),
  });
  if (view === null) return null;
  const models = view.modelChoices.map((m) => [m, m] as const);
  const optionalModels = [["", t("settings.models.none")] as const, ...models];
  return (
    <SettingsSection name="models" title="settings.models.title" error={error}>
      <Field label="settings.models.default">
        <Choice
          name="default-model"
          value={view.defaultModel}
          options={models}
          disabled={busy}
          onPick={(v) => {
            change(() => SetDefaultModel(v));
          }}
        />
      </Field>
      <Field label="settings.models.planner">
        <Choice
          name="planner-model"
          value={view.plannerModel}
          options={optionalModels}
          disabled={busy}
          onPick={(v) => {
            change(() => SetPlannerModel(v));
          }}
        />
      </Field>
      <Field label="settings.models.subagent">
        <Choice
          name="subagent-model"
          value={view.subagentModel}
          options={optionalModels}
          disabled={busy}
          onPick={(v) => {
            change(() => SetSubagentModel(v));
          }}
        />
      </Field>
      <Field label="settings.models.subagentEffort">
        <Choice
          name="subagent-effort"
          value={view.subagentEffort}
          options={[["", t("settings.auto")], ...efforts.map((e) => [e, e] as const)]}
          disabled={busy}
          onPick={(v) => {
            change(() => SetSubagentEffort(v));
          }}
        />
      </Field>
      <Field label="settings.models.depth">
        <Choice
          name="subagent-depth"
          value={String(view.agent.maxSubagentDepth)}
          options={[
            ["1", "1"],
            ["2", "2"],
          ]}
          disabled={busy}
          onPick={(v) => {
            change(() => SetMaxSubagentDepth(wholeNumber(v)));
          }}
        />
      </Field>
      <Field label="settings.models.concurrency">
        <input
          type="number"
          min={1}
          max={32}
          data-setting="subagent-concurrency"
          value={limits.concurrency}
          onInput={(e) => {
            setLimits({ ...limits, concurrency: e.currentTarget.value });
          }}
        />
      </Field>
      <Field label="settings.models.writers">
        <input
          type="number"
          min={1}
          max={32}
          data-setting="parallel-writers"
          value={limits.writers}
          onInput={(e) => {
            setLimits({ ...limits, writers: e.currentTarget.value });
          }}
        />
      </Field>
      <SaveButton
        name="subagent-limits"
        disabled={busy}
        onSave={() => {
          // Concurrency first: the writers are capped by it.
          change(async () => {
            await SetMaxSubagentConcurrency(wholeNumber(limits.concurrency));
            await SetMaxParallelWriters(wholeNumber(limits.writers));
          }, clean);
        }}
      />
      <Field label="settings.models.toolApproval">
        <Choice
          name="default-tool-approval"
          value={view.defaultToolApprovalMode}
          options={labelled([
            ["ask", "settings.approval.ask"],
            ["auto", "settings.approval.auto"],
            ["yolo", "settings.approval.yolo"],
          ])}
          disabled={busy}
          onPick={(v) => {
            change(() => SetDefaultToolApprovalMode(v));
          }}
        />
      </Field>
    </SettingsSection>
  );
}
