// The saved sessions of the active tab's session directory, in a section of the sidebar that
// opens on demand: each with its title (else its preview), turns and last activity, marks for
// the session the active tab shows and those open in a tab, the bot chat it belongs to, and
// whether it is an automatic recovery copy. A session is resumed in the active tab (a bot chat's
// session may also be opened there read-only), previewed without touching any tab, renamed
// inline, or, once confirmed, moved to the trash (a recovery copy also by the deletion that
// keeps it while it holds what its parent lacks). A refusal shows its text and the list keeps
// what the shell has. The list is read again on "project-tree:changed" and when another tab or
// session becomes the active one (the list is of its folder).
import { useEffect, useRef, useState } from "preact/hooks";
import { historyPageSize, type HistoryMessage, type HistoryPage } from "../api/history";
import {
  DeleteRecoveryCopy,
  DeleteSession,
  ListSessions,
  OpenChannelSessionPageForTab,
  PreviewSession,
  RenameSession,
  ResumeSessionPageForTab,
  type SessionMeta,
} from "../api/sessions";
import { emptyHistoryView } from "../conversation/history";
import { t } from "../i18n";
import { interceptLinks } from "../markdown";
import { HistoryList } from "./History";
import { Badge, RenameField } from "./Menu";
import { SidebarSection } from "./SidebarSection";
import { useAction } from "./useAction";
import { relativeTime } from "./sidebarTree";
import { useListed } from "./useListed";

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
  // The active tab's id ("" while there is none): resume and open switch it.
  tabId: string;
  // The tab now shows another saved session, whose newest page came with the switch.
  onResumed: (tabId: string, page: HistoryPage | null) => void;
}

interface Preview {
  title: string;
  path: string;
  messages: HistoryMessage[];
}

// The messages of a saved session, read-only, over the main area until closed.
function SessionPreview({ preview, onClose }: { preview: Preview; onClose: () => void }) {
  const label = t("sessions.previewTitle", { title: preview.title });
  const close = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    close.current?.focus();
  }, []);
  return (
    <section
      class="session-preview"
      role="dialog"
      aria-label={label}
      data-preview-path={preview.path}
      onKeyDown={(e) => {
        if (e.key !== "Escape") return;
        e.preventDefault();
        onClose();
      }}
    >
      <header class="session-preview-head">
        <h3>{label}</h3>
        <button ref={close} type="button" class="session-action" onClick={onClose}>
          {t("sessions.closePreview")}
        </button>
      </header>
      <div class="session-preview-body" onClick={interceptLinks}>
        {preview.messages.length === 0 ? (
          <p class="sidebar-empty">{t("sessions.previewEmpty")}</p>
        ) : (
          <HistoryList
            view={{ ...emptyHistoryView, messages: preview.messages }}
            onLoadOlder={() => {}}
          />
        )}
      </div>
    </section>
  );
}

function Sessions({ reloadMs, activeKey, tabId, onResumed }: Props) {
  const [renaming, setRenaming] = useState<string | null>(null);
  const [confirming, setConfirming] = useState<string | null>(null);
  const [preview, setPreview] = useState<Preview | null>(null);
  const { busy, error, run } = useAction();
  const { items: sessions } = useListed(
    ListSessions,
    "sessions: not listed",
    reloadMs,
    listEvents,
    activeKey,
  );

  const rename = (s: SessionMeta, value: string | null) => {
    setRenaming(null);
    if (value === null || value.trim() === (s.title ?? "").trim()) return;
    // A rename is followed by "project-tree:changed", which lists the sessions again.
    run(() => RenameSession(s.path, value));
  };

  // Switches the active tab to the session: writable, or read-only for a bot chat's.
  const resume = (s: SessionMeta, readOnly: boolean) => {
    if (tabId === "") return;
    const path = s.path;
    run(
      () =>
        readOnly
          ? OpenChannelSessionPageForTab(tabId, path, historyPageSize)
          : ResumeSessionPageForTab(tabId, path, historyPageSize),
      (page) => {
        setPreview(null);
        onResumed(tabId, page);
      },
    );
  };

  const showPreview = (s: SessionMeta, title: string) => {
    run(
      () => PreviewSession(s.path),
      (messages) => {
        setPreview({ title, path: s.path, messages });
      },
    );
  };

  // A deletion is followed by "project-tree:changed", which lists the sessions again.
  const remove = (s: SessionMeta, recoveryCopy: boolean) => {
    setConfirming(null);
    if (preview?.path === s.path) setPreview(null);
    run(() => (recoveryCopy ? DeleteRecoveryCopy(s.path) : DeleteSession(s.path)));
  };

  const action = (name: string, text: string, title: string, onClick: () => void) => (
    <button
      type="button"
      class="session-action"
      data-action={name}
      aria-label={title}
      title={title}
      disabled={busy}
      onClick={onClick}
    >
      {text}
    </button>
  );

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
                <span class="session-actions">
                  {tabId !== "" &&
                    action("resume", t("sessions.resume"), t("sessions.resumeTitle", { title: label }), () => {
                      resume(s, false);
                    })}
                  {tabId !== "" &&
                    s.kind === "channel" &&
                    action("open", t("sessions.openReadOnly"), t("sessions.openTitle", { title: label }), () => {
                      resume(s, true);
                    })}
                  {action("preview", t("sessions.preview"), t("sessions.previewTitle", { title: label }), () => {
                    showPreview(s, label);
                  })}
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
                  {action("delete", t("sessions.delete"), t("sessions.deleteTitle", { title: label }), () => {
                    setConfirming((now) => (now === s.path ? null : s.path));
                  })}
                </span>
                {confirming === s.path && (
                  <div
                    class="sidebar-confirm"
                    role="alertdialog"
                    aria-label={t("sessions.deleteTitle", { title: label })}
                  >
                    <p>{t("sessions.deleteConfirm", { title: label })}</p>
                    <button
                      type="button"
                      class="danger"
                      data-action="delete-confirm"
                      disabled={busy}
                      onClick={() => {
                        remove(s, false);
                      }}
                    >
                      {t("sessions.delete")}
                    </button>
                    {s.recoveryCopy === true && (
                      <button
                        type="button"
                        class="danger"
                        data-action="delete-recovery-copy"
                        disabled={busy}
                        onClick={() => {
                          remove(s, true);
                        }}
                      >
                        {t("sessions.deleteRecoveryCopy")}
                      </button>
                    )}
                    <button
                      type="button"
                      data-action="delete-keep"
                      onClick={() => {
                        setConfirming(null);
                      }}
                    >
                      {t("sessions.keep")}
                    </button>
                  </div>
                )}
              </li>
            );
          })}
        </ul>
      )}
      {preview && (
        <SessionPreview
          preview={preview}
          onClose={() => {
            setPreview(null);
          }}
        />
      )}
    </>
  );
}

export function SessionList(props: Props) {
  return (
    <SidebarSection class="sidebar-sessions" data="data-sessions" title={t("sessions.title")}>
      <Sessions {...props} />
    </SidebarSection>
  );
}
