// The memory section of the settings page: what the active tab's agent remembers. Its instruction
// documents (each opens in a small editor that saves the whole file), the stored facts with their
// freshness (each can be forgotten, or show its earlier revisions and restore one), the archive
// (each entry can be restored), project facts that shadow a global one, the last automatic
// recall, the storage folders and a quick note with its scope. A refusal shows its text; the
// section is read again after each change and whenever a runtime becomes ready or is rebuilt.
import { useState } from "preact/hooks";
import {
  Forget,
  Memory,
  MemoryRevisions,
  Remember,
  RestoreArchivedMemory,
  RestoreMemoryRevision,
  SaveDoc,
  type MemoryFact,
} from "../api/memory";
import { t, type MessageKey } from "../i18n";
import { Badge } from "./Menu";
import { MemorySuggestions } from "./MemorySuggestions";
import { useAction } from "./useAction";
import { useListed } from "./useListed";

const memoryEvents = ["agent:ready", "runtime:rebuilt"] as const;
const readPage = async () => [await Memory("")];

const noteScopes = ["project", "user", "local"] as const;

const freshnessKeys: Record<string, MessageKey> = {
  fresh: "memory.freshness.fresh",
  current: "memory.freshness.current",
  stale: "memory.freshness.stale",
};

// The reference that names exactly this fact: its scope and name (a file name is unique in its
// folder, while a project and a global fact may carry the same id).
const refOf = (f: MemoryFact) => `${f.scope === "global" ? "global" : "project"}/${f.name}`;
const factKey = refOf;

function Freshness({ value }: { value: string }) {
  const key = freshnessKeys[value];
  return <Badge kind={`freshness-${value}`} text={key === undefined ? value : t(key)} />;
}

interface Props {
  reloadMs?: number;
}

export function MemorySection({ reloadMs = 500 }: Props) {
  const { busy, error, run } = useAction();
  const { items, reload } = useListed(readPage, "memory: not read", reloadMs, memoryEvents);
  const view = items === null ? null : (items[0] ?? null);
  // The document open in the editor and its text.
  const [editing, setEditing] = useState<{ path: string; text: string } | null>(null);
  // The fact whose revisions show, and them.
  const [revisions, setRevisions] = useState<{ key: string; list: MemoryFact[] } | null>(null);
  const [note, setNote] = useState("");
  const [scope, setScope] = useState<string>("project");
  const [written, setWritten] = useState("");

  // Runs op; refused or done, the section is read again.
  const change = <T,>(op: () => Promise<T>, onDone: (value: T) => void = () => {}) => {
    setWritten("");
    run(() => op().finally(reload), onDone);
  };

  return (
    <section class="settings-section memory" data-memory-section="" aria-labelledby="memory-title">
      <h2 id="memory-title">{t("memory.title")}</h2>
      {error !== "" && (
        <p class="sidebar-error" role="alert" data-memory-error="">
          {error}
        </p>
      )}
      {written !== "" && (
        <p class="note note-info" role="status" data-memory-written="">
          {t("memory.written", { path: written })}
        </p>
      )}
      {view !== null && !view.available && (
        <p class="sidebar-empty" data-memory-unavailable="">
          {t("memory.unavailable")}
        </p>
      )}
      {view !== null && view.available && (
        <>
          <form
            class="mcp-form memory-note"
            data-memory-note=""
            onSubmit={(e) => {
              e.preventDefault();
              const text = note.trim();
              if (text === "") return;
              change(
                () => Remember("", scope, text),
                (path) => {
                  setNote("");
                  setWritten(path);
                },
              );
            }}
          >
            <input
              type="text"
              data-field="note"
              aria-label={t("memory.note")}
              placeholder={t("memory.notePlaceholder")}
              value={note}
              onInput={(e) => {
                setNote(e.currentTarget.value);
              }}
            />
            <select
              data-field="note-scope"
              aria-label={t("memory.noteScope")}
              value={scope}
              onChange={(e) => {
                setScope(e.currentTarget.value);
              }}
            >
              {noteScopes.map((s) => (
                <option key={s} value={s}>
                  {t(`memory.scope.${s}`)}
                </option>
              ))}
            </select>
            <button type="submit" data-action="remember" disabled={busy || note.trim() === ""}>
              {t("memory.remember")}
            </button>
          </form>

          <h3 class="sidebar-subhead">{t("memory.docs")}</h3>
          {view.docs.length === 0 && <p class="sidebar-empty">{t("memory.noDocs")}</p>}
          <ul class="session-list memory-docs">
            {view.docs.map((d) => (
              <li key={d.path} class="session-row" data-memory-doc={d.path} data-scope={d.scope}>
                <span class="session-label" title={d.path}>
                  {d.path}
                </span>
                <span class="session-marks">
                  <Badge kind={`doc-${d.scope}`} text={d.scope} />
                </span>
                <span class="session-actions">
                  <button
                    type="button"
                    class="session-action"
                    data-action="edit-doc"
                    disabled={busy}
                    onClick={() => {
                      setEditing(editing?.path === d.path ? null : { path: d.path, text: d.body });
                    }}
                  >
                    {t("memory.edit")}
                  </button>
                </span>
                {editing?.path === d.path && (
                  <div class="mcp-form memory-editor" data-doc-editor={d.path}>
                    <textarea
                      data-field="doc"
                      aria-label={t("memory.docText", { path: d.path })}
                      rows={10}
                      value={editing.text}
                      onInput={(e) => {
                        setEditing({ path: d.path, text: e.currentTarget.value });
                      }}
                    />
                    <div class="mcp-form-buttons">
                      <button
                        type="button"
                        data-action="save-doc"
                        disabled={busy}
                        onClick={() => {
                          const text = editing.text;
                          change(
                            () => SaveDoc("", d.path, text),
                            (path) => {
                              setEditing(null);
                              setWritten(path);
                            },
                          );
                        }}
                      >
                        {t("memory.save")}
                      </button>
                      <button
                        type="button"
                        data-action="cancel-doc"
                        onClick={() => {
                          setEditing(null);
                        }}
                      >
                        {t("memory.cancel")}
                      </button>
                    </div>
                  </div>
                )}
              </li>
            ))}
          </ul>
          {view.instructionDiagnostics.map((d, i) => (
            <p key={i} class="note note-warn" data-memory-diagnostic={d.code}>
              {d.line === undefined ? `${d.path}: ${d.message}` : `${d.path}:${d.line}: ${d.message}`}
            </p>
          ))}

          <h3 class="sidebar-subhead">{t("memory.facts")}</h3>
          {view.facts.length === 0 && <p class="sidebar-empty">{t("memory.noFacts")}</p>}
          <ul class="session-list memory-facts">
            {view.facts.map((f) => (
              <li key={factKey(f)} class="session-row" data-memory-fact={refOf(f)} data-freshness={f.freshness}>
                <span class="session-label" title={f.description}>
                  {f.title ?? f.name}
                </span>
                <span class="session-marks">
                  <Badge kind={`scope-${f.scope}`} text={f.scope} />
                  <Badge kind={`type-${f.type}`} text={f.type} />
                  <Freshness value={f.freshness} />
                </span>
                <span class="session-actions">
                  <button
                    type="button"
                    class="session-action"
                    data-action="revisions"
                    disabled={busy}
                    onClick={() => {
                      if (revisions?.key === factKey(f)) {
                        setRevisions(null);
                        return;
                      }
                      run(
                        () => MemoryRevisions("", refOf(f)),
                        (list) => {
                          setRevisions({ key: factKey(f), list });
                        },
                      );
                    }}
                  >
                    {t("memory.revisions")}
                  </button>
                  <button
                    type="button"
                    class="session-action danger"
                    data-action="forget"
                    disabled={busy}
                    onClick={() => {
                      change(() => Forget("", refOf(f)));
                    }}
                  >
                    {t("memory.forget")}
                  </button>
                </span>
                <p class="skill-description memory-body">{f.body}</p>
                {f.updatedAt !== undefined && (
                  <span class="trash-folder" data-updated-at={f.updatedAt}>
                    {t("memory.updated", { at: f.updatedAt })}
                  </span>
                )}
                {revisions?.key === factKey(f) && (
                  <ul class="memory-revisions" data-revisions={refOf(f)}>
                    {revisions.list.length === 0 && <li class="sidebar-empty">{t("memory.noRevisions")}</li>}
                    {revisions.list.map((r) => (
                      <li key={r.revision ?? 0} data-revision={String(r.revision ?? 0)}>
                        <span class="session-label">{t("memory.revision", { n: r.revision ?? 0 })}</span>
                        <span class="memory-body">{r.body}</span>
                        <button
                          type="button"
                          class="session-action"
                          data-action="restore-revision"
                          disabled={busy}
                          onClick={() => {
                            change(
                              () => RestoreMemoryRevision("", refOf(f), r.revision ?? 0),
                              () => {
                                setRevisions(null);
                              },
                            );
                          }}
                        >
                          {t("memory.restore")}
                        </button>
                      </li>
                    ))}
                  </ul>
                )}
              </li>
            ))}
          </ul>

          {view.conflicts.length > 0 && (
            <>
              <h3 class="sidebar-subhead">{t("memory.conflicts")}</h3>
              <ul class="session-list memory-conflicts">
                {view.conflicts.map((c) => (
                  <li key={`${c.projectId}:${c.globalId}`} class="session-row" data-memory-conflict={c.key}>
                    {c.resolution === "project_over_global"
                      ? t("memory.projectOverGlobal", { project: c.projectName, global: c.globalName })
                      : c.resolution}
                  </li>
                ))}
              </ul>
            </>
          )}

          <h3 class="sidebar-subhead">{t("memory.archive")}</h3>
          {view.archives.length === 0 && <p class="sidebar-empty">{t("memory.noArchive")}</p>}
          <ul class="session-list memory-archive">
            {view.archives.map((a) => (
              <li key={a.path} class="session-row" data-memory-archive={a.path}>
                <span class="session-label" title={a.path}>
                  {a.title ?? a.name}
                </span>
                {a.archivedAt !== undefined && (
                  <span class="trash-folder">{t("memory.archivedAt", { at: a.archivedAt })}</span>
                )}
                <span class="session-actions">
                  <button
                    type="button"
                    class="session-action"
                    data-action="restore-archive"
                    disabled={busy}
                    onClick={() => {
                      change(() => RestoreArchivedMemory("", a.path));
                    }}
                  >
                    {t("memory.restore")}
                  </button>
                </span>
              </li>
            ))}
          </ul>

          <h3 class="sidebar-subhead">{t("memory.lastRecall")}</h3>
          <div class="memory-recall" data-memory-recall="">
            {view.lastRecall.query === "" && view.lastRecall.hits.length === 0 ? (
              <p class="sidebar-empty">{t("memory.noRecall")}</p>
            ) : (
              <>
                <p class="mcp-form-note">
                  {t("memory.recallQuery", {
                    query: view.lastRecall.query,
                    used: view.lastRecall.usedChars,
                    budget: view.lastRecall.charBudget,
                  })}
                </p>
                {view.lastRecall.suppressed !== undefined && (
                  <p class="mcp-form-note" data-recall-suppressed="">
                    {view.lastRecall.suppressed}
                  </p>
                )}
                <ul class="session-list">
                  {view.lastRecall.hits.map((h) => (
                    <li key={h.id} class="session-row" data-recall-hit={h.name}>
                      <span class="session-label">{h.title ?? h.name}</span>
                      <span class="session-marks">
                        <Freshness value={h.freshness} />
                      </span>
                      <span class="trash-folder">{h.reason}</span>
                    </li>
                  ))}
                </ul>
                {view.lastRecall.omitted > 0 && (
                  <p class="mcp-form-note">{t("memory.recallOmitted", { n: view.lastRecall.omitted })}</p>
                )}
              </>
            )}
          </div>

          <h3 class="sidebar-subhead">{t("memory.storage")}</h3>
          <ul class="session-list memory-storage" data-memory-storage="">
            <li class="trash-folder" data-store="project">
              {t("memory.storeProject", { dir: view.storeDir })}
            </li>
            {view.storeGlobalDir !== undefined && (
              <li class="trash-folder" data-store="global">
                {t("memory.storeGlobal", { dir: view.storeGlobalDir })}
              </li>
            )}
            {view.scopes.map((s) => (
              <li key={s.scope} class="trash-folder" data-note-target={s.scope}>
                {t("memory.noteTarget", { scope: t(`memory.scope.${s.scope}` as MessageKey), path: s.path })}
              </li>
            ))}
          </ul>
        </>
      )}
      <MemorySuggestions />
    </section>
  );
}
