// The settings page, over the main area while it is open: a heading with the buttons that apply
// the configuration files as they are on disk (after an edit by hand) and close the page, and its
// sections: the model providers, the general settings (which share one read of the settings
// view), the memory, the plugin packages. Applying the files rebuilds the active tab, reads the
// settings view again (so no form keeps a value the hand edit replaced) and applies the start-up
// settings anew (language, layout, display, the configuration's warnings). A refused reload shows
// its text; the page is read again either way.
import { ReloadSettings } from "../api/settings";
import { t } from "../i18n";
import { BotSettingsSection } from "./BotSettingsSection";
import { HooksSection } from "./HooksSection";
import { CapabilityDiagnosticsSection } from "./CapabilityDiagnostics";
import { MemorySection } from "./MemorySection";
import { PluginsSection } from "./PluginsSection";
import { ProvidersSection } from "./ProvidersSection";
import { RemoteHostsSection } from "./RemoteHostsSection";
import { ThemeGallery } from "./ThemeGallery";
import { AgentSection } from "./settings/AgentSection";
import { ConfigFileSection } from "./settings/ConfigFileSection";
import { LanguageSection } from "./settings/LanguageSection";
import { ModelsSection } from "./settings/ModelsSection";
import { NetworkSection } from "./settings/NetworkSection";
import { PermissionsSection } from "./settings/PermissionsSection";
import { PreferencesSection } from "./settings/PreferencesSection";
import { SandboxSection } from "./settings/SandboxSection";
import { GeneralSettingsProvider, useSettingsReload } from "./settings/shared";
import { StatusBarSection } from "./settings/StatusBarSection";
import { SubagentsSection } from "./settings/SubagentsSection";
import { ThemeLibrary } from "./settings/ThemeLibrary";
import { reloadUserConfig } from "./startupSettings";
import { useAction } from "./useAction";

interface Props {
  reloadMs: number;
  onClose: () => void;
}

export function SettingsPage(props: Props) {
  return (
    <GeneralSettingsProvider>
      <Page {...props} />
    </GeneralSettingsProvider>
  );
}

// Runs every step, then fails with the first refusal.
async function allOf(steps: Promise<unknown>[]): Promise<void> {
  const failed = (await Promise.allSettled(steps)).find((r) => r.status === "rejected");
  if (failed) throw failed.reason;
}

function Page({ reloadMs, onClose }: Props) {
  const { busy, error, run } = useAction();
  const reloadView = useSettingsReload();
  const applyFiles = async () => {
    try {
      await allOf([ReloadSettings(), reloadUserConfig()]);
    } finally {
      await reloadView();
    }
  };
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
              run(applyFiles);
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
      <ConfigFileSection />
      <ModelsSection />
      <SubagentsSection />
      <PermissionsSection />
      <SandboxSection />
      <NetworkSection />
      <AgentSection />
      <PreferencesSection />
      <StatusBarSection />
      <LanguageSection />
      <MemorySection />
      <PluginsSection />
      <BotSettingsSection reloadMs={reloadMs} />
      <HooksSection />
      <ThemeGallery />
      <ThemeLibrary reloadMs={reloadMs} />
      <CapabilityDiagnosticsSection />
      <RemoteHostsSection />
    </section>
  );
}
