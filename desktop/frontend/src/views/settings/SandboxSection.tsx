// The command sandbox: whether shell commands run confined, whether they may reach the network,
// the workspace root and the extra folders they may write (one per line), and the preferred
// shell; with what these come to for the active workspace. Saved together with the button.
import { SetSandbox } from "../../api/settings";
import { t } from "../../i18n";
import { Choice, Field, labelled, SaveButton, SettingsSection, useDraft, useSettingsChange } from "./shared";

export function SandboxSection() {
  const { view, busy, error, change } = useSettingsChange();
  const sb = view?.sandbox;
  const [draft, setDraft, clean] = useDraft({
    bash: sb?.bash ?? "enforce",
    network: sb?.network ?? false,
    workspaceRoot: sb?.workspaceRoot ?? "",
    allowWrite: (sb?.allowWrite ?? []).join("\n"),
    shell: sb?.shell ?? "auto",
  });
  if (view === null || sb === undefined) return null;
  return (
    <SettingsSection name="sandbox" title="settings.sandbox.title" error={error}>
      <Field label="settings.sandbox.bash">
        <Choice
          name="sandbox-bash"
          value={draft.bash}
          options={labelled([
            ["enforce", "settings.sandbox.enforce"],
            ["off", "settings.sandbox.off"],
          ])}
          disabled={busy}
          onPick={(v) => {
            setDraft({ ...draft, bash: v });
          }}
        />
      </Field>
      <label class="settings-field settings-toggle">
        <input
          type="checkbox"
          data-setting="sandbox-network"
          checked={draft.network}
          onChange={(e) => {
            setDraft({ ...draft, network: e.currentTarget.checked });
          }}
        />
        <span>{t("settings.sandbox.network")}</span>
      </label>
      <Field label="settings.sandbox.workspaceRoot">
        <input
          type="text"
          data-setting="sandbox-root"
          placeholder={sb.effectiveWorkspaceRoot}
          value={draft.workspaceRoot}
          onInput={(e) => {
            setDraft({ ...draft, workspaceRoot: e.currentTarget.value });
          }}
        />
      </Field>
      <Field label="settings.sandbox.allowWrite">
        <textarea
          rows={3}
          data-setting="sandbox-allow-write"
          value={draft.allowWrite}
          onInput={(e) => {
            setDraft({ ...draft, allowWrite: e.currentTarget.value });
          }}
        />
      </Field>
      <Field label="settings.sandbox.shell">
        <Choice
          name="sandbox-shell"
          value={draft.shell}
          options={[
            ["auto", t("settings.auto")],
            ["bash", "bash"],
            ["pwsh", "pwsh"],
            ["powershell", "powershell"],
          ]}
          disabled={busy}
          onPick={(v) => {
            setDraft({ ...draft, shell: v });
          }}
        />
      </Field>
      {sb.effectiveShell !== "" && (
        <p class="settings-muted" data-effective-shell="">
          {t("settings.sandbox.effectiveShell", { shell: sb.effectiveShell })}
        </p>
      )}
      {sb.effectiveWriteRoots.length > 0 && (
        <p class="settings-muted" data-effective-roots="">
          {t("settings.sandbox.effectiveRoots", { roots: sb.effectiveWriteRoots.join(", ") })}
        </p>
      )}
      <SaveButton
        name="sandbox"
        disabled={busy}
        onSave={() => {
          change(() =>
            SetSandbox(draft.bash, draft.network, draft.workspaceRoot, draft.allowWrite.split("\n"), draft.shell),
            clean,
          );
        }}
      />
    </SettingsSection>
  );
}
