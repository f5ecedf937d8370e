import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { setTransport } from "../bridge";
import { setLocale } from "../i18n";
import { click, dropTestRoot, FakeTransport, mountWithBridge, newTestRoot, queryIn, settle } from "../testing";
import { RemoteHostsSection } from "./RemoteHostsSection";

let root: HTMLElement;
let fake: FakeTransport;
let hosts: Record<string, unknown>[];
let statuses: unknown[];
let confirmAnswer: boolean;

const host = (id: string, extra: Record<string, unknown> = {}) => ({
  id,
  label: id,
  host: `${id}.example`,
  port: 22,
  user: "dev",
  identityFile: "",
  proxyJump: "",
  defaultWorkspace: "/srv/app",
  serveInstall: "auto",
  useSSHConfig: false,
  ...extra,
});

beforeEach(() => {
  setLocale("en");
  hosts = [host("box", { passwordSet: true }), host("lab")];
  statuses = [];
  confirmAnswer = true;
  fake = new FakeTransport()
    .answer("RemoteHosts", () => hosts)
    .answer("RemoteConnectionStatuses", () => statuses)
    .answer("ConfirmAction", () => confirmAnswer)
    // Refusals as the shell words them.
    .answer("AddRemoteHost", (args) => {
      const input = args[0] as Record<string, unknown>;
      if (input.host === "") throw new Error(`remote host "${String(input.label)}": host is required`);
      const view = host(String(input.label), { host: input.host, passwordSet: input.password !== undefined });
      hosts = [...hosts.filter((h) => h.id !== view.id), view];
      return view;
    })
    .answer("UpdateRemoteHost", (args) => ({ ...host(String(args[0])), ...(args[1] as object) }))
    .answer("ConnectRemoteHost", (args) => {
      if (args[0] === "lab") throw new Error("load SSH config: permission denied");
      return null;
    });
  setTransport(fake);
  root = newTestRoot();
});

afterEach(() => {
  dropTestRoot(root);
});

const $ = (sel: string) => queryIn(root, sel);
const row = (id: string) => $(`[data-testid="remote-host-row"][data-host-id="${id}"]`);
const inRow = (id: string, testid: string) => queryIn(row(id), `[data-testid="${testid}"]`);
const stateOf = (id: string) => inRow(id, "remote-host-state").dataset.state;
const argsOf = (op: string) => fake.calls.filter((c) => c.op === op).map((c) => c.args);
const field = (name: string) => $(`[data-testid="remote-host-editor"] [name="${name}"]`) as HTMLInputElement;

async function mount() {
  await mountWithBridge(<RemoteHostsSection />, root, fake, 2);
}

async function status(view: unknown) {
  await act(() => {
    fake.emit(["remote:status", view]);
  });
  await act(settle);
}

async function type(name: string, value: string) {
  const el = field(name);
  await act(() => {
    el.value = value;
    el.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

async function tick(name: string, checked: boolean) {
  const el = field(name);
  await act(() => {
    el.checked = checked;
    el.dispatchEvent(new Event("change", { bubbles: true }));
  });
}

describe("RemoteHostsSection: the list and connections", () => {
  it("reads the statuses on mount, then follows the events; connects and disconnects", async () => {
    statuses = [{ hostId: "box", state: "connected" }];
    await mount();
    expect([...root.querySelectorAll<HTMLElement>('[data-testid="remote-host-row"]')].map((r) => r.dataset.hostId)).toEqual(["box", "lab"]);
    expect(stateOf("box")).toBe("connected");
    // A host without a record reads as stopped and offers to connect.
    expect(stateOf("lab")).toBe("stopped");
    expect(row("box").querySelector('[data-testid="remote-host-connect"]')).toBeNull();

    await click(inRow("box", "remote-host-disconnect"));
    expect(argsOf("DisconnectRemoteHost")).toEqual([["box"]]);
    await status({ hostId: "box", state: "stopped" });
    expect(stateOf("box")).toBe("stopped");
    await click(inRow("box", "remote-host-connect"));
    expect(argsOf("ConnectRemoteHost")).toEqual([["box"]]);
    await status({ hostId: "box", state: "reconnecting", attempt: 2 });
    expect(stateOf("box")).toBe("reconnecting");
    expect(inRow("box", "remote-host-state").textContent).toContain("attempt 2");
  });

  it("shows why a connection stopped as the shell says it, with a changed key's details", async () => {
    await mount();
    await status({
      hostId: "box",
      state: "stopped",
      error: "remote: host key mismatch for box.example",
      errorDetails: {
        code: "host_key_mismatch",
        presentedSha256: "SHA256:new",
        knownHostRecords: [
          { path: "/home/u/.ssh/known_hosts", line: 3 },
          { path: "/home/u/.kestovan/known_hosts", line: 12 },
        ],
      },
    });
    expect(inRow("box", "remote-host-error-text").textContent).toBe("remote: host key mismatch for box.example");
    expect(row("box").querySelector("[data-error-code]")?.textContent).toBe("host_key_mismatch");
    const mismatch = inRow("box", "remote-host-mismatch");
    expect(mismatch.textContent).toContain("SHA256:new");
    expect([...mismatch.querySelectorAll("[data-known-host]")].map((li) => li.textContent)).toEqual([
      "/home/u/.ssh/known_hosts:3",
      "/home/u/.kestovan/known_hosts:12",
    ]);
    // Other codes: the text alone.
    await status({ hostId: "box", state: "stopped", error: "auth failed", errorDetails: { code: "auth_failed" } });
    expect(inRow("box", "remote-host-error-text").dataset.code).toBe("auth_failed");
    expect(row("box").querySelector('[data-testid="remote-host-mismatch"]')).toBeNull();
    // A refused connect that sent no status still shows its text.
    await click(inRow("lab", "remote-host-connect"));
    expect(inRow("lab", "remote-host-error-text").textContent).toBe("load SSH config: permission denied");
    // A refused connect whose stopped status came first keeps that status's details.
    fake.answer("ConnectRemoteHost", (args) => {
      const error = "remote: network proxy is misconfigured: bad scheme";
      fake.emit(["remote:status", { hostId: args[0], state: "stopped", error, errorDetails: { code: "connection_failed" } }]);
      throw new Error(error);
    });
    await click(inRow("lab", "remote-host-connect"));
    expect(inRow("lab", "remote-host-error-text").dataset.code).toBe("connection_failed");
  });

  it("removes a host once confirmed, and not otherwise", async () => {
    await mount();
    confirmAnswer = false;
    await click(inRow("lab", "remote-host-remove"));
    expect(argsOf("RemoveRemoteHost")).toEqual([]);
    confirmAnswer = true;
    await click(inRow("lab", "remote-host-remove"));
    await act(settle);
    expect(argsOf("RemoveRemoteHost")).toEqual([["lab"]]);
    expect(argsOf("ConfirmAction")[1]?.[0]).toMatchObject({ destructive: true });
  });

  it("imports an alias of the SSH configuration as the shell offered it", async () => {
    const candidate = {
      label: "gpu",
      host: "gpu",
      port: 0,
      user: "",
      identityFile: "",
      proxyJump: "",
      defaultWorkspace: "",
      serveInstall: "",
      useSSHConfig: true,
      preserveExistingSettings: true,
    };
    fake.answer("ScanSSHConfig", () => [candidate]);
    await mount();
    await click($('[data-testid="remote-ssh-import"]'));
    const imports = $('[data-testid="remote-ssh-import-row"][data-alias="gpu"]');
    await click(queryIn(imports, '[data-testid="remote-ssh-import-add"]'));
    await act(settle);
    expect(argsOf("AddRemoteHost")).toEqual([[candidate]]);
    expect(row("gpu")).toBeTruthy();
  });
});

describe("RemoteHostsSection: the editor", () => {
  it("adds a host with every field, shows the shell's refusal as it is and never keeps the secrets", async () => {
    await mount();
    await click($('[data-testid="remote-host-add"]'));
    for (const [name, value] of [
      ["label", "new"],
      ["port", "2222"],
      ["user", "me"],
      ["identityFile", "~/.ssh/id"],
      ["proxyJump", "jump"],
      ["defaultWorkspace", "/w"],
      ["password", "pw-1"],
      ["keyPassphrase", "pp-1"],
    ]) await type(name ?? "", value ?? "");
    await act(() => {
      const select = field("serveInstall") as unknown as HTMLSelectElement;
      select.value = "upload";
      select.dispatchEvent(new Event("change", { bubbles: true }));
    });
    await tick("useSSHConfig", true);
    expect(field("password").type).toBe("password");
    expect(field("keyPassphrase").type).toBe("password");

    await click($('[data-testid="remote-host-save"]'));
    expect($('[data-testid="remote-host-editor-error"]').textContent).toBe('remote host "new": host is required');
    // The typed secrets went once and are gone from the form.
    expect(field("password").value).toBe("");
    expect(field("keyPassphrase").value).toBe("");

    await type("host", "new.example");
    await type("password", "pw-2");
    await click($('[data-testid="remote-host-save"]'));
    await act(settle);
    expect(argsOf("AddRemoteHost")).toEqual([
      [
        {
          label: "new",
          host: "",
          port: 2222,
          user: "me",
          identityFile: "~/.ssh/id",
          proxyJump: "jump",
          defaultWorkspace: "/w",
          serveInstall: "upload",
          useSSHConfig: true,
          password: "pw-1",
          keyPassphrase: "pp-1",
        },
      ],
      [
        {
          label: "new",
          host: "new.example",
          port: 2222,
          user: "me",
          identityFile: "~/.ssh/id",
          proxyJump: "jump",
          defaultWorkspace: "/w",
          serveInstall: "upload",
          useSSHConfig: true,
          password: "pw-2",
        },
      ],
    ]);
    expect(root.querySelector('[data-testid="remote-host-editor"]')).toBeNull();
    expect(row("new")).toBeTruthy();
    expect(new XMLSerializer().serializeToString(root)).not.toContain("pw-2");
  });

  it("edits a listed host under its id: the stored password shown only as stored, and forgotten on request", async () => {
    await mount();
    await click(inRow("box", "remote-host-edit"));
    expect(field("label").readOnly).toBe(true);
    expect(field("host").value).toBe("box.example");
    expect(field("password").value).toBe("");
    expect(field("password").placeholder).toContain("stored");
    expect(field("keyPassphrase").placeholder).toBe("");
    expect(field("clearPassphrase").checked).toBe(false);
    await tick("clearPassword", true);
    await type("defaultWorkspace", "/srv/other");
    await click($('[data-testid="remote-host-save"]'));
    expect(argsOf("UpdateRemoteHost")).toEqual([
      [
        "box",
        {
          label: "box",
          host: "box.example",
          port: 22,
          user: "dev",
          identityFile: "",
          proxyJump: "",
          defaultWorkspace: "/srv/other",
          serveInstall: "auto",
          useSSHConfig: false,
          clearPassword: true,
        },
      ],
    ]);
    expect(root.querySelector('[data-testid="remote-host-editor"]')).toBeNull();
    await click(inRow("lab", "remote-host-edit"));
    await click($('[data-testid="remote-host-cancel"]'));
    expect(root.querySelector('[data-testid="remote-host-editor"]')).toBeNull();
    expect(argsOf("UpdateRemoteHost")).toHaveLength(1);
  });

  it("opens the panel of a host below the list", async () => {
    fake.answer("RemoteServerStatus", () => ({ hostId: "box", workspace: "", state: "" }));
    await mount();
    await click(inRow("box", "remote-host-open"));
    expect($('[data-testid="remote-host-panel"]').dataset.hostId).toBe("box");
    expect(($('[data-testid="remote-serve-workspace"]') as HTMLInputElement).value).toBe("/srv/app");
    await click(inRow("box", "remote-host-open"));
    expect(root.querySelector('[data-testid="remote-host-panel"]')).toBeNull();
  });
});
