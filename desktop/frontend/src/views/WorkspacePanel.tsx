// The workspaces, in a section of the sidebar that opens on demand: a button that opens a folder
// chosen with the system's folder chooser, and each workspace (a project of the tree) with the
// active tab's one marked. A click opens a new topic of the workspace in its tab; a workspace
// is removed once confirmed, which closes its tabs and leaves the folder and its sessions on
// disk. A refusal ("workspace has running sessions; stop them before removing", ...) shows its
// text as the shell wrote it. The list is read again after each change, on
// "project-tree:changed" and when the active tab or its folder changes.
import { useState } from "preact/hooks";
import { ListWorkspaces, PickWorkspace, RemoveWorkspace, SwitchWorkspace } from "../api/workspaces";
import { t } from "../i18n";
import { Badge } from "./Menu";
import { SidebarConfirm, SidebarSection } from "./SidebarSection";
import { useAction } from "./useAction";
import { useListed } from "./useListed";

const workspaceEvents = ["project-tree:changed"] as const;

interface Props {
  reloadMs: number;
  // The active tab and its folder: a change lists the workspaces again (the current one moves).
  activeKey: string;
  // A workspace was opened or removed: the tabs changed.
  onTabsChanged?: (() => void) | undefined;
}

function Workspaces({ reloadMs, activeKey, onTabsChanged }: Props) {
  const [confirming, setConfirming] = useState<string | null>(null);
  const { busy, error, run } = useAction();
  const { items, reload } = useListed(
    ListWorkspaces,
    "workspaces: not listed",
    reloadMs,
    workspaceEvents,
    activeKey,
  );

  // Refused or done, the list and the tabs are read again: they show what the shell has now.
  const change = (op: () => Promise<unknown>) => {
    setConfirming(null);
    run(() =>
      op().finally(() => {
        reload();
        onTabsChanged?.();
      }),
    );
  };

  return (
    <>
      <button
        type="button"
        class="session-action workspace-open"
        data-action="open-folder"
        disabled={busy}
        onClick={() => {
          change(PickWorkspace);
        }}
      >
        {t("workspaces.open")}
      </button>
      {error !== "" && (
        <p class="sidebar-error" role="alert" data-workspaces-error="">
          {error}
        </p>
      )}
      {items !== null &&
        (items.length === 0 ? (
          <p class="sidebar-empty">{t("workspaces.empty")}</p>
        ) : (
          <ul class="session-list workspace-list">
            {items.map((w) => (
              <li
                key={w.path}
                class="session-row"
                data-workspace-path={w.path}
                aria-current={w.current ? "true" : undefined}
              >
                <button
                  type="button"
                  class="session-label node-open"
                  data-action="switch"
                  title={w.path}
                  disabled={busy}
                  onClick={() => {
                    change(() => SwitchWorkspace(w.path));
                  }}
                >
                  {w.name}
                </button>
                <span class="session-marks">
                  {w.current && <Badge kind="current" text={t("workspaces.current")} />}
                </span>
                <span class="session-actions">
                  <button
                    type="button"
                    class="session-action"
                    data-action="remove"
                    disabled={busy}
                    onClick={() => {
                      setConfirming((now) => (now === w.path ? null : w.path));
                    }}
                  >
                    {t("workspaces.remove")}
                  </button>
                </span>
                {confirming === w.path && (
                  <SidebarConfirm
                    label={t("workspaces.remove")}
                    question={t("workspaces.removeConfirm", { name: w.name })}
                    action="remove"
                    confirmLabel={t("workspaces.remove")}
                    keepLabel={t("workspaces.keep")}
                    busy={busy}
                    onConfirm={() => {
                      change(() => RemoveWorkspace(w.path));
                    }}
                    onKeep={() => {
                      setConfirming(null);
                    }}
                  />
                )}
              </li>
            ))}
          </ul>
        ))}
    </>
  );
}

export function WorkspacePanel(props: Props) {
  return (
    <SidebarSection
      class="sidebar-section sidebar-workspaces"
      data="data-workspaces"
      title={t("workspaces.title")}
    >
      <Workspaces {...props} />
    </SidebarSection>
  );
}
