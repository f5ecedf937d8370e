// The panel of one remote host, below the host list: its files (a folder's entries, a file opened
// into an editor and saved only if nobody changed it meanwhile, new folders, renames and, once
// confirmed, deletions), its port forwards (listed when the panel opens and on each
// "remote:forwards") and its serve server (its state read when the panel opens and followed
// through "remote:server", started for a workspace, stopped, its log's last lines).
//
// A file shown cut short (larger than the shell reads) or not text is shown without an editor
// that could save it: saving would replace the whole file with the part shown.
import { useEffect, useState } from "preact/hooks";
import { ConfirmAction } from "../api/native";
import {
  AddRemoteForward,
  DeleteRemotePath,
  EnsureRemoteServer,
  ListRemoteDir,
  MkdirRemote,
  onRemoteForwards,
  onRemoteServer,
  ReadRemoteFile,
  RemoteForwards,
  RemoteServerLogs,
  RemoteServerStatus,
  RemoveRemoteForward,
  RenameRemotePath,
  StopRemoteServer,
  WriteRemoteFile,
  type RemoteDirEntry,
  type RemoteFilePreview,
  type RemoteForwardView,
  type RemoteServerView,
} from "../api/remote";
import { messageOf } from "../bridge";
import { t } from "../i18n";
import { openLink } from "../markdown";

interface Props {
  hostId: string;
  defaultWorkspace: string;
  // Whether the host's connection is up: the forwards and the server are read again when it
  // comes up.
  connected: boolean;
  onClose: () => void;
}

// A name inside a remote folder; an absolute name stands for itself.
export function remoteJoin(dir: string, name: string): string {
  if (name.startsWith("/")) return name;
  const d = dir.trim();
  if (d === "" || d === ".") return name;
  return d.endsWith("/") ? `${d}${name}` : `${d}/${name}`;
}

// The folder above a remote path ("/" stays "/"; a relative path goes up through "..").
export function remoteParent(path: string): string {
  const p = path.length > 1 ? path.replace(/\/+$/, "") : path;
  if (p === "/") return "/";
  if (p === "" || p === ".") return "..";
  if (p === ".." || p.endsWith("/..")) return `${p}/..`;
  const i = p.lastIndexOf("/");
  if (i < 0) return ".";
  return i === 0 ? "/" : p.slice(0, i);
}

// Runs an operation with an error line; the error of the last one is shown.
function useErrorLine() {
  const [error, setError] = useState("");
  const run = (op: () => Promise<unknown>) => {
    setError("");
    op().catch((err: unknown) => {
      setError(messageOf(err));
    });
  };
  return { error, setError, run };
}

interface OpenFile {
  preview: RemoteFilePreview;
  text: string;
  // The modification time the next save expects.
  mtime: number;
  conflict: boolean;
  saved: boolean;
}

function Files({ hostId }: { hostId: string }) {
  const [path, setPath] = useState(".");
  const [listed, setListed] = useState<string | null>(null);
  const [entries, setEntries] = useState<RemoteDirEntry[] | null>(null);
  const [file, setFile] = useState<OpenFile | null>(null);
  const [folderName, setFolderName] = useState("");
  const [renaming, setRenaming] = useState<{ from: string; to: string } | null>(null);
  const { error, setError, run } = useErrorLine();

  const list = (dir: string) => {
    run(async () => {
      const got = await ListRemoteDir(hostId, dir);
      setPath(dir);
      setListed(dir);
      setEntries(got);
    });
  };
  const relist = () => {
    if (listed !== null) list(listed);
  };

  const open = (filePath: string) => {
    run(async () => {
      const preview = await ReadRemoteFile(hostId, filePath);
      setFile({ preview, text: preview.body, mtime: preview.mtimeUnix, conflict: false, saved: false });
      if (preview.err !== undefined) setError(preview.err);
    });
  };

  // One write at a time: a second click while the first runs would expect the old time and
  // report the user's own write as a conflict.
  const [saving, setSaving] = useState(false);
  const save = (expected: number) => {
    if (!file || saving) return;
    const { preview, text } = file;
    setSaving(true);
    run(async () => {
      try {
        const res = await WriteRemoteFile(hostId, preview.path, text, expected);
        let mtime = res.newMtimeUnix;
        if (res.ok && mtime === 0) {
          // The time after the write is unknown: read it again rather than expect 0, which
          // would let the next save overwrite someone else's change unseen.
          const again = await ReadRemoteFile(hostId, preview.path);
          mtime = again.mtimeUnix;
        }
        setFile((now) => {
          if (now?.preview.path !== preview.path) return now;
          if (res.conflict) return { ...now, conflict: true, saved: false };
          return { ...now, mtime, conflict: false, saved: res.ok };
        });
      } finally {
        setSaving(false);
      }
    });
  };

  const remove = (e: RemoteDirEntry) => {
    run(async () => {
      const sure = await ConfirmAction({
        title: t("remote.files.deleteTitle"),
        message: t(e.isDir ? "remote.files.deleteFolder" : "remote.files.deleteFile", { path: e.path }),
        detail: t(e.isDir ? "remote.files.deleteFolderDetail" : "remote.files.deleteDetail"),
        confirmLabel: t("remote.files.delete"),
        cancelLabel: t("remote.editor.cancel"),
        destructive: true,
      });
      if (!sure) return;
      await DeleteRemotePath(hostId, e.path, e.isDir);
      if (file?.preview.path === e.path) setFile(null);
      relist();
    });
  };

  const editable = file !== null && file.preview.err === undefined && !file.preview.binary && !file.preview.truncated;
  return (
    <div class="remote-files" data-testid="remote-files">
      <h3>{t("remote.files.title")}</h3>
      <form
        class="remote-files-bar"
        onSubmit={(e) => {
          e.preventDefault();
          list(path.trim() === "" ? "." : path.trim());
        }}
      >
        <input
          data-testid="remote-files-path"
          aria-label={t("remote.files.path")}
          value={path}
          onInput={(e) => {
            setPath(e.currentTarget.value);
          }}
        />
        <button type="submit" data-testid="remote-files-go">
          {t("remote.files.go")}
        </button>
        <button
          type="button"
          data-action="remote-files-up"
          disabled={listed === null}
          onClick={() => {
            if (listed !== null) list(remoteParent(listed));
          }}
        >
          {t("remote.files.up")}
        </button>
      </form>
      <form
        class="remote-files-bar"
        onSubmit={(e) => {
          e.preventDefault();
          const name = folderName.trim();
          if (name === "" || listed === null) return;
          run(async () => {
            await MkdirRemote(hostId, remoteJoin(listed, name));
            setFolderName("");
            relist();
          });
        }}
      >
        <input
          name="folderName"
          aria-label={t("remote.files.folderName")}
          placeholder={t("remote.files.folderName")}
          value={folderName}
          onInput={(e) => {
            setFolderName(e.currentTarget.value);
          }}
        />
        <button type="submit" data-testid="remote-file-mkdir" disabled={listed === null || folderName.trim() === ""}>
          {t("remote.files.mkdir")}
        </button>
      </form>
      {error !== "" && (
        <p class="sidebar-error" role="alert" data-testid="remote-file-error">
          {error}
        </p>
      )}
      {entries !== null && entries.length === 0 && <p class="sidebar-empty">{t("remote.files.empty")}</p>}
      <ul class="session-list remote-file-list">
        {(entries ?? []).map((e) => (
          <li
            key={e.path}
            class="session-row"
            data-testid="remote-file-entry"
            data-path={e.path}
            data-dir={e.isDir ? "true" : "false"}
          >
            {renaming?.from === e.path ? (
              <form
                class="remote-files-bar"
                onSubmit={(ev) => {
                  ev.preventDefault();
                  const to = renaming.to.trim();
                  if (to === "" || to === e.path) {
                    setRenaming(null);
                    return;
                  }
                  run(async () => {
                    await RenameRemotePath(hostId, e.path, remoteJoin(listed ?? ".", to));
                    setRenaming(null);
                    relist();
                  });
                }}
              >
                <input
                  name="renameTo"
                  aria-label={t("remote.files.renameTo")}
                  value={renaming.to}
                  onInput={(ev) => {
                    setRenaming({ from: e.path, to: ev.currentTarget.value });
                  }}
                />
                <button type="submit" data-action="rename-confirm">
                  {t("remote.files.rename")}
                </button>
                <button
                  type="button"
                  data-action="rename-cancel"
                  onClick={() => {
                    setRenaming(null);
                  }}
                >
                  {t("remote.editor.cancel")}
                </button>
              </form>
            ) : (
              <button
                type="button"
                class="session-open remote-file-name"
                title={e.path}
                onClick={() => {
                  if (e.isDir) list(e.path);
                  else open(e.path);
                }}
              >
                {e.isDir ? `${e.name}/` : e.name}
              </button>
            )}
            <button
              type="button"
              class="session-action"
              data-testid="remote-file-rename"
              onClick={() => {
                setRenaming({ from: e.path, to: e.name });
              }}
            >
              {t("remote.files.rename")}
            </button>
            <button
              type="button"
              class="session-action"
              data-testid="remote-file-delete"
              onClick={() => {
                remove(e);
              }}
            >
              {t("remote.files.delete")}
            </button>
          </li>
        ))}
      </ul>
      {file !== null && (
        <div class="remote-file" data-path={file.preview.path}>
          <h4 title={file.preview.path}>{file.preview.path}</h4>
          {file.preview.truncated && (
            <p class="remote-notice" data-testid="remote-file-truncated">
              {t("remote.files.truncated", { size: file.preview.size })}
            </p>
          )}
          {file.preview.binary && (
            <p class="remote-notice" data-testid="remote-file-binary">
              {t("remote.files.binary")}
            </p>
          )}
          {!file.preview.binary && file.preview.err === undefined && (
            <textarea
              data-testid="remote-file-editor"
              class="remote-file-editor"
              rows={16}
              spellcheck={false}
              readOnly={!editable}
              value={file.text}
              onInput={(e) => {
                const text = e.currentTarget.value;
                setFile((now) => (now ? { ...now, text, saved: false } : now));
              }}
            />
          )}
          {file.conflict && (
            <div class="remote-file-conflict" data-testid="remote-file-conflict" role="alert">
              <p>{t("remote.files.conflict")}</p>
              <button
                type="button"
                data-testid="remote-file-overwrite"
                onClick={() => {
                  save(0);
                }}
              >
                {t("remote.files.overwrite")}
              </button>
              <button
                type="button"
                data-testid="remote-file-reload"
                onClick={() => {
                  open(file.preview.path);
                }}
              >
                {t("remote.files.reload")}
              </button>
            </div>
          )}
          <div class="mcp-form-buttons">
            <button
              type="button"
              data-testid="remote-file-save"
              disabled={!editable || saving}
              onClick={() => {
                save(file.mtime);
              }}
            >
              {t("remote.files.save")}
            </button>
            {file.saved && <span class="remote-notice" data-saved="">{t("remote.files.saved")}</span>}
            <button
              type="button"
              data-action="remote-file-close"
              onClick={() => {
                setFile(null);
              }}
            >
              {t("remote.files.close")}
            </button>
          </div>
        </div>
      )}
    </div>
  );
}

// What a forward row says of where it leads: the ports when the shell gave them (the answer to
// the add), else its id, which names the address and the target of an unnamed forward.
function forwardText(f: RemoteForwardView): string {
  if (f.localPort > 0 && f.remoteHost !== "") {
    const route = `127.0.0.1:${String(f.localPort)} → ${f.remoteHost}:${String(f.remotePort)}`;
    return f.label !== "" ? `${f.label} (${route})` : route;
  }
  return f.id;
}

function Forwards({ hostId, connected }: { hostId: string; connected: boolean }) {
  const [forwards, setForwards] = useState<RemoteForwardView[] | null>(null);
  // The views the adds returned (with their ports), by id.
  const [known, setKnown] = useState<ReadonlyMap<string, RemoteForwardView>>(new Map());
  const [form, setForm] = useState({ localPort: "", remoteHost: "", remotePort: "", label: "" });
  const { error, run } = useErrorLine();

  useEffect(() => {
    let live = true;
    let evented = false;
    const off = onRemoteForwards((id, list) => {
      if (id !== hostId) return;
      evented = true;
      setForwards(list);
    });
    RemoteForwards(hostId).then(
      (list) => {
        if (live && !evented) setForwards(list);
      },
      () => undefined,
    );
    return () => {
      live = false;
      off();
    };
  }, [hostId, connected]);

  const add = () => {
    const input = {
      localPort: Number(form.localPort.trim() || "0"),
      remoteHost: form.remoteHost.trim(),
      remotePort: Number(form.remotePort.trim() || "0"),
      label: form.label.trim(),
    };
    run(async () => {
      const view = await AddRemoteForward(hostId, input);
      setKnown((now) => new Map(now).set(view.id, view));
      setForwards((now) => (now?.some((f) => f.id === view.id) ? now : [...(now ?? []), view]));
      setForm({ localPort: "", remoteHost: "", remotePort: "", label: "" });
    });
  };

  const field = (name: keyof typeof form, numeric: boolean) => (
    <label>
      {t(`remote.forwards.${name}`)}
      <input
        name={name}
        inputMode={numeric ? "numeric" : undefined}
        value={form[name]}
        onInput={(e) => {
          const value = e.currentTarget.value;
          setForm((now) => ({ ...now, [name]: value }));
        }}
      />
    </label>
  );

  return (
    <div class="remote-forwards" data-testid="remote-forwards">
      <h3>{t("remote.forwards.title")}</h3>
      {forwards !== null && forwards.length === 0 && <p class="sidebar-empty">{t("remote.forwards.none")}</p>}
      <ul class="session-list">
        {(forwards ?? []).map((f) => {
          const added = known.get(f.id);
          const shown = added ? { ...f, localPort: added.localPort, remoteHost: added.remoteHost, remotePort: added.remotePort } : f;
          return (
            <li key={f.id} class="session-row" data-testid="remote-forward-row" data-id={f.id} data-state={f.state}>
              <span class="session-label">{forwardText(shown)}</span>
              <span class="remote-forward-state">{t(f.state === "error" ? "remote.forwards.failed" : "remote.forwards.active")}</span>
              {f.error !== undefined && <span class="sidebar-error remote-forward-row-error">{f.error}</span>}
              <button
                type="button"
                class="session-action"
                data-testid="remote-forward-remove"
                onClick={() => {
                  run(async () => {
                    await RemoveRemoteForward(hostId, f.id);
                    setForwards((now) => now?.filter((x) => x.id !== f.id) ?? now);
                  });
                }}
              >
                {t("remote.forwards.remove")}
              </button>
            </li>
          );
        })}
      </ul>
      <form
        class="mcp-form remote-forward-form"
        data-testid="remote-forward-form"
        onSubmit={(e) => {
          e.preventDefault();
          add();
        }}
      >
        {field("localPort", true)}
        {field("remoteHost", false)}
        {field("remotePort", true)}
        {field("label", false)}
        <div class="mcp-form-buttons">
          <button type="submit" data-testid="remote-forward-add">
            {t("remote.forwards.add")}
          </button>
        </div>
      </form>
      {error !== "" && (
        <p class="sidebar-error" role="alert" data-testid="remote-forward-error">
          {error}
        </p>
      )}
    </div>
  );
}

const defaultLogLines = 200;
// The most lines one request asks for.
const maxLogLines = 10000;

function Serve({ hostId, defaultWorkspace, connected }: { hostId: string; defaultWorkspace: string; connected: boolean }) {
  const [view, setView] = useState<RemoteServerView | null>(null);
  const [workspace, setWorkspace] = useState(defaultWorkspace);
  const [lines, setLines] = useState(String(defaultLogLines));
  const [logs, setLogs] = useState<string | null>(null);
  const { error, run } = useErrorLine();

  useEffect(() => {
    let live = true;
    let evented = false;
    const off = onRemoteServer((v) => {
      if (v.hostId !== hostId) return;
      evented = true;
      setView(v);
    });
    RemoteServerStatus(hostId).then(
      (v) => {
        if (live && !evented) setView(v);
      },
      () => undefined,
    );
    return () => {
      live = false;
      off();
    };
  }, [hostId, connected]);

  const state = view?.state !== undefined && view.state !== "" ? view.state : "stopped";
  const url = view?.localUrl !== undefined && /^https?:\/\//i.test(view.localUrl) ? view.localUrl : "";
  const shownError = error !== "" ? error : (view?.error ?? "");
  return (
    <div class="remote-serve" data-testid="remote-serve">
      <h3>{t("remote.serve.title")}</h3>
      <form
        class="remote-files-bar"
        onSubmit={(e) => {
          e.preventDefault();
          run(() => EnsureRemoteServer(hostId, workspace.trim()));
        }}
      >
        <input
          data-testid="remote-serve-workspace"
          aria-label={t("remote.serve.workspace")}
          placeholder={t("remote.serve.workspace")}
          value={workspace}
          onInput={(e) => {
            setWorkspace(e.currentTarget.value);
          }}
        />
        <button type="submit" data-testid="remote-serve-start">
          {t("remote.serve.start")}
        </button>
        <button
          type="button"
          data-testid="remote-serve-stop"
          onClick={() => {
            run(() => StopRemoteServer(hostId));
          }}
        >
          {t("remote.serve.stop")}
        </button>
      </form>
      <p class="remote-serve-status">
        <span data-testid="remote-serve-state" data-state={state}>
          {t("remote.serve.state", { state })}
        </span>
        {view?.workspace !== undefined && view.workspace !== "" && <span class="trash-folder"> {view.workspace}</span>}
        {view?.message !== undefined && <span class="remote-serve-message"> {view.message}</span>}
      </p>
      {url !== "" && (
        <a
          href={url}
          data-testid="remote-serve-url"
          rel="noopener noreferrer"
          onClick={(e) => {
            e.preventDefault();
            openLink(url);
          }}
        >
          {url}
        </a>
      )}
      {shownError !== "" && (
        <p class="sidebar-error" role="alert" data-testid="remote-serve-error">
          {shownError}
        </p>
      )}
      <form
        class="remote-files-bar"
        onSubmit={(e) => {
          e.preventDefault();
          const n = Math.trunc(Number(lines.trim()));
          run(async () => {
            setLogs(await RemoteServerLogs(hostId, Number.isFinite(n) && n > 0 ? Math.min(n, maxLogLines) : defaultLogLines));
          });
        }}
      >
        <label>
          {t("remote.serve.lines")}
          <input
            name="lines"
            inputMode="numeric"
            value={lines}
            onInput={(e) => {
              setLines(e.currentTarget.value);
            }}
          />
        </label>
        <button type="submit" data-testid="remote-serve-logs">
          {t("remote.serve.logs")}
        </button>
      </form>
      {logs !== null && (
        <pre class="remote-serve-log" data-testid="remote-serve-log-text">
          {logs}
        </pre>
      )}
    </div>
  );
}

export function RemoteHostPanel({ hostId, defaultWorkspace, connected, onClose }: Props) {
  return (
    <section class="remote-host-panel" data-testid="remote-host-panel" data-host-id={hostId} aria-label={t("remote.panel", { name: hostId })}>
      <header class="settings-head">
        <h3>{t("remote.panel", { name: hostId })}</h3>
        <button type="button" class="session-action" data-action="close-remote-panel" onClick={onClose}>
          {t("remote.files.close")}
        </button>
      </header>
      {!connected && <p class="sidebar-empty">{t("remote.notConnected")}</p>}
      <Files hostId={hostId} />
      <Forwards hostId={hostId} connected={connected} />
      <Serve hostId={hostId} defaultWorkspace={defaultWorkspace} connected={connected} />
    </section>
  );
}
