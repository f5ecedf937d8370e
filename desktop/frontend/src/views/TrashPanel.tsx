// The trash of every known session folder, in a section of the sidebar that opens on demand:
// each trashed session, newest deletion first, with its title, its folder and when it was
// deleted. A session is restored to its folder or, once confirmed, deleted for good; a trashed
// recovery copy may also be deleted by the purge that refuses while its parent lacks what it
// holds. A refusal shows its text. The list is read again after each change (a purge changes no
// project tree, so no event says so) and on "project-tree:changed".
import { useState } from "preact/hooks";
import {
  ListTrashedSessions,
  PurgeRecoveryCopy,
  PurgeTrashedSession,
  RestoreSession,
} from "../api/sessions";
import { t } from "../i18n";
import { Badge } from "./Menu";
import { SidebarSection } from "./SidebarSection";
import { sessionLabel } from "./SessionList";
import { relativeTime } from "./sidebarTree";
import { useAction } from "./useAction";
import { useListed } from "./useListed";

const trashEvents = ["project-tree:changed"] as const;

// The last element of a folder's path ("" for none).
export function folderName(path: string): string {
  const parts = path.split(/[\\/]+/).filter((p) => p !== "");
  return parts[parts.length - 1] ?? "";
}

function Trashed({ reloadMs }: { reloadMs: number }) {
  const [confirming, setConfirming] = useState<string | null>(null);
  const { busy, error, run } = useAction();
  const { items: entries, reload } = useListed(ListTrashedSessions, "trash: not listed", reloadMs, trashEvents);

  // Refused or done, the list is read again: it shows what the trash holds now.
  const change = (op: () => Promise<unknown>) => {
    setConfirming(null);
    run(() => op().finally(reload));
  };

  if (entries === null) return null;
  return (
    <>
      {error !== "" && (
        <p class="sidebar-error" role="alert" data-trash-error="">
          {error}
        </p>
      )}
      {entries.length === 0 ? (
        <p class="sidebar-empty">{t("trash.empty")}</p>
      ) : (
        <ul class="session-list trash-list">
          {entries.map((s) => {
            const label = sessionLabel(s);
            const folder = s.workspaceRoot ?? "";
            const deleted = s.deletedAt ?? 0;
            return (
              <li key={s.path} class="session-row" data-trashed-path={s.path}>
                <span class="session-label" title={s.preview || s.path}>
                  {label}
                </span>
                <span class="session-marks">
                  {s.recoveryCopy === true && (
                    <Badge kind="recovery-copy" text={t("sessions.recoveryCopy")} />
                  )}
                </span>
                {folder !== "" && (
                  <span class="trash-folder" title={folder}>
                    {folderName(folder)}
                  </span>
                )}
                {deleted > 0 && (
                  <span class="node-time" title={new Date(deleted).toLocaleString()}>
                    {t("trash.deleted", { time: relativeTime(deleted) })}
                  </span>
                )}
                <span class="session-actions">
                  <button
                    type="button"
                    class="session-action"
                    data-action="restore"
                    disabled={busy}
                    onClick={() => {
                      change(() => RestoreSession(s.path));
                    }}
                  >
                    {t("trash.restore")}
                  </button>
                  <button
                    type="button"
                    class="session-action"
                    data-action="purge"
                    disabled={busy}
                    onClick={() => {
                      setConfirming((now) => (now === s.path ? null : s.path));
                    }}
                  >
                    {t("trash.purge")}
                  </button>
                </span>
                {confirming === s.path && (
                  <div class="sidebar-confirm" role="alertdialog" aria-label={t("trash.purge")}>
                    <p>{t("trash.purgeConfirm", { title: label })}</p>
                    <button
                      type="button"
                      class="danger"
                      data-action="purge-confirm"
                      disabled={busy}
                      onClick={() => {
                        change(() => PurgeTrashedSession(s.path));
                      }}
                    >
                      {t("trash.purge")}
                    </button>
                    {s.recoveryCopy === true && (
                      <button
                        type="button"
                        class="danger"
                        data-action="purge-recovery-copy"
                        disabled={busy}
                        onClick={() => {
                          change(() => PurgeRecoveryCopy(s.path));
                        }}
                      >
                        {t("trash.purgeRecoveryCopy")}
                      </button>
                    )}
                    <button
                      type="button"
                      data-action="purge-keep"
                      onClick={() => {
                        setConfirming(null);
                      }}
                    >
                      {t("trash.keep")}
                    </button>
                  </div>
                )}
              </li>
            );
          })}
        </ul>
      )}
    </>
  );
}

export function TrashPanel({ reloadMs }: { reloadMs: number }) {
  return (
    <SidebarSection class="sidebar-section sidebar-trash" data="data-trash" title={t("trash.title")}>
      <Trashed reloadMs={reloadMs} />
    </SidebarSection>
  );
}
