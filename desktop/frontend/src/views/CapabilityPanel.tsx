// The capability panel's list of the active tab's MCP servers, in a section of the sidebar that
// opens on demand: one row per server with its availability, transport and origin, its tool
// count (the tools themselves on demand), the host's error, and the next action the row offers.
// "authorize" and "retry" approve and connect the server; "authenticate" opens the server's
// sign-in address outside the page (http and https only), else shows it. Only what a row carries
// is shown: the shell never sends the values of a server's environment or headers. The list is
// read again after an action and whenever a runtime becomes ready or is rebuilt, or another tab
// becomes the active one.
import { useState } from "preact/hooks";
import {
  AuthorizeAndConnectMCPServer,
  MCPServers,
  type ServerView,
} from "../api/catalogue";
import { t, type MessageKey } from "../i18n";
import { openLink } from "../markdown";
import { Badge } from "./Menu";
import { SidebarSection } from "./SidebarSection";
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

function Servers({ reloadMs, activeKey }: Props) {
  // The server whose sign-in address is shown, as the page could not open it.
  const [signIn, setSignIn] = useState<{ name: string; url: string } | null>(null);
  const { busy, error, run } = useAction();
  const { items: servers, reload } = useListed(
    MCPServers,
    "mcp: servers not listed",
    reloadMs,
    serverEvents,
    activeKey,
  );

  const act = (v: ServerView, action: RowAction) => {
    setSignIn(null);
    if (action === "authenticate") {
      const url = (v.authUrl ?? "").trim();
      if (url !== "" && !openLink(url)) setSignIn({ name: v.name, url });
      return;
    }
    // Refused or done, the row shows what the host has now.
    run(() => AuthorizeAndConnectMCPServer(v.name).finally(reload));
  };

  if (servers === null) return null;
  return (
    <>
      {error !== "" && (
        <p class="sidebar-error" role="alert" data-mcp-error="">
          {error}
        </p>
      )}
      {servers.length === 0 ? (
        <p class="sidebar-empty">{t("mcp.empty")}</p>
      ) : (
        <ul class="session-list mcp-list">
          {servers.map((v, i) => {
            const action = rowAction(v);
            // Without an address there is nothing to sign in at.
            const offered = action !== null && (action !== "authenticate" || (v.authUrl ?? "").trim() !== "");
            const origin = v.configSource ?? v.source ?? "";
            return (
              // A name the host lists as connected and as failed has two rows.
              <li
                key={`${String(i)}:${v.name}`}
                class="session-row mcp-row"
                data-server={v.name}
                data-status={v.status}
                data-availability={v.availability}
              >
                <span class="session-label" title={v.name}>
                  {v.name}
                </span>
                <span class="session-marks">
                  <Badge kind={`mcp-${v.availability ?? v.status}`} text={availabilityText(v)} />
                  {v.transport !== "" && <Badge kind="transport" text={v.transport} />}
                </span>
                {origin !== "" && <span class="trash-folder">{origin}</span>}
                {v.toolList.length === 0 && (
                  <span class="node-turns mcp-tool-count">{t("mcp.tools", { n: v.toolCount })}</span>
                )}
                {offered && (
                  <span class="session-actions">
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
                  </span>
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
              </li>
            );
          })}
        </ul>
      )}
    </>
  );
}

export function CapabilityPanel(props: Props) {
  return (
    <SidebarSection class="sidebar-section sidebar-mcp" data="data-mcp" title={t("mcp.title")}>
      <Servers {...props} />
    </SidebarSection>
  );
}
