// What the general sections of the settings page share: one read of the settings view for all
// of them (GeneralSettingsProvider, read on mount, again after every change any section makes
// and when the page applies the files on disk, useSettingsReload), the change runner that shows a refusal's text in its own section, and the small form
// fields. A section shows nothing until the first read answered.
import type { ComponentChildren } from "preact";
import { createContext } from "preact";
import { useCallback, useContext, useEffect, useRef, useState } from "preact/hooks";
import { GeneralSettingsView, type GeneralSettings } from "../../api/settingsView";
import { t, type MessageKey } from "../../i18n";
import { useAction } from "../useAction";

interface Shared {
  view: GeneralSettings | null;
  reload: () => Promise<void>;
}

const SettingsContext = createContext<Shared>({ view: null, reload: () => Promise.resolve() });

export function GeneralSettingsProvider({ children }: { children: ComponentChildren }) {
  const [view, setView] = useState<GeneralSettings | null>(null);
  const reload = useCallback(
    () =>
      GeneralSettingsView().then(setView, (err: unknown) => {
        console.warn("settings: not read", err);
      }),
    [],
  );
  useEffect(() => {
    void reload();
  }, [reload]);
  return <SettingsContext.Provider value={{ view, reload }}>{children}</SettingsContext.Provider>;
}

// Reads the shared view again (after the files on disk were applied).
export function useSettingsReload(): () => Promise<void> {
  return useContext(SettingsContext).reload;
}

// The shared view and a runner of changes: busy while one runs, its refusal as error; the view
// is read again whether the change was refused or done (a refused one leaves the form as saved).
export function useSettingsChange() {
  const { view, reload } = useContext(SettingsContext);
  const { busy, error, run } = useAction();
  const change = (op: () => Promise<unknown>, onDone: () => void = () => {}) => {
    run(() => op().finally(reload), onDone);
  };
  return { view, busy, error, change };
}

interface SectionProps {
  name: string;
  title: MessageKey;
  error: string;
  children: ComponentChildren;
}

export function SettingsSection({ name, title, error, children }: SectionProps) {
  const id = `settings-${name}-title`;
  return (
    <section class="settings-section settings-general" data-settings-section={name} aria-labelledby={id}>
      <h2 id={id}>{t(title)}</h2>
      {error !== "" && (
        <p class="sidebar-error" role="alert" data-settings-section-error="">
          {error}
        </p>
      )}
      {children}
    </section>
  );
}

// A row of the form: the label, then its control.
export function Field({ label, children }: { label: MessageKey; children: ComponentChildren }) {
  return (
    <label class="settings-field">
      <span class="settings-field-label">{t(label)}</span>
      {children}
    </label>
  );
}

// A choice that is saved as soon as it is picked.
export function Choice(props: {
  name: string;
  value: string;
  options: readonly (readonly [string, string])[];
  disabled: boolean;
  onPick: (value: string) => void;
}) {
  const known = props.options.some(([v]) => v === props.value);
  return (
    <select
      data-setting={props.name}
      value={props.value}
      disabled={props.disabled}
      onChange={(e) => {
        props.onPick(e.currentTarget.value);
      }}
    >
      {!known && <option value={props.value}>{props.value}</option>}
      {props.options.map(([v, label]) => (
        <option key={v} value={v}>
          {label}
        </option>
      ))}
    </select>
  );
}

// A switch that is saved as soon as it is flipped.
export function Toggle(props: {
  name: string;
  label: MessageKey;
  checked: boolean;
  disabled: boolean;
  onToggle: (on: boolean) => void;
}) {
  return (
    <label class="settings-field settings-toggle">
      <input
        type="checkbox"
        data-setting={props.name}
        checked={props.checked}
        disabled={props.disabled}
        onChange={(e) => {
          props.onToggle(e.currentTarget.checked);
        }}
      />
      <span>{t(props.label)}</span>
    </label>
  );
}

// A save button for a group of typed fields.
export function SaveButton({ name, disabled, onSave }: { name: string; disabled: boolean; onSave: () => void }) {
  return (
    <button type="button" class="session-action" data-action={`save-${name}`} disabled={disabled} onClick={onSave}>
      {t("settings.save")}
    </button>
  );
}

// Option lists whose labels are message keys.
export function labelled(options: readonly (readonly [string, MessageKey])[]): [string, string][] {
  return options.map(([v, key]) => [v, t(key)]);
}

// A text field's whole-number value: the number typed, else 0.
export function wholeNumber(text: string): number {
  const n = Number.parseInt(text, 10);
  return Number.isFinite(n) ? n : 0;
}

// A form's copy of saved values: it follows them (every new read shows) until the user edits
// it; from then on the edits stay, whatever reads come, until clean() is called after a save
// that was done: the form then shows what the shell stored (trimmed, normalised). A refused save
// keeps the edits.
export function useDraft<T>(saved: T): [T, (next: T | ((now: T) => T)) => void, () => void] {
  const [edits, setEdits] = useState<{ value: T } | null>(null);
  const latest = useRef(saved);
  latest.current = saved;
  const edit = useCallback((next: T | ((now: T) => T)) => {
    setEdits((now) => {
      const base = now === null ? latest.current : now.value;
      return { value: typeof next === "function" ? (next as (now: T) => T)(base) : next };
    });
  }, []);
  const clean = useCallback(() => {
    setEdits(null);
  }, []);
  return [edits === null ? saved : edits.value, edit, clean];
}
