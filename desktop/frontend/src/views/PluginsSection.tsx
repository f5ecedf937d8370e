// The plugins section of the settings page: the installed plugin packages with what each offers
// (counts, and on demand the commands, skills, agents, hooks and MCP servers, commands another one
// shadows marked), their warnings and errors, an enable switch, update, doctor and removal (behind
// a confirmation), and an install from a source. An install or an update always shows its plan
// first; the apply button sends exactly that plan's id, and changing the source or an option
// drops the plan (a plan that answers after such a change is not shown), so nothing is applied
// that the user did not see. A plan shows what the package brings: why it is risky, what it
// offers, its version and commit. A refusal shows its text; the list is read again after each
// change and whenever a runtime becomes ready or is rebuilt.
import { useRef, useState } from "preact/hooks";
import { ConfirmAction } from "../api/native";
import {
  InstallPlugin,
  PlanPluginInstall,
  PlanPluginUpdate,
  PluginDoctor,
  Plugins,
  RemovePlugin,
  SetPluginEnabled,
  UpdatePlugin,
  type PluginInstallOptions,
  type PluginPlan,
  type PluginPlanAction,
  type PluginView,
} from "../api/plugins";
import { t, type MessageKey } from "../i18n";
import { Badge } from "./Menu";
import { useAction } from "./useAction";
import { useListed } from "./useListed";

const pluginEvents = ["agent:ready", "runtime:rebuilt"] as const;

interface Offered {
  skills: number;
  commands: number;
  hooks: number;
  mcpServers: number;
  agents?: number;
}

// "3 skills · 2 commands · 1 hooks · 1 MCP servers · 1 agents", counts above 0 only.
function countsText(p: Offered): string {
  const parts: string[] = [];
  if (p.skills > 0) parts.push(t("plugins.countSkills", { n: p.skills }));
  if (p.commands > 0) parts.push(t("plugins.countCommands", { n: p.commands }));
  if (p.hooks > 0) parts.push(t("plugins.countHooks", { n: p.hooks }));
  if (p.mcpServers > 0) parts.push(t("plugins.countMcp", { n: p.mcpServers }));
  if ((p.agents ?? 0) > 0) parts.push(t("plugins.countAgents", { n: p.agents ?? 0 }));
  return parts.length === 0 ? t("plugins.nothingOffered") : parts.join(" · ");
}

// What a package action brings: its counts (a name list counts when the number is absent).
const actionOffer = (a: PluginPlanAction): Offered => ({
  skills: a.skillCount ?? a.skills?.length ?? 0,
  commands: a.commandCount ?? a.commands?.length ?? 0,
  hooks: a.hookCount ?? 0,
  mcpServers: a.toolCount ?? 0,
  agents: a.agentCount ?? a.agents?.length ?? 0,
});

// The risk reasons, the counts and names, and the version, commit and mode of a package action.
function PackageFacts({ a }: { a: PluginPlanAction }) {
  const names: [MessageKey, string[] | undefined][] = [
    ["plugins.skillsHead", a.skills],
    ["plugins.commandsHead", a.commands],
    ["plugins.agentsHead", a.agents],
  ];
  const facts: string[] = [];
  if (a.version !== undefined) facts.push(t("plugins.planVersion", { version: a.version }));
  if (a.commit !== undefined) facts.push(t("plugins.planCommit", { commit: a.commit }));
  if (a.mode !== undefined) facts.push(t(a.mode === "link" ? "plugins.modeLink" : "plugins.modeCopy"));
  return (
    <div class="plugin-plan-facts" data-plan-facts={a.name}>
      {(a.riskReasons ?? []).length > 0 && (
        <ul class="plugin-plan-risks">
          {(a.riskReasons ?? []).map((r, i) => (
            <li key={i} data-plan-risk="">
              {r}
            </li>
          ))}
        </ul>
      )}
      <span class="trash-folder" data-plan-counts="">
        {countsText(actionOffer(a))}
      </span>
      {a.compatibility !== undefined && a.compatibility !== "full" && (
        <Badge kind={`compat-${a.compatibility}`} text={a.compatibility} />
      )}
      {names.map(
        ([head, list]) =>
          list !== undefined && (
            <p key={head} class="skill-description" data-plan-names={head}>
              {t("plugins.planNames", { head: t(head), names: list.join(", ") })}
            </p>
          ),
      )}
      {facts.length > 0 && (
        <p class="trash-folder" data-plan-source-facts="">
          {facts.join(" · ")}
        </p>
      )}
    </div>
  );
}

// A plan or an apply as the user reads it: its status, actions (with what a package brings),
// warnings and error.
function PlanView({ plan, testId }: { plan: PluginPlan; testId: string }) {
  return (
    <div class="plugin-plan" data-plugin-plan={testId} data-status={plan.status}>
      <p class={plan.ok ? "note note-info" : "note note-warn"} role="status">
        {t("plugins.planStatus", { status: plan.status })}
      </p>
      {plan.actions.length > 0 && (
        <ul class="plugin-plan-actions">
          {plan.actions.map((a, i) => (
            <li key={i} data-plan-action={a.action} data-status={a.status}>
              {a.name === "" ? a.action : `${a.action}: ${a.name}`}
              {a.target !== undefined && <span class="trash-folder"> → {a.target}</span>}
              {a.riskLevel !== undefined && <Badge kind={`risk-${a.riskLevel}`} text={a.riskLevel} />}
              {a.error !== undefined && <span class="sidebar-error"> {a.error}</span>}
              {a.kind === "plugin" && <PackageFacts a={a} />}
            </li>
          ))}
        </ul>
      )}
      {plan.warnings.map((w, i) => (
        <p key={i} class="note note-warn" data-plan-warning="">
          {w}
        </p>
      ))}
      {plan.error !== "" && (
        <p class="sidebar-error" data-plan-error="">
          {plan.error}
        </p>
      )}
    </div>
  );
}

// opts with key set to value, or without key for an empty value (the shell omits those).
function withOption<K extends keyof PluginInstallOptions>(
  opts: PluginInstallOptions,
  key: K,
  value: PluginInstallOptions[K] | undefined,
): PluginInstallOptions {
  const next: PluginInstallOptions = {};
  for (const [k, v] of Object.entries(opts) as [keyof PluginInstallOptions, unknown][]) {
    if (k !== key) Object.assign(next, { [k]: v });
  }
  if (value !== undefined && value !== "" && value !== false) Object.assign(next, { [key]: value });
  return next;
}

// Whether a plan can be applied: planned, with its id.
const applicable = (p: PluginPlan | null): p is PluginPlan => p !== null && p.ok && p.status === "planned" && p.planId !== "";

function Details({ p }: { p: PluginView }) {
  return (
    <details class="plugin-details" data-plugin-details={p.name}>
      <summary>{t("plugins.details")}</summary>
      {(p.commandDetails ?? []).length > 0 && (
        <>
          <h4 class="sidebar-subhead">{t("plugins.commandsHead")}</h4>
          <ul>
            {(p.commandDetails ?? []).map((c) => (
              <li key={c.name} data-plugin-command={c.name} data-shadowed={c.shadowed === true ? "" : undefined}>
                <code>{c.invocation ?? c.name}</code> {c.description ?? ""}
                {c.shadowed === true && (
                  <Badge
                    kind="shadowed"
                    text={
                      c.shadowedByPlugin === undefined
                        ? t("plugins.shadowedByUser")
                        : t("plugins.shadowedBy", { plugin: c.shadowedByPlugin })
                    }
                  />
                )}
              </li>
            ))}
          </ul>
        </>
      )}
      {(p.skillDetails ?? []).length > 0 && (
        <>
          <h4 class="sidebar-subhead">{t("plugins.skillsHead")}</h4>
          <ul>
            {(p.skillDetails ?? []).map((s) => (
              <li key={s.name} data-plugin-skill={s.name}>
                <code>{s.invocation ?? s.name}</code> {s.description ?? ""}
              </li>
            ))}
          </ul>
        </>
      )}
      {(p.agentDetails ?? []).length > 0 && (
        <>
          <h4 class="sidebar-subhead">{t("plugins.agentsHead")}</h4>
          <ul>
            {(p.agentDetails ?? []).map((a) => (
              <li key={a.name} data-plugin-agent={a.name}>
                <code>{a.invocation ?? a.name}</code> {a.description ?? ""}
              </li>
            ))}
          </ul>
        </>
      )}
      {(p.hookDetails ?? []).length > 0 && (
        <>
          <h4 class="sidebar-subhead">{t("plugins.hooksHead")}</h4>
          <ul>
            {(p.hookDetails ?? []).map((h, i) => (
              <li key={i} data-plugin-hook={h.event}>
                {h.event}
                {h.match !== undefined && ` (${h.match})`}: <code>{h.command ?? h.contextFile ?? ""}</code>
              </li>
            ))}
          </ul>
        </>
      )}
      {(p.mcpServerDetails ?? []).length > 0 && (
        <>
          <h4 class="sidebar-subhead">{t("plugins.mcpHead")}</h4>
          <ul>
            {(p.mcpServerDetails ?? []).map((m) => (
              <li key={m.name} data-plugin-mcp={m.name}>
                {m.displayName ?? m.name} <code>{m.command ?? m.url ?? ""}</code>
              </li>
            ))}
          </ul>
        </>
      )}
      {(p.skippedCapabilities ?? []).map((s, i) => (
        <p key={i} class="note note-warn" data-plugin-skipped={s.capability}>
          {t("plugins.skipped", { capability: s.capability, reason: s.reason })}
        </p>
      ))}
    </details>
  );
}

interface Props {
  reloadMs?: number;
}

export function PluginsSection({ reloadMs = 500 }: Props) {
  const { busy, error, run } = useAction();
  const { items, reload } = useListed(Plugins, "plugins: not read", reloadMs, pluginEvents);
  const [source, setSource] = useState("");
  const [opts, setOpts] = useState<PluginInstallOptions>({});
  // The plan shown for the install form's current source and options.
  const [plan, setPlan] = useState<PluginPlan | null>(null);
  // Counts the install form's edits: a plan answered after one was asked for other inputs.
  const edits = useRef(0);
  const [result, setResult] = useState<PluginPlan | null>(null);
  // The update plan shown in one row.
  const [update, setUpdate] = useState<{ name: string; plan: PluginPlan } | null>(null);
  // The doctor's row for one package.
  const [doctor, setDoctor] = useState<PluginView | null>(null);

  const change = <T,>(op: () => Promise<T>, onDone: (value: T) => void = () => {}) => {
    run(() => op().finally(reload), onDone);
  };
  // Any edit of the install form drops the plan shown for the previous inputs.
  const editForm = (next: () => void) => {
    edits.current += 1;
    next();
    setPlan(null);
    setResult(null);
  };

  const remove = (p: PluginView) => {
    change(async () => {
      const sure = await ConfirmAction({
        title: t("plugins.removeTitle"),
        message: t("plugins.removeMessage", { name: p.name }),
        detail: t("plugins.removeDetail"),
        confirmLabel: t("plugins.remove"),
        cancelLabel: t("plugins.cancel"),
        destructive: true,
      });
      if (sure) await RemovePlugin(p.name);
    });
  };

  return (
    <section class="settings-section plugins" data-plugins-section="" aria-labelledby="plugins-title">
      <h2 id="plugins-title">{t("plugins.title")}</h2>
      {error !== "" && (
        <p class="sidebar-error" role="alert" data-plugins-error="">
          {error}
        </p>
      )}
      {items !== null && items.length === 0 && <p class="sidebar-empty">{t("plugins.none")}</p>}
      <ul class="session-list plugin-list">
        {(items ?? []).map((p, i) => (
          <li key={p.name === "" ? `#${String(i)}` : p.name} class="session-row" data-plugin={p.name} data-enabled={p.enabled ? "" : undefined}>
            <span class="session-label" title={p.root}>
              {p.name === "" ? t("plugins.unreadable") : p.name}
              {p.version !== undefined && <span class="trash-folder"> {p.version}</span>}
            </span>
            <span class="session-marks">
              {p.manifestKind !== undefined && <Badge kind={`kind-${p.manifestKind}`} text={p.manifestKind} />}
              {p.compatibility !== undefined && p.compatibility !== "full" && (
                <Badge kind={`compat-${p.compatibility}`} text={p.compatibility} />
              )}
            </span>
            {p.name !== "" && (
              <span class="session-actions">
                <label class="switch">
                  <input
                    type="checkbox"
                    data-action="toggle-plugin"
                    aria-label={t("plugins.enabled", { name: p.name })}
                    checked={p.enabled}
                    disabled={busy}
                    onChange={(e) => {
                      const on = e.currentTarget.checked;
                      change(() => SetPluginEnabled(p.name, on));
                    }}
                  />
                </label>
                <button
                  type="button"
                  class="session-action"
                  data-action="plan-update"
                  disabled={busy || p.source === undefined}
                  onClick={() => {
                    run(
                      () => PlanPluginUpdate(p.name),
                      (got) => {
                        setUpdate({ name: p.name, plan: got });
                      },
                    );
                  }}
                >
                  {t("plugins.update")}
                </button>
                <button
                  type="button"
                  class="session-action"
                  data-action="doctor"
                  disabled={busy}
                  onClick={() => {
                    run(() => PluginDoctor(p.name), setDoctor);
                  }}
                >
                  {t("plugins.doctor")}
                </button>
                <button
                  type="button"
                  class="session-action danger"
                  data-action="remove-plugin"
                  disabled={busy}
                  onClick={() => {
                    remove(p);
                  }}
                >
                  {t("plugins.remove")}
                </button>
              </span>
            )}
            {p.description !== undefined && <p class="skill-description">{p.description}</p>}
            {p.error === undefined && (
              <span class="trash-folder" data-plugin-counts="">
                {countsText(p)}
              </span>
            )}
            {p.error !== undefined && (
              <p class="sidebar-error" data-plugin-error="">
                {p.error}
              </p>
            )}
            {(p.warnings ?? []).map((w, j) => (
              <p key={j} class="note note-warn" data-plugin-warning="">
                {w}
              </p>
            ))}
            {p.error === undefined && <Details p={p} />}
            {doctor !== null && doctor.name === p.name && (
              <div class="plugin-doctor" data-plugin-doctor={p.name}>
                {doctor.error !== undefined && <p class="sidebar-error">{doctor.error}</p>}
                {doctor.error === undefined && (doctor.warnings ?? []).length === 0 && (
                  <p class="note note-info">{t("plugins.doctorFine")}</p>
                )}
                {(doctor.warnings ?? []).map((w, j) => (
                  <p key={j} class="note note-warn" data-doctor-warning="">
                    {w}
                  </p>
                ))}
              </div>
            )}
            {update !== null && update.name === p.name && (
              <div class="mcp-form" data-plugin-update={p.name}>
                <PlanView plan={update.plan} testId={`update-${p.name}`} />
                <div class="mcp-form-buttons">
                  <button
                    type="button"
                    data-action="apply-update"
                    disabled={busy || !applicable(update.plan)}
                    onClick={() => {
                      const shown = update.plan;
                      change(
                        () => UpdatePlugin(p.name, shown.planId),
                        (got) => {
                          setUpdate({ name: p.name, plan: got });
                        },
                      );
                    }}
                  >
                    {t("plugins.applyUpdate")}
                  </button>
                  <button
                    type="button"
                    data-action="cancel-update"
                    onClick={() => {
                      setUpdate(null);
                    }}
                  >
                    {t("plugins.cancel")}
                  </button>
                </div>
              </div>
            )}
          </li>
        ))}
      </ul>

      <h3 class="sidebar-subhead">{t("plugins.installHead")}</h3>
      <form
        class="mcp-form plugin-install"
        data-plugin-install=""
        onSubmit={(e) => {
          e.preventDefault();
          const src = source.trim();
          if (src === "") return;
          const planned = { ...opts };
          const asked = edits.current;
          run(
            () => PlanPluginInstall(src, planned),
            (got) => {
              if (edits.current !== asked) return;
              setPlan(got);
              setResult(null);
            },
          );
        }}
      >
        <input
          type="text"
          data-field="plugin-source"
          aria-label={t("plugins.source")}
          placeholder={t("plugins.sourcePlaceholder")}
          value={source}
          onInput={(e) => {
            const v = e.currentTarget.value;
            editForm(() => {
              setSource(v);
            });
          }}
        />
        <input
          type="text"
          data-field="plugin-name"
          aria-label={t("plugins.name")}
          placeholder={t("plugins.namePlaceholder")}
          value={opts.name ?? ""}
          onInput={(e) => {
            const v = e.currentTarget.value;
            editForm(() => {
              setOpts(withOption(opts, "name", v));
            });
          }}
        />
        {(["link", "replace"] as const).map((k) => (
          <label key={k}>
            <input
              type="checkbox"
              data-field={`plugin-${k}`}
              checked={opts[k] === true}
              onChange={(e) => {
                const on = e.currentTarget.checked;
                editForm(() => {
                  setOpts(withOption(opts, k, on));
                });
              }}
            />
            {t(k === "link" ? "plugins.link" : "plugins.replace")}
          </label>
        ))}
        <button type="submit" data-action="plan-install" disabled={busy || source.trim() === ""}>
          {t("plugins.plan")}
        </button>
      </form>
      {plan !== null && (
        <div class="mcp-form">
          <PlanView plan={plan} testId="install" />
          <div class="mcp-form-buttons">
            <button
              type="button"
              data-action="apply-install"
              disabled={busy || !applicable(plan)}
              onClick={() => {
                const shown = plan;
                const src = source.trim();
                const applied = { ...opts, planId: shown.planId };
                change(
                  () => InstallPlugin(src, applied),
                  (got) => {
                    setPlan(null);
                    setResult(got);
                  },
                );
              }}
            >
              {t("plugins.install")}
            </button>
          </div>
        </div>
      )}
      {result !== null && <PlanView plan={result} testId="result" />}
    </section>
  );
}
