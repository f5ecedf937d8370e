// The status bar: icons or labels, and which items it shows (in the order they were chosen;
// no item chosen shows them all).
import { SetStatusBarItems, SetStatusBarStyle } from "../../api/settings";
import { statusBarItemNames } from "../../api/settingsView";
import { t, type MessageKey } from "../../i18n";
import { Choice, Field, labelled, SettingsSection, useSettingsChange } from "./shared";

export function StatusBarSection() {
  const { view, busy, error, change } = useSettingsChange();
  if (view === null) return null;
  const shown = view.statusBarItems;
  return (
    <SettingsSection name="status-bar" title="settings.statusBar.title" error={error}>
      <Field label="settings.statusBar.style">
        <Choice
          name="status-bar-style"
          value={view.statusBarStyle}
          options={labelled([
            ["text", "settings.statusBar.text"],
            ["icon", "settings.statusBar.icon"],
          ])}
          disabled={busy}
          onPick={(v) => {
            change(() => SetStatusBarStyle(v));
          }}
        />
      </Field>
      <fieldset class="settings-items" data-status-bar-items="">
        <legend>{t("settings.statusBar.items")}</legend>
        {statusBarItemNames.map((item) => (
          <label class="settings-toggle" key={item}>
            <input
              type="checkbox"
              data-status-item={item}
              checked={shown.includes(item)}
              disabled={busy}
              onChange={(e) => {
                const next = e.currentTarget.checked ? [...shown, item] : shown.filter((s) => s !== item);
                change(() => SetStatusBarItems(next));
              }}
            />
            <span>{t(`settings.statusBar.item.${item}` as MessageKey)}</span>
          </label>
        ))}
      </fieldset>
    </SettingsSection>
  );
}
