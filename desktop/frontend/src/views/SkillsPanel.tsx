// The skills page of the capability settings, in a section of the sidebar that opens on demand:
// every skill of the active tab's session with its scope, how it runs, its switch and the model
// and effort it asks for or the configuration gives it; and every folder the skill store
// searches, in its order, with its state, whether the user configured it, the skills found there
// and why an entry is not active. A folder is added through the system's folder dialog and
// removed from its row; the skills can be refreshed and the custom commands reloaded. A refusal
// shows its text. The page is read again after each change and whenever a runtime becomes ready
// or is rebuilt, or another tab becomes the active one.
import {
  AddSkillPath,
  PickSkillFolder,
  RefreshSkills,
  ReloadCommands,
  RemoveSkillPath,
  SetSkillEnabled,
  SkillsSettings,
  type SkillRootView,
  type SkillView,
} from "../api/skills";
import { t, type MessageKey } from "../i18n";
import { Badge } from "./Menu";
import { SidebarSection } from "./SidebarSection";
import { useAction } from "./useAction";
import { useListed } from "./useListed";

const skillEvents = ["agent:ready", "runtime:rebuilt"] as const;

// The page as one item of a list, for useListed.
const readPage = async () => [await SkillsSettings()];

const statusKeys: Record<string, MessageKey> = {
  ok: "skills.status.ok",
  missing: "skills.status.missing",
  "not-directory": "skills.status.notDirectory",
  unreadable: "skills.status.unreadable",
  inactive: "skills.status.inactive",
};

const statusText = (status: string) => {
  const key = statusKeys[status];
  return key === undefined ? status : t(key);
};

// "asked" as the skill file asks for it, with the configuration's value when it gives one.
function Override(props: { kind: "model" | "effort"; asked?: string | undefined; configured?: string | undefined }) {
  const { kind, asked, configured } = props;
  if (asked === undefined && configured === undefined) return null;
  const label = t(kind === "model" ? "skills.model" : "skills.effort");
  return (
    <span class="trash-folder" data-override={kind}>
      {configured === undefined
        ? t("skills.asked", { label, value: asked ?? "" })
        : t("skills.configured", { label, value: configured })}
    </span>
  );
}

interface Props {
  reloadMs: number;
  activeKey: string;
}

function Skills({ reloadMs, activeKey }: Props) {
  const { busy, error, run } = useAction();
  const { items, reload } = useListed(readPage, "skills: not listed", reloadMs, skillEvents, activeKey);

  // Refused or done, the page is read again.
  const change = (op: () => Promise<unknown>) => {
    run(() => op().finally(reload));
  };
  const addFolder = () => {
    change(async () => {
      const dir = await PickSkillFolder();
      if (dir !== "") await AddSkillPath(dir);
    });
  };

  if (items === null) return null;
  const page = items[0] ?? { skills: [], skillRoots: [] };
  return (
    <>
      {error !== "" && (
        <p class="sidebar-error" role="alert" data-skills-error="">
          {error}
        </p>
      )}
      <div class="mcp-tools-bar">
        <button type="button" class="session-action" data-action="add-folder" disabled={busy} onClick={addFolder}>
          {t("skills.addFolder")}
        </button>
        <button
          type="button"
          class="session-action"
          data-action="refresh"
          disabled={busy}
          onClick={() => {
            change(RefreshSkills);
          }}
        >
          {t("skills.refresh")}
        </button>
        <button
          type="button"
          class="session-action"
          data-action="reload-commands"
          disabled={busy}
          onClick={() => {
            change(ReloadCommands);
          }}
        >
          {t("skills.reloadCommands")}
        </button>
      </div>
      <h3 class="sidebar-subhead">{t("skills.skills")}</h3>
      {page.skills.length === 0 ? (
        <p class="sidebar-empty">{t("skills.empty")}</p>
      ) : (
        <ul class="session-list skills-list">
          {page.skills.map((s) => (
            <SkillRow
              key={s.name}
              skill={s}
              busy={busy}
              onSwitch={() => {
                change(() => SetSkillEnabled(s.name, !s.enabled));
              }}
            />
          ))}
        </ul>
      )}
      <h3 class="sidebar-subhead">{t("skills.folders")}</h3>
      {page.skillRoots.length === 0 ? (
        <p class="sidebar-empty">{t("skills.noFolders")}</p>
      ) : (
        <ul class="session-list skill-roots">
          {page.skillRoots.map((r, i) => (
            <RootRow
              key={`${String(i)}:${r.dir}`}
              root={r}
              busy={busy}
              onRemove={() => {
                change(() => RemoveSkillPath(r.dir));
              }}
            />
          ))}
        </ul>
      )}
    </>
  );
}

function SkillRow({ skill: s, busy, onSwitch }: { skill: SkillView; busy: boolean; onSwitch: () => void }) {
  return (
    <li class="session-row" data-skill={s.name} data-enabled={String(s.enabled)}>
      <span class="session-label" title={s.description || s.name}>
        {s.name}
      </span>
      <span class="session-marks">
        {s.scope !== "" && <Badge kind="scope" text={s.scope} />}
        {s.runAs === "subagent" && <Badge kind="subagent" text={t("skills.subagent")} />}
        {s.plugin !== undefined && <Badge kind="plugin" text={s.plugin} />}
        {s.readOnly === true && <Badge kind="read-only" text={t("skills.readOnly")} />}
      </span>
      {s.invocation !== undefined && <span class="trash-folder">{s.invocation}</span>}
      <span class="session-actions">
        <button
          type="button"
          class="session-action mcp-switch"
          role="switch"
          aria-checked={s.enabled}
          aria-label={t("skills.switch", { name: s.name })}
          data-action="enabled"
          disabled={busy}
          onClick={onSwitch}
        >
          {t(s.enabled ? "mcp.on" : "mcp.off")}
        </button>
      </span>
      {s.description !== "" && <p class="skill-description">{s.description}</p>}
      <Override kind="model" asked={s.model} configured={s.configuredModel} />
      <Override kind="effort" asked={s.effort} configured={s.configuredEffort} />
      {s.allowedTools !== undefined && (
        <span class="trash-folder" data-allowed-tools="">
          {t("skills.allowedTools", { tools: s.allowedTools.join(", ") })}
        </span>
      )}
    </li>
  );
}

function RootRow({ root: r, busy, onRemove }: { root: SkillRootView; busy: boolean; onRemove: () => void }) {
  return (
    <li class="session-row" data-root={r.dir} data-status={r.status}>
      <span class="session-label" title={r.dir}>
        {r.dir}
      </span>
      <span class="session-marks">
        {r.priority > 0 && <Badge kind="priority" text={t("skills.priority", { n: r.priority })} />}
        <Badge kind={`root-${r.status}`} text={statusText(r.status)} />
        {r.scope !== "" && <Badge kind="scope" text={r.scope} />}
        {r.configured && <Badge kind="configured" text={t("skills.configuredBadge")} />}
      </span>
      <span class="node-turns" data-skill-count="">
        {t("skills.count", { n: r.skills })}
      </span>
      {r.removable && (
        <span class="session-actions">
          <button type="button" class="session-action" data-action="remove-folder" disabled={busy} onClick={onRemove}>
            {t("skills.removeFolder")}
          </button>
        </span>
      )}
      {r.warning !== undefined && (
        <p class="mcp-error" data-root-warning="">
          {r.warning}
        </p>
      )}
      {r.skillItems.length > 0 && (
        <details class="mcp-tools">
          <summary class="node-turns">{t("skills.found")}</summary>
          <ul>
            {r.skillItems.map((s) => (
              <li key={s.invocation ?? s.name} title={s.description}>
                {s.invocation ?? s.name}
              </li>
            ))}
          </ul>
        </details>
      )}
    </li>
  );
}

export function SkillsPanel(props: Props) {
  return (
    <SidebarSection class="sidebar-section sidebar-skills" data="data-skills" title={t("skills.title")}>
      <Skills {...props} />
    </SidebarSection>
  );
}
