// The settings page, over the main area while it is open: a heading with the button that closes
// it, and its sections (for now the model providers).
import { t } from "../i18n";
import { ProvidersSection } from "./ProvidersSection";

interface Props {
  reloadMs: number;
  onClose: () => void;
}

export function SettingsPage({ reloadMs, onClose }: Props) {
  return (
    <section class="settings-page" data-settings="" aria-labelledby="settings-title">
      <header class="settings-head">
        <h1 id="settings-title">{t("settings.title")}</h1>
        <button type="button" class="session-action" data-action="close-settings" onClick={onClose}>
          {t("settings.close")}
        </button>
      </header>
      <ProvidersSection reloadMs={reloadMs} />
    </section>
  );
}
