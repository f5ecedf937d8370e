// Language and currency: the language of the desktop's texts (also the agent's answers), the
// currency prices are shown in, and the language the model reasons in. "Automatic" follows the
// system. A new desktop language applies to the page at once.
import { SetDesktopCurrency, SetDesktopLanguage, SetReasoningLanguage } from "../../api/settings";
import { t } from "../../i18n";
import { applyDesktopLanguage } from "../startupSettings";
import { Choice, Field, labelled, SettingsSection, useSettingsChange } from "./shared";

export function LanguageSection() {
  const { view, busy, error, change } = useSettingsChange();
  if (view === null) return null;
  const languages = [
    ["", t("settings.auto")],
    ["en", "English"],
    ["zh", "中文"],
  ] as const;
  return (
    <SettingsSection name="language" title="settings.language.title" error={error}>
      <Field label="settings.language.desktop">
        <Choice
          name="desktop-language"
          value={view.desktopLanguage}
          options={languages}
          disabled={busy}
          onPick={(v) => {
            change(
              () => SetDesktopLanguage(v === "" ? "auto" : v),
              () => {
                applyDesktopLanguage(v);
              },
            );
          }}
        />
      </Field>
      <Field label="settings.language.currency">
        <Choice
          name="pricing-currency"
          value={view.desktopCurrency}
          options={[["", t("settings.auto")], ...labelled([
            ["CNY", "settings.language.cny"],
            ["USD", "settings.language.usd"],
          ])]}
          disabled={busy}
          onPick={(v) => {
            change(() => SetDesktopCurrency(v === "" ? "auto" : v));
          }}
        />
      </Field>
      <Field label="settings.language.reasoning">
        <Choice
          name="reasoning-language"
          value={view.agent.reasoningLanguage}
          options={[["auto", t("settings.auto")], ...languages.slice(1)]}
          disabled={busy}
          onPick={(v) => {
            change(() => SetReasoningLanguage(v));
          }}
        />
      </Field>
    </SettingsSection>
  );
}
