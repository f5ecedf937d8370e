// The changed files of the active tab's workspace, in a section of the sidebar that opens on
// demand: the branch (or "@" and the commit of a detached head), a notice when git could not
// tell, and one row per file with git's status letters, its previous path after a rename, where
// the change was seen ("session", "git"), the turns that touched it and the latest prompt. A
// chosen row shows the file's diff below the list, its lines styled as added or removed, with
// the counts; a change too large to show, a binary change and one with nothing to show say so.
// The list is read when the section opens, after each finished turn of the tab, when the tab's
// runtime is rebuilt and on refresh (which reads the shown diff again); it starts over when the
// active tab or its workspace changes. Arrow keys move between the rows. Names and diff text
// are shown as text, never as markup.
import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import {
  classifyDiff,
  WorkspaceChangeDetail,
  WorkspaceChanges,
  type WorkspaceChange,
  type WorkspaceChangeDetail as Detail,
  type WorkspaceChanges as Changes,
} from "../api/changes";
import { obj, str } from "../api/read";
import { messageOf, onEvent } from "../bridge";
import { t } from "../i18n";
import { Badge } from "./Menu";
import { SidebarSection } from "./SidebarSection";
import { relativeTime } from "./sidebarTree";
import { useCoalesced } from "./useCoalesced";

interface Props {
  tabId: string;
  // The active tab and its workspace: a change starts the panel over.
  activeKey: string;
  reloadMs: number;
}

const changeEvents = ["runtime:rebuilt"] as const;

type Shown = { state: "loading" } | { state: "ready"; detail: Detail } | { state: "failed"; error: string };

function DiffBody({ detail }: { detail: Detail }) {
  if (detail.truncated === true) {
    return (
      <p class="preview-notice" data-notice="truncated">
        {t("changes.truncated")}
      </p>
    );
  }
  if (detail.binary === true || detail.diff === "") {
    return (
      <p class="preview-notice" data-notice="binary">
        {t("changes.binary")}
      </p>
    );
  }
  if (detail.diff === undefined) {
    return (
      <p class="preview-notice" data-notice="empty">
        {t("changes.noDiff")}
      </p>
    );
  }
  return (
    <pre class="change-diff" data-diff="">
      {classifyDiff(detail.diff).map((line, i) => (
        <span key={i} class="diff-line" data-line={line.kind}>
          {line.text}
          {"\n"}
        </span>
      ))}
    </pre>
  );
}

function ChangeDetailPane({ tabId, path, onClose }: { tabId: string; path: string; onClose: () => void }) {
  const [shown, setShown] = useState<Shown>({ state: "loading" });
  useEffect(() => {
    let live = true;
    setShown({ state: "loading" });
    WorkspaceChangeDetail(tabId, path).then(
      (detail) => {
        if (live) setShown({ state: "ready", detail });
      },
      (err: unknown) => {
        if (live) setShown({ state: "failed", error: messageOf(err) });
      },
    );
    return () => {
      live = false;
    };
  }, [tabId, path]);
  const detail = shown.state === "ready" ? shown.detail : null;
  const counted = detail !== null && detail.truncated !== true && detail.binary !== true && (detail.diff ?? "") !== "";
  return (
    <section class="file-preview change-detail" aria-label={t("changes.detail", { path })} data-change-detail={path}>
      <header class="file-preview-head">
        <span class="file-preview-path" title={path}>
          {path}
        </span>
        {counted && (
          <span class="change-counts" data-counts="">
            <span class="change-added">+{detail.added ?? 0}</span>{" "}
            <span class="change-removed">−{detail.removed ?? 0}</span>
          </span>
        )}
        <button type="button" class="session-action" data-action="close-change" onClick={onClose}>
          {t("changes.close")}
        </button>
      </header>
      {shown.state === "loading" && (
        <p class="preview-notice" role="status">
          {t("changes.diffLoading")}
        </p>
      )}
      {shown.state === "failed" && (
        <p class="preview-error" role="alert" data-change-error="">
          {shown.error}
        </p>
      )}
      {detail && <DiffBody detail={detail} />}
    </section>
  );
}

function ChangeRow({ change, selected, onSelect }: { change: WorkspaceChange; selected: boolean; onSelect: () => void }) {
  const turns = change.turns ?? [];
  const when = change.latestTime ?? 0;
  return (
    <li class={selected ? "change-row file-selected" : "change-row"} data-change-path={change.path}>
      <button
        type="button"
        class="change-label"
        data-action="show-change"
        aria-pressed={selected}
        title={change.oldPath !== undefined ? `${change.oldPath} → ${change.path}` : change.path}
        onClick={onSelect}
      >
        <span class="change-line">
          {change.gitStatus !== undefined && (
            <span class="change-status" data-status={change.gitStatus}>
              {change.gitStatus}
            </span>
          )}
          <span class="change-path">{change.path}</span>
          {change.sources.map((s) => (
            <Badge key={s} kind={`source-${s}`} text={t(`changes.source.${s}`)} />
          ))}
        </span>
        {change.oldPath !== undefined && (
          <span class="change-sub change-old" data-old-path="">
            {t("changes.renamedFrom", { path: change.oldPath })}
          </span>
        )}
        {(turns.length > 0 || change.latestPrompt !== undefined) && (
          <span class="change-sub">
            {turns.length > 0 && (
              <span class="node-turns" data-turns="">
                {t("changes.turns", { turns: turns.join(", ") })}
              </span>
            )}
            {change.latestPrompt !== undefined && (
              <span class="change-prompt" data-prompt="">
                {change.latestPrompt}
              </span>
            )}
            {when > 0 && (
              <span class="node-time" title={new Date(when).toLocaleString()}>
                {relativeTime(when)}
              </span>
            )}
          </span>
        )}
      </button>
    </li>
  );
}

// Up and Down move the focus between the rows' buttons, Home and End to the first and last.
const focusMoves: Record<string, (at: number, count: number) => number> = {
  ArrowDown: (at) => at + 1,
  ArrowUp: (at) => at - 1,
  Home: () => 0,
  End: (_at, count) => count - 1,
};

function moveFocus(e: KeyboardEvent) {
  const move = focusMoves[e.key];
  const list = e.currentTarget;
  if (move === undefined || !(list instanceof HTMLElement) || !(e.target instanceof HTMLElement)) return;
  const buttons = [...list.querySelectorAll<HTMLElement>("[data-action=show-change]")];
  const at = buttons.indexOf(e.target);
  if (at < 0) return;
  e.preventDefault();
  buttons[Math.min(Math.max(move(at, buttons.length), 0), buttons.length - 1)]?.focus();
}

function ChangesBody({ tabId, activeKey, reloadMs }: Props) {
  const [view, setView] = useState<Changes | null>(null);
  const [selected, setSelected] = useState<string | null>(null);
  // Counts the refreshes: the shown diff is read again on each.
  const [revision, setRevision] = useState(0);
  // Answers asked for another tab or workspace than the one shown now are dropped.
  const keyNow = useRef(activeKey);
  keyNow.current = activeKey;
  const tabNow = useRef(tabId);
  tabNow.current = tabId;

  const reload = useCoalesced(
    (live) => {
      const asked = keyNow.current;
      return WorkspaceChanges(tabNow.current).then((got) => {
        if (!live() || keyNow.current !== asked) return;
        setView(got);
        // A file no longer changed has no diff to show.
        setSelected((now) => (now !== null && got.files.some((f) => f.path === now) ? now : null));
      });
    },
    reloadMs,
    changeEvents,
  );

  // A finished turn of this tab may have changed files.
  useEffect(
    () =>
      onEvent("agent:event", (payload: unknown) => {
        const e = obj(payload);
        if (str(e, "kind") === "turn_done" && str(e, "tabId") === tabNow.current) reload();
      }),
    [reload],
  );

  const shownFor = useRef(activeKey);
  useEffect(() => {
    if (shownFor.current === activeKey) return;
    shownFor.current = activeKey;
    setView(null);
    setSelected(null);
    reload();
  }, [activeKey, reload]);

  const refresh = useCallback(() => {
    setRevision((n) => n + 1);
    reload();
  }, [reload]);

  return (
    <>
      <div class="changes-head">
        {view?.gitBranch !== undefined && (
          <span class="changes-branch" data-branch="" title={view.gitBranch}>
            {view.gitBranch.startsWith("@")
              ? t("changes.detached", { commit: view.gitBranch.slice(1) })
              : t("changes.branch", { branch: view.gitBranch })}
          </span>
        )}
        <button type="button" class="session-action" data-action="refresh-changes" onClick={refresh}>
          {t("changes.refresh")}
        </button>
      </div>
      {view?.gitAvailable === false && (
        <p class="changes-notice" role="status" data-git-unavailable="">
          {view.gitErr !== undefined ? t("changes.noGit", { error: view.gitErr }) : t("changes.noGitPlain")}
        </p>
      )}
      {view === null ? (
        <p class="sidebar-empty" role="status">
          {t("changes.loading")}
        </p>
      ) : view.files.length === 0 ? (
        <p class="sidebar-empty" data-changes-empty="">
          {t("changes.empty")}
        </p>
      ) : (
        <ul class="change-list" aria-label={t("changes.title")} onKeyDown={moveFocus}>
          {view.files.map((change) => (
            <ChangeRow
              key={change.path}
              change={change}
              selected={selected === change.path}
              onSelect={() => {
                setSelected(change.path);
              }}
            />
          ))}
        </ul>
      )}
      {selected !== null && (
        <ChangeDetailPane
          key={`${selected}\n${String(revision)}`}
          tabId={tabId}
          path={selected}
          onClose={() => {
            setSelected(null);
          }}
        />
      )}
    </>
  );
}

export function ChangesPanel(props: Props) {
  return (
    <SidebarSection class="sidebar-section sidebar-changes" data="data-changes" title={t("changes.title")}>
      <ChangesBody {...props} />
    </SidebarSection>
  );
}
