// The capability panel's list of the active tab's MCP servers, in a section of the sidebar that
// opens on demand: one row per server with its availability, transport and origin, its tool
// count (the tools themselves on demand), the host's error, and the next action the row offers.
// "authorize" and "retry" approve and connect the server; "authenticate" opens the server's
// sign-in address outside the page (http and https only), else shows it. Only what a row carries
// is shown: the shell never sends the values of a server's environment or headers. The list is
// read again after an action and whenever a runtime becomes ready or is rebuilt, or another tab
// becomes the active one.
//
// A server of the configuration is switched on or off for the active tab from its row; its menu
// reconnects it, clears its sign-in, chooses whether it starts with the session or in the
// background, edits or (once confirmed) removes it. A server a plugin declares is the plugin's
// to change: only its switch and reconnection are offered. New servers come from the form or the
// registry's marketplace. While an operation runs (they may take seconds) the panel says which
// server it is connecting.
import { useCallback, useRef, useState } from "preact/hooks";
import {
  AuthorizeAndConnectMCPServer,
  ClearMCPServerAuthentication,
  InstallMCPServer,
  MCPServers,
  ReconnectMCPServer,
  RemoveMCPServer,
  SetMCPServerEnabled,
  SetMCPServerTier,
  UpdateMCPServer,
  type MCPInstallResult,
  type MCPServerInput,
  type ServerView,
} from "../api/catalogue";
import { t, type MessageKey } from "../i18n";
import { openLink } from "../markdown";
import { Marketplace } from "./Marketplace";
import { McpServerForm } from "./McpServerForm";
import { Badge, Menu, refocusMenuButton, type MenuItem } from "./Menu";
import { MoreIcon } from "./icons";
import { SidebarConfirm, SidebarSection } from "./SidebarSection";
import { useAction } from "./useAction";
import { useListed } from "./useListed";

const serverEvents = ["agent:ready", "runtime:rebuilt"] as const;

const availabilities = [
  "connected",
  "starting",
  "available_on_demand",
  "disabled",
  "start_failed",
  "auth_required",
  "project_auth_changed",
] as const;

// The badge text of a row: its availability, else its status as the shell wrote it.
export function availabilityText(v: ServerView): string {
  const a = v.availability ?? "";
  if ((availabilities as readonly string[]).includes(a)) {
    return t(`mcp.availability.${a}` as MessageKey);
  }
  return a || v.status;
}

const actionKeys = {
  authorize: "mcp.action.authorize",
  authenticate: "mcp.action.authenticate",
  retry: "mcp.action.retry",
} as const satisfies Record<string, MessageKey>;
type RowAction = keyof typeof actionKeys;
const rowAction = (v: ServerView): RowAction | null =>
  v.action !== undefined && v.action in actionKeys ? (v.action as RowAction) : null;

interface Props {
  reloadMs: number;
  // The active tab: another one lists its servers.
  activeKey: string;
}

// An installation's outcome for the panel: "issue" is a refusal (its message the error), the
// others are said as a note.
function installNote(r: MCPInstallResult): string {
  if (r.state === "issue") throw new Error(r.message);
  if (r.state === "action_required") {
    return t(r.action === "authorize" ? "mcp.installed.authorize" : "mcp.installed.authenticate", {
      name: r.name,
      message: r.message,
    });
  }
  return t("mcp.installed.ready", { name: r.name, n: r.toolCount });
}

type Form = { kind: "add" } | { kind: "edit"; row: ServerView } | { kind: "market" };

function Servers({ reloadMs, activeKey }: Props) {
  // The server whose sign-in address is shown, as the page could not open it.
  const [signIn, setSignIn] = useState<{ name: string; url: string } | null>(null);
  // The row whose menu is open, and the server whose removal waits for the user's word.
  const [menu, setMenu] = useState<string | null>(null);
  const [removing, setRemoving] = useState<string | null>(null);
  const [form, setForm] = useState<Form | null>(null);
  // The server an operation is connecting, and what the last installation said.
  const [pending, setPending] = useState<string | null>(null);
  const [note, setNote] = useState("");
  const { busy, error, run } = useAction();
  const { items: servers, reload } = useListed(
    MCPServers,
    "mcp: servers not listed",
    reloadMs,
    serverEvents,
    activeKey,
  );

  // Refused or done, the list is read again: the rows show what the host has now.
  const manage = <T,>(name: string, op: () => Promise<T>, onDone?: (value: T) => void) => {
    setSignIn(null);
    setRemoving(null);
    setNote("");
    setPending(name);
    run(
      () =>
        op().finally(() => {
          setPending(null);
          reload();
        }),
      onDone,
    );
  };

  const act = (v: ServerView, action: RowAction) => {
    setSignIn(null);
    if (action === "authenticate") {
      const url = (v.authUrl ?? "").trim();
      if (url !== "" && !openLink(url)) setSignIn({ name: v.name, url });
      return;
    }
    manage(v.name, () => AuthorizeAndConnectMCPServer(v.name));
  };

  const install = (input: MCPServerInput) => {
    manage(
      input.name,
      () => InstallMCPServer(input).then(installNote),
      (text) => {
        setForm(null);
        setNote(text);
      },
    );
  };

  const save = (row: ServerView, input: MCPServerInput) => {
    manage(
      row.name,
      () => UpdateMCPServer(row.name, input),
      () => {
        setForm(null);
      },
    );
  };

  const shownMenu = useRef(menu);
  shownMenu.current = menu;
  const closeMenu = useCallback((refocus: boolean) => {
    const key = shownMenu.current;
    setMenu(null);
    if (!refocus || key === null) return;
    // The "…" button takes the focus back unless what the item did took it.
    refocusMenuButton(`[data-mcp-menu-for="${CSS.escape(key)}"]`);
  }, []);

  const menuItems = (v: ServerView): MenuItem[] => {
    const items: MenuItem[] = [
      {
        id: "reconnect",
        label: t("mcp.reconnect"),
        run: () => {
          manage(v.name, () => ReconnectMCPServer(v.name));
        },
      },
    ];
    // A plugin's server is changed through the plugin.
    if (v.managedByPlugin !== undefined) return items;
    if (v.authConfigured === true || formRemote(v)) {
      items.push({
        id: "clear-auth",
        label: t("mcp.clearAuth"),
        run: () => {
          manage(v.name, () => ClearMCPServerAuthentication(v.name));
        },
      });
    }
    const eager = v.tier === "eager";
    items.push(
      {
        id: eager ? "tier-background" : "tier-eager",
        label: t(eager ? "mcp.tier.background" : "mcp.tier.eager"),
        run: () => {
          manage(v.name, () => SetMCPServerTier(v.name, eager ? "background" : "eager"));
        },
      },
      {
        id: "edit",
        label: t("mcp.edit"),
        run: () => {
          setNote("");
          setForm({ kind: "edit", row: v });
        },
      },
      {
        id: "remove",
        label: t("mcp.remove"),
        run: () => {
          setRemoving(v.name);
        },
      },
    );
    return items;
  };

  if (servers === null) return null;
  const listed = servers.some((v) => v.name === pending);
  return (
    <>
      {error !== "" && (
        <p class="sidebar-error" role="alert" data-mcp-error="">
          {error}
        </p>
      )}
      {note !== "" && (
        <p class="mcp-note" role="status" data-mcp-note="">
          {note}
        </p>
      )}
      {pending !== null && !listed && (
        <p class="mcp-connecting" role="status" data-connecting={pending}>
          {t("mcp.connecting", { name: pending })}
        </p>
      )}
      {servers.length === 0 ? (
        <p class="sidebar-empty">{t("mcp.empty")}</p>
      ) : (
        <ul class="session-list mcp-list">
          {servers.map((v, i) => {
            const key = `${String(i)}:${v.name}`;
            const action = rowAction(v);
            // Without an address there is nothing to sign in at.
            const offered = action !== null && (action !== "authenticate" || (v.authUrl ?? "").trim() !== "");
            const origin = v.configSource ?? v.source ?? "";
            const configured = v.configured === true;
            return (
              // A name the host lists as connected and as failed has two rows.
              <li
                key={key}
                class="session-row mcp-row"
                data-server={v.name}
                data-status={v.status}
                data-availability={v.availability}
                data-enabled={configured ? String(v.enabled) : undefined}
                data-tier={v.tier}
              >
                <span class="session-label" title={v.name}>
                  {v.name}
                </span>
                <span class="session-marks">
                  <Badge kind={`mcp-${v.availability ?? v.status}`} text={availabilityText(v)} />
                  {v.transport !== "" && <Badge kind="transport" text={v.transport} />}
                  {v.tier === "eager" && <Badge kind="tier" text={t("mcp.tier.eagerBadge")} />}
                </span>
                {origin !== "" && <span class="trash-folder">{origin}</span>}
                {v.managedByPlugin !== undefined && (
                  <span class="trash-folder" data-plugin="">
                    {t("mcp.managedBy", { plugin: v.managedByPlugin })}
                  </span>
                )}
                {v.toolList.length === 0 && (
                  <span class="node-turns mcp-tool-count">{t("mcp.tools", { n: v.toolCount })}</span>
                )}
                <span class="session-actions">
                  {offered && (
                    <button
                      type="button"
                      class="session-action"
                      data-action={action}
                      disabled={busy}
                      onClick={() => {
                        act(v, action);
                      }}
                    >
                      {t(actionKeys[action])}
                    </button>
                  )}
                  {configured && (
                    <button
                      type="button"
                      class="session-action mcp-switch"
                      role="switch"
                      aria-checked={v.enabled}
                      aria-label={t("mcp.switch", { name: v.name })}
                      data-action="enabled"
                      disabled={busy}
                      onClick={() => {
                        manage(v.name, () => SetMCPServerEnabled(v.name, !v.enabled));
                      }}
                    >
                      {t(v.enabled ? "mcp.on" : "mcp.off")}
                    </button>
                  )}
                  {configured && (
                    <button
                      type="button"
                      class="node-more"
                      data-mcp-menu-for={key}
                      aria-haspopup="menu"
                      aria-expanded={menu === key}
                      aria-label={t("mcp.menu", { name: v.name })}
                      title={t("mcp.menu", { name: v.name })}
                      disabled={busy}
                      onClick={() => {
                        setMenu((now) => (now === key ? null : key));
                      }}
                    >
                      <MoreIcon />
                    </button>
                  )}
                </span>
                {menu === key && (
                  <Menu
                    kind="mcp"
                    owner={`[data-mcp-menu-for="${CSS.escape(key)}"]`}
                    label={t("mcp.menu", { name: v.name })}
                    items={menuItems(v)}
                    onClose={closeMenu}
                  />
                )}
                {pending === v.name && (
                  <p class="mcp-connecting" role="status" data-connecting={v.name}>
                    {t("mcp.connecting", { name: v.name })}
                  </p>
                )}
                {removing === v.name && (
                  <SidebarConfirm
                    label={t("mcp.remove")}
                    question={t("mcp.removeConfirm", { name: v.name })}
                    action="remove"
                    confirm="remove"
                    confirmLabel={t("mcp.remove")}
                    keepLabel={t("mcp.keep")}
                    busy={busy}
                    onConfirm={() => {
                      manage(v.name, () => RemoveMCPServer(v.name));
                    }}
                    onKeep={() => {
                      setRemoving(null);
                    }}
                  />
                )}
                {v.error !== undefined && (
                  <p class="mcp-error" data-mcp-row-error="">
                    {v.error}
                  </p>
                )}
                {signIn?.name === v.name && (
                  <p class="mcp-sign-in" data-sign-in="">
                    {t("mcp.signInAt", { url: signIn.url })}
                  </p>
                )}
                {v.toolList.length > 0 && (
                  <details class="mcp-tools">
                    <summary class="node-turns mcp-tool-count">
                      {t("mcp.tools", { n: v.toolCount })}
                    </summary>
                    <ul>
                      {v.toolList.map((tool) => (
                        <li key={tool.name} title={tool.description}>
                          {tool.name}
                        </li>
                      ))}
                    </ul>
                  </details>
                )}
                {/* Under the first row of the name edited. */}
                {form?.kind === "edit" && form.row.name === v.name && firstRow(servers, v.name) === i && (
                  <McpServerForm
                    editing={form.row}
                    busy={busy}
                    onSubmit={(input) => {
                      save(form.row, input);
                    }}
                    onCancel={() => {
                      setForm(null);
                    }}
                  />
                )}
              </li>
            );
          })}
        </ul>
      )}
      <div class="mcp-tools-bar">
        <button
          type="button"
          class="session-action"
          data-action="add-server"
          aria-expanded={form?.kind === "add"}
          onClick={() => {
            setNote("");
            setForm((now) => (now?.kind === "add" ? null : { kind: "add" }));
          }}
        >
          {t("mcp.add")}
        </button>
        <button
          type="button"
          class="session-action"
          data-action="marketplace"
          aria-expanded={form?.kind === "market"}
          onClick={() => {
            setNote("");
            setForm((now) => (now?.kind === "market" ? null : { kind: "market" }));
          }}
        >
          {t("market.title")}
        </button>
      </div>
      {form?.kind === "add" && (
        <McpServerForm
          busy={busy}
          onSubmit={install}
          onCancel={() => {
            setForm(null);
          }}
        />
      )}
      {form?.kind === "market" && (
        <Marketplace taken={servers.map((v) => v.name)} installing={busy} onInstall={install} />
      )}
    </>
  );
}

const firstRow = (servers: ServerView[], name: string) => servers.findIndex((s) => s.name === name);

// A server reached over the network, whose sign-in may be stored.
const formRemote = (v: ServerView) => v.transport !== "" && v.transport !== "stdio";

export function CapabilityPanel(props: Props) {
  return (
    <SidebarSection class="sidebar-section sidebar-mcp" data="data-mcp" title={t("mcp.title")}>
      <Servers {...props} />
    </SidebarSection>
  );
}
