import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setTransport } from "../bridge";
import { setLocale } from "../i18n";
import { click, dropTestRoot, FakeTransport, mountWithBridge, newTestRoot, queryIn, settle } from "../testing";
import { CapabilityPanel } from "./CapabilityPanel";

let root: HTMLElement;
let fake: FakeTransport;
let rows: unknown[];

// Rows as the shell writes them (keys left out when empty, false or 0).
const row = (name: string, extra: Record<string, unknown> = {}) => ({
  name,
  transport: "stdio",
  status: "deferred",
  enabled: true,
  installed: true,
  autoStart: true,
  tools: 0,
  toolCount: 0,
  prompts: 0,
  resources: 0,
  toolList: [],
  ...extra,
});

beforeEach(() => {
  setLocale("en");
  rows = [
    row("files", {
      status: "connected",
      availability: "connected",
      action: "none",
      source: "user",
      configSource: "config.toml",
      tools: 2,
      toolCount: 2,
      toolList: [
        { name: "read", description: "Reads a file", readOnlyHint: true },
        { name: "write", description: "Writes a file", destructiveHint: true },
      ],
      envKeys: ["API_TOKEN"],
    }),
    row("project-db", {
      status: "failed",
      availability: "project_auth_changed",
      action: "authorize",
      source: "project",
      configSource: ".mcp.json",
      error: "launch needs approval",
      requiresLaunchApproval: true,
    }),
    row("remote", {
      transport: "http",
      status: "failed",
      availability: "auth_required",
      action: "authenticate",
      error: "401 Unauthorized",
      authStatus: "required",
      authUrl: "https://mcp.example.test/auth",
    }),
    row("odd", {
      transport: "http",
      status: "failed",
      availability: "auth_required",
      action: "authenticate",
      authUrl: "ftp://mcp.example.test/auth",
    }),
    row("flaky", { status: "failed", availability: "start_failed", action: "retry", error: "exit 1" }),
    row("lazy", { availability: "available_on_demand", action: "none" }),
  ];
  fake = new FakeTransport().answer("MCPServers", () => rows);
  setTransport(fake);
  root = newTestRoot();
});

afterEach(() => {
  dropTestRoot(root);
});

const $ = (sel: string): HTMLElement => queryIn(root, sel);
const server = (name: string) => $(`[data-server="${name}"]`);
const reads = () => fake.ops().filter((op) => op === "MCPServers").length;
const argsOf = (op: string) => fake.calls.filter((c) => c.op === op).map((c) => c.args);

async function mountOpen(activeKey = "t1") {
  await mountWithBridge(<CapabilityPanel reloadMs={0} activeKey={activeKey} />, root, fake);
  expect(reads()).toBe(0);
  await click($(".sidebar-section-toggle"));
}

describe("MCP server list", () => {
  it("shows each row's availability, transport, origin, tools, error and action", async () => {
    await mountOpen();
    const names = [...root.querySelectorAll<HTMLElement>("[data-server]")].map((el) => el.dataset.server);
    expect(names).toEqual(["files", "project-db", "remote", "odd", "flaky", "lazy"]);
    const badge = (name: string) => queryIn(server(name), "[data-badge^=mcp-]").textContent;
    expect(badge("files")).toBe("Connected");
    expect(badge("project-db")).toBe("Approval needed");
    expect(badge("remote")).toBe("Sign-in needed");
    expect(badge("flaky")).toBe("Failed to start");
    expect(badge("lazy")).toBe("On demand");
    expect(queryIn(server("files"), ".mcp-tool-count").textContent).toBe("2 tools");
    expect([...server("files").querySelectorAll(".mcp-tools li")].map((li) => li.textContent)).toEqual([
      "read",
      "write",
    ]);
    expect(queryIn(server("files"), ".trash-folder").textContent).toBe("config.toml");
    expect(queryIn(server("remote"), ".mcp-error").textContent).toBe("401 Unauthorized");
    const action = (name: string) => server(name).querySelector<HTMLElement>("[data-action]")?.dataset.action;
    expect(["files", "project-db", "remote", "flaky", "lazy"].map(action)).toEqual([
      undefined,
      "authorize",
      "authenticate",
      "retry",
      undefined,
    ]);
    // Only the names of a server's environment ever come, and none is shown.
    expect(root.textContent).not.toContain("API_TOKEN");
  });

  it("authorize and retry connect the server and read the list again", async () => {
    await mountOpen();
    await click(queryIn(server("project-db"), "[data-action=authorize]"));
    await click(queryIn(server("flaky"), "[data-action=retry]"));
    expect(argsOf("AuthorizeAndConnectMCPServer")).toEqual([["project-db"], ["flaky"]]);
    expect(reads()).toBe(3);
  });

  it("shows a refused connection's text", async () => {
    fake.answer("AuthorizeAndConnectMCPServer", () => {
      throw new Error("mcp server not found: project-db");
    });
    await mountOpen();
    await click(queryIn(server("project-db"), "[data-action=authorize]"));
    expect($("[data-mcp-error]").textContent).toBe("mcp server not found: project-db");
  });

  it("authenticate opens an http address outside the page, and shows one it cannot open", async () => {
    const open = vi.spyOn(window, "open").mockImplementation(() => null);
    await mountOpen();
    await click(queryIn(server("remote"), "[data-action=authenticate]"));
    expect(open).toHaveBeenCalledWith("https://mcp.example.test/auth", "_blank", "noopener,noreferrer");
    expect(root.querySelector("[data-sign-in]")).toBeNull();
    await click(queryIn(server("odd"), "[data-action=authenticate]"));
    expect(open).toHaveBeenCalledTimes(1);
    expect(queryIn(server("odd"), "[data-sign-in]").textContent).toBe("Sign in at ftp://mcp.example.test/auth");
    expect(argsOf("AuthorizeAndConnectMCPServer")).toEqual([]);
  });

  it("lists again when a runtime is rebuilt or another tab becomes active", async () => {
    await mountOpen();
    await act(() => {
      fake.emit(["runtime:rebuilt", "t1", "e2"]);
    });
    await act(settle);
    expect(reads()).toBe(2);
    await act(() => {
      render(<CapabilityPanel reloadMs={0} activeKey="t2" />, root);
    });
    await act(settle);
    expect(reads()).toBe(3);
    rows = [];
    await act(() => {
      fake.emit(["agent:ready", "t2"]);
    });
    await act(settle);
    expect($(".sidebar-empty").textContent).toBe("No MCP servers.");
  });
});

// A transport that holds the answer of op until release() is called.
class HoldingTransport extends FakeTransport {
  release: () => void = () => {};
  constructor(private readonly holdOp: string) {
    super();
  }
  override send(callJSON: string): Promise<unknown> {
    const { op } = JSON.parse(callJSON) as { op: string };
    if (op !== this.holdOp) return super.send(callJSON);
    return new Promise((resolve) => {
      this.release = () => {
        resolve(super.send(callJSON));
      };
    });
  }
}

const input = (el: HTMLElement, value: string) =>
  act(() => {
    (el as HTMLInputElement).value = value;
    el.dispatchEvent(new Event(el.tagName === "SELECT" ? "change" : "input", { bubbles: true }));
  });

const configured = (name: string, extra: Record<string, unknown> = {}) =>
  row(name, { configured: true, availability: "available_on_demand", action: "none", ...extra });

describe("MCP server management", () => {
  beforeEach(() => {
    rows = [
      configured("files", {
        command: "node",
        args: ["server.js", "--root=/tmp"],
        envKeys: ["API_TOKEN"],
        callTimeoutSeconds: 30,
        tier: "background",
      }),
      configured("remote", {
        transport: "http",
        url: "https://mcp.example.test/mcp",
        headerKeys: ["Authorization"],
        authConfigured: true,
        tier: "eager",
        enabled: false,
        status: "disabled",
        availability: "disabled",
      }),
      configured("plugged", { managedByPlugin: "acme" }),
      row("stray", { status: "failed", availability: "start_failed", action: "retry" }),
    ];
    fake.answer("InstallMCPServer", (args) => ({
      name: (args[0] as { name: string }).name,
      state: "ready",
      toolCount: 3,
      action: "none",
      message: "",
    }));
  });

  const openMenu = async (name: string) => {
    await click(queryIn(server(name), "[data-mcp-menu-for]"));
    return [...root.querySelectorAll<HTMLElement>("[data-menu=mcp] [data-item]")].map((el) => el.dataset.item);
  };

  it("switches a configured server for the tab and reads the list again", async () => {
    await mountOpen();
    const sw = (name: string) => server(name).querySelector<HTMLElement>("[data-action=enabled]");
    expect(sw("files")?.getAttribute("aria-checked")).toBe("true");
    expect(sw("remote")?.getAttribute("aria-checked")).toBe("false");
    // A server without configuration has nothing to switch.
    expect(sw("stray")).toBeNull();
    await click(sw("files") as HTMLElement);
    await click(sw("remote") as HTMLElement);
    expect(argsOf("SetMCPServerEnabled")).toEqual([
      ["files", false],
      ["remote", true],
    ]);
    expect(reads()).toBe(3);
  });

  it("offers a plugin's server only its switch and reconnection", async () => {
    await mountOpen();
    expect(await openMenu("files")).toEqual(["reconnect", "tier-eager", "edit", "remove"]);
    await act(() => {
      document.dispatchEvent(new Event("pointerdown", { bubbles: true }));
    });
    expect(await openMenu("remote")).toEqual(["reconnect", "clear-auth", "tier-background", "edit", "remove"]);
    await act(() => {
      document.dispatchEvent(new Event("pointerdown", { bubbles: true }));
    });
    expect(await openMenu("plugged")).toEqual(["reconnect"]);
    expect(server("stray").querySelector("[data-mcp-menu-for]")).toBeNull();
  });

  it.each<[string, string, string, unknown[]]>([
    ["reconnect", "files", "ReconnectMCPServer", ["files"]],
    ["clear-auth", "remote", "ClearMCPServerAuthentication", ["remote"]],
    ["tier-eager", "files", "SetMCPServerTier", ["files", "eager"]],
    ["tier-background", "remote", "SetMCPServerTier", ["remote", "background"]],
  ])("%s of %s calls %s", async (item, name, op, args) => {
    await mountOpen();
    await openMenu(name);
    await click(queryIn(root, `[data-menu=mcp] [data-item="${item}"]`));
    expect(argsOf(op)).toEqual([args]);
    expect(reads()).toBe(2);
  });

  it("removes a server only once confirmed", async () => {
    await mountOpen();
    await openMenu("files");
    await click(queryIn(root, "[data-item=remove]"));
    await click(queryIn(server("files"), "[data-action=remove-keep]"));
    expect(server("files").querySelector("[data-confirm]")).toBeNull();
    await openMenu("files");
    await click(queryIn(root, "[data-item=remove]"));
    expect(argsOf("RemoveMCPServer")).toEqual([]);
    await click(queryIn(server("files"), "[data-action=remove-confirm]"));
    expect(argsOf("RemoveMCPServer")).toEqual([["files"]]);
  });

  it("says which server it connects while a call runs", async () => {
    const holding = new HoldingTransport("ReconnectMCPServer").answer("MCPServers", () => rows);
    fake = holding;
    setTransport(holding);
    await mountOpen();
    await openMenu("files");
    await click(queryIn(root, "[data-item=reconnect]"));
    expect(queryIn(server("files"), "[data-connecting]").textContent).toBe("connecting files…");
    expect(queryIn(server("remote"), "[data-action=enabled]").hasAttribute("disabled")).toBe(true);
    await act(() => {
      holding.release();
    });
    await act(settle);
    expect(root.querySelector("[data-connecting]")).toBeNull();
  });

  it("edits a server from its row and never sends values it was not given", async () => {
    await mountOpen();
    await openMenu("files");
    await click(queryIn(root, "[data-item=edit]"));
    const form = queryIn(server("files"), "[data-mcp-form=edit]");
    const field = (name: string) => queryIn(form, `[data-field="${name}"]`) as HTMLInputElement;
    expect([field("name").value, field("name").readOnly, field("command").value, field("args").value]).toEqual([
      "files",
      true,
      "node",
      "server.js\n--root=/tmp",
    ]);
    expect(field("callTimeout").value).toBe("30");
    // The names of the environment, never a value.
    expect(queryIn(form, "[data-kept]").textContent).toContain("API_TOKEN");
    expect(form.querySelectorAll("[data-pair]")).toHaveLength(0);
    expect(queryIn(form, "[data-launch]").textContent).toBe("Runs: node server.js --root=/tmp");
    await input(field("args"), "server.js\n--root=/srv");
    await click(queryIn(form, "[data-action=save]"));
    expect(argsOf("UpdateMCPServer")).toEqual([
      [
        "files",
        {
          name: "files",
          transport: "stdio",
          command: "node",
          args: ["server.js", "--root=/srv"],
          url: "",
          env: null,
          headers: null,
          autoStart: null,
          callTimeoutSeconds: null,
          toolTimeoutSeconds: null,
        },
      ],
    ]);
    expect(root.querySelector("[data-mcp-form]")).toBeNull();
  });

  it("installs a typed server after showing what it runs, and shows how it went", async () => {
    await mountOpen();
    await click($("[data-action=add-server]"));
    const form = $("[data-mcp-form=add]");
    const field = (name: string) => queryIn(form, `[data-field="${name}"]`);
    expect(queryIn(form, "[data-action=save]").hasAttribute("disabled")).toBe(true);
    await input(field("name"), "web");
    await input(field("transport"), "http");
    expect(form.querySelector("[data-field=command]")).toBeNull();
    await input(field("url"), "https://mcp.example.test/mcp");
    await click(queryIn(form, "[data-action=add-pair]"));
    await input(queryIn(form, "[data-pair='0'] [data-field=key]"), "Authorization");
    await input(queryIn(form, "[data-pair='0'] [data-field=value]"), "Bearer abc");
    expect(queryIn(form, "[data-pair='0'] [data-field=value]").getAttribute("type")).toBe("password");
    expect(queryIn(form, "[data-launch]").textContent).toBe("Connects to: https://mcp.example.test/mcp");
    await click(queryIn(form, "[data-action=save]"));
    expect(argsOf("InstallMCPServer")).toEqual([
      [
        {
          name: "web",
          transport: "http",
          command: "",
          args: [],
          url: "https://mcp.example.test/mcp",
          env: null,
          headers: { Authorization: "Bearer abc" },
          autoStart: null,
          callTimeoutSeconds: null,
          toolTimeoutSeconds: null,
        },
      ],
    ]);
    expect($("[data-mcp-note]").textContent).toBe("“web” is ready with 3 tools.");
    expect(root.querySelector("[data-mcp-form]")).toBeNull();
    expect(root.textContent).not.toContain("Bearer abc");
  });

  it.each<[string, Record<string, unknown>, string, string]>([
    [
      "a refusal as an error, keeping the form",
      { state: "issue", action: "retry", message: 'MCP server "web" is already installed' },
      "[data-mcp-error]",
      'MCP server "web" is already installed',
    ],
    [
      "a sign-in the server waits for",
      { state: "action_required", action: "authenticate", message: "401 unauthorized" },
      "[data-mcp-note]",
      "“web” was added and needs you to sign in: 401 unauthorized",
    ],
  ])("shows %s", async (_, result, sel, want) => {
    fake.answer("InstallMCPServer", () => ({ name: "web", toolCount: 0, ...result }));
    await mountOpen();
    await click($("[data-action=add-server]"));
    await input(queryIn(root, "[data-mcp-form] [data-field=name]"), "web");
    await input(queryIn(root, "[data-mcp-form] [data-field=command]"), "npx -y web");
    await click(queryIn(root, "[data-mcp-form] [data-action=save]"));
    expect($(sel).textContent).toBe(want);
    expect(root.querySelector("[data-mcp-form]") !== null).toBe(result.state === "issue");
  });
});

describe("MCP marketplace", () => {
  const entries = [
    {
      name: "io.github.acme/files",
      suggestedName: "files",
      title: "Acme Files",
      version: "1.2.0",
      description: "Files of the workspace",
      installable: true,
      transport: "stdio",
      command: "npx",
      args: ["-y", "@acme/files@1.2.0"],
    },
    {
      name: "io.github.acme/secret",
      suggestedName: "secret",
      installable: false,
      unavailableReason: "package requires environment variables or arguments",
      args: [],
    },
  ];

  beforeEach(() => {
    rows = [row("files"), row("files-2")];
    fake
      .answer("MCPMarketplace", () => ({ servers: entries, cached: false }))
      .answer("MCPMarketplaceResolve", (args) => entries.find((e) => e.name === args[0]))
      .answer("InstallMCPServer", (args) => ({
        name: (args[0] as { name: string }).name,
        state: "ready",
        toolCount: 2,
        action: "none",
        message: "",
      }));
  });

  const entry = (name: string) => $(`[data-entry="${name}"]`);

  async function openMarket() {
    await mountOpen();
    await click($("[data-action=marketplace]"));
  }

  it("searches the registry and offers only installable entries", async () => {
    await openMarket();
    expect(argsOf("MCPMarketplace")).toEqual([[""]]);
    expect(queryIn(entry("io.github.acme/files"), ".session-label").textContent).toBe("Acme Files");
    expect(entry("io.github.acme/files").querySelector("[data-action=install]")).not.toBeNull();
    expect(entry("io.github.acme/secret").querySelector("[data-action=install]")).toBeNull();
    expect(queryIn(entry("io.github.acme/secret"), "[data-unavailable]").textContent).toBe(
      "package requires environment variables or arguments",
    );
    await input($("[data-marketplace] [data-field=query]"), " Files ");
    await click($("[data-marketplace] [data-action=search]"));
    expect(argsOf("MCPMarketplace")).toEqual([[""], [" Files "]]);
  });

  it("installs nothing from a cached listing, and says why", async () => {
    fake.answer("MCPMarketplace", () => ({ servers: entries, cached: true, warning: "query MCP Registry: refused" }));
    await openMarket();
    expect($("[data-market-cached]").textContent).toContain("query MCP Registry: refused");
    expect(root.querySelectorAll("[data-marketplace] [data-action=install]")).toHaveLength(0);
  });

  it("resolves an entry, shows its command line under a free name, and installs it once confirmed", async () => {
    await openMarket();
    await click(queryIn(entry("io.github.acme/files"), "[data-action=install]"));
    expect(argsOf("MCPMarketplaceResolve")).toEqual([["io.github.acme/files"]]);
    expect(argsOf("InstallMCPServer")).toEqual([]);
    expect(queryIn(entry("io.github.acme/files"), "[data-launch]").textContent).toBe(
      "Install as “files-3”? It runs: npx -y @acme/files@1.2.0",
    );
    await click(queryIn(entry("io.github.acme/files"), "[data-action=install-confirm]"));
    expect(argsOf("InstallMCPServer")).toEqual([
      [
        {
          name: "files-3",
          transport: "stdio",
          command: "npx",
          args: ["-y", "@acme/files@1.2.0"],
          url: "",
          env: null,
          headers: null,
          autoStart: null,
          callTimeoutSeconds: null,
          toolTimeoutSeconds: null,
        },
      ],
    ]);
    expect($("[data-mcp-note]").textContent).toBe("“files-3” is ready with 2 tools.");
  });

  it("shows a refused resolve and installs nothing", async () => {
    fake.answer("MCPMarketplaceResolve", () => {
      throw new Error('registry server "io.github.acme/files" requires manual setup: needs a key');
    });
    await openMarket();
    await click(queryIn(entry("io.github.acme/files"), "[data-action=install]"));
    expect($("[data-market-error]").textContent).toBe(
      'registry server "io.github.acme/files" requires manual setup: needs a key',
    );
    expect(root.querySelector("[data-confirm=install]")).toBeNull();
    expect(argsOf("InstallMCPServer")).toEqual([]);
  });
});
