// The saved sessions of the active tab's session directory, in a section of the sidebar that
// opens on demand: each with its title (else its preview), turns and last activity, marks for
// the session the active tab shows and those open in a tab, the bot chat it belongs to, and
// whether it is an automatic recovery copy. A session is renamed inline; a refusal shows its
// text and the list keeps the old title. The list is read again on "project-tree:changed" and
// when another tab or session becomes the active one (the list is of its folder).
import { useEffect, useRef, useState } from "preact/hooks";
import { ListSessions, RenameSession, type SessionMeta } from "../api/sessions";
import { t } from "../i18n";
import { Badge, RenameField } from "./Menu";
import { useAction } from "./useAction";
import { relativeTime } from "./sidebarTree";
import { useCoalesced } from "./useCoalesced";

const listEvents = ["project-tree:changed"] as const;

// The text a session is shown by: its title, else its preview, else its file name.
export function sessionLabel(s: SessionMeta): string {
  const title = (s.title ?? "").trim();
  if (title !== "") return title;
  const preview = s.preview.trim().split("\n")[0] ?? "";
  if (preview !== "") return preview;
  return s.path.split("/").pop()?.replace(/\.jsonl$/, "") || t("sessions.untitled");
}

interface Props {
  reloadMs: number;
  // The active tab and its session: a change lists the sessions again.
  activeKey: string;
}

function Sessions({ reloadMs, activeKey }: Props) {
  const [sessions, setSessions] = useState<SessionMeta[] | null>(null);
  const [renaming, setRenaming] = useState<string | null>(null);
  const { error, run: runRename } = useAction();
  const reload = useCoalesced(
    (live) =>
      ListSessions().then(
        (list) => {
          if (live()) setSessions(list);
        },
        (err: unknown) => {
          console.warn("sessions: not listed", err);
          if (live()) setSessions([]);
        },
      ),
    reloadMs,
    listEvents,
  );

  const shownFor = useRef(activeKey);
  useEffect(() => {
    if (shownFor.current === activeKey) return;
    shownFor.current = activeKey;
    reload();
  }, [activeKey, reload]);

  const rename = (s: SessionMeta, value: string | null) => {
    setRenaming(null);
    if (value === null || value.trim() === (s.title ?? "").trim()) return;
    // A rename is followed by "project-tree:changed", which lists the sessions again.
    runRename(() => RenameSession(s.path, value));
  };

  if (sessions === null) return null;
  return (
    <>
      {error !== "" && (
        <p class="sidebar-error" role="alert" data-sessions-error="">
          {error}
        </p>
      )}
      {sessions.length === 0 ? (
        <p class="sidebar-empty">{t("sessions.empty")}</p>
      ) : (
        <ul class="session-list">
          {sessions.map((s) => {
            const label = sessionLabel(s);
            const channel = s.kind === "channel" ? (s.channelLabel ?? s.channel ?? "") : "";
            return (
              <li
                key={s.path}
                class={s.current ? "session-row session-current" : "session-row"}
                data-session-path={s.path}
                aria-current={s.current ? "true" : undefined}
              >
                {renaming === s.path ? (
                  <RenameField
                    initial={s.title ?? ""}
                    label={t("sessions.renameLabel", { title: label })}
                    onDone={(v) => {
                      rename(s, v);
                    }}
                  />
                ) : (
                  <span class="session-label" title={s.preview || s.path}>
                    {label}
                  </span>
                )}
                <span class="session-marks">
                  {s.current && <Badge kind="current" text={t("sessions.current")} />}
                  {s.open && !s.current && <Badge kind="open" text={t("sessions.open")} />}
                  {channel !== "" && <Badge kind="channel" text={channel} title={s.remoteId} />}
                  {s.recoveryCopy === true ? (
                    <Badge kind="recovery-copy" text={t("sessions.recoveryCopy")} />
                  ) : (
                    s.recovered === true && <Badge kind="recovered" text={t("sessions.recovered")} />
                  )}
                </span>
                <span class="node-turns">{t("sidebar.turns", { n: s.turns })}</span>
                {s.lastActivityAt > 0 && (
                  <span class="node-time" title={new Date(s.lastActivityAt).toLocaleString()}>
                    {relativeTime(s.lastActivityAt)}
                  </span>
                )}
                <button
                  type="button"
                  class="session-rename"
                  aria-label={t("sessions.rename", { title: label })}
                  title={t("sessions.rename", { title: label })}
                  onClick={() => {
                    setRenaming(s.path);
                  }}
                >
                  {t("sidebar.rename")}
                </button>
              </li>
            );
          })}
        </ul>
      )}
    </>
  );
}

export function SessionList({ reloadMs, activeKey }: Props) {
  const [open, setOpen] = useState(false);
  return (
    <section class="sidebar-sessions" data-sessions="">
      <button
        type="button"
        class="sidebar-section-toggle"
        aria-expanded={open}
        onClick={() => {
          setOpen((now) => !now);
        }}
      >
        {t("sessions.title")}
      </button>
      {open && <Sessions reloadMs={reloadMs} activeKey={activeKey} />}
    </section>
  );
}
