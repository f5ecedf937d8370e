// The agent's parameters: the sampling temperature and the system prompt (saved together with
// the button), and whether resuming an old session prunes its stale tool output.
import { SetAgentParams, SetColdResumePrune } from "../../api/settings";
import { Field, SaveButton, SettingsSection, Toggle, useDraft, useSettingsChange } from "./shared";

export function AgentSection() {
  const { view, busy, error, change } = useSettingsChange();
  const a = view?.agent;
  const [draft, setDraft, clean] = useDraft({ temperature: String(a?.temperature ?? 0), systemPrompt: a?.systemPrompt ?? "" });
  if (view === null || a === undefined) return null;
  return (
    <SettingsSection name="agent" title="settings.agent.title" error={error}>
      <Field label="settings.agent.temperature">
        <input
          type="number"
          step="0.1"
          min={0}
          max={2}
          data-setting="agent-temperature"
          value={draft.temperature}
          onInput={(e) => {
            setDraft({ ...draft, temperature: e.currentTarget.value });
          }}
        />
      </Field>
      <Field label="settings.agent.systemPrompt">
        <textarea
          rows={4}
          data-setting="agent-system-prompt"
          value={draft.systemPrompt}
          onInput={(e) => {
            setDraft({ ...draft, systemPrompt: e.currentTarget.value });
          }}
        />
      </Field>
      <SaveButton
        name="agent"
        disabled={busy}
        onSave={() => {
          const temperature = Number.parseFloat(draft.temperature);
          // The step limits are retired: the shell stores 0 whatever is sent.
          change(() => SetAgentParams(Number.isFinite(temperature) ? temperature : 0, 0, 0, draft.systemPrompt), clean);
        }}
      />
      <Toggle
        name="cold-resume-prune"
        label="settings.agent.coldResumePrune"
        checked={a.coldResumePrune}
        disabled={busy}
        onToggle={(on) => {
          change(() => SetColdResumePrune(on));
        }}
      />
    </SettingsSection>
  );
}
