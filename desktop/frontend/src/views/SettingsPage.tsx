// The settings page, over the main area while it is open: a heading with the buttons that apply
// the configuration files as they are on disk (after an edit by hand) and close the page, and its
// sections: the model providers, the general settings (which share one read of the settings
// view), the memory. A refused reload shows its text.
import { ReloadSettings } from "../api/settings";
import { t } from "../i18n";
import { BotSettingsSection } from "./BotSettingsSection";
import { MemorySection } from "./MemorySection";
import { ProvidersSection } from "./ProvidersSection";
import { ThemeGallery } from "./ThemeGallery";
import { AgentSection } from "./settings/AgentSection";
import { ConfigFileSection } from "./settings/ConfigFileSection";
import { LanguageSection } from "./settings/LanguageSection";
import { ModelsSection } from "./settings/ModelsSection";
import { NetworkSection } from "./settings/NetworkSection";
import { PermissionsSection } from "./settings/PermissionsSection";
import { PreferencesSection } from "./settings/PreferencesSection";
import { SandboxSection } from "./settings/SandboxSection";
import { GeneralSettingsProvider } from "./settings/shared";
import { StatusBarSection } from "./settings/StatusBarSection";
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
      <GeneralSettingsProvider>
        <ConfigFileSection />
        <ModelsSection />
        <PermissionsSection />
        <SandboxSection />
        <NetworkSection />
        <AgentSection />
        <PreferencesSection />
        <StatusBarSection />
        <LanguageSection />
      </GeneralSettingsProvider>
      <MemorySection />
      <BotSettingsSection reloadMs={reloadMs} />
      <ThemeGallery />
    </section>
  );
}
