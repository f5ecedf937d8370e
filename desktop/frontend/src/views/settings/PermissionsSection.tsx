// The permission policy: the mode that decides tool calls no rule names, and the three rule
// lists (each rule can be removed; a new one is added to the chosen list). A refused rule shows
// the configuration's message and leaves the lists as saved.
import { useState } from "preact/hooks";
import { AddPermissionRule, RemovePermissionRule, SetPermissionMode } from "../../api/settings";
import { t, type MessageKey } from "../../i18n";
import { Choice, Field, labelled, SettingsSection, useSettingsChange } from "./shared";

const lists = [
  ["allow", "settings.permissions.allow"],
  ["ask", "settings.permissions.ask"],
  ["deny", "settings.permissions.deny"],
] as const satisfies readonly (readonly [string, MessageKey])[];

export function PermissionsSection() {
  const { view, busy, error, change } = useSettingsChange();
  const [list, setList] = useState<string>("allow");
  const [rule, setRule] = useState("");
  if (view === null) return null;
  const p = view.permissions;
  const rules: Record<string, string[]> = { allow: p.allow, ask: p.ask, deny: p.deny };
  return (
    <SettingsSection name="permissions" title="settings.permissions.title" error={error}>
      <Field label="settings.permissions.mode">
        <Choice
          name="permission-mode"
          value={p.mode}
          options={labelled(lists)}
          disabled={busy}
          onPick={(v) => {
            change(() => SetPermissionMode(v));
          }}
        />
      </Field>
      {lists.map(([name, label]) => (
        <div class="settings-rules" key={name} data-rule-list={name}>
          <span class="settings-field-label">{t(label)}</span>
          {rules[name]?.length === 0 && <span class="settings-muted">{t("settings.permissions.noRules")}</span>}
          <ul>
            {rules[name]?.map((r) => (
              <li key={r} data-rule={r}>
                <code>{r}</code>
                <button
                  type="button"
                  class="session-action"
                  data-action="remove-rule"
                  disabled={busy}
                  aria-label={t("settings.permissions.remove", { rule: r })}
                  onClick={() => {
                    change(() => RemovePermissionRule(name, r));
                  }}
                >
                  ×
                </button>
              </li>
            ))}
          </ul>
        </div>
      ))}
      <div class="settings-field settings-rule-add">
        <Choice name="rule-list" value={list} options={labelled(lists)} disabled={busy} onPick={setList} />
        <input
          type="text"
          data-setting="rule"
          placeholder={t("settings.permissions.rulePlaceholder")}
          value={rule}
          onInput={(e) => {
            setRule(e.currentTarget.value);
          }}
        />
        <button
          type="button"
          class="session-action"
          data-action="add-rule"
          disabled={busy || rule.trim() === ""}
          onClick={() => {
            change(
              () => AddPermissionRule(list, rule),
              () => {
                setRule("");
              },
            );
          }}
        >
          {t("settings.permissions.add")}
        </button>
      </div>
    </SettingsSection>
  );
}
