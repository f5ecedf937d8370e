import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setTransport, startBridge } from "../bridge";
import { setLocale } from "../i18n";
import { dropTestRoot, FakeTransport, newTestRoot, queryIn, settle } from "../testing";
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

async function click(el: Element) {
  await act(() => {
    el.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true }));
  });
  await act(settle);
}

async function mountOpen(activeKey = "t1") {
  await act(() => {
    render(<CapabilityPanel reloadMs={0} activeKey={activeKey} />, root);
  });
  startBridge(fake);
  await act(settle);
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
