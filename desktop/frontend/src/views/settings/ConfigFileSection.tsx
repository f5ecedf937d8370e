// Where the settings live: the user configuration file, which the page can show in the file
// manager, and, when it could not be read, why (the page then shows the built-in values and
// saving is refused until the file is repaired).
import { OpenUserConfigPath } from "../../api/settingsView";
import { t } from "../../i18n";
import { SettingsSection, useSettingsChange } from "./shared";

export function ConfigFileSection() {
  const { view, busy, error, change } = useSettingsChange();
  if (view === null) return null;
  return (
    <SettingsSection name="config-file" title="settings.configFile.title" error={error}>
      {view.loadError !== "" && (
        <p class="note note-warn" role="alert" data-config-load-error="">
          {t("settings.configFile.loadError", { error: view.loadError })}
        </p>
      )}
      {view.configPath !== "" && <code data-config-path="">{view.configPath}</code>}
      <button
        type="button"
        class="session-action"
        data-action="open-config"
        disabled={busy}
        onClick={() => {
          change(OpenUserConfigPath);
        }}
      >
        {t("settings.configFile.open")}
      </button>
    </SettingsSection>
  );
}
