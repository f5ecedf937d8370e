// The public MCP registry in the capability panel: a search box and the registry's servers,
// each with its title, version and description, and either its installation or the reason it
// needs manual setup. While the registry cannot be reached the last answer it gave is shown with
// the reason, and nothing is installed from it. Installing asks the registry for the entry
// afresh, then writes out what the server will run (or the address it connects to) under the
// name it will get, and installs only once the user confirms that.
import { useEffect, useState } from "preact/hooks";
import {
  MCPMarketplace,
  MCPMarketplaceResolve,
  type MarketplaceEntry,
  type MarketplaceView,
  type MCPServerInput,
} from "../api/catalogue";
import { t } from "../i18n";
import { Badge } from "./Menu";
import { launchOf, marketplaceInput } from "./mcpInput";
import { useAction } from "./useAction";

interface Props {
  // The names of the servers listed now: an installed entry gets a name none of them has.
  taken: string[];
  // An installation is running.
  installing: boolean;
  onInstall: (input: MCPServerInput) => void;
}

export function Marketplace({ taken, installing, onInstall }: Props) {
  const [query, setQuery] = useState("");
  const [view, setView] = useState<MarketplaceView | null>(null);
  // The resolved entry waiting for the user's word, with what installing it sends.
  const [confirm, setConfirm] = useState<{ entry: string; input: MCPServerInput } | null>(null);
  const { busy, error, run } = useAction();

  const search = (q: string) => {
    setConfirm(null);
    run(() => MCPMarketplace(q), setView);
  };
  useEffect(() => {
    search("");
    // Only on opening: later searches come from the box.
  }, []);

  const install = (e: MarketplaceEntry) => {
    setConfirm(null);
    run(
      () => MCPMarketplaceResolve(e.name),
      (resolved) => {
        setConfirm({ entry: e.name, input: marketplaceInput(resolved, taken) });
      },
    );
  };

  const offline = view?.cached === true;
  return (
    <div class="mcp-market" data-marketplace="">
      <form
        class="mcp-market-search"
        role="search"
        onSubmit={(e) => {
          e.preventDefault();
          search(query);
        }}
      >
        <input
          type="search"
          data-field="query"
          aria-label={t("market.search")}
          placeholder={t("market.search")}
          value={query}
          onInput={(e) => {
            setQuery(e.currentTarget.value);
          }}
        />
        <button type="submit" class="session-action" data-action="search" disabled={busy}>
          {t("market.searchButton")}
        </button>
      </form>
      {error !== "" && (
        <p class="sidebar-error" role="alert" data-market-error="">
          {error}
        </p>
      )}
      {offline && (
        <p class="mcp-market-cached" data-market-cached="">
          {view.warning === undefined
            ? t("market.cached")
            : t("market.cachedWarning", { warning: view.warning })}
        </p>
      )}
      {view !== null && view.servers.length === 0 && <p class="sidebar-empty">{t("market.empty")}</p>}
      {view !== null && view.servers.length > 0 && (
        <ul class="session-list mcp-market-list">
          {view.servers.map((e) => (
            <li key={e.name} class="session-row" data-entry={e.name}>
              <span class="session-label" title={e.name}>
                {e.title ?? e.name}
              </span>
              <span class="session-marks">
                {e.version !== undefined && <Badge kind="version" text={e.version} />}
                {e.transport !== undefined && <Badge kind="transport" text={e.transport} />}
              </span>
              {e.description !== undefined && <p class="mcp-market-description">{e.description}</p>}
              {!e.installable ? (
                <p class="mcp-market-reason" data-unavailable="">
                  {e.unavailableReason ?? t("market.manualSetup")}
                </p>
              ) : (
                !offline && (
                  <span class="session-actions">
                    <button
                      type="button"
                      class="session-action"
                      data-action="install"
                      disabled={busy || installing}
                      onClick={() => {
                        install(e);
                      }}
                    >
                      {t("market.install")}
                    </button>
                  </span>
                )
              )}
              {confirm?.entry === e.name && (
                <div class="sidebar-confirm" role="alertdialog" aria-label={t("market.install")} data-confirm="install">
                  <p data-launch="">
                    {t(formIsStdio(confirm.input) ? "market.confirmRuns" : "market.confirmConnects", {
                      name: confirm.input.name,
                      launch: launchOf(confirm.input),
                    })}
                  </p>
                  <button
                    type="button"
                    class="danger"
                    data-action="install-confirm"
                    disabled={installing}
                    onClick={() => {
                      const input = confirm.input;
                      setConfirm(null);
                      onInstall(input);
                    }}
                  >
                    {t("market.install")}
                  </button>
                  <button
                    type="button"
                    data-action="install-cancel"
                    onClick={() => {
                      setConfirm(null);
                    }}
                  >
                    {t("mcp.form.cancel")}
                  </button>
                </div>
              )}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

const formIsStdio = (input: MCPServerInput) => input.transport === "stdio";
