// The desktop's own preferences, each saved as it is changed: what closing the window does, the
// display density, the layout, the conversation width, expanded reasoning, the update check, and
// the start-up ping and usage counters sent to the maker. Layout, density and width apply to the
// window at once.
import {
  SetCloseBehavior,
  SetDesktopCheckUpdates,
  SetDesktopConversationWidth,
  SetDesktopLayoutStyle,
  SetDesktopMetrics,
  SetDesktopTelemetry,
  SetDisplayMode,
  SetExpandThinking,
} from "../../api/settings";
import { applyStartupAppearance } from "../startupSettings";
import { Choice, Field, labelled, SettingsSection, Toggle, useSettingsChange } from "./shared";

export function PreferencesSection() {
  const { view, busy, error, change } = useSettingsChange();
  if (view === null) return null;
  // A saved layout, density or width shows in the window right away.
  const applied = (patch: Parameters<typeof applyStartupAppearance>[0]) => () => {
    applyStartupAppearance(patch);
  };
  return (
    <SettingsSection name="preferences" title="settings.preferences.title" error={error}>
      <Field label="settings.preferences.close">
        <Choice
          name="close-behavior"
          value={view.closeBehavior}
          options={labelled([
            ["background", "settings.preferences.closeBackground"],
            ["quit", "settings.preferences.closeQuit"],
          ])}
          disabled={busy}
          onPick={(v) => {
            change(() => SetCloseBehavior(v));
          }}
        />
      </Field>
      <Field label="settings.preferences.display">
        <Choice
          name="display-mode"
          value={view.displayMode}
          options={labelled([
            ["standard", "settings.preferences.standard"],
            ["compact", "settings.preferences.compact"],
          ])}
          disabled={busy}
          onPick={(v) => {
            change(() => SetDisplayMode(v), applied({ displayMode: v }));
          }}
        />
      </Field>
      <Field label="settings.preferences.layout">
        <Choice
          name="layout-style"
          value={view.desktopLayoutStyle}
          options={labelled([
            ["workbench", "settings.preferences.workbench"],
            ["classic", "settings.preferences.classic"],
            ["creation", "settings.preferences.creation"],
          ])}
          disabled={busy}
          onPick={(v) => {
            change(() => SetDesktopLayoutStyle(v), applied({ desktopLayoutStyle: v }));
          }}
        />
      </Field>
      <Field label="settings.preferences.width">
        <Choice
          name="conversation-width"
          value={view.conversationWidth}
          options={labelled([
            ["standard", "settings.preferences.standard"],
            ["full", "settings.preferences.full"],
          ])}
          disabled={busy}
          onPick={(v) => {
            change(() => SetDesktopConversationWidth(v), applied({ conversationWidth: v }));
          }}
        />
      </Field>
      <Toggle
        name="expand-thinking"
        label="settings.preferences.expandThinking"
        checked={view.expandThinking}
        disabled={busy}
        onToggle={(on) => {
          change(() => SetExpandThinking(on));
        }}
      />
      <Toggle
        name="check-updates"
        label="settings.preferences.checkUpdates"
        checked={view.checkUpdates}
        disabled={busy}
        onToggle={(on) => {
          change(() => SetDesktopCheckUpdates(on));
        }}
      />
      <Toggle
        name="telemetry"
        label="settings.preferences.telemetry"
        checked={view.telemetry}
        disabled={busy}
        onToggle={(on) => {
          change(() => SetDesktopTelemetry(on));
        }}
      />
      <Toggle
        name="metrics"
        label="settings.preferences.metrics"
        checked={view.metrics}
        disabled={busy}
        onToggle={(on) => {
          change(() => SetDesktopMetrics(on));
        }}
      />
    </SettingsSection>
  );
}
