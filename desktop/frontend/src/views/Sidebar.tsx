// The sidebar left of the conversation: the global folder and the projects with their topics,
// and below busy topics their live sessions; then the saved sessions. A click on a topic or
// session opens it; the row of what the active tab shows is marked. Each folder, project and
// topic has a menu (its "…" button or its context menu) to rename it inline, colour, pin it or
// start a new topic, and a topic's menu forgets it or (both once confirmed) moves it with all
// its sessions to the trash; the folder and the projects are dragged up and down to reorder them
// (the shell keeps pinned projects first, whatever the order). A refused operation shows its
// text and the tree keeps what the shell has. The tree is read again on "project-tree:changed".
// The rows of what a tab taken over by a chat shows carry the mark of the tab strip.
// Below the tree: the workspaces, the files of the active tab's workspace and its changes, the
// saved sessions, the trash and the MCP servers of the active tab.
import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import type { TabMeta } from "../api/conversation";
import type { HistoryPage } from "../api/history";
import {
  CreateTopic,
  DeleteTopic,
  ListProjectTree,
  projectColors,
  RenameProject,
  RenameTopic,
  ReorderProjects,
  SetProjectColor,
  SetProjectPinned,
  SetTopicPinned,
  TrashTopic,
  type ProjectNode,
} from "../api/projects";
import { t } from "../i18n";
import { MoreIcon, PinIcon, SidebarIcon } from "./icons";
import { Badge, Menu, refocusMenuButton, RemoteControlledMark, RenameField, type MenuItem } from "./Menu";
import { CapabilityPanel } from "./CapabilityPanel";
import { ChangesPanel } from "./ChangesPanel";
import { DeliveryWorktreeDialog } from "./DeliveryWorktree";
import { GitBranchSwitcher } from "./GitBranches";
import { GitHistoryPanel } from "./GitHistory";
import { FilesPanel } from "./FilesPanel";
import { SkillsPanel } from "./SkillsPanel";
import { SessionList } from "./SessionList";
import {
  droppedOrder,
  isActiveNode,
  isGlobal,
  isRemoteControlledNode,
  isSession,
  isTopic,
  nodeDot,
  orderEntry,
  relativeTime,
} from "./sidebarTree";
import { TrashPanel } from "./TrashPanel";
import { useAction } from "./useAction";
import { useCoalesced } from "./useCoalesced";
import { WorkspacePanel } from "./WorkspacePanel";

type Scope = "global" | "project";

interface Props {
  activeTab: TabMeta | undefined;
  // The open tabs (for the marks of those a chat drives).
  tabs?: readonly TabMeta[];
  reloadMs: number;
  onOpen: (scope: Scope, workspaceRoot: string, topicId: string, sessionPath: string) => void;
  // A session of the list now shows in the tab, from the newest page of its history.
  onResumed: (tabId: string, page: HistoryPage | null) => void;
  // A workspace was opened or removed: the tabs changed.
  onTabsChanged?: () => void;
  onOpenSettings?: () => void;
}

// A topic removal that waits for the user's word.
interface Confirm {
  key: string;
  topicId: string;
  label: string;
  trash: boolean;
}

const treeEvents = ["project-tree:changed"] as const;

const isTop = (n: ProjectNode) => orderEntry(n) !== null;
// The root the project operations take: "" names the global folder.
const rootOf = (n: ProjectNode) => (n.kind === "global_folder" ? "" : (n.root ?? ""));
const scopeOf = (n: ProjectNode): Scope => (isGlobal(n) ? "global" : "project");

// Dropping in the upper half of a row puts the dragged node before it.
function dropsBefore(e: DragEvent): boolean {
  const el = e.currentTarget;
  if (!(el instanceof HTMLElement)) return false;
  const r = el.getBoundingClientRect();
  return e.clientY < r.top + r.height / 2;
}

export function Sidebar({ activeTab, tabs = [], reloadMs, onOpen, onResumed, onTabsChanged, onOpenSettings }: Props) {
  const [collapsed, setCollapsed] = useState(false);
  const [tree, setTree] = useState<ProjectNode[]>([]);
  const [menu, setMenu] = useState<string | null>(null);
  const [renaming, setRenaming] = useState<string | null>(null);
  const [confirm, setConfirm] = useState<Confirm | null>(null);
  const [drag, setDrag] = useState<{ key: string; over?: string; before?: boolean } | null>(null);

  useCoalesced(
    (live) =>
      ListProjectTree().then(
        (nodes) => {
          if (live()) setTree(nodes);
        },
        (err: unknown) => {
          console.warn("sidebar: tree not read", err);
        },
      ),
    reloadMs,
    treeEvents,
  );

  // A change: a refusal shows its text; a success is followed by "project-tree:changed", which
  // reads the tree again.
  const { error, run: perform } = useAction();

  const newTopic = (scope: Scope, root: string) => {
    perform(
      () => CreateTopic(scope, root, ""),
      (topic) => { onOpen(scope, root, topic.id, ""); },
    );
  };

  const rename = (node: ProjectNode, value: string | null) => {
    setRenaming(null);
    if (value === null || value.trim() === node.label.trim()) return;
    if (isTopic(node)) {
      perform(() => RenameTopic(node.topicId ?? "", value));
    } else {
      perform(() => RenameProject(rootOf(node), value));
    }
  };

  // The pending hand-back of the focus to a closed menu's button.
  const refocusTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(
    () => () => {
      clearTimeout(refocusTimer.current);
    },
    [],
  );
  const shownMenu = useRef(menu);
  shownMenu.current = menu;
  const closeMenu = useCallback((refocus: boolean) => {
    const key = shownMenu.current;
    setMenu(null);
    if (!refocus || key === null) return;
    clearTimeout(refocusTimer.current);
    // After the menu is gone its "…" button takes the focus back, unless what the item did took
    // it (the rename field).
    refocusTimer.current = refocusMenuButton(`[data-menu-for="${CSS.escape(key)}"]`);
  }, []);

  const menuItems = (node: ProjectNode): MenuItem[] => {
    const items: MenuItem[] = [
      {
        id: "rename",
        label: t("sidebar.rename"),
        run: () => {
          setRenaming(node.key);
        },
      },
    ];
    const root = rootOf(node);
    if (isTop(node)) {
      for (const colour of [...projectColors, ""] as const) {
        items.push({
          id: `colour-${colour || "none"}`,
          label: colour === "" ? t("sidebar.colourNone") : t(`colour.${colour}`),
          swatch: colour,
          checked: (node.projectColor ?? "") === colour,
          run: () => { perform(() => SetProjectColor(root, colour)); },
        });
      }
    }
    const pinned = node.pinned === true;
    const pin = pinned
      ? { id: "unpin", label: t("sidebar.unpin") }
      : { id: "pin", label: t("sidebar.pin") };
    if (node.kind === "project") {
      items.push({ ...pin, run: () => { perform(() => SetProjectPinned(root, !pinned)); } });
    }
    if (isTopic(node)) {
      const id = node.topicId ?? "";
      items.push({ ...pin, run: () => { perform(() => SetTopicPinned(id, !pinned)); } });
      const ask = (trash: boolean) => () => {
        setConfirm({ key: node.key, topicId: id, label: node.label, trash });
      };
      items.push({ id: "delete-topic", label: t("sidebar.deleteTopic"), run: ask(false) });
      items.push({ id: "trash-topic", label: t("sidebar.trashTopic"), run: ask(true) });
    }
    if (isTop(node)) {
      items.push({
        id: "new-topic",
        label: t("sidebar.newTopic"),
        run: () => {
          newTopic(scopeOf(node), root);
        },
      });
    }
    return items;
  };

  const dragProps = (node: ProjectNode) => {
    if (!isTop(node)) return {};
    return {
      draggable: renaming !== node.key,
      onDragStart: (e: DragEvent) => {
        e.dataTransfer?.setData("text/plain", node.key);
        if (e.dataTransfer) e.dataTransfer.effectAllowed = "move";
        setDrag({ key: node.key });
      },
      onDragOver: (e: DragEvent) => {
        if (!drag || drag.key === node.key) return;
        e.preventDefault();
        const before = dropsBefore(e);
        if (drag.over !== node.key || drag.before !== before) {
          setDrag({ key: drag.key, over: node.key, before });
        }
      },
      onDrop: (e: DragEvent) => {
        if (!drag) return;
        e.preventDefault();
        const entries = droppedOrder(tree, drag.key, node.key, dropsBefore(e));
        setDrag(null);
        if (entries) perform(() => ReorderProjects(entries));
      },
      onDragEnd: () => {
        setDrag(null);
      },
    };
  };

  const renderNode = (node: ProjectNode, level: number) => {
    const topic = isTopic(node);
    const session = isSession(node);
    const opens = topic || session;
    const active = isActiveNode(node, activeTab);
    const dot = nodeDot(node);
    const children = node.children ?? [];
    const when = node.lastActivityAt ?? 0;
    const hasMenu = !session;
    const open = () => {
      const root = isGlobal(node) ? "" : (node.root ?? "");
      onOpen(scopeOf(node), root, node.topicId ?? "", node.sessionPath ?? "");
    };
    const label =
      renaming === node.key ? (
        <RenameField
          initial={node.label}
          label={t("sidebar.renameLabel", { label: node.label })}
          onDone={(v) => {
            rename(node, v);
          }}
        />
      ) : opens ? (
        <button type="button" class="node-label node-open" title={node.label} onClick={open}>
          {node.label}
        </button>
      ) : (
        <span class="node-label" title={node.root ?? node.label}>
          {node.label}
        </span>
      );
    const dropping = drag?.over === node.key ? (drag.before ? "before" : "after") : undefined;
    return (
      <li
        key={node.key}
        role="treeitem"
        aria-level={level}
        aria-current={active ? "true" : undefined}
        aria-expanded={children.length > 0 ? true : undefined}
      >
        <div
          class={["tree-row", `tree-row-${node.kind}`, active ? "tree-row-active" : ""].join(" ")}
          data-node-key={node.key}
          data-node-kind={node.kind}
          data-drop={dropping}
          onContextMenu={(e) => {
            if (!hasMenu) return;
            e.preventDefault();
            setMenu(node.key);
          }}
          {...dragProps(node)}
        >
          {isTop(node) && (
            <span class="node-colour" data-colour={node.projectColor} aria-hidden="true" />
          )}
          {dot !== undefined && (
            <span class="node-dot" data-dot={dot} role="img" aria-label={t(`sidebar.dot.${dot}`)} />
          )}
          {label}
          {node.pinned === true && (
            <span
              class="node-pin"
              role="img"
              aria-label={t("sidebar.pinned")}
              title={t("sidebar.pinned")}
            >
              <PinIcon />
            </span>
          )}
          {isRemoteControlledNode(node, tabs) && <RemoteControlledMark />}
          {node.isolatedWorktree === true && (
            <Badge kind="isolated" text={t("sidebar.isolated")} />
          )}
          {node.recovered === true && (
            <Badge kind="recovered" text={t("sidebar.recovered")} title={node.recoveryReason} />
          )}
          {(node.turns ?? 0) > 0 && (
            <span class="node-turns">{t("sidebar.turns", { n: node.turns ?? 0 })}</span>
          )}
          {when > 0 && (
            <span class="node-time" title={new Date(when).toLocaleString()}>
              {relativeTime(when)}
            </span>
          )}
          {hasMenu && (
            <button
              type="button"
              class="node-more"
              data-menu-for={node.key}
              aria-haspopup="menu"
              aria-expanded={menu === node.key}
              aria-label={t("sidebar.menu", { label: node.label })}
              title={t("sidebar.menu", { label: node.label })}
              onClick={() => {
                setMenu((now) => (now === node.key ? null : node.key));
              }}
            >
              <MoreIcon />
            </button>
          )}
        </div>
        {menu === node.key && (
          <Menu
            kind={node.kind === "global_folder" ? "global" : topic ? "topic" : "project"}
            owner={`[data-menu-for="${CSS.escape(node.key)}"]`}
            label={t("sidebar.menu", { label: node.label })}
            items={menuItems(node)}
            onClose={closeMenu}
          />
        )}
        {confirm?.key === node.key && (
          <div
            class="sidebar-confirm"
            role="alertdialog"
            aria-label={t(confirm.trash ? "sidebar.trashTopic" : "sidebar.deleteTopic")}
            data-confirm={confirm.trash ? "trash-topic" : "delete-topic"}
          >
            <p>
              {t(confirm.trash ? "sidebar.trashTopicConfirm" : "sidebar.deleteTopicConfirm", {
                label: confirm.label,
              })}
            </p>
            <button
              type="button"
              class="danger"
              data-action="confirm"
              onClick={() => {
                const { topicId, trash } = confirm;
                setConfirm(null);
                // A refusal (work still running, ...) shows its text as the shell wrote it.
                perform(() => (trash ? TrashTopic(topicId) : DeleteTopic(topicId)));
              }}
            >
              {t(confirm.trash ? "sidebar.trashTopic" : "sidebar.deleteTopic")}
            </button>
            <button
              type="button"
              data-action="keep"
              onClick={() => {
                setConfirm(null);
              }}
            >
              {t("sidebar.keep")}
            </button>
          </div>
        )}
        {children.length > 0 && (
          <ul role="group">{children.map((child) => renderNode(child, level + 1))}</ul>
        )}
      </li>
    );
  };

  const activeKey = activeTab ? `${activeTab.id}\n${activeTab.sessionPath ?? ""}` : "";

  // Hides the sidebar, or shows it again.
  const toggle = (
    <button
      type="button"
      class="sidebar-toggle"
      aria-expanded={!collapsed}
      aria-label={t(collapsed ? "sidebar.expand" : "sidebar.collapse")}
      title={t(collapsed ? "sidebar.expand" : "sidebar.collapse")}
      onClick={() => {
        setCollapsed((now) => !now);
      }}
    >
      <SidebarIcon />
    </button>
  );
  if (collapsed) {
    return (
      <aside class="sidebar sidebar-collapsed" data-sidebar="" data-collapsed="">
        {toggle}
      </aside>
    );
  }
  return (
    <aside class="sidebar" data-sidebar="" aria-label={t("sidebar.label")}>
      <div class="sidebar-head">
        <h2>{t("sidebar.label")}</h2>
        {toggle}
      </div>
      {error !== "" && (
        <p class="sidebar-error" role="alert" data-sidebar-error="">
          {error}
        </p>
      )}
      {tree.length === 0 ? (
        <p class="sidebar-empty">{t("sidebar.empty")}</p>
      ) : (
        <ul class="tree" role="tree" aria-label={t("sidebar.label")}>
          {tree.map((node) => renderNode(node, 1))}
        </ul>
      )}
      <div class="sidebar-foot">
        <WorkspacePanel
          reloadMs={reloadMs}
          activeKey={activeTab ? `${activeTab.id}\n${activeTab.workspaceRoot}` : ""}
          onTabsChanged={onTabsChanged}
        />
        <FilesPanel
          tabId={activeTab?.id ?? ""}
          activeKey={activeTab ? `${activeTab.id}\n${activeTab.workspaceRoot}` : ""}
        />
        <ChangesPanel tabId={activeTab?.id ?? ""} activeKey={activeTab ? `${activeTab.id}\n${activeTab.workspaceRoot}` : ""} reloadMs={reloadMs} />
        <GitBranchSwitcher activeKey={activeTab ? `${activeTab.id}\n${activeTab.workspaceRoot}` : ""} />
        <GitHistoryPanel tabId={activeTab?.id ?? ""} activeKey={activeTab ? `${activeTab.id}\n${activeTab.workspaceRoot}` : ""} />
        <DeliveryWorktreeDialog projectPath={activeTab?.scope === "project" ? activeTab.workspaceRoot : ""} onTabsChanged={onTabsChanged} />
        <SessionList
          reloadMs={reloadMs}
          activeKey={activeKey}
          tabId={activeTab?.id ?? ""}
          onResumed={onResumed}
        />
        <TrashPanel reloadMs={reloadMs} />
        <CapabilityPanel reloadMs={reloadMs} activeKey={activeTab?.id ?? ""} />
        <SkillsPanel reloadMs={reloadMs} activeKey={activeTab?.id ?? ""} />
        {onOpenSettings && (
          <div class="sidebar-section sidebar-settings">
            <button type="button" class="sidebar-section-toggle" data-action="open-settings" onClick={onOpenSettings}>
              {t("settings.open")}
            </button>
          </div>
        )}
      </div>
    </aside>
  );
}
