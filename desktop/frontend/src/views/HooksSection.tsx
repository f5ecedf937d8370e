// The hooks editor: the hook commands of the user's global settings file or of the active
// project's file, one row per hook (event, matcher, command, description, timeout, working
// folder), saved back as one list. A project's hooks run only once the user trusted the project;
// until then the section says so, names what the grant lets in and offers the trust for the file
// exactly as shown (not while rows are edited and unsaved). Saves go to the file the section
// shows (its project root), even when the active tab changed meanwhile. Only the answer to the
// latest read is shown: a late answer for the other scope is dropped.
import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import {
  HooksSettings,
  SaveHooksSettingsForRoot,
  TrustProjectHooksForRoot,
  type HookConfigView,
  type HooksSettingsView,
} from "../api/hooks";
import { t } from "../i18n";
import { Choice, labelled, SettingsSection, wholeNumber } from "./settings/shared";
import { useAction } from "./useAction";

type Scope = HooksSettingsView["scope"];

const blankHook = (event: string): HookConfigView => ({
  event,
  match: "",
  command: "",
  description: "",
  timeout: 0,
  cwd: "",
  hasEnv: false,
  hasContextFile: false,
});

const sameHook = (a: HookConfigView, b: HookConfigView | undefined): boolean =>
  b !== undefined &&
  a.event === b.event &&
  a.match === b.match &&
  a.command === b.command &&
  a.description === b.description &&
  a.timeout === b.timeout &&
  a.cwd === b.cwd;

function HookRow(props: {
  index: number;
  hook: HookConfigView;
  events: string[];
  disabled: boolean;
  onChange: (h: HookConfigView) => void;
  onRemove: () => void;
}) {
  const { hook, disabled } = props;
  const text = (field: "match" | "command" | "description" | "cwd", label: Parameters<typeof t>[0]) => (
    <input
      type="text"
      data-hook-field={field}
      aria-label={t(label)}
      placeholder={t(label)}
      value={hook[field]}
      disabled={disabled}
      onInput={(e) => {
        props.onChange({ ...hook, [field]: e.currentTarget.value });
      }}
    />
  );
  return (
    <li class="hooks-row" data-hook-row={props.index}>
      <Choice
        name="hook-event"
        value={hook.event}
        options={props.events.map((e) => [e, e] as const)}
        disabled={disabled}
        onPick={(event) => {
          props.onChange({ ...hook, event });
        }}
      />
      {text("match", "settings.hooks.match")}
      {text("command", "settings.hooks.command")}
      {text("description", "settings.hooks.description")}
      <input
        type="number"
        min={0}
        data-hook-field="timeout"
        aria-label={t("settings.hooks.timeout")}
        placeholder={t("settings.hooks.timeout")}
        value={hook.timeout === 0 ? "" : String(hook.timeout)}
        disabled={disabled}
        onInput={(e) => {
          props.onChange({ ...hook, timeout: wholeNumber(e.currentTarget.value) });
        }}
      />
      {text("cwd", "settings.hooks.cwd")}
      <span
        class="hooks-hidden"
        data-hook-hidden={
          hook.hasEnv || hook.hasContextFile
            ? [hook.hasEnv ? "env" : "", hook.hasContextFile ? "contextFile" : ""].filter((f) => f !== "").join(" ")
            : undefined
        }
      >
        {[hook.hasEnv ? t("settings.hooks.hasEnv") : "", hook.hasContextFile ? t("settings.hooks.hasContextFile") : ""]
          .filter((f) => f !== "")
          .join(" · ")}
      </span>
      <button type="button" class="session-action" data-action="remove-hook" disabled={disabled} onClick={props.onRemove}>
        {t("settings.hooks.remove")}
      </button>
    </li>
  );
}

export function HooksSection() {
  const [scope, setScope] = useState<Scope>("global");
  const [view, setView] = useState<HooksSettingsView | null>(null);
  const [rows, setRows] = useState<HookConfigView[]>([]);
  const { busy, error, run } = useAction();
  const latest = useRef(0);
  const load = useCallback((s: Scope) => {
    const request = ++latest.current;
    return HooksSettings(s).then(
      (v) => {
        if (request !== latest.current) return;
        setView(v);
        setRows(v.hooks);
      },
      (err: unknown) => {
        console.warn("hooks: not read", err);
      },
    );
  }, []);
  useEffect(() => {
    void load(scope);
  }, [scope, load]);
  if (view === null) return null;
  const noProject = view.scope === "project" && view.path === "";
  const disabled = busy || noProject;
  const edited = rows.length !== view.hooks.length || rows.some((r, i) => !sameHook(r, view.hooks[i]));
  return (
    <SettingsSection name="hooks" title="settings.hooks.title" error={error}>
      <Choice
        name="hooks-scope"
        value={scope}
        options={labelled([
          ["global", "settings.hooks.global"],
          ["project", "settings.hooks.project"],
        ])}
        disabled={busy}
        onPick={(v) => {
          setScope(v === "project" ? "project" : "global");
        }}
      />
      {noProject ? (
        <p class="settings-muted" data-hooks-no-project="">
          {t("settings.hooks.noProject")}
        </p>
      ) : (
        <p class="settings-muted" data-hooks-path="">
          {view.path}
        </p>
      )}
      {view.scope === "project" && !noProject && (
        <div class="hooks-trust" data-hooks-trusted={view.trusted ? "true" : "false"}>
          {view.trusted ? (
            <span>{t("settings.hooks.trusted")}</span>
          ) : (
            <>
              <span>{t("settings.hooks.untrusted")}</span>
              {view.needsTrust.length > 0 && (
                <span data-hooks-needs-trust="">{t("settings.hooks.needsTrust", { list: view.needsTrust.join(", ") })}</span>
              )}
              <button
                type="button"
                class="session-action"
                data-action="trust-hooks"
                disabled={busy || edited}
                onClick={() => {
                  run(() => TrustProjectHooksForRoot(view.projectRoot, view.trustToken), () => void load(scope));
                }}
              >
                {t("settings.hooks.trust")}
              </button>
              {edited && (
                <span class="settings-muted" data-hooks-trust-edited="">
                  {t("settings.hooks.trustEdited")}
                </span>
              )}
            </>
          )}
        </div>
      )}
      {rows.length === 0 && !noProject && (
        <p class="settings-muted" data-hooks-empty="">
          {t("settings.hooks.empty")}
        </p>
      )}
      <ul class="hooks-list">
        {rows.map((h, i) => (
          <HookRow
            key={i}
            index={i}
            hook={h}
            events={view.events}
            disabled={disabled}
            onChange={(next) => {
              setRows(rows.map((r, j) => (j === i ? next : r)));
            }}
            onRemove={() => {
              setRows(rows.filter((_, j) => j !== i));
            }}
          />
        ))}
      </ul>
      <div class="hooks-actions">
        <button
          type="button"
          class="session-action"
          data-action="add-hook"
          disabled={disabled || view.events.length === 0}
          onClick={() => {
            setRows([...rows, blankHook(view.events[0] ?? "")]);
          }}
        >
          {t("settings.hooks.add")}
        </button>
        <button
          type="button"
          class="session-action"
          data-action="save-hooks"
          disabled={disabled}
          onClick={() => {
            run(() => SaveHooksSettingsForRoot(view.scope, view.projectRoot, rows), () => void load(scope));
          }}
        >
          {t("settings.save")}
        </button>
      </div>
    </SettingsSection>
  );
}
