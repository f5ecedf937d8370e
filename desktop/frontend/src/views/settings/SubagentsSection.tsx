// The subagent profiles of the active session: each profile with its scope, the model and effort
// the configuration gives it (saved as they are picked), and, for the profiles this page made
// (global or project, invoked by hand), its edit and delete buttons (a delete asks first). The
// form creates or edits a profile: name, description, system prompt, colour, model, effort, the
// tools it may use, read-only and scope. The try panel runs the form's profile on a task, read
// only and without saving anything, and shows the answer or the error. Stop is always offered (the
// desktop runs one try at a time, and a try another view started can be stopped from here; with
// none running it does nothing), and leaving the page stops the try it started. The list is read
// again after every change.
import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import { messageOf } from "../../bridge";
import { ConfirmAction } from "../../api/native";
import { SetSubagentProfileEffort, SetSubagentProfileModel } from "../../api/settings";
import { AvailableSubagentTools, SkillsSettings, type SkillView, type SubagentTool } from "../../api/skills";
import {
  CancelTrySubagentProfile,
  CreateSubagentProfile,
  DeleteSubagentProfile,
  TrySubagentProfile,
  UpdateSubagentProfile,
  type SubagentProfileInput,
} from "../../api/subagents";
import { t } from "../../i18n";
import { useAction } from "../useAction";
import { Choice, Field, SettingsSection, useSettingsChange } from "./shared";

const efforts = ["low", "medium", "high", "max"] as const;
const scopes = ["global", "project"] as const;

// A profile this page may edit: written by it, in one of its two scopes.
export function editableProfile(s: SkillView): boolean {
  return s.runAs === "subagent" && s.invocationMode === "manual" && (s.scope === "global" || s.scope === "project");
}

const blankForm: SubagentProfileInput = {
  name: "",
  description: "",
  systemPrompt: "",
  color: "",
  model: "",
  effort: "",
  allowedTools: [],
  readOnly: true,
  scope: "global",
};

function formOf(s: SkillView): SubagentProfileInput {
  return {
    name: s.name,
    description: s.description,
    systemPrompt: s.body ?? "",
    color: s.color ?? "",
    model: s.model ?? "",
    effort: s.effort ?? "",
    allowedTools: s.allowedTools ?? [],
    readOnly: s.readOnly === true,
    scope: s.scope,
  };
}

interface Editing {
  // The profile being edited; null for a new one.
  name: string | null;
  scope: string;
}

export function SubagentsSection() {
  const { view } = useSettingsChange();
  const { busy, error, run } = useAction();
  const [profiles, setProfiles] = useState<SkillView[]>([]);
  const [tools, setTools] = useState<SubagentTool[]>([]);
  const [form, setForm] = useState<SubagentProfileInput>(blankForm);
  const [editing, setEditing] = useState<Editing>({ name: null, scope: "global" });

  const reload = useCallback(
    () =>
      SkillsSettings().then(
        (page) => {
          setProfiles(page.skills.filter((s) => s.runAs === "subagent"));
        },
        (err: unknown) => {
          console.warn("subagents: not read", err);
        },
      ),
    [],
  );
  useEffect(() => {
    void reload();
    AvailableSubagentTools().then(setTools, (err: unknown) => {
      console.warn("subagents: tools not read", err);
    });
  }, [reload]);

  const change = (op: () => Promise<unknown>, onDone: () => void = () => {}) => {
    run(() => op().finally(reload), onDone);
  };
  const startNew = () => {
    setEditing({ name: null, scope: "global" });
    setForm(blankForm);
  };
  const save = () => {
    change(
      () =>
        editing.name === null
          ? CreateSubagentProfile(form)
          : UpdateSubagentProfile(editing.name, editing.scope, form),
      startNew,
    );
  };
  const remove = (s: SkillView) => {
    change(async () => {
      const sure = await ConfirmAction({
        title: t("subagents.deleteTitle"),
        message: t("subagents.deleteMessage", { name: s.name }),
        detail: t("subagents.deleteDetail"),
        confirmLabel: t("subagents.delete"),
        cancelLabel: t("subagents.cancel"),
        destructive: true,
      });
      if (sure) await DeleteSubagentProfile(s.name, s.scope);
    });
  };
  const models = view?.modelChoices ?? [];
  const modelOptions = [["", t("settings.models.none")] as const, ...models.map((m) => [m, m] as const)];
  const effortOptions = [["", t("settings.auto")] as const, ...efforts.map((e) => [e, e] as const)];
  const set = <K extends keyof SubagentProfileInput>(key: K, value: SubagentProfileInput[K]) => {
    setForm((now) => ({ ...now, [key]: value }));
  };
  const toggleTool = (name: string, on: boolean) => {
    setForm((now) => ({
      ...now,
      allowedTools: on ? [...now.allowedTools.filter((n) => n !== name), name] : now.allowedTools.filter((n) => n !== name),
    }));
  };

  return (
    <SettingsSection name="subagents" title="subagents.title" error={error}>
      {profiles.length === 0 && <p class="subagent-note">{t("subagents.none")}</p>}
      <ul class="subagent-profiles">
        {profiles.map((s) => (
          <li key={`${s.scope}/${s.name}`} data-profile={s.name} data-scope={s.scope}>
            <span class="subagent-profile-name" style={s.color ? { borderColor: s.color } : undefined}>
              {s.name}
            </span>
            <span class="trash-folder">{s.scope}</span>
            <span class="subagent-profile-description">{s.description}</span>
            <Choice
              name={`profile-model-${s.name}`}
              value={s.configuredModel ?? ""}
              options={modelOptions}
              disabled={busy}
              onPick={(v) => {
                change(() => SetSubagentProfileModel(s.name, v));
              }}
            />
            <Choice
              name={`profile-effort-${s.name}`}
              value={s.configuredEffort ?? ""}
              options={effortOptions}
              disabled={busy}
              onPick={(v) => {
                change(() => SetSubagentProfileEffort(s.name, v));
              }}
            />
            {editableProfile(s) && (
              <span class="mcp-form-buttons">
                <button
                  type="button"
                  class="session-action"
                  data-action="edit-profile"
                  disabled={busy}
                  onClick={() => {
                    setEditing({ name: s.name, scope: s.scope });
                    setForm(formOf(s));
                  }}
                >
                  {t("subagents.edit")}
                </button>
                <button
                  type="button"
                  class="session-action"
                  data-action="delete-profile"
                  disabled={busy}
                  onClick={() => {
                    remove(s);
                  }}
                >
                  {t("subagents.delete")}
                </button>
              </span>
            )}
          </li>
        ))}
      </ul>

      <form
        class="subagent-form"
        data-subagent-form={editing.name === null ? "new" : "edit"}
        onSubmit={(e) => {
          e.preventDefault();
          save();
        }}
      >
        <h3>{editing.name === null ? t("subagents.new") : t("subagents.editing", { name: editing.name })}</h3>
        <Field label="subagents.name">
          <input
            type="text"
            data-profile-field="name"
            value={form.name}
            disabled={editing.name !== null}
            onInput={(e) => {
              set("name", e.currentTarget.value);
            }}
          />
        </Field>
        <Field label="subagents.description">
          <input
            type="text"
            data-profile-field="description"
            value={form.description}
            onInput={(e) => {
              set("description", e.currentTarget.value);
            }}
          />
        </Field>
        <Field label="subagents.systemPrompt">
          <textarea
            data-profile-field="systemPrompt"
            rows={5}
            value={form.systemPrompt}
            onInput={(e) => {
              set("systemPrompt", e.currentTarget.value);
            }}
          />
        </Field>
        <Field label="subagents.color">
          <input
            type="text"
            data-profile-field="color"
            value={form.color}
            onInput={(e) => {
              set("color", e.currentTarget.value);
            }}
          />
        </Field>
        <Field label="subagents.model">
          <Choice
            name="profile-form-model"
            value={form.model}
            options={modelOptions}
            disabled={busy}
            onPick={(v) => {
              set("model", v);
            }}
          />
        </Field>
        <Field label="subagents.effort">
          <Choice
            name="profile-form-effort"
            value={form.effort}
            options={effortOptions}
            disabled={busy}
            onPick={(v) => {
              set("effort", v);
            }}
          />
        </Field>
        <Field label="subagents.scope">
          <Choice
            name="profile-form-scope"
            value={form.scope}
            options={scopes.map((s) => [s, t(s === "global" ? "subagents.scopeGlobal" : "subagents.scopeProject")] as const)}
            disabled={busy || editing.name !== null}
            onPick={(v) => {
              set("scope", v);
            }}
          />
        </Field>
        <label class="settings-field settings-toggle">
          <input
            type="checkbox"
            data-profile-field="readOnly"
            checked={form.readOnly}
            onChange={(e) => {
              set("readOnly", e.currentTarget.checked);
            }}
          />
          <span>{t("subagents.readOnly")}</span>
        </label>
        <fieldset class="subagent-tools">
          <legend>{t("subagents.tools")}</legend>
          {tools.map((tool) => (
            <label key={tool.name} class="settings-toggle" title={tool.description}>
              <input
                type="checkbox"
                data-profile-tool={tool.name}
                checked={form.allowedTools.includes(tool.name)}
                onChange={(e) => {
                  toggleTool(tool.name, e.currentTarget.checked);
                }}
              />
              <span>{tool.name}</span>
            </label>
          ))}
        </fieldset>
        <span class="mcp-form-buttons">
          <button type="submit" class="session-action" data-action="save-profile" disabled={busy}>
            {editing.name === null ? t("subagents.create") : t("settings.save")}
          </button>
          {editing.name !== null && (
            <button type="button" class="session-action" data-action="new-profile" disabled={busy} onClick={startNew}>
              {t("subagents.cancel")}
            </button>
          )}
        </span>
      </form>
      <TryPanel form={form} />
    </SettingsSection>
  );
}

type TryState = { phase: "idle" } | { phase: "running" } | { phase: "answer"; text: string } | { phase: "error"; text: string };

const stopTry = () => {
  CancelTrySubagentProfile().catch(() => null);
};

// Runs the form's profile on a task; one try at a time.
function TryPanel({ form }: { form: SubagentProfileInput }) {
  const [task, setTask] = useState("");
  const [state, setState] = useState<TryState>({ phase: "idle" });
  const running = state.phase === "running";
  // Whether this panel's own try is in flight, for the clean-up when the panel goes.
  const inFlight = useRef(false);
  useEffect(
    () => () => {
      if (inFlight.current) stopTry();
    },
    [],
  );
  const start = () => {
    setState({ phase: "running" });
    inFlight.current = true;
    TrySubagentProfile(task, form).then(
      (text) => {
        inFlight.current = false;
        setState({ phase: "answer", text });
      },
      (err: unknown) => {
        inFlight.current = false;
        setState({ phase: "error", text: messageOf(err) });
      },
    );
  };
  return (
    <div class="subagent-try" data-subagent-try={state.phase}>
      <h3>{t("subagents.try")}</h3>
      <Field label="subagents.task">
        <textarea
          data-try-field="task"
          rows={3}
          value={task}
          onInput={(e) => {
            setTask(e.currentTarget.value);
          }}
        />
      </Field>
      <span class="mcp-form-buttons">
        <button type="button" class="session-action" data-action="run-try" disabled={running} onClick={start}>
          {t("subagents.run")}
        </button>
        <button
          type="button"
          class="session-action"
          data-action="cancel-try"
          onClick={stopTry}
        >
          {t("subagents.cancelTry")}
        </button>
      </span>
      {running && <p class="subagent-note">{t("subagents.running")}</p>}
      {state.phase === "answer" && (
        <pre class="subagent-try-answer" data-try-answer="">
          {state.text}
        </pre>
      )}
      {state.phase === "error" && (
        <p class="sidebar-error" role="alert" data-try-error="">
          {state.text}
        </p>
      )}
    </div>
  );
}
