// The files of the active tab's workspace, in a section of the sidebar that opens on demand: a
// tree whose folders are listed when first opened (folders first, as the shell orders them), a
// file's preview below the tree when its row is chosen, and a menu on each row that opens the
// path with its default application or shows it in the system's file manager. A refusal of
// those shows its text. The tree starts over when the active tab or its workspace changes; its
// refresh button lists it and reads the preview again.
import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import {
  entryLabel,
  entryPath,
  ListDir,
  OpenWorkspacePath,
  RevealWorkspacePath,
  type DirEntry,
} from "../api/files";
import { t } from "../i18n";
import { FilePreviewPane } from "./FilePreview";
import { MoreIcon } from "./icons";
import { Menu, refocusMenuButton } from "./Menu";
import { SidebarSection } from "./SidebarSection";
import { useAction } from "./useAction";

interface Props {
  tabId: string;
  // The active tab and its workspace: a change starts the tree over.
  activeKey: string;
}

// A folder's entries by the folder's path ("" is the root); a folder being listed is missing.
type Listings = Record<string, DirEntry[]>;

function Files({ tabId, activeKey }: Props) {
  const [listings, setListings] = useState<Listings>({});
  const [open, setOpen] = useState<ReadonlySet<string>>(new Set());
  const [previewed, setPreviewed] = useState<string | null>(null);
  const [menu, setMenu] = useState<string | null>(null);
  // Counts the refreshes: the preview is read again on each.
  const [revision, setRevision] = useState(0);
  const { busy, error, run } = useAction();
  // Answers of listings asked before the tree started over are dropped.
  const generation = useRef(0);
  const live = useRef(true);
  useEffect(
    () => () => {
      live.current = false;
    },
    [],
  );

  const list = useCallback(
    (folder: string) => {
      const asked = generation.current;
      ListDir(tabId, folder).then(
        (entries) => {
          if (live.current && generation.current === asked) {
            setListings((now) => ({ ...now, [folder]: entries }));
          }
        },
        (err: unknown) => {
          console.warn("files: not listed", err);
          if (live.current && generation.current === asked) {
            setListings((now) => ({ ...now, [folder]: [] }));
          }
        },
      );
    },
    [tabId],
  );

  useEffect(() => {
    generation.current++;
    setListings({});
    setOpen(new Set());
    setPreviewed(null);
    setMenu(null);
    list("");
  }, [activeKey, list]);

  // Lists the root and every open folder again (folders that are gone list as empty), forgets
  // the listings of closed ones and reads the preview again.
  const refresh = () => {
    generation.current++;
    setListings((now) => {
      const kept: Listings = {};
      for (const [folder, entries] of Object.entries(now)) {
        if (folder === "" || open.has(folder)) kept[folder] = entries;
      }
      return kept;
    });
    setRevision((n) => n + 1);
    list("");
    for (const folder of open) list(folder);
  };

  const toggle = (folder: string) => {
    const opening = !open.has(folder);
    setOpen((now) => {
      const next = new Set(now);
      if (opening) next.add(folder);
      else next.delete(folder);
      return next;
    });
    if (opening && listings[folder] === undefined) list(folder);
  };

  // A closed menu gives the focus back to its row's button.
  const shownMenu = useRef(menu);
  shownMenu.current = menu;
  const refocusTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(
    () => () => {
      clearTimeout(refocusTimer.current);
    },
    [],
  );
  const closeMenu = useCallback((refocus: boolean) => {
    const key = shownMenu.current;
    setMenu(null);
    if (!refocus || key === null) return;
    clearTimeout(refocusTimer.current);
    refocusTimer.current = refocusMenuButton(`[data-file-menu-for="${CSS.escape(key)}"]`);
  }, []);

  const rows = (folder: string, depth: number): preact.JSX.Element | null => {
    const entries = listings[folder];
    if (entries === undefined) {
      return (
        <p class="sidebar-empty file-loading" style={{ paddingLeft: `${String(depth * 12)}px` }}>
          {t("files.loading")}
        </p>
      );
    }
    if (entries.length === 0) {
      return (
        <p class="sidebar-empty" style={{ paddingLeft: `${String(depth * 12)}px` }} data-files-empty="">
          {depth === 0 ? t("files.empty") : t("files.emptyFolder")}
        </p>
      );
    }
    return (
      <ul class="file-list" role={depth === 0 ? "tree" : "group"} aria-label={depth === 0 ? t("files.title") : undefined}>
        {entries.map((entry) => {
          const path = entryPath(folder, entry);
          const expanded = entry.isDir && open.has(path);
          return (
            <li
              key={path}
              class={previewed === path ? "file-row file-selected" : "file-row"}
              role="treeitem"
              aria-expanded={entry.isDir ? expanded : undefined}
              aria-selected={previewed === path}
              data-file-path={path}
              data-kind={entry.isDir ? "dir" : "file"}
            >
              <div class="file-line" style={{ paddingLeft: `${String(depth * 12)}px` }}>
                <button
                  type="button"
                  class="file-label"
                  data-action={entry.isDir ? "toggle" : "preview"}
                  title={entry.displayPath ?? path}
                  onClick={() => {
                    if (entry.isDir) toggle(path);
                    else setPreviewed(path);
                  }}
                >
                  {entry.isDir && <span class="file-twisty" aria-hidden="true">{expanded ? "▾" : "▸"}</span>}
                  {entryLabel(entry)}
                </button>
                <button
                  type="button"
                  class="node-more"
                  aria-label={t("files.actions", { name: entryLabel(entry) })}
                  aria-haspopup="menu"
                  aria-expanded={menu === path}
                  data-file-menu-for={path}
                  onClick={() => {
                    setMenu((now) => (now === path ? null : path));
                  }}
                >
                  <MoreIcon />
                </button>
              </div>
              {menu === path && (
                <Menu
                  kind="file"
                  label={t("files.actions", { name: entryLabel(entry) })}
                  owner={`[data-file-menu-for="${CSS.escape(path)}"]`}
                  onClose={closeMenu}
                  items={[
                    {
                      id: "open",
                      label: t("files.open"),
                      disabled: busy,
                      run: () => {
                        run(() => OpenWorkspacePath(tabId, path));
                      },
                    },
                    {
                      id: "reveal",
                      label: t("files.reveal"),
                      disabled: busy,
                      run: () => {
                        run(() => RevealWorkspacePath(tabId, path));
                      },
                    },
                  ]}
                />
              )}
              {expanded && rows(path, depth + 1)}
            </li>
          );
        })}
      </ul>
    );
  };

  return (
    <>
      <button type="button" class="session-action" data-action="refresh-files" onClick={refresh}>
        {t("files.refresh")}
      </button>
      {error !== "" && (
        <p class="sidebar-error" role="alert" data-files-error="">
          {error}
        </p>
      )}
      {rows("", 0)}
      {previewed !== null && (
        <FilePreviewPane
          key={revision}
          tabId={tabId}
          path={previewed}
          onClose={() => {
            setPreviewed(null);
          }}
        />
      )}
    </>
  );
}

export function FilesPanel(props: Props) {
  return (
    <SidebarSection class="sidebar-section sidebar-files" data="data-files" title={t("files.title")}>
      <Files {...props} />
    </SidebarSection>
  );
}
