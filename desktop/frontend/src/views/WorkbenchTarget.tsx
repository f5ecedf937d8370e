// The workbench target in the title bar: the switcher that names the target the window shows
// ("Local", or the host and workspace of a remote workbench) with its actions, the badge of
// activity in a remote left running in the background, the dialog that connects a workspace of a
// configured host, and the banner shown when the remote target was lost.
import { useEffect, useRef, useState } from "preact/hooks";
import { RemoteHosts, RemoteLastWorkspace, type RemoteHostView } from "../api/remote";
import {
  WorkbenchConnectRemote,
  WorkbenchDisconnectRemote,
  WorkbenchLastRemoteHint,
  WorkbenchSwitchLocal,
  type RemoteHint,
} from "../api/workbench";
import { messageOf } from "../bridge";
import { t } from "../i18n";
import {
  dismissWorkbenchFailure,
  reportWorkbenchFailure,
  targetLabel,
  beginWorkbenchConnect,
  useWorkbenchTarget,
  workbenchConnectSettled,
} from "./workbenchTarget";

const hintLabel = (h: RemoteHint) => h.label || h.hostId;

// Connects the hinted workspace again; a refusal the shell sent no event for goes to the banner.
// A click while the call is on its way does nothing (the model is marked connecting at once).
function reconnect(hint: RemoteHint): Promise<void> {
  if (!beginWorkbenchConnect()) return Promise.resolve();
  return WorkbenchConnectRemote(hint.hostId, hint.workspace).then(
    () => {
      workbenchConnectSettled();
    },
    (err: unknown) => {
      workbenchConnectSettled();
      reportWorkbenchFailure(messageOf(err));
    },
  );
}

// The workspace a host's field starts with: the one last opened there, else the hint's when it
// names that host, else the host's default.
async function prefill(host: RemoteHostView, hint: RemoteHint): Promise<string> {
  const last = await RemoteLastWorkspace(host.id).catch(() => "");
  if (last !== "") return last;
  if (hint.hostId === host.id && hint.workspace !== "") return hint.workspace;
  return host.defaultWorkspace;
}

export function WorkbenchConnectDialog(props: { connecting: boolean; onClose: () => void }) {
  const { connecting, onClose } = props;
  const [hosts, setHosts] = useState<RemoteHostView[] | null>(null);
  const [hint, setHint] = useState<RemoteHint>({ hostId: "", workspace: "", label: "" });
  const [hostId, setHostId] = useState("");
  const [workspace, setWorkspace] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");

  // The host last chosen, and whether the workspace was typed since: a prefill that answers
  // after another host was picked, or after the user typed, is dropped.
  const chosen = useRef("");
  const typed = useRef(false);
  const choose = (list: RemoteHostView[], id: string, h: RemoteHint) => {
    chosen.current = id;
    typed.current = false;
    setHostId(id);
    const host = list.find((x) => x.id === id);
    if (!host) return;
    void prefill(host, h).then((ws) => {
      if (chosen.current === id && !typed.current) setWorkspace(ws);
    });
  };

  // Read once when the dialog opens.
  useEffect(() => {
    let live = true;
    Promise.all([RemoteHosts(), WorkbenchLastRemoteHint().catch(() => hint)]).then(
      ([list, h]) => {
        if (!live) return;
        setHosts(list);
        setHint(h);
        const first = list.find((x) => x.id === h.hostId) ?? list[0];
        if (first) choose(list, first.id, h);
      },
      (err: unknown) => {
        if (live) {
          setHosts([]);
          setError(messageOf(err));
        }
      },
    );
    return () => {
      live = false;
    };
  }, []);

  const connect = (id: string, ws: string) => {
    setBusy(true);
    setError("");
    WorkbenchConnectRemote(id, ws).then(
      () => {
        workbenchConnectSettled();
        setBusy(false);
        onClose();
      },
      (err: unknown) => {
        workbenchConnectSettled();
        setBusy(false);
        setError(messageOf(err));
      },
    );
  };
  const disabled = busy || connecting;

  return (
    <div class="remote-prompt-backdrop">
      <div class="remote-prompt workbench-connect" role="dialog" aria-modal="true" aria-labelledby="workbench-connect-title" data-testid="workbench-connect-dialog">
        <h2 id="workbench-connect-title">{t("workbench.connect.title")}</h2>
        {hint.hostId !== "" && (
          <button
            type="button"
            class="workbench-reconnect"
            data-testid="workbench-connect-reconnect"
            data-host-id={hint.hostId}
            disabled={disabled}
            onClick={() => {
              connect(hint.hostId, hint.workspace);
            }}
          >
            {t("workbench.reconnect", { label: hintLabel(hint) })}
          </button>
        )}
        <form
          class="mcp-form"
          onSubmit={(e) => {
            e.preventDefault();
            if (!disabled) connect(hostId.trim(), workspace.trim());
          }}
        >
          {hosts !== null && hosts.length === 0 && error === "" && <p class="mcp-form-note">{t("workbench.connect.noHosts")}</p>}
          <label>
            {t("workbench.connect.host")}
            <select
              data-testid="workbench-connect-host"
              value={hostId}
              disabled={disabled || !hosts || hosts.length === 0}
              onChange={(e) => {
                if (hosts) choose(hosts, e.currentTarget.value, hint);
              }}
            >
              {(hosts ?? []).map((h) => (
                <option key={h.id} value={h.id}>
                  {h.label === h.id ? h.id : `${h.label} (${h.id})`}
                </option>
              ))}
            </select>
          </label>
          <label>
            {t("workbench.connect.workspace")}
            <input
              type="text"
              data-testid="workbench-connect-workspace"
              value={workspace}
              disabled={disabled}
              placeholder="/home/me/project"
              onInput={(e) => {
                typed.current = true;
                setWorkspace(e.currentTarget.value);
              }}
            />
          </label>
          {(busy || connecting) && (
            <p class="mcp-form-note" role="status" data-testid="workbench-connect-busy">
              {t("workbench.connect.connecting")}
            </p>
          )}
          {error !== "" && (
            <p class="sidebar-error" role="alert" data-testid="workbench-connect-error">
              {error}
            </p>
          )}
          <div class="mcp-form-buttons">
            <button type="submit" data-testid="workbench-connect-submit" disabled={disabled || hostId === "" || workspace.trim() === ""}>
              {t("workbench.connect.submit")}
            </button>
            <button type="button" data-testid="workbench-connect-cancel" onClick={onClose}>
              {t("workbench.connect.cancel")}
            </button>
          </div>
        </form>
      </div>
    </div>
  );
}

export function WorkbenchSwitcher() {
  const m = useWorkbenchTarget();
  const [menu, setMenu] = useState(false);
  const [dialog, setDialog] = useState(false);
  const [error, setError] = useState("");
  const remote = m.kind === "ssh";

  const act = (work: () => Promise<unknown>) => {
    setMenu(false);
    setError("");
    work().catch((err: unknown) => {
      setError(messageOf(err));
    });
  };

  return (
    <div
      class="workbench-target"
      data-testid="workbench-target"
      onFocusOut={(e) => {
        // The menu closes once the focus leaves the switcher and its menu.
        if (!(e.relatedTarget instanceof Node && e.currentTarget.contains(e.relatedTarget))) setMenu(false);
      }}
    >
      <button
        type="button"
        class="workbench-switcher"
        data-testid="workbench-switcher"
        data-kind={m.kind}
        data-connecting={m.connecting ? "" : undefined}
        aria-haspopup="menu"
        aria-expanded={menu}
        title={t("workbench.switcher.title")}
        onClick={() => {
          setMenu((now) => !now);
        }}
      >
        <span data-testid="workbench-switcher-label">{targetLabel(m, t("workbench.local"))}</span>
        {m.connecting && <span class="workbench-connecting">{t("workbench.connecting")}</span>}
      </button>
      {m.activity !== "" && !remote && (
        <button
          type="button"
          class="workbench-badge"
          data-testid="workbench-activity-badge"
          title={m.activity === "background_activity" ? t("workbench.activity") : m.activity}
          disabled={m.connecting || m.reconnect.hostId === ""}
          onClick={() => {
            act(() => reconnect(m.reconnect));
          }}
        >
          {t("workbench.activityBadge", { label: hintLabel(m.reconnect) })}
        </button>
      )}
      {menu && (
        <div class="workbench-menu" role="menu" data-testid="workbench-menu">
          <button
            type="button"
            role="menuitem"
            data-testid="workbench-connect-open"
            disabled={m.connecting}
            onClick={() => {
              setMenu(false);
              setDialog(true);
            }}
          >
            {t("workbench.menu.connect")}
          </button>
          {remote && (
            <button type="button" role="menuitem" data-testid="workbench-switch-local" onClick={() => { act(WorkbenchSwitchLocal); }}>
              {t("workbench.menu.local")}
            </button>
          )}
          {(remote || m.activity !== "") && (
            <button type="button" role="menuitem" data-testid="workbench-disconnect" onClick={() => { act(WorkbenchDisconnectRemote); }}>
              {t("workbench.menu.disconnect")}
            </button>
          )}
        </div>
      )}
      {error !== "" && (
        <p class="sidebar-error workbench-error" role="alert" data-testid="workbench-switcher-error">
          {error}
          <button type="button" class="note-dismiss" onClick={() => { setError(""); }}>
            {t("note.dismiss")}
          </button>
        </p>
      )}
      {dialog && (
        <WorkbenchConnectDialog
          connecting={m.connecting}
          onClose={() => {
            setDialog(false);
          }}
        />
      )}
    </div>
  );
}

// The banner of a lost remote target: the shell's text, a reconnect to the hinted workspace, and
// a dismiss.
export function WorkbenchBanner() {
  const m = useWorkbenchTarget();
  if (m.failure === "" || m.kind === "ssh") return null;
  return (
    <div class="config-warnings workbench-banner" role="alert" data-testid="workbench-disconnected-banner">
      <span data-testid="workbench-banner-error">{m.failure}</span>
      {m.reconnect.hostId !== "" && (
        <button
          type="button"
          data-testid="workbench-banner-reconnect"
          disabled={m.connecting}
          onClick={() => {
            void reconnect(m.reconnect);
          }}
        >
          {t("workbench.reconnect", { label: hintLabel(m.reconnect) })}
        </button>
      )}
      <button type="button" class="note-dismiss" data-testid="workbench-banner-dismiss" onClick={dismissWorkbenchFailure}>
        {t("note.dismiss")}
      </button>
    </div>
  );
}
