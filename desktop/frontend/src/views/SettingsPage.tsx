// The settings page, over the main area while it is open: a heading with the buttons that apply
// the configuration files as they are on disk (after an edit by hand) and close the page, and its
// sections (for now the model providers). A refused reload shows its text.
import { ReloadSettings } from "../api/settings";
import { t } from "../i18n";
import { BotSettingsSection } from "./BotSettingsSection";
import { MemorySection } from "./MemorySection";
import { ProvidersSection } from "./ProvidersSection";
import { ThemeGallery } from "./ThemeGallery";
import { useAction } from "./useAction";

interface Props {
  reloadMs: number;
  onClose: () => void;
}

export function SettingsPage({ reloadMs, onClose }: Props) {
  const { busy, error, run } = useAction();
  return (
    <section class="settings-page" data-settings="" aria-labelledby="settings-title">
      <header class="settings-head">
        <h1 id="settings-title">{t("settings.title")}</h1>
        <span class="mcp-form-buttons">
          <button
            type="button"
            class="session-action"
            data-action="reload-settings"
            disabled={busy}
            onClick={() => {
              run(ReloadSettings);
            }}
          >
            {t("settings.reload")}
          </button>
          <button type="button" class="session-action" data-action="close-settings" onClick={onClose}>
            {t("settings.close")}
          </button>
        </span>
      </header>
      {error !== "" && (
        <p class="sidebar-error" role="alert" data-settings-error="">
          {error}
        </p>
      )}
      <ProvidersSection reloadMs={reloadMs} />
      <MemorySection />
      <BotSettingsSection reloadMs={reloadMs} />
      <ThemeGallery />
    </section>
  );
}
