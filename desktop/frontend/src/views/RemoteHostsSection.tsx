// The remote hosts of the settings page: the configured hosts, each with its connection state
// (read when the section opens, then followed through "remote:status"), connect and disconnect,
// the reason a connection stopped (with the presented key and the conflicting known_hosts lines
// of a changed host key), the editor of a new or listed host, the import of the SSH
// configuration's host aliases, removal (once confirmed), and the panel of one host's files,
// forwards and serve server below the list.
//
// A host's password and key passphrase are typed only: the page never receives them, shows only
// whether one is stored, and forgets what was typed once the save was sent.
import { useEffect, useRef, useState } from "preact/hooks";
import { ConfirmAction } from "../api/native";
import {
  AddRemoteHost,
  ConnectRemoteHost,
  DisconnectRemoteHost,
  onRemoteStatus,
  RemoteConnectionStatuses,
  RemoteHosts,
  RemoveRemoteHost,
  ScanSSHConfig,
  serveInstallModes,
  UpdateRemoteHost,
  type RemoteConnectionStatus,
  type RemoteHostInput,
  type RemoteHostView,
} from "../api/remote";
import { messageOf } from "../bridge";
import { t, type MessageKey } from "../i18n";
import { RemoteHostPanel } from "./RemoteHostPanel";

// The state word of a host without a connection record.
export const noConnectionState = "stopped";

const stateKeys: Record<string, MessageKey> = {
  connecting: "remote.state.connecting",
  connected: "remote.state.connected",
  reconnecting: "remote.state.reconnecting",
  degraded: "remote.state.degraded",
  stopped: "remote.state.stopped",
  pending_hostkey: "remote.state.pendingHostKey",
  pending_secret: "remote.state.pendingSecret",
};

export function remoteStateText(state: string): string {
  const key = stateKeys[state];
  return key === undefined ? state : t(key);
}

// The statuses of the shell's connection records by host id: read once, then replaced by each
// "remote:status". A status that arrives while the read is under way is newer than the read's.
function useConnectionStatuses() {
  const [statuses, setStatuses] = useState<ReadonlyMap<string, RemoteConnectionStatus>>(new Map());
  // keep: whether the status known now stays instead.
  const put = (s: RemoteConnectionStatus, keep: (now: RemoteConnectionStatus | undefined) => boolean = () => false) => {
    setStatuses((now) => (keep(now.get(s.hostId)) ? now : new Map(now).set(s.hostId, s)));
  };
  useEffect(() => {
    let live = true;
    const seen = new Set<string>();
    const off = onRemoteStatus((s) => {
      seen.add(s.hostId);
      put(s);
    });
    RemoteConnectionStatuses().then(
      (read) => {
        if (!live) return;
        setStatuses((now) => {
          const next = new Map(now);
          for (const s of read) if (!seen.has(s.hostId)) next.set(s.hostId, s);
          return next;
        });
      },
      () => undefined,
    );
    return () => {
      live = false;
      off();
    };
  }, []);
  return { statuses, put };
}

// The editor's fields; the secrets are the texts typed now, never a stored value.
interface EditorFields {
  label: string;
  host: string;
  port: string;
  user: string;
  identityFile: string;
  proxyJump: string;
  defaultWorkspace: string;
  serveInstall: string;
  useSSHConfig: boolean;
  password: string;
  keyPassphrase: string;
  clearPassword: boolean;
  clearPassphrase: boolean;
}

function fieldsOf(v: RemoteHostView | undefined): EditorFields {
  return {
    label: v?.id ?? "",
    host: v?.host ?? "",
    port: v && v.port > 0 ? String(v.port) : "",
    user: v?.user ?? "",
    identityFile: v?.identityFile ?? "",
    proxyJump: v?.proxyJump ?? "",
    defaultWorkspace: v?.defaultWorkspace ?? "",
    serveInstall: v?.serveInstall ?? "auto",
    useSSHConfig: v?.useSSHConfig ?? false,
    password: "",
    keyPassphrase: "",
    clearPassword: false,
    clearPassphrase: false,
  };
}

// The input the fields make: text fields trimmed, the port as a number (0 when blank; a port that
// is not a number is sent as given for the shell to refuse).
export function editorInput(f: EditorFields): RemoteHostInput {
  const port = f.port.trim() === "" ? 0 : Number(f.port.trim());
  return {
    label: f.label.trim(),
    host: f.host.trim(),
    port: Number.isFinite(port) ? port : -1,
    user: f.user.trim(),
    identityFile: f.identityFile.trim(),
    proxyJump: f.proxyJump.trim(),
    defaultWorkspace: f.defaultWorkspace.trim(),
    serveInstall: f.serveInstall,
    useSSHConfig: f.useSSHConfig,
    password: f.password,
    keyPassphrase: f.keyPassphrase,
    clearPassword: f.clearPassword,
    clearPassphrase: f.clearPassphrase,
  };
}

type TextField = Exclude<keyof EditorFields, "useSSHConfig" | "clearPassword" | "clearPassphrase" | "serveInstall">;

function HostEditor(props: {
  editing: RemoteHostView | undefined;
  onSaved: (view: RemoteHostView) => void;
  onCancel: () => void;
}) {
  const { editing, onSaved, onCancel } = props;
  const [f, setF] = useState<EditorFields>(() => fieldsOf(editing));
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const change = (c: Partial<EditorFields>) => {
    setF((now) => ({ ...now, ...c }));
  };
  const save = () => {
    const input = editorInput(f);
    // What was typed is sent once and forgotten, whatever the answer.
    change({ password: "", keyPassphrase: "" });
    setBusy(true);
    setError("");
    const op = editing === undefined ? AddRemoteHost(input) : UpdateRemoteHost(editing.id, input);
    op.then(
      (view) => {
        setBusy(false);
        onSaved(view);
      },
      (err: unknown) => {
        setBusy(false);
        setError(messageOf(err));
      },
    );
  };
  const text = (name: TextField, label: MessageKey, extra: Record<string, unknown> = {}) => (
    <label>
      {t(label)}
      <input
        name={name}
        value={f[name]}
        onInput={(e) => {
          change({ [name]: e.currentTarget.value });
        }}
        {...extra}
      />
    </label>
  );
  const flag = (name: "useSSHConfig" | "clearPassword" | "clearPassphrase", label: MessageKey) => (
    <label class="remote-editor-flag">
      <input
        type="checkbox"
        name={name}
        checked={f[name]}
        onChange={(e) => {
          change({ [name]: e.currentTarget.checked });
        }}
      />
      {t(label)}
    </label>
  );
  return (
    <form
      class="mcp-form remote-editor"
      data-testid="remote-host-editor"
      aria-label={t(editing === undefined ? "remote.editor.addTitle" : "remote.editor.editTitle")}
      onSubmit={(e) => {
        e.preventDefault();
        if (!busy) save();
      }}
    >
      {text("label", "remote.editor.label", { readOnly: editing !== undefined })}
      {text("host", "remote.editor.host")}
      {text("port", "remote.editor.port", { inputMode: "numeric" })}
      {text("user", "remote.editor.user")}
      {text("identityFile", "remote.editor.identityFile")}
      {text("proxyJump", "remote.editor.proxyJump")}
      {text("defaultWorkspace", "remote.editor.defaultWorkspace")}
      <label>
        {t("remote.editor.serveInstall")}
        <select
          name="serveInstall"
          value={f.serveInstall}
          onChange={(e) => {
            change({ serveInstall: e.currentTarget.value });
          }}
        >
          {serveInstallModes.map((m) => (
            <option key={m} value={m}>
              {m}
            </option>
          ))}
        </select>
      </label>
      {flag("useSSHConfig", "remote.editor.useSSHConfig")}
      {text("password", "remote.editor.password", {
        type: "password",
        autocomplete: "new-password",
        placeholder: editing?.passwordSet ? t("remote.editor.stored") : "",
      })}
      {flag("clearPassword", "remote.editor.clearPassword")}
      {text("keyPassphrase", "remote.editor.keyPassphrase", {
        type: "password",
        autocomplete: "new-password",
        placeholder: editing?.keyPassphraseSet ? t("remote.editor.stored") : "",
      })}
      {flag("clearPassphrase", "remote.editor.clearPassphrase")}
      {error !== "" && (
        <p class="sidebar-error" role="alert" data-testid="remote-host-editor-error">
          {error}
        </p>
      )}
      <div class="mcp-form-buttons">
        <button type="submit" data-testid="remote-host-save" disabled={busy}>
          {t("remote.editor.save")}
        </button>
        <button type="button" data-testid="remote-host-cancel" onClick={onCancel}>
          {t("remote.editor.cancel")}
        </button>
      </div>
    </form>
  );
}

// Why a connection stopped: the shell's text as it is, and for a changed host key the key the
// host presented and the known_hosts lines that name another.
function StatusError({ status }: { status: RemoteConnectionStatus }) {
  const details = status.errorDetails;
  return (
    <>
      {details !== undefined && details.code !== "" && (
        <span class="remote-host-code" data-error-code={details.code}>
          {details.code}
        </span>
      )}
      {status.error !== undefined && (
        <p class="sidebar-error remote-host-error" data-testid="remote-host-error-text" data-code={details?.code}>
          {status.error}
        </p>
      )}
      {details?.code === "host_key_mismatch" && (
        <div class="remote-host-mismatch" data-testid="remote-host-mismatch" role="alert">
          <p>{t("remote.mismatch.title")}</p>
          {details.presentedSha256 !== undefined && (
            <p>
              {t("remote.mismatch.presented")} <code data-presented="">{details.presentedSha256}</code>
            </p>
          )}
          {(details.knownHostRecords ?? []).length > 0 && (
            <>
              <p>{t("remote.mismatch.records")}</p>
              <ul>
                {(details.knownHostRecords ?? []).map((r) => (
                  <li key={`${r.path}:${String(r.line)}`} data-known-host="">
                    <code>{`${r.path}:${String(r.line)}`}</code>
                  </li>
                ))}
              </ul>
            </>
          )}
        </div>
      )}
    </>
  );
}

type Editor = { kind: "add" } | { kind: "edit"; host: RemoteHostView };

export function RemoteHostsSection() {
  const [hosts, setHosts] = useState<RemoteHostView[] | null>(null);
  const [editor, setEditor] = useState<Editor | null>(null);
  const [candidates, setCandidates] = useState<RemoteHostInput[] | null>(null);
  const [added, setAdded] = useState<ReadonlySet<string>>(new Set());
  const [openHost, setOpenHost] = useState<string | null>(null);
  const [error, setError] = useState("");
  const { statuses, put } = useConnectionStatuses();
  const reads = useRef(0);

  const reload = () => {
    const mine = ++reads.current;
    RemoteHosts().then(
      (list) => {
        if (mine === reads.current) setHosts(list);
      },
      (err: unknown) => {
        if (mine === reads.current) setError(messageOf(err));
      },
    );
  };
  useEffect(reload, []);

  // Runs op; a refusal shows its text above the list.
  const perform = (op: () => Promise<unknown>) => {
    setError("");
    op().catch((err: unknown) => {
      setError(messageOf(err));
    });
  };

  const connect = (id: string) => {
    ConnectRemoteHost(id).catch((err: unknown) => {
      // The shell also sends the stopped status with the details; keep that one when it came.
      put({ hostId: id, state: "stopped", error: messageOf(err) }, (now) => now?.state === "stopped" && now.error !== undefined);
    });
  };

  const remove = (h: RemoteHostView) => {
    perform(async () => {
      const sure = await ConfirmAction({
        title: t("remote.removeTitle"),
        message: t("remote.removeMessage", { name: h.id }),
        detail: t("remote.removeDetail"),
        confirmLabel: t("remote.remove"),
        cancelLabel: t("remote.editor.cancel"),
        destructive: true,
      });
      if (!sure) return;
      try {
        await RemoveRemoteHost(h.id);
      } finally {
        if (openHost === h.id) setOpenHost(null);
        if (editor?.kind === "edit" && editor.host.id === h.id) setEditor(null);
        reload();
      }
    });
  };

  const scan = () => {
    perform(async () => {
      setCandidates(await ScanSSHConfig());
      setAdded(new Set());
    });
  };

  const importAlias = (c: RemoteHostInput) => {
    perform(async () => {
      await AddRemoteHost(c);
      setAdded((now) => new Set(now).add(c.label));
      reload();
    });
  };

  const opened = hosts?.find((h) => h.id === openHost);
  return (
    <section class="settings-section remote-hosts" data-testid="remote-hosts-section" aria-labelledby="remote-hosts-title">
      <h2 id="remote-hosts-title">{t("remote.title")}</h2>
      {error !== "" && (
        <p class="sidebar-error" role="alert" data-testid="remote-hosts-error">
          {error}
        </p>
      )}
      <div class="mcp-form-buttons">
        <button
          type="button"
          class="session-action"
          data-testid="remote-host-add"
          onClick={() => {
            setEditor({ kind: "add" });
          }}
        >
          {t("remote.add")}
        </button>
        <button type="button" class="session-action" data-testid="remote-ssh-import" onClick={scan}>
          {t("remote.import")}
        </button>
      </div>
      {candidates !== null && (
        <div class="remote-import" aria-label={t("remote.importTitle")}>
          {candidates.length === 0 && <p class="sidebar-empty">{t("remote.importNone")}</p>}
          <ul class="session-list">
            {candidates.map((c) => (
              <li key={c.label} class="session-row" data-testid="remote-ssh-import-row" data-alias={c.label}>
                <span class="session-label">{c.label}</span>
                <button
                  type="button"
                  class="session-action"
                  data-testid="remote-ssh-import-add"
                  disabled={added.has(c.label)}
                  onClick={() => {
                    importAlias(c);
                  }}
                >
                  {t(added.has(c.label) ? "remote.imported" : "remote.importAdd")}
                </button>
              </li>
            ))}
          </ul>
          <button
            type="button"
            class="session-action"
            data-action="close-import"
            onClick={() => {
              setCandidates(null);
            }}
          >
            {t("remote.importClose")}
          </button>
        </div>
      )}
      {editor !== null && (
        <HostEditor
          key={editor.kind === "edit" ? editor.host.id : ""}
          editing={editor.kind === "edit" ? editor.host : undefined}
          onSaved={() => {
            setEditor(null);
            reload();
          }}
          onCancel={() => {
            setEditor(null);
          }}
        />
      )}
      {hosts !== null && hosts.length === 0 && <p class="sidebar-empty">{t("remote.none")}</p>}
      <ul class="session-list remote-host-list">
        {(hosts ?? []).map((h) => {
          const status = statuses.get(h.id);
          const state = status?.state ?? noConnectionState;
          const target = `${h.user !== "" ? `${h.user}@` : ""}${h.host}${h.port > 0 ? `:${String(h.port)}` : ""}`;
          return (
            <li key={h.id} class="session-row remote-host-row" data-testid="remote-host-row" data-host-id={h.id}>
              <span class="session-label" title={target}>
                {h.label}
                {target !== "" && <span class="trash-folder"> {target}</span>}
              </span>
              <span class="remote-host-state" data-testid="remote-host-state" data-state={state}>
                {remoteStateText(state)}
                {status?.attempt !== undefined && ` (${t("remote.attempt", { n: status.attempt })})`}
              </span>
              <span class="remote-host-actions">
                {state === "stopped" ? (
                  <button
                    type="button"
                    class="session-action"
                    data-testid="remote-host-connect"
                    onClick={() => {
                      connect(h.id);
                    }}
                  >
                    {t("remote.connect")}
                  </button>
                ) : (
                  <button
                    type="button"
                    class="session-action"
                    data-testid="remote-host-disconnect"
                    onClick={() => {
                      perform(() => DisconnectRemoteHost(h.id));
                    }}
                  >
                    {t("remote.disconnect")}
                  </button>
                )}
                <button
                  type="button"
                  class="session-action"
                  data-testid="remote-host-open"
                  aria-pressed={openHost === h.id}
                  onClick={() => {
                    setOpenHost(openHost === h.id ? null : h.id);
                  }}
                >
                  {t("remote.open")}
                </button>
                <button
                  type="button"
                  class="session-action"
                  data-testid="remote-host-edit"
                  onClick={() => {
                    setEditor({ kind: "edit", host: h });
                  }}
                >
                  {t("remote.edit")}
                </button>
                <button
                  type="button"
                  class="session-action"
                  data-testid="remote-host-remove"
                  onClick={() => {
                    remove(h);
                  }}
                >
                  {t("remote.remove")}
                </button>
              </span>
              {status && <StatusError status={status} />}
            </li>
          );
        })}
      </ul>
      {opened && (
        <RemoteHostPanel
          key={opened.id}
          hostId={opened.id}
          defaultWorkspace={opened.defaultWorkspace}
          connected={["connected", "degraded"].includes(statuses.get(opened.id)?.state ?? "")}
          onClose={() => {
            setOpenHost(null);
          }}
        />
      )}
    </section>
  );
}
